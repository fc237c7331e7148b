"""Bridges to MQTT 5 upstreams (protocol_level 5): Debian's mosquitto, which
speaks 5, and what a 3.1.1-only gateway does with a level 5 bridge."""
import threading
import time

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

from conftest import Edge, Mosquitto, Recorder, bridge, rule
from test_bridge_mosquitto import publish_raw, two_edges_and_recorders, wait_connected, wait_for


class Client5:
    """A level 5 client (paho) that records (topic, payload, user
    properties, content type) of what it receives."""

    def __init__(self, port, client_id, filters=()):
        self.got = []
        self.lock = threading.Lock()
        self.c = paho.Client(client_id=client_id, protocol=paho.MQTTv5)
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert wait_for(self.c.is_connected)
        for f in filters:
            self.c.subscribe(f, qos=1)
        time.sleep(0.3)

    def _on_message(self, client, userdata, msg):
        props = getattr(msg, "properties", None)
        user = list(getattr(props, "UserProperty", []) or [])
        with self.lock:
            self.got.append((msg.topic, msg.payload.decode(), user,
                             getattr(props, "ContentType", None)))

    def publish(self, topic, payload, user=None, content_type=None, qos=1):
        props = Properties(PacketTypes.PUBLISH)
        if user:
            props.UserProperty = user
        if content_type:
            props.ContentType = content_type
        self.c.publish(topic, payload, qos=qos, properties=props).wait_for_publish(10)

    def messages(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def level5(name, port, rules, **kw):
    return bridge(name, port, rules, protocol_level=5, **kw)


def test_properties_cross_a_level5_link_both_ways(tmp_path, cleanup):
    up = Mosquitto(tmp_path).start()
    cleanup.append(up)
    # The edge runs the full protocol mode, which keeps PUBLISH properties.
    edge = Edge({"full_protocol": True,
                 "bridges": [level5("up", up.port, [rule("out", "s/#", remote="site/"),
                                                    rule("in", "cmd/#", remote="site/")])]}).start()
    cleanup.append(edge)
    wait_connected(edge, "up")
    assert edge.bridge("up")["protocol_level"] == 5
    up_client = Client5(up.port, "up-side", ["site/s/#"])
    edge_client = Client5(edge.port, "edge-side", ["cmd/#"])
    cleanup.extend([up_client, edge_client])
    # Properties go up with QoS 0 messages; the forward queue that holds QoS
    # 1 messages keeps topic and payload only.
    edge_client.publish("s/t", "going up", user=[("k", "v1")], content_type="text/plain", qos=0)
    up_client.publish("site/cmd/x", "coming down", user=[("k", "v2")])
    assert wait_for(lambda: len(up_client.messages()) == 1 and len(edge_client.messages()) == 1)
    assert up_client.messages() == [("site/s/t", "going up", [("k", "v1")], "text/plain")]
    assert edge_client.messages() == [("cmd/x", "coming down", [("k", "v2")], None)]


def test_two_edges_bridging_both_ways_at_level5_never_echo(upstream, cleanup):
    edges, recorders = two_edges_and_recorders(
        upstream, cleanup,
        lambda name: level5("up", upstream.port, [rule("both", "chat/#")], client_id=name))
    n = 50
    for i in range(n):
        edges[i % 2].publish("chat/e%d" % (i % 2), "m%d" % i, qos=i % 2)
    for r in recorders:
        r.wait_for(n)
    time.sleep(1.5)
    want = sorted(("chat/e%d" % (i % 2), "m%d" % i) for i in range(n))
    for r in recorders:
        assert sorted(r.messages()) == want
    # Each edge sent its own half up and took the other half in: nothing
    # came back to its sender (No Local), so nothing had to be dropped.
    for e in edges:
        report = e.bridge("up")
        assert (report["messages_out"], report["messages_in"], report["dropped"]) == \
            (n // 2, n // 2, 0), report


def test_refusals_are_dropped_counted_and_said(tmp_path, cleanup):
    up = Mosquitto(tmp_path)
    # Anonymous clients may publish on ok/# only; Maximum Packet Size 200.
    acl = up.dir / "acl"
    acl.write_text("topic readwrite ok/#\n")
    with open(up.conf, "a") as f:
        f.write("acl_file %s\nmax_packet_size 200\n" % acl)
    up.start()
    cleanup.append(up)
    edge = Edge({"bridges": [level5("up", up.port, [rule("out", "#")])]}).start()
    cleanup.append(edge)
    wait_connected(edge, "up")
    rec = Recorder(up.port, ["ok/#"], client_id="watch")
    cleanup.append(rec)
    time.sleep(0.3)
    edge.publish("denied/t", "no", qos=1)
    edge.publish("ok/big", "x" * 300, qos=1)
    edge.publish("ok/t", "yes", qos=1)
    assert rec.wait_for(1) == [("ok/t", "yes")]
    assert wait_for(lambda: edge.bridge("up")["queued_messages"] == 0)
    report = edge.bridge("up")
    assert report["connected"] is True
    assert (report["messages_out"], report["dropped"]) == (1, 2), report
    time.sleep(1.0)
    assert rec.messages() == [("ok/t", "yes")], "a refused message was sent again"


def test_a_refused_level5_connect_says_why(tmp_path, cleanup):
    up = Mosquitto(tmp_path, passwords={"edge": "right"}).start()
    cleanup.append(up)
    edge = Edge({"bridges": [level5("up", up.port, [rule("out", "s/#")], username="edge",
                                    password="wrong")]}).start()
    cleanup.append(edge)
    want = "127.0.0.1:%d: " % up.port
    assert wait_for(lambda: edge.bridge("up")["last_error"].startswith(want) and
                    "(CONNACK 0x8" in edge.bridge("up")["last_error"]), edge.bridge("up")
    assert edge.bridge("up")["connected"] is False
