"""Three edge brokers bridged to the three nodes of a nats-server cluster
(its MQTT gateway over a clustered JetStream): a message published at one
edge reaches the subscribers of the other two."""
import shutil
import subprocess
import time

import pytest

from conftest import Edge, Recorder, bridge, free_port, rule, wait_port


class NatsNode:
    def __init__(self, workdir, name, ports, routes):
        self.name = name
        self.client_port, self.route_port, self.mqtt_port = ports
        self.dir = workdir / name
        (self.dir / "js").mkdir(parents=True)
        route_urls = ", ".join("nats-route://127.0.0.1:%d" % r for r in routes)
        self.conf = self.dir / "nats.conf"
        self.conf.write_text(
            "server_name: %s\n" % name +
            "listen: 127.0.0.1:%d\n" % self.client_port +
            'jetstream { store_dir: "%s" }\n' % (self.dir / "js") +
            "cluster { name: edges, listen: 127.0.0.1:%d, routes: [%s] }\n"
            % (self.route_port, route_urls) +
            "mqtt { listen: 127.0.0.1:%d }\n" % self.mqtt_port)
        self.proc = None

    def start(self):
        self.log = open(self.dir / "log.txt", "ab")
        self.proc = subprocess.Popen(["nats-server", "-c", str(self.conf)], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=15)
        self.proc = None


@pytest.mark.skipif(shutil.which("nats-server") is None, reason="nats-server is not installed")
def test_a_message_crosses_a_three_node_cluster_to_the_other_edges(tmp_path, cleanup):
    ports = [(free_port(), free_port(), free_port()) for _ in range(3)]
    nodes = []
    for i in range(3):
        routes = [ports[j][1] for j in range(3) if j != i]
        node = NatsNode(tmp_path, "n%d" % (i + 1), ports[i], routes).start()
        cleanup.append(node)
        nodes.append(node)
    for node in nodes:
        wait_port(node.mqtt_port, timeout=30)
    edges = []
    for i, node in enumerate(nodes):
        e = Edge({"bridges": [bridge("cluster", node.mqtt_port,
                                     [rule("both", "plant/#", remote="fleet/")],
                                     client_id="edge%d" % (i + 1))]}).start()
        cleanup.append(e)
        edges.append(e)
    # The gateway answers CONNECT once the cluster's JetStream has a leader.
    deadline = time.monotonic() + 60
    while not all(e.bridge("cluster")["connected"] for e in edges):
        assert time.monotonic() < deadline, [e.bridge("cluster") for e in edges]
        time.sleep(0.2)
    recs = [Recorder(e.port, ["plant/#"], client_id="r%d" % i) for i, e in enumerate(edges)]
    cleanup.extend(recs)
    time.sleep(2.0)  # the bridges' subscriptions spread across the cluster
    edges[0].publish("plant/pump", "on", qos=1)
    for r in recs[1:]:
        assert r.wait_for(1, timeout=20) == [("plant/pump", "on")]
    time.sleep(1.0)
    # The publishing edge's own subscriber has it once: no echo off the cluster.
    assert recs[0].messages() == [("plant/pump", "on")]
    for r in recs[1:]:
        assert r.messages() == [("plant/pump", "on")]
    # The gateway speaks 3.1.1 only: a level 5 bridge is refused with the
    # level 4 answer, which the bridge reports as such and keeps retrying.
    level5 = Edge({"bridges": [bridge("cluster", nodes[0].mqtt_port, [rule("out", "plant/#")],
                                      client_id="edge5", protocol_level=5)]}).start()
    cleanup.append(level5)
    deadline = time.monotonic() + 20
    want = "unacceptable protocol version (CONNACK 1): the upstream does not take MQTT 5"
    while want not in level5.bridge("cluster")["last_error"]:
        assert time.monotonic() < deadline, level5.bridge("cluster")
        time.sleep(0.2)
    assert level5.bridge("cluster")["connected"] is False
