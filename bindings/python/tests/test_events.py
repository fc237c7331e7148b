"""Events through the binding: the C record as ctypes sees it, messages and
broker events from a real client by polling, by callback and by asyncio,
and the drop count of a full queue."""
import asyncio
import ctypes
import select
import socket
import subprocess

import pytest

import brelvane_mqtt
from brelvane_mqtt import BrokerError, Event, EventKind, _events
from brelvane_mqtt._events import CEvent, topic_matches

from binding_support import (REPO_ROOT, client, eventually, mqtt_str, publish_packet,
                             recv_exact)


def test_ctypes_record_matches_the_header(tmp_path):
    # The C compiler's own layout of struct brelvane_event, field by field.
    names = [name for name, _ in CEvent._fields_]
    source = tmp_path / "layout.c"
    source.write_text(
        '#include <stddef.h>\n#include <stdio.h>\n#include "brelvane_mqtt.h"\n'
        "int main(void) {\n"
        + "".join('  printf("%%zu %%zu\\n", offsetof(brelvane_event, %s), '
                  "sizeof(((brelvane_event*)0)->%s));\n" % (n, n) for n in names)
        + '  printf("%zu 0\\n", sizeof(brelvane_event));\n  return 0;\n}\n')
    program = tmp_path / "layout"
    subprocess.run(["cc", "-std=c11", "-I", str(REPO_ROOT / "include"), "-o", str(program),
                    str(source)], check=True, timeout=60)
    lines = subprocess.run([str(program)], check=True, capture_output=True, text=True,
                           timeout=60).stdout.split("\n")
    c_layout = [tuple(map(int, line.split())) for line in lines if line]
    py_layout = [(getattr(CEvent, n).offset, getattr(CEvent, n).size) for n in names]
    assert c_layout == py_layout + [(ctypes.sizeof(CEvent), 0)]


@pytest.mark.parametrize("topic_filter, topic, matches", [
    (b"#", b"a/b", True), (b"a/#", b"a", True), (b"a/+", b"a/b", True),
    (b"a/+", b"a/b/c", False), (b"+/b", b"a/b", True), (b"a/b", b"a/c", False),
    (b"#", b"$SYS/x", False), (b"+/x", b"$SYS/x", False), (b"$SYS/#", b"$SYS/x", True),
    (b"a/+/c", b"a//c", True),
])
def test_topic_matching(topic_filter, topic, matches):
    assert topic_matches(topic_filter, topic) is matches


def take(lib, n, timeout=10):
    events = []
    while len(events) < n:
        event = lib.next_event(timeout)
        assert event is not None, "only %d of %d events came: %r" % (len(events), n, events)
        events.append(event)
    return events


def test_messages_and_broker_events_in_routing_order(copies):
    lib = copies.load()
    with copies.start(lib) as broker:
        broker.subscribe_events("sensors/#")
        broker.select_events(EventKind.CONNECTED | EventKind.DISCONNECTED | EventKind.SUBSCRIBED)
        with client(broker.tcp_port, "dev-1", subscribe=("cmd/#", 1)) as s:
            s.sendall(publish_packet("other/x", b"not matched"))
            s.sendall(publish_packet("sensors/a", b"\x00bin\xff"))
            s.sendall(b"\xe0\x00")  # DISCONNECT
            connected, subscribed, message, disconnected = take(lib, 4)
            local_port = s.getsockname()[1]
        broker.publish_bytes("sensors/host", b"h")
        [host] = take(lib, 1)
    assert lib.next_event() is None

    assert (connected.kind, connected.client_id, connected.address, connected.port,
            connected.transport, connected.protocol_level, connected.username) == (
        EventKind.CONNECTED, b"dev-1", "127.0.0.1", local_port, "tcp", 4, "")
    assert (subscribed.kind, subscribed.topic, subscribed.qos) == (
        EventKind.SUBSCRIBED, b"cmd/#", 1)
    assert (message.kind, message.topic, message.payload, message.client_id, message.qos) == (
        EventKind.MESSAGE, b"sensors/a", b"\x00bin\xff", b"dev-1", 0)
    assert message.topic_text == "sensors/a" and message.client == "dev-1"
    assert message.message_id > 0 and message.timestamp_ms > 1_600_000_000_000
    assert (disconnected.kind, disconnected.reason) == (EventKind.DISCONNECTED, "clean")
    assert (host.topic, host.client_id, host.message_id) == (
        b"sensors/host", b"broker", message.message_id + 1)
    assert all(e.dropped == 0 for e in (connected, subscribed, message, disconnected, host))


