"""brelvane-mqttd (full mode by default): a retained message keeps its MQTT 5
properties across a restart from the snapshot, and one whose Message Expiry
ran out while the broker was down is gone. Real clients: paho-mqtt with
protocol=MQTTv5."""
import queue
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

from test_daemon import WAIT, daemons  # noqa: F401 (daemons is a fixture)


def v5_client(client_id, port):
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    connected = queue.Queue()
    client.on_connect = lambda c, u, flags, rc, props=None: connected.put(rc)
    client.connect("127.0.0.1", port, clean_start=True)
    client.loop_start()
    assert connected.get(timeout=WAIT) == 0
    return client


def publish_retained(client, topic, payload, **props):
    p = Properties(PacketTypes.PUBLISH)
    for name, value in props.items():
        setattr(p, name, value)
    client.publish(topic, payload, qos=1, retain=True, properties=p).wait_for_publish(WAIT)


def test_retained_messages_keep_their_properties_across_a_restart(daemons, tmp_path):
    """Stored by SIGTERM's final snapshot in the working folder's
    brelvane-data/, loaded by the next start in the same folder."""
    d = daemons()
    pub = v5_client("sender", d.port)
    try:
        publish_retained(pub, "rk/state", b'{"on":true}',
                         UserProperty=[("trace", "7f"), ("hop", "1"), ("trace", "80")],
                         ContentType="application/json", ResponseTopic="rk/reply",
                         CorrelationData=b"\x00\x01corr", PayloadFormatIndicator=1,
                         MessageExpiryInterval=3600)
        publish_retained(pub, "rk/short", b"soon gone", UserProperty=[("k", "v")],
                         MessageExpiryInterval=2)
        publish_retained(pub, "rk/bare", b"no properties")
    finally:
        pub.disconnect()
        pub.loop_stop()
    assert d.stop() == 0
    saved = (tmp_path / "brelvane-data" / "retained.json").read_text()
    assert "properties_b64" in saved and '"message_expiry":2,' in saved
    time.sleep(2.2)  # rk/short runs out while the broker is down

    d = daemons()
    received = queue.Queue()
    sub = v5_client("reader", d.port)
    sub.on_message = lambda c, u, m: received.put(m)
    try:
        sub.subscribe("rk/#", 1)
        got = {}
        for _ in range(2):
            m = received.get(timeout=WAIT)
            got[m.topic] = m
        with pytest.raises(queue.Empty):  # rk/short was not loaded
            received.get(timeout=1.0)
    finally:
        sub.disconnect()
        sub.loop_stop()

    assert sorted(got) == ["rk/bare", "rk/state"]
    m = got["rk/state"]
    assert m.retain and m.payload == b'{"on":true}'
    assert m.properties.UserProperty == [("trace", "7f"), ("hop", "1"), ("trace", "80")]
    assert m.properties.ContentType == "application/json"
    assert m.properties.ResponseTopic == "rk/reply"
    assert m.properties.CorrelationData == b"\x00\x01corr"
    assert m.properties.PayloadFormatIndicator == 1
    assert 3500 <= m.properties.MessageExpiryInterval <= 3600
    bare = got["rk/bare"]
    assert bare.retain and bare.payload == b"no properties"
    assert not hasattr(bare.properties, "UserProperty")

