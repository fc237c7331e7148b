"""MQTT 5 properties with real clients against a broker in full protocol
mode: paho-mqtt with protocol=MQTTv5 and Debian's mosquitto_pub/mosquitto_sub
-V 5. What the CONNACK offers, application properties forwarded between
level 5 clients, the session kept for its Session Expiry Interval, and a
message whose expiry passed while it waited never delivered."""
import queue
import subprocess
import threading
import time

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

from peer_clients import MosquittoSub, needs_mosquitto_clients, paho_client

WAIT = 5.0


def connect(client, port, properties=None, clean_start=True):
    """Connects and waits for the CONNACK; returns its reason code and properties."""
    done = queue.Queue()
    client.on_connect = lambda c, u, flags, rc, props=None: done.put((flags, rc, props))
    client.connect("127.0.0.1", port, clean_start=clean_start, properties=properties)
    client.loop_start()
    return done.get(timeout=WAIT)


def subscribe(client, topic, qos=1):
    done = threading.Event()
    client.on_subscribe = lambda c, u, mid, codes, props=None: done.set()
    client.subscribe(topic, qos)
    assert done.wait(WAIT)


def test_paho_sees_what_the_broker_offers(full_broker):
    c = paho_client("")
    try:
        flags, rc, props = connect(c, full_broker.port)
        assert rc == 0
        assert props.TopicAliasMaximum == 16
        assert props.MaximumPacketSize == 1048580
        assert props.RetainAvailable == 1
        assert props.WildcardSubscriptionAvailable == 1
        assert props.SubscriptionIdentifierAvailable == 1
        assert props.SharedSubscriptionAvailable == 1
        assert props.AssignedClientIdentifier.startswith("client_")
    finally:
        c.loop_stop()
        c.disconnect()


def test_paho_application_properties_forwarded(full_broker):
    received = queue.Queue()
    sub = paho_client("props-sub")
    sub.on_message = lambda c, u, m: received.put(m)
    pub = paho_client("props-pub")
    try:
        assert connect(sub, full_broker.port)[1] == 0
        subscribe(sub, "pp/#")
        assert connect(pub, full_broker.port)[1] == 0
        props = Properties(PacketTypes.PUBLISH)
        props.UserProperty = [("a", "1"), ("b", "2"), ("a", "3")]
        props.ContentType = "text/plain"
        props.ResponseTopic = "pp/reply"
        props.CorrelationData = b"\x00\x01corr"
        props.PayloadFormatIndicator = 1
        props.MessageExpiryInterval = 120
        pub.publish("pp/x", "héllo", qos=1, properties=props).wait_for_publish(WAIT)
        m = received.get(timeout=WAIT)
        assert m.payload.decode() == "héllo"
        got = m.properties
        assert got.UserProperty == [("a", "1"), ("b", "2"), ("a", "3")]
        assert got.ContentType == "text/plain"
        assert got.ResponseTopic == "pp/reply"
        assert got.CorrelationData == b"\x00\x01corr"
        assert got.PayloadFormatIndicator == 1
        assert 119 <= got.MessageExpiryInterval <= 120
    finally:
        for c in (pub, sub):
            c.loop_stop()
            c.disconnect()


def test_paho_session_expiry_and_message_expiry(full_broker):
    """A subscriber away with a session gets, on its return, the message
    still within its expiry and not the one whose expiry passed."""
    keep = Properties(PacketTypes.CONNECT)
    keep.SessionExpiryInterval = 300
    sub = paho_client("exp-sub")
    assert connect(sub, full_broker.port, keep, clean_start=False)[1] == 0
    subscribe(sub, "ex/#")
    sub.loop_stop()
    sub.disconnect()

    pub = paho_client("exp-pub")
    try:
        assert connect(pub, full_broker.port)[1] == 0
        short = Properties(PacketTypes.PUBLISH)
        short.MessageExpiryInterval = 1
        pub.publish("ex/short", "gone", qos=1, properties=short).wait_for_publish(WAIT)
        long_ = Properties(PacketTypes.PUBLISH)
        long_.MessageExpiryInterval = 600
        pub.publish("ex/long", "kept", qos=1, properties=long_).wait_for_publish(WAIT)
    finally:
        pub.loop_stop()
        pub.disconnect()
    time.sleep(2.2)

    received = queue.Queue()
    back = paho_client("exp-sub")
    back.on_message = lambda c, u, m: received.put(m)
    try:
        flags, rc, _ = connect(back, full_broker.port, keep, clean_start=False)
        assert rc == 0
        assert flags["session present"] == 1
        m = received.get(timeout=WAIT)
        assert (m.topic, m.payload) == ("ex/long", b"kept")
        assert m.properties.MessageExpiryInterval <= 598
        with pytest.raises(queue.Empty):
            received.get(timeout=0.5)
    finally:
        back.loop_stop()
        back.disconnect()


@needs_mosquitto_clients
def test_mosquitto_user_properties_and_content_type(full_broker):
    port = str(full_broker.port)
    sub = MosquittoSub(["-h", "127.0.0.1", "-p", port,
                        "-V", "5", "-t", "mq/#", "-C", "1", "-W", "20", "-F", "%t|%C|%P|%p",
                        "-D", "connect", "session-expiry-interval", "60"], WAIT)
    try:
        sub.wait_subscribed()
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-V", "5",
                            "-t", "mq/x", "-m", "body", "-q", "1",
                            "-D", "publish", "user-property", "k", "v",
                            "-D", "publish", "content-type", "text/x"],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr
        assert sub.process.wait(timeout=20) == 0, sub.process.stderr.read()
    finally:
        sub.stop()
    assert sub.messages() == ["mq/x|text/x|k:v|body"]