def test_full_queue_drops_the_oldest_and_counts_them(lib):
    lib.set_event_limits(max_events=10)
    lib.subscribe_events("#")
    fd = lib.events_fd()
    assert select.select([fd], [], [], 0)[0] == []
    for i in range(25):
        lib.publish_bytes("n/%d" % i, b"x")
    assert select.select([fd], [], [], 0)[0] == [fd]
    events = take(lib, 10)
    assert [e.topic for e in events] == [b"n/%d" % i for i in range(15, 25)]
    assert [e.dropped for e in events] == [15] + [0] * 9
    assert lib.dropped_events == 15
    assert lib.next_event() is None and select.select([fd], [], [], 0)[0] == []

    # Unsubscribed: nothing is queued any more.
    lib.unsubscribe_events("#")
    lib.publish_bytes("n/late", b"x")
    assert lib.next_event(0.2) is None


def test_filters_are_counted_per_user(lib):
    lib.subscribe_events("a/#")
    lib.subscribe_events("a/#")
    lib.unsubscribe_events("a/#")
    lib.publish_bytes("a/1", b"x")
    assert lib.next_event(5).topic == b"a/1"  # the second user keeps it
    lib.unsubscribe_events("a/#")
    with pytest.raises(BrokerError, match="No such filter"):
        lib.unsubscribe_events("a/#")


def test_callback_gets_every_event_and_survives_its_exceptions(lib):
    got = []

    def on_event(event):
        got.append(event)
        if len(got) == 1:
            raise RuntimeError("the host's bug")

    lib.subscribe_events("cb/#")
    lib.set_event_callback(on_event)
    try:
        for i in range(3):
            lib.publish_bytes("cb/%d" % i, b"%d" % i)
        assert eventually(lambda: len(got) == 3)
        assert lib.next_event() is None  # the callback takes them all
    finally:
        lib.set_event_callback(None)
    assert [e.payload for e in got] == [b"0", b"1", b"2"]
    assert [str(e) for e in lib.callback_errors] == ["the host's bug"]
    lib.publish_bytes("cb/after", b"")
    assert lib.next_event(5).topic == b"cb/after"


def test_asyncio_messages_and_events_end_cleanly_on_cancellation(copies):
    lib = copies.load()
    broker = copies.start(lib)

    async def main():
        loop = asyncio.get_running_loop()
        messages = broker.messages("sensors/#")
        connections = broker.events(EventKind.CONNECTED)

        async def collect(stream, n):
            out = []
            async for event in stream:
                out.append(event)
                if len(out) == n:
                    return out

        msg_task = asyncio.create_task(collect(messages, 2))
        conn_task = asyncio.create_task(collect(connections, 1))
        with client(broker.tcp_port, "dev-2") as s:
            s.sendall(publish_packet("sensors/t", b"21.5"))
            s.sendall(publish_packet("elsewhere", b"no"))
            broker.publish_bytes("sensors/h", b"50")
            got_messages, got_connections = await asyncio.wait_for(
                asyncio.gather(msg_task, conn_task), 10)

        # A stream still iterating, cancelled: its reader and filter go.
        waiting = asyncio.create_task(collect(broker.messages("late/#"), 1))
        await asyncio.sleep(0.05)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        await messages.aclose()
        await connections.aclose()
        no_reader = not loop.remove_reader(lib.events_fd())
        return got_messages, got_connections, no_reader

    try:
        got_messages, got_connections, no_reader = asyncio.run(main())
        # The client's message crosses the network, the host's does not:
        # either may be routed first.
        assert sorted((m.topic, m.payload) for m in got_messages) == [
            (b"sensors/h", b"50"), (b"sensors/t", b"21.5")]
        assert [c.client_id for c in got_connections] == [b"dev-2"]
        assert no_reader
        # Neither filters nor kinds remain: nothing is queued.
        broker.publish_bytes("late/x", b"")
        broker.publish_bytes("sensors/x", b"")
        with client(broker.tcp_port, "dev-3"):
            assert lib.next_event(0.3) is None
    finally:
        broker.stop()


