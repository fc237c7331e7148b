"""Shared subscriptions and subscription options with real clients against a
broker in full protocol mode: paho-mqtt (MQTT 3.1.1 and 5) as members of a
shared group, paho's MQTT 5 SubscribeOptions (No Local, Retain As Published,
Retain Handling), and MQTT.js (node) as a group of three consumers."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.subscribeoptions import SubscribeOptions

WAIT = 5.0
COUNT = 30
ROOT = Path(__file__).resolve().parents[2]


def test_paho_group_members_share_the_messages(full_peers):
    members = [full_peers("m1", protocol=mqtt.MQTTv311), full_peers("m2", protocol=mqtt.MQTTv5),
               full_peers("m3", protocol=mqtt.MQTTv311)]
    for m in members:
        assert m.subscribe("$share/workers/jobs/#", 1) == [1]
    pub = full_peers("producer", protocol=mqtt.MQTTv311)
    for i in range(COUNT):
        pub.client.publish("jobs/run", "job%d" % i, qos=1).wait_for_publish(timeout=WAIT)
    got = [[m.payload.decode() for m in member.drain()] for member in members]
    assert sorted(sum(got, [])) == sorted("job%d" % i for i in range(COUNT))
    # In turn: each member has its third.
    assert [len(g) for g in got] == [COUNT // 3] * 3


def test_paho_no_local(full_peers):
    me = full_peers("me")
    other = full_peers("other")
    assert me.subscribe("nl/t", 0, noLocal=True) == [0]
    me.client.publish("nl/t", "own").wait_for_publish(timeout=WAIT)
    other.client.publish("nl/t", "foreign").wait_for_publish(timeout=WAIT)
    assert [m.payload for m in me.drain()] == [b"foreign"]


@pytest.mark.parametrize("as_published", [True, False], ids=["rap", "default"])
def test_paho_retain_as_published(full_peers, as_published):
    sub = full_peers("sub")
    pub = full_peers("pub")
    assert sub.subscribe("rap/t", 1, retainAsPublished=as_published) == [1]
    pub.client.publish("rap/t", "r", qos=1, retain=True).wait_for_publish(timeout=WAIT)
    got = sub.drain()
    assert [(m.payload, m.retain) for m in got] == [(b"r", as_published)]


@pytest.mark.parametrize("handling,first,repeat", [
    (SubscribeOptions.RETAIN_SEND_ON_SUBSCRIBE, 1, 1),
    (SubscribeOptions.RETAIN_SEND_IF_NEW_SUB, 1, 0),
    (SubscribeOptions.RETAIN_DO_NOT_SEND, 0, 0),
], ids=["always", "if-new", "never"])
def test_paho_retain_handling(full_broker, full_peers, handling, first, repeat):
    assert full_broker.publish("rh/t", "kept", 0, retain=True) == 0
    sub = full_peers("sub")
    assert sub.subscribe("rh/t", 0, retainHandling=handling) == [0]
    assert len(sub.drain()) == first
    assert sub.subscribe("rh/t", 0, retainHandling=handling) == [0]
    assert len(sub.drain()) == repeat


@pytest.mark.skipif(not shutil.which("node"), reason="node is not installed")
@pytest.mark.skipif(not (ROOT / "node_modules" / "mqtt").exists(),
                    reason="MQTT.js is not installed (npm ci)")
def test_mqttjs_group_of_three_gets_each_message_once(full_broker):
    r = subprocess.run(["node", str(ROOT / "tests/peer/ws/shared_group.mjs")],
                       env=dict(os.environ, BV_PORT=str(full_broker.port), BV_COUNT=str(COUNT)),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    counts = json.loads(r.stdout)
    received = sum(counts["per_consumer"], [])
    assert sorted(received) == sorted("job%d" % i for i in range(COUNT))
    assert [len(c) for c in counts["per_consumer"]] == [COUNT // 3] * 3
