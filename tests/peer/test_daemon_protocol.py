"""brelvane-mqttd's protocol mode: the program serves the whole protocol
unless told --protocol basic (or `protocol = basic` in its config file), and
in full mode a level 5 session's queued messages keep their properties across
a restart from the snapshot. Real clients: mosquitto_pub/mosquitto_sub and
paho-mqtt with protocol=MQTTv5."""
import queue
import subprocess
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

from peer_clients import QueuedPeer
from test_daemon import WAIT, daemons, mosquitto_pub  # noqa: F401 (daemons is a fixture)


class Subscriber:
    """mosquitto_sub -q 2 printing QoS|payload, started once it has subscribed."""

    def __init__(self, port, topic):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1",
                                      "-p", str(port), "-t", topic, "-q", "2", "-W", "20",
                                      "-F", "%q|%p"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(x.rstrip("\n")) for x in self.proc.stdout],
                         daemon=True).start()
        self.granted = None
        while self.granted is None:
            line = self.lines.get(timeout=WAIT)
            if line.startswith("Subscribed"):
                self.granted = line.rsplit(" ", 1)[-1]

    def next_message(self, timeout=WAIT):
        while True:
            line = self.lines.get(timeout=timeout)
            if not line.startswith(("Client ", "Subscribed ")):
                return line

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=WAIT)


def test_the_program_serves_qos2_by_default(daemons):
    d = daemons()
    sub = Subscriber(d.port, "q2/#")
    try:
        assert sub.granted == "2"  # mosquitto_sub -d shows "(mid: 1): 2"
        r = mosquitto_pub(d.port, "-t", "q2/a", "-m", "hello", "-q", "2")
        assert r.returncode == 0, r.stderr
        assert sub.next_message() == "2|hello"
    finally:
        sub.close()


@pytest.mark.parametrize("how", ["flag", "config-file"])
def test_basic_mode_refuses_qos2_as_before(daemons, tmp_path, how):
    if how == "flag":
        d = daemons("--protocol", "basic")
    else:
        (tmp_path / "basic.conf").write_text("protocol = basic\n")
        d = daemons("--config", "basic.conf")
    sub = Subscriber(d.port, "q2/#")
    try:
        assert sub.granted == "1"  # QoS 2 asked, QoS 1 granted
        r = mosquitto_pub(d.port, "-t", "q2/a", "-m", "refused", "-q", "2")
        assert r.returncode != 0
        r = mosquitto_pub(d.port, "-t", "q2/a", "-m", "at-one", "-q", "1")
        assert r.returncode == 0, r.stderr
        # The refused message was never routed: the first one seen is QoS 1's.
        assert sub.next_message() == "1|at-one"
    finally:
        sub.close()


def v5_connect(client_id, port, clean_start, expiry=600):
    """A paho MQTT 5 client past its CONNACK (flags, reason); expiry None
    sends no Session Expiry Interval."""
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    done = queue.Queue()
    client.on_connect = lambda c, u, flags, rc, props=None: done.put((flags, rc))
    keep = None
    if expiry is not None:
        keep = Properties(PacketTypes.CONNECT)
        keep.SessionExpiryInterval = expiry
    client.connect("127.0.0.1", port, clean_start=clean_start, properties=keep)
    client.loop_start()
    return client, done.get(timeout=WAIT)


