"""Events the broker pushes to the host: the C record, its Python form, and
the asyncio side that reads them from the library's event descriptor.

The library keeps ONE bounded queue per loaded library, fed by the host's
topic filters and the broker events it selects. Several asyncio iterators
share it through one `_AsyncHub` per event loop: the hub drains the queue
when the descriptor is readable and hands each event to the iterators that
asked for it. An iterator whose buffer is full pauses the draining, so a
slow consumer leaves the events in the library's queue, which drops the
oldest and says so (`Event.dropped`) instead of growing without bound here.
"""

from __future__ import annotations

import asyncio
import collections
import ctypes
import enum
from dataclasses import dataclass
from typing import Callable, Optional


class EventKind(enum.IntFlag):
    """The kinds of brelvane_event; a mask of them selects broker events."""

    MESSAGE = 1
    CONNECTED = 2
    DISCONNECTED = 4
    SUBSCRIBED = 8
    UNSUBSCRIBED = 16
    CONNECT_REFUSED = 32
    STORAGE_WARNING = 64
    # Queued whenever the broker holds a CONNECT for the host's decision
    # (configuration key connect_decisions), selected or not.
    CONNECT_REQUEST = 128
    # A bridge connected to its upstream (client_id: the bridge's name,
    # address: the upstream), or lost it (payload: why).
    BRIDGE_UP = 256
    BRIDGE_DOWN = 512


# Every kind but MESSAGE, which host filters select instead.
BROKER_EVENTS = (EventKind.CONNECTED | EventKind.DISCONNECTED | EventKind.SUBSCRIBED
                 | EventKind.UNSUBSCRIBED | EventKind.CONNECT_REFUSED
                 | EventKind.STORAGE_WARNING | EventKind.BRIDGE_UP | EventKind.BRIDGE_DOWN)


class CEvent(ctypes.Structure):
    """struct brelvane_event, field for field (order and C types)."""

    _fields_ = [
        ("kind", ctypes.c_int),
        ("dropped", ctypes.c_uint64),
        ("timestamp_ms", ctypes.c_int64),
        ("message_id", ctypes.c_int64),
        ("topic", ctypes.c_void_p),
        ("topic_len", ctypes.c_size_t),
        ("payload", ctypes.c_void_p),
        ("payload_len", ctypes.c_size_t),
        ("qos", ctypes.c_int),
        ("retain", ctypes.c_int),
        ("client_id", ctypes.c_void_p),
        ("client_id_len", ctypes.c_size_t),
        ("username", ctypes.c_char_p),
        ("address", ctypes.c_char_p),
        ("port", ctypes.c_int),
        ("transport", ctypes.c_char_p),
        ("protocol_level", ctypes.c_int),
        ("reason", ctypes.c_char_p),
        ("request_id", ctypes.c_uint64),
        ("certificate_subject", ctypes.c_char_p),
    ]


EventCallbackType = ctypes.CFUNCTYPE(None, ctypes.POINTER(CEvent), ctypes.c_void_p)


def _span(pointer: Optional[int], length: int) -> bytes:
    return ctypes.string_at(pointer, length) if pointer and length else b""


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", errors="replace")


@dataclass(frozen=True)
class Event:
    """One event, copied out of the library. `topic`, `payload` and
    `client_id` keep every byte (they may hold zero bytes); `topic_text`,
    `payload_text` and `client` decode them as UTF-8. `dropped` counts the
    events the full queue lost just before this one. A connect request
    carries the password in `payload` and the id to answer in `request_id`
    (Broker.connect_decide)."""

    kind: EventKind
    dropped: int
    timestamp_ms: int
    message_id: int
    topic: bytes
    payload: bytes
    qos: int
    retain: bool
    client_id: bytes
    username: str
    address: str
    port: int
    transport: str
    protocol_level: int
    reason: str
    request_id: int = 0
    certificate_subject: str = ""

    @classmethod
    def _copy(cls, e: CEvent) -> "Event":
        try:
            kind = EventKind(e.kind)
        except ValueError:  # a kind a newer library added: kept as a number
            kind = e.kind
        return cls(kind, e.dropped, e.timestamp_ms, e.message_id,
                   _span(e.topic, e.topic_len), _span(e.payload, e.payload_len), e.qos,
                   bool(e.retain), _span(e.client_id, e.client_id_len), _text(e.username),
                   _text(e.address), e.port, _text(e.transport), e.protocol_level,
                   _text(e.reason), e.request_id, _text(e.certificate_subject))

    @property
    def topic_text(self) -> str:
        return self.topic.decode("utf-8", errors="replace")

    @property
    def payload_text(self) -> str:
        return self.payload.decode("utf-8", errors="replace")

    @property
    def client(self) -> str:
        return self.client_id.decode("utf-8", errors="replace")


