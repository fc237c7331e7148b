"""Bridges from edge brokers to a real upstream (Debian's mosquitto)."""
import time

import pytest

from conftest import Edge, Mosquitto, Recorder, bridge, rule


@pytest.mark.parametrize("direction,publish_at,publish_topic,listen_at,listen_filter,expect_topic", [
    # out: local sensors/t goes up as site7/sensors/t
    ("out", "edge", "sensors/t", "upstream", "site7/#", "site7/sensors/t"),
    # in: upstream site7/sensors/t comes down as sensors/t
    ("in", "upstream", "site7/sensors/t", "edge", "sensors/#", "sensors/t"),
    # both, each way
    ("both", "edge", "sensors/t", "upstream", "site7/#", "site7/sensors/t"),
    ("both", "upstream", "site7/sensors/t", "edge", "sensors/#", "sensors/t"),
])
def test_rules_map_topics_each_way(upstream, cleanup, direction, publish_at, publish_topic,
                                   listen_at, listen_filter, expect_topic):
    edge = Edge({"bridges": [bridge("up", upstream.port,
                                    [rule(direction, "sensors/#", remote="site7/")])]}).start()
    cleanup.append(edge)
    wait_connected(edge, "up")
    listen_port = upstream.port if listen_at == "upstream" else edge.port
    rec = Recorder(listen_port, [listen_filter])
    cleanup.append(rec)
    time.sleep(0.3)  # the bridge's SUBSCRIBE upstream is on its way
    for i in range(3):
        if publish_at == "edge":
            edge.publish(publish_topic, "m%d" % i, qos=1)
        else:
            publish_raw(upstream.port, publish_topic, "m%d" % i)
    got = rec.wait_for(3)
    assert got == [(expect_topic, "m%d" % i) for i in range(3)]
    time.sleep(0.5)
    assert rec.messages() == got, "a message arrived twice"


def test_qos1_stream_survives_an_upstream_restart_once_and_in_order(tmp_path, cleanup):
    up = Mosquitto(tmp_path).start()
    cleanup.append(up)
    sender = Edge({"bridges": [bridge("up", up.port, [rule("out", "s/#", remote="a/")],
                                      client_id="sender")]}).start()
    cleanup.append(sender)
    receiver = Edge({"bridges": [bridge("up", up.port, [rule("in", "s/#", remote="a/")],
                                        client_id="receiver")]}).start()
    cleanup.append(receiver)
    wait_connected(sender, "up")
    wait_connected(receiver, "up")
    rec = Recorder(receiver.port, ["s/#"])
    cleanup.append(rec)
    time.sleep(0.3)
    n = 3000
    for i in range(n):
        if i == n // 3:
            up.stop()
        if i == n // 2:
            up.start()
        sender.publish("s/x", "%06d" % i, qos=1)
    got = rec.wait_for(n, timeout=60)
    time.sleep(1.0)
    got = rec.messages()
    payloads = [p for _, p in got]
    first_seen = list(dict.fromkeys(payloads))
    assert first_seen == ["%06d" % i for i in range(n)], "lost or out of order"
    duplicates = len(payloads) - len(first_seen)
    # Only the window unacknowledged at the restart may come twice.
    assert duplicates <= 2 * 64, duplicates
    assert sender.bridge("up")["reconnects"] >= 1


def test_edge_killed_during_an_outage_keeps_its_queue(tmp_path, cleanup):
    up = Mosquitto(tmp_path)
    store = tmp_path / "edge-store"
    store.mkdir()
    cfg = {"bridges": [bridge("up", up.port, [rule("out", "s/#", remote="k/")])]}
    edge = Edge(cfg, storage=store).start()
    cleanup.append(edge)
    n = 500
    for i in range(n):
        edge.publish("s/x", "%05d" % i, qos=1)
    assert wait_for(lambda: edge.bridge("up")["queued_messages"] == n)
    assert edge.bridge("up")["queue"] == "disk"
    edge.kill()
    up.start()
    cleanup.append(up)
    rec = Recorder(up.port, ["k/#"])
    cleanup.append(rec)
    edge = Edge(cfg, port=edge.port, storage=store).start()
    cleanup.append(edge)
    got = rec.wait_for(n, timeout=30)
    assert [p for _, p in got][:n] == ["%05d" % i for i in range(n)]
    assert wait_for(lambda: edge.bridge("up")["queued_messages"] == 0)


def test_refused_credentials_are_reported_and_retried_without_a_busy_loop(tmp_path, cleanup):
    up = Mosquitto(tmp_path, passwords={"edge": "right"}).start()
    cleanup.append(up)
    edge = Edge({"bridges": [bridge("up", up.port, [rule("out", "s/#")],
                                    username="edge", password="wrong")]}).start()
    cleanup.append(edge)
    assert wait_for(lambda: "CONNACK 5" in edge.bridge("up")["last_error"])
    report = edge.bridge("up")
    assert report["connected"] is False
    assert "not authorised (CONNACK 5)" in report["last_error"]
    cpu_before = edge.cpu_seconds()
    time.sleep(4)
    assert edge.cpu_seconds() - cpu_before < 0.5
    # Retried meanwhile, with a growing wait: a handful of refusals in those
    # seconds, not hundreds.
    log = (up.dir / "log.txt").read_text(errors="replace")
    assert 3 <= log.count("not authorised") <= 8, log


def test_two_edges_bridging_both_ways_never_echo(upstream, cleanup):
    edges, recorders = two_edges_and_recorders(
        upstream, cleanup,
        lambda name: bridge("up", upstream.port, [rule("both", "chat/#", remote="")],
                            client_id=name))
    edges[0].publish("chat/a", "from-e1", qos=1)
    edges[1].publish("chat/b", "from-e2", qos=0)
    for r in recorders:
        r.wait_for(2)
    time.sleep(1.5)
    for r in recorders:
        assert sorted(r.messages()) == [("chat/a", "from-e1"), ("chat/b", "from-e2")]


def two_edges_and_recorders(upstream, cleanup, bridge_for):
    """Two edges, each with the bridge bridge_for(client id) to the upstream, and a
    recorder of chat/# on each edge and on the upstream (edges, recorders)."""
    edges = []
    for name in ("e1", "e2"):
        e = Edge({"bridges": [bridge_for(name)]}).start()
        cleanup.append(e)
        wait_connected(e, "up")
        edges.append(e)
    recorders = [Recorder(e.port, ["chat/#"], client_id="r%d" % i) for i, e in enumerate(edges)]
    recorders.append(Recorder(upstream.port, ["chat/#"], client_id="rup"))
    cleanup.extend(recorders)
    time.sleep(0.5)
    return edges, recorders


# --- helpers ----------------------------------------------------------------

def wait_for(pred, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def wait_connected(edge, name):
    assert wait_for(lambda: edge.bridge(name)["connected"]), edge.bridge(name)


def publish_raw(port, topic, payload):
    from mqttpkt import RawPeer, gen_connect, gen_publish
    with RawPeer(port) as p:
        p.send(gen_connect("pub-%d" % time.monotonic_ns(), clean=True))
        p.read_packet()
        p.send(gen_publish(topic, payload.encode(), qos=1, pid=1))
        p.read_packet()