def test_queued_messages_keep_their_properties_across_a_restart(daemons, tmp_path):
    """Stored by SIGTERM's final snapshot in the working folder's
    brelvane-data/, loaded by the next start in the same folder."""
    d = daemons()
    sub, (_, rc) = v5_connect("keeper", d.port, clean_start=False)
    assert rc == 0
    subscribed = threading.Event()
    sub.on_subscribe = lambda c, u, mid, codes, props=None: subscribed.set()
    sub.subscribe("rp/#", 1)
    assert subscribed.wait(WAIT)
    sub.disconnect()
    sub.loop_stop()

    pub, (_, rc) = v5_connect("sender", d.port, clean_start=True, expiry=0)
    assert rc == 0
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = [("trace", "7f"), ("hop", "1"), ("trace", "80")]
    props.ContentType = "application/json"
    props.ResponseTopic = "rp/reply"
    props.CorrelationData = b"\x00\x01corr"
    props.MessageExpiryInterval = 3600
    pub.publish("rp/a", b'{"v":1}', qos=1, properties=props).wait_for_publish(WAIT)
    pub.disconnect()
    pub.loop_stop()
    assert d.stop() == 0
    assert "properties_b64" in (tmp_path / "brelvane-data" / "sessions.json").read_text()

    d = daemons()
    received = queue.Queue()
    back = mqtt.Client(client_id="keeper", protocol=mqtt.MQTTv5)
    back.on_message = lambda c, u, m: received.put(m)
    connected = queue.Queue()
    back.on_connect = lambda c, u, flags, rc, p=None: connected.put((flags, rc))
    keep = Properties(PacketTypes.CONNECT)
    keep.SessionExpiryInterval = 600
    back.connect("127.0.0.1", d.port, clean_start=False, properties=keep)
    back.loop_start()
    try:
        flags, rc = connected.get(timeout=WAIT)
        assert rc == 0 and flags["session present"] == 1
        m = received.get(timeout=WAIT)
        assert (m.topic, m.payload) == ("rp/a", b'{"v":1}')
        assert m.properties.UserProperty == [("trace", "7f"), ("hop", "1"), ("trace", "80")]
        assert m.properties.ContentType == "application/json"
        assert m.properties.ResponseTopic == "rp/reply"
        assert m.properties.CorrelationData == b"\x00\x01corr"
        assert 3500 <= m.properties.MessageExpiryInterval <= 3600
    finally:
        back.disconnect()
        back.loop_stop()


def test_a_stored_session_resumed_at_level_5_without_expiry_ends_with_its_connection(daemons):
    """A session stored by a level 3.1.1 client is resumed at level 5 with
    Clean Start 0 and no Session Expiry Interval, so it ends with that
    connection; meanwhile others route messages. The program goes on serving
    (built with AddressSanitizer, it would report a record read after it was
    freed), and the session is gone."""
    d = daemons()
    stored = mqtt.Client(client_id="resumer", protocol=mqtt.MQTTv311, clean_session=False)
    subscribed = threading.Event()
    stored.on_subscribe = lambda c, u, mid, codes, props=None: subscribed.set()
    stored.connect("127.0.0.1", d.port)
    stored.loop_start()
    stored.subscribe("t/x", 1)
    assert subscribed.wait(WAIT)
    stored.disconnect()
    stored.loop_stop()

    resumed, (flags, rc) = v5_connect("resumer", d.port, clean_start=False, expiry=None)
    assert rc == 0 and flags["session present"] == 1
    watcher = QueuedPeer(d.port, "watcher")
    publisher = QueuedPeer(d.port, "publisher")
    try:
        assert watcher.subscribe("t/#", 1) == [1]
        # Enough messages for the fan-out to index the subscriptions.
        for i in range(10):
            publisher.client.publish("t/x", b"before%d" % i, qos=1).wait_for_publish(WAIT)
        assert [m.payload for m in (watcher.next_message() for _ in range(10))] == \
            [b"before%d" % i for i in range(10)]
        resumed.disconnect()
        resumed.loop_stop()
        for i in range(5):
            publisher.client.publish("t/x", b"after%d" % i, qos=1).wait_for_publish(WAIT)
        assert [m.payload for m in (watcher.next_message() for _ in range(5))] == \
            [b"after%d" % i for i in range(5)]
    finally:
        watcher.close()
        publisher.close()
    again, (flags, rc) = v5_connect("resumer", d.port, clean_start=False, expiry=None)
    again.disconnect()
    again.loop_stop()
    assert rc == 0 and flags["session present"] == 0
    assert d.stop() == 0
