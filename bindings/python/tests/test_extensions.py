"""The binding's extension methods against the real library: binary
publishing, the lossless history read, the clients and sessions reports,
disconnecting a client and deleting a retained message."""
import pytest

from brelvane_mqtt import BrokerError, HistoryMessage, Subscription

from binding_support import client, eventually, mqtt_str, read_packet


PAYLOAD = b"\x00bin\x00\xff\xfe end"


def test_binary_publish_reaches_subscriber_and_history(copies):
    lib = copies.load()
    with copies.start(lib) as broker:
        with client(broker.tcp_port, "sub", subscribe=("bin/#", 0)) as s:
            broker.publish_bytes("bin/a", PAYLOAD, qos=0, retain=True)
            packet = read_packet(s)
        assert packet.endswith(mqtt_str("bin/a") + PAYLOAD)
        broker.publish_bytes("bin/text", "caf\u00e9")
        page = broker.history_since(0)
        assert (page.first_id, page.last_id, page.missed) == (1, 2, 0)
        first, second = page.messages
        assert first == HistoryMessage(1, "bin/a", PAYLOAD, 0, True, "broker", first.timestamp)
        assert second.payload == "caf\u00e9".encode()
        assert '"payload_b64"' in lib.history_since_json(0, 1)
        # The text reports still show the payload up to its first zero byte.
        assert lib.poll_messages()[0].payload == ""
        assert broker.history_since(1).messages == [second]
        assert lib.stats().total_published == 2


@pytest.mark.parametrize("topic, reason", [
    ("", "empty"),
    ("a/+", "wildcard"),
    ("a/#", "wildcard"),
    (b"a\0b", "zero byte"),
    (b"\xff", "not valid UTF-8"),
    ("x" * 65536, "longer than 65535"),
])
def test_refused_topics(lib, topic, reason):
    with pytest.raises(BrokerError) as e:
        lib.publish_bytes(topic, b"x")
    assert e.value.call == "brelvane_publish"
    assert e.value.text.startswith("Invalid topic name: ") and reason in e.value.text
    assert lib.history_since().messages == []


def test_clients_sessions_disconnect_and_delete_retained(copies):
    lib = copies.load()
    with copies.start(lib) as broker:
        watcher = client(broker.tcp_port, "watcher", subscribe=("wills/#", 0))
        victim = client(broker.tcp_port, "victim", clean=False, subscribe=("v/#", 1),
                        will=("wills/victim", b"gone\x00"))
        clients = {c.client_id: c for c in broker.clients()}
        assert set(clients) == {"watcher", "victim"}
        v = clients["victim"]
        assert (v.transport, v.protocol_level, v.keep_alive) == ("tcp", 4, 60)
        assert (v.address, v.port) == ("127.0.0.1", victim.getsockname()[1])
        assert v.subscriptions == [Subscription("v/#", 1)]
        assert v.bytes_in > 0 and v.bytes_out > 0
        [session] = broker.sessions()
        assert (session.client_id, session.connected) == ("victim", True)
        assert session.subscriptions == [Subscription("v/#", 1)]

        broker.disconnect_client("victim")
        assert read_packet(watcher).endswith(mqtt_str("wills/victim") + b"gone\x00")
        assert victim.recv(16) == b""
        assert eventually(lambda: [c.client_id for c in broker.clients()] == ["watcher"])
        with pytest.raises(BrokerError, match="No such client"):
            broker.disconnect_client("victim")
        assert eventually(lambda: not broker.sessions()[0].connected)
        broker.publish_bytes("v/queued", PAYLOAD, qos=1)
        assert broker.sessions()[0].queued == 1
        assert broker.sessions()[0].queued_bytes == len(PAYLOAD)

        broker.publish_bytes("keep/me", PAYLOAD, retain=True)
        assert [t.topic for t in broker.topics() if t.retained] == ["keep/me"]
        broker.delete_retained("keep/me")
        assert [t.topic for t in broker.topics() if t.retained] == []
        with pytest.raises(BrokerError, match="No retained message"):
            broker.delete_retained("keep/me")
        watcher.close()
        victim.close()


def test_retained_report_and_counters(copies):
    lib = copies.load()
    with copies.start(lib) as broker:
        before = broker.counters()
        broker.publish_bytes("r/bin", PAYLOAD, qos=1, retain=True)
        [kept] = broker.retained()
        assert (kept.topic, kept.payload, kept.bytes, kept.qos) == ("r/bin", PAYLOAD, len(PAYLOAD), 1)
        sub = client(broker.tcp_port, "sub", subscribe=("r/#", 0))
        read_packet(sub)  # the retained copy
        after = broker.counters()
        assert after["messages_delivered"] - before["messages_delivered"] == 1
        assert after["connections_accepted"] - before["connections_accepted"] == 1
        assert after["retained_bytes"] == len(PAYLOAD)