def topic_matches(topic_filter: bytes, topic: bytes) -> bool:
    """MQTT filter matching: '+' one level, '#' the rest (the parent level
    included); wildcards at the first level do not match '$' topics."""
    if topic.startswith(b"$") and topic_filter[:1] in (b"+", b"#"):
        return False
    fl = topic_filter.split(b"/")
    tl = topic.split(b"/")
    for i, f in enumerate(fl):
        if f == b"#":
            return True
        if i >= len(tl) or (f != b"+" and f != tl[i]):
            return False
    return len(fl) == len(tl)


# How many events one readable wake-up drains before it lets the loop run
# the consumers: enough to amortise the wake-up, few enough to keep the loop
# responsive during a burst.
_DRAIN_BATCH = 512
# Events an iterator buffers before the hub stops draining for it.
_ITERATOR_BUFFER = 4096


class _Consumer:
    """One iterator's view: what it wants and what waits for it."""

    def __init__(self, kinds: int, filters: tuple[bytes, ...]) -> None:
        self.kinds = kinds
        self.filters = filters
        self.buffer: collections.deque = collections.deque()
        self.waiter: Optional[asyncio.Future] = None
        self.closed = False

    def wants(self, event: Event) -> bool:
        if event.kind == EventKind.MESSAGE:
            return any(topic_matches(f, event.topic) for f in self.filters)
        return bool(self.kinds & event.kind)

    def push(self, event: Event) -> None:
        self.buffer.append(event)
        self.wake()

    def wake(self) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)


class _AsyncHub:
    """Drains the library's queue into the iterators of one event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int,
                 take: Callable[[], Optional[Event]], on_empty: Callable[[], None]) -> None:
        self.loop = loop
        self.fd = fd
        self.take = take
        self.on_empty = on_empty
        self.consumers: list[_Consumer] = []
        self.reading = False

    def add(self, consumer: _Consumer) -> None:
        self.consumers.append(consumer)
        self._resume()

    def remove(self, consumer: _Consumer) -> None:
        consumer.closed = True
        consumer.wake()
        if consumer in self.consumers:
            self.consumers.remove(consumer)
        if not self.consumers:
            self._pause()
            self.on_empty()
        else:
            self._resume()  # it may have been the full one

    def _resume(self) -> None:
        if not self.reading and not self._full():
            self.loop.add_reader(self.fd, self._drain)
            self.reading = True

    def _pause(self) -> None:
        if self.reading:
            if not self.loop.is_closed():
                self.loop.remove_reader(self.fd)
            self.reading = False

    def _full(self) -> bool:
        return any(len(c.buffer) >= _ITERATOR_BUFFER for c in self.consumers)

    def _drain(self) -> None:
        for _ in range(_DRAIN_BATCH):
            if self._full():
                self._pause()  # resumed when the full consumer takes one
                return
            event = self.take()
            if event is None:
                return
            for consumer in self.consumers:
                if consumer.wants(event):
                    consumer.push(event)

    async def get(self, consumer: _Consumer) -> Optional[Event]:
        """The consumer's next event; None once it is closed."""
        while not consumer.buffer:
            if consumer.closed:
                return None
            consumer.waiter = self.loop.create_future()
            try:
                await consumer.waiter
            finally:
                consumer.waiter = None
        event = consumer.buffer.popleft()
        self._resume()
        return event
