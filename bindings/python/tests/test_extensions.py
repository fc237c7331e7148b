"""The binding's extension methods against the real library: binary
publishing, the lossless history read, the clients and sessions reports,
disconnecting a client and deleting a retained message."""
import socket
import time

import pytest

from brelvane_mqtt import BrokerError, HistoryMessage, Subscription


def mqtt_str(text):
    data = text.encode()
    return len(data).to_bytes(2, "big") + data


def connect_packet(client_id, clean=True, will=None):
    flags = 0x02 if clean else 0x00
    payload = mqtt_str(client_id)
    if will is not None:
        flags |= 0x04
        payload += mqtt_str(will[0]) + len(will[1]).to_bytes(2, "big") + will[1]
    body = mqtt_str("MQTT") + bytes([4, flags]) + (60).to_bytes(2, "big") + payload
    return bytes([0x10, len(body)]) + body


def subscribe_packet(topic_filter, qos):
    body = (1).to_bytes(2, "big") + mqtt_str(topic_filter) + bytes([qos])
    return bytes([0x82, len(body)]) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %r" % data)
        data += chunk
    return data


def read_packet(sock):
    head = recv_exact(sock, 1)
    length, shift = 0, 0
    while True:
        b = recv_exact(sock, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return head + recv_exact(sock, length) if length else head


def client(port, client_id, subscribe=None, **kwargs):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(connect_packet(client_id, **kwargs))
    assert recv_exact(s, 4)[:2] == b"\x20\x02"
    if subscribe is not None:
        s.sendall(subscribe_packet(*subscribe))
        assert read_packet(s)[0] == 0x90
    return s


def eventually(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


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