def test_slow_stream_leaves_drops_to_the_library_queue(lib, monkeypatch):
    # A consumer that does not keep up: its buffer stops the draining, the
    # library's bounded queue drops the oldest, and every message is either
    # received or counted as dropped.
    monkeypatch.setattr(_events, "_ITERATOR_BUFFER", 10)
    lib.set_event_limits(max_events=100)
    total = 3000

    async def main():
        stream = lib.messages("burst/#")
        received, dropped = 0, 0

        async def produce():
            for i in range(total):
                lib.publish_bytes("burst/%d" % i, b"x")
                if i % 100 == 0:
                    await asyncio.sleep(0)

        producer = asyncio.create_task(produce())
        async with stream:
            async for event in stream:
                received += 1
                dropped += event.dropped
                last = event.topic
                if received < 5:
                    await asyncio.sleep(0.05)  # slow at first
                if last == b"burst/%d" % (total - 1):
                    break
        await producer
        return received, dropped

    received, dropped = asyncio.run(main())
    assert dropped > 0 and received + dropped == total


def test_event_strings():
    e = Event(EventKind.MESSAGE, 0, 0, 1, b"caf\xc3\xa9", b"\xff", 0, False, b"c", "", "", 0,
              "", 0, "")
    assert (e.topic_text, e.payload_text, e.client) == ("caf\u00e9", "\ufffd", "c")


def test_connect_requests_are_answered_through_the_binding(copies):
    """connect_decisions=True: each CONNECT waits for Broker.connect_decide;
    the request carries the whole password, an answer reaches the client,
    and a second answer to the same request is refused."""
    lib = copies.load()
    with copies.start(lib, connect_decisions=True, connect_decision_timeout_ms=5000) as broker:
        password = bytes(range(256)) + b"tail"  # longer than 127 bytes, zero bytes too
        body = (mqtt_str("MQTT") + bytes([4, 0xC2]) + (60).to_bytes(2, "big")
                + mqtt_str("asker") + mqtt_str("ann") + len(password).to_bytes(2, "big")
                + password)
        connect = bytes([0x10]) + bytes([0x80 | (len(body) & 0x7F), len(body) >> 7]) + body
        for decision, connack in ((brelvane_mqtt.CONNECT_ALLOW, b"\x20\x02\x00\x00"),
                                  (brelvane_mqtt.CONNECT_REFUSE_NOT_AUTHORIZED,
                                   b"\x20\x02\x00\x05")):
            with socket.create_connection(("127.0.0.1", broker.tcp_port), timeout=10) as s:
                s.sendall(connect)
                request = broker.next_event(10)
                assert request is not None and request.kind == EventKind.CONNECT_REQUEST
                assert (request.client, request.username, request.payload, request.address,
                        request.protocol_level, request.certificate_subject) == (
                    "asker", "ann", password, "127.0.0.1", 4, "")
                broker.connect_decide(request.request_id, decision)
                assert recv_exact(s, 4) == connack
                with pytest.raises(BrokerError, match="No such connect request"):
                    broker.connect_decide(request.request_id, decision)
        with pytest.raises(BrokerError, match="Invalid connect decision"):
            broker.connect_decide(1, 5)
        assert "\"connect_decisions\":true" in lib.config_json()
