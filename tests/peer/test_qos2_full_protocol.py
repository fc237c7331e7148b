"""QoS 2 with real clients against a broker in full protocol mode: Debian's
mosquitto_pub/mosquitto_sub (-q 2, MQTT 3.1, 3.1.1 and 5) and paho-mqtt, each
message delivered exactly once."""
import queue
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

from peer_clients import MosquittoSub, needs_mosquitto_clients, paho_client

WAIT = 5.0
COUNT = 1000


def mosquitto_args(port, version):
    return ["-h", "127.0.0.1", "-p", str(port), "-V", version]


@needs_mosquitto_clients
@pytest.mark.parametrize("version", ["mqttv31", "mqttv311", "5"], ids=["v31", "v311", "v5"])
def test_mosquitto_clients_exactly_once(full_broker, version):
    port = full_broker.port
    sub = MosquittoSub(mosquitto_args(port, version)
                       + ["-t", "q2/#", "-q", "2", "-C", str(COUNT), "-W", "60", "-F", "%q|%p"],
                       WAIT)
    try:
        sub.wait_subscribed()
        # mosquitto_pub -l: every line of stdin a QoS 2 message on one connection.
        text = "".join("m%d\n" % i for i in range(COUNT))
        r = subprocess.run(["mosquitto_pub"] + mosquitto_args(port, version)
                           + ["-t", "q2/x", "-q", "2", "-l"],
                           input=text, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        rc = sub.process.wait(timeout=60)
    finally:
        sub.stop()
    assert rc == 0, sub.process.stderr.read()
    got = sub.messages()
    assert sorted(got) == sorted("2|m%d" % i for i in range(COUNT))
    # The broker saw each message once too.
    assert full_broker.stats()["total_received"] == COUNT


@pytest.mark.parametrize("protocol", [mqtt.MQTTv31, mqtt.MQTTv311, mqtt.MQTTv5],
                         ids=["v31", "v311", "v5"])
def test_paho_exactly_once(full_broker, protocol):
    received = queue.Queue()
    subscribed = threading.Event()
    sub = paho_client("q2-sub", protocol)
    sub.on_message = lambda c, u, m: received.put((m.qos, m.payload.decode()))
    granted = []

    def on_subscribe(c, u, mid, codes, props=None):
        granted.extend(getattr(g, "value", g) for g in codes)
        subscribed.set()

    sub.on_subscribe = on_subscribe
    sub.on_connect = lambda c, u, f, rc, props=None: c.subscribe("q2/#", 2)
    sub.connect("127.0.0.1", full_broker.port)
    sub.loop_start()
    pub = paho_client("q2-pub", protocol)
    pub.max_inflight_messages_set(20)
    pub.connect("127.0.0.1", full_broker.port)
    pub.loop_start()
    try:
        assert subscribed.wait(WAIT)
        assert granted == [2]
        infos = [pub.publish("q2/p", "m%d" % i, qos=2) for i in range(COUNT)]
        for info in infos:
            info.wait_for_publish(timeout=30)
            assert info.is_published()
        got = [received.get(timeout=WAIT) for _ in range(COUNT)]
        with pytest.raises(queue.Empty):
            extra = received.get(timeout=0.5)
            pytest.fail("delivered twice: %r" % (extra,))
    finally:
        pub.loop_stop()
        sub.loop_stop()
        pub.disconnect()
        sub.disconnect()
    assert got == [(2, "m%d" % i) for i in range(COUNT)]
    assert full_broker.stats()["total_received"] == COUNT
