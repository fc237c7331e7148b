"""Python binding of brelvane-mqtt, an MQTT broker that runs inside the process.

Pure ctypes over the library's C API: nothing is compiled, the installed
shared library is loaded at run time.

    from brelvane_mqtt import Broker

    with Broker(tcp_port=1883) as broker:
        broker.publish("home/kitchen/temperature", "21.5", qos=1, retain=True)
        for message in broker.poll_messages():
            print(message.id, message.topic, message.payload)
        print(broker.stats().total_published)

The library is found, in this order, at the path given to `Library(path)`,
at the path in the environment variable BRELVANE_MQTT_LIBRARY, or by the
dynamic loader's usual search (LD_LIBRARY_PATH, the ld.so cache, /usr/lib).

One loaded library is one broker: the retained messages, persistent sessions,
message history, counters and storage settings live as long as the library
stays loaded, across stops and starts. Calls that fail raise `BrokerError`
with the library's own reason. Texts returned by the library are copied into
Python objects at once, and each report call holds a lock until it is
copied, so the objects are safe to use from several threads.

The configuration goes in as keyword arguments (`Broker(listeners=[...],
max_clients=...)`, `Library.configure(**settings)`); events come out as
`Event` records by polling (`next_event`), by callback (`on_event`) or
through asyncio (`async for m in broker.messages("sensors/#")`).
"""

from __future__ import annotations

import base64
import collections
import ctypes
import ctypes.util
import json
import logging
import os
import select
import threading
from dataclasses import dataclass, fields
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence, Union

from ._config import Config, Listener, config_json
from ._events import (BROKER_EVENTS, CEvent, Event, EventCallbackType, EventKind, _AsyncHub,
                      _Consumer)

__all__ = [
    "CONNECT_ALLOW",
    "CONNECT_REFUSE_BAD_CREDENTIALS",
    "CONNECT_REFUSE_NOT_AUTHORIZED",
    "CONNECT_REFUSE_SERVER_UNAVAILABLE",
    "Broker",
    "BrokerError",
    "BROKER_EVENTS",
    "ClientInfo",
    "Config",
    "Event",
    "EventKind",
    "EventStream",
    "HistoryMessage",
    "HistoryPage",
    "Library",
    "LibraryNotFoundError",
    "Listener",
    "Message",
    "RetainedMessage",
    "SessionInfo",
    "Stats",
    "StorageStatus",
    "Subscription",
    "TopicEntry",
    "default_library",
    "ENV_LIBRARY",
]

__version__ = "1.4.2"

# Answers to a connect request (Broker.connect_decide): allow, or an MQTT 5
# CONNACK refusal code (3.1.1 clients get the nearest code of their level).
CONNECT_ALLOW = 0
CONNECT_REFUSE_BAD_CREDENTIALS = 0x86
CONNECT_REFUSE_NOT_AUTHORIZED = 0x87
CONNECT_REFUSE_SERVER_UNAVAILABLE = 0x88

# The environment variable naming the library file.
ENV_LIBRARY = "BRELVANE_MQTT_LIBRARY"

# Names tried with the loader's search, the SONAME first: a runtime-only
# install has no unversioned development link.
_LOADER_NAMES = ("libbrelvane-mqtt.so.1", "libbrelvane-mqtt.so")

Text = Union[str, bytes]
Bytes = Union[bytes, bytearray, memoryview, str]


class BrokerError(RuntimeError):
    """A library call failed; `text` is the library's last-error text."""

    def __init__(self, call: str, text: str) -> None:
        super().__init__("%s: %s" % (call, text or "failed"))
        self.call = call
        self.text = text


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded from any place tried."""


# ---- parsed reports ---------------------------------------------------------


def _from_json(cls, obj: Mapping[str, Any]):
    # Keys the library may add later are ignored; a missing key is an error,
    # since it means the report is not the one this binding knows.
    try:
        return cls(**{f.name: obj[f.name] for f in fields(cls)})
    except KeyError as e:
        raise BrokerError(cls.__name__, "report lacks the field %s" % e) from None


def _exact_payload(what: str, obj: Mapping[str, Any]) -> bytes:
    # The lossless reports give text payloads as "payload", others as Base64.
    if "payload_b64" in obj:
        return base64.b64decode(obj["payload_b64"], validate=True)
    if "payload" in obj:
        return obj["payload"].encode("utf-8")
    raise BrokerError(what, "report lacks the field 'payload'")


@dataclass(frozen=True)
class Message:
    """One routed message of the history (the newest 500 are kept).

    `payload` is text: bytes that are not valid UTF-8 arrive as U+FFFD and
    the history keeps a payload only up to its first zero byte."""

    id: int
    topic: str
    payload: str
    qos: int
    retain: bool
    client_id: str
    timestamp: int


@dataclass(frozen=True)
class TopicEntry:
    """One topic carrying data: retained messages first, then history topics."""

    topic: str
    retained: bool
    payload: str
    qos: int
    last_updated: int


@dataclass(frozen=True)
class Stats:
    """Counters and settings of the broker."""

    status: str
    tcp_port: int
    ws_port: int
    active_clients: int
    total_published: int
    total_received: int
    bytes_in: int
    bytes_out: int
    uptime_seconds: int
    retained_count: int
    sessions: int
    session_queued: int
    session_dropped: int


@dataclass(frozen=True)
class StorageStatus:
    """Storage settings, counters and the latest warning ("" when none)."""

    dir: str
    active: bool
    persistence: bool
    log: bool
    log_file: str
    log_written: int
    log_dropped: int
    log_queue: int
    snapshots: int
    last_snapshot_ms: int
    write_errors: int
    loaded_retained: int
    loaded_sessions: int
    log_files: int
    log_bytes: int
    log_deleted: int
    retention_days: int
    max_total_mb: int
    max_file_mb: int
    warning: str


@dataclass(frozen=True)
class HistoryMessage:
    """One message of the history as the lossless read gives it: `payload`
    holds every byte as published."""

    id: int
    topic: str
    payload: bytes
    qos: int
    retain: bool
    client_id: str
    timestamp: int

    @classmethod
    def _parse(cls, obj: Mapping[str, Any]) -> "HistoryMessage":
        return _from_json(cls, dict(obj, payload=_exact_payload(cls.__name__, obj)))


@dataclass(frozen=True)
class HistoryPage:
    """The answer of `history_since`: the messages after the id asked for,
    the oldest and newest ids the history holds (`first_id` is `last_id` + 1
    when it is empty) and how many messages after that id were `missed`
    because they already left the 500-entry history."""

    first_id: int
    last_id: int
    missed: int
    messages: list[HistoryMessage]

    @classmethod
    def _parse(cls, obj: Mapping[str, Any]) -> "HistoryPage":
        messages = [HistoryMessage._parse(m) for m in obj.get("messages", ())]
        return _from_json(cls, dict(obj, messages=messages))


@dataclass(frozen=True)
class Subscription:
    """One subscription: the filter and its granted QoS."""

    filter: str
    qos: int


def _subscriptions(obj: Mapping[str, Any]) -> dict:
    subs = [_from_json(Subscription, s) for s in obj.get("subscriptions", ())]
    return dict(obj, subscriptions=subs)


@dataclass(frozen=True)
class ClientInfo:
    """One connected client. `transport` is "tcp" or "ws"; the byte and
    message counters cover this connection; `connected_since` is in
    wall-clock seconds."""

    client_id: str
    username: str
    address: str
    port: int
    transport: str
    protocol_level: int
    keep_alive: int
    connected_since: int
    bytes_in: int
    bytes_out: int
    messages_in: int
    messages_out: int
    pending_output: int
    subscriptions: list[Subscription]


@dataclass(frozen=True)
class RetainedMessage:
    """One retained message with every payload byte."""

    topic: str
    payload: bytes
    bytes: int
    qos: int
    last_updated: int

    @classmethod
    def _parse(cls, obj: Mapping[str, Any]) -> "RetainedMessage":
        return _from_json(cls, dict(obj, payload=_exact_payload(cls.__name__, obj)))


@dataclass(frozen=True)
class SessionInfo:
    """One persistent session, connected or not, with its offline queue."""

    client_id: str
    connected: bool
    subscriptions: list[Subscription]
    queued: int
    queued_bytes: int
    last_seen: int


# ---- the library ------------------------------------------------------------

_c_int = ctypes.c_int
_c_text = ctypes.c_char_p

# name -> (restype, argtypes): the seventeen calls of brelvane_mqtt.h.
_PROTOTYPES = {
    "mqtt_broker_start": (_c_int, [_c_int, _c_int, _c_text]),
    "mqtt_broker_stop": (_c_int, []),
    "mqtt_broker_status": (_c_int, []),
    "mqtt_version": (_c_text, []),
    "mqtt_last_error": (_c_text, []),
    "mqtt_publish": (_c_int, [_c_text, _c_text, _c_int, _c_int]),
    "mqtt_poll_messages_json": (_c_text, [_c_int]),
    "mqtt_get_topics_json": (_c_text, []),
    "mqtt_get_stats_json": (_c_text, []),
    "mqtt_set_storage_dir": (_c_int, [_c_text]),
    "mqtt_set_persistence_enabled": (_c_int, [_c_int]),
    "mqtt_set_log_enabled": (_c_int, [_c_int]),
    "mqtt_set_log_limits": (_c_int, [_c_int, _c_int, _c_int]),
    "mqtt_debug_set_clock_offset": (None, [ctypes.c_int64]),
    "mqtt_storage_flush": (_c_int, []),
    "mqtt_reset_state": (_c_int, []),
    "mqtt_get_storage_status_json": (_c_text, []),
}

# The extension calls. A library without them still loads; the methods that
# need them then raise BrokerError.
_EXTENSION_PROTOTYPES = {
    "brelvane_publish": (_c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                  ctypes.c_size_t, _c_int, _c_int]),
    "brelvane_history_since": (_c_text, [ctypes.c_int64, _c_int]),
    "brelvane_clients_json": (_c_text, []),
    "brelvane_sessions_json": (_c_text, []),
    "brelvane_disconnect_client": (_c_int, [_c_text]),
    "brelvane_delete_retained": (_c_int, [_c_text]),
    "brelvane_discard_session": (_c_int, [_c_text]),
    "brelvane_configure": (_c_int, [_c_text]),
    "brelvane_config_json": (_c_text, []),
    "brelvane_listeners_json": (_c_text, []),
    "brelvane_retained_json": (_c_text, []),
    "brelvane_counters_json": (_c_text, []),
    "brelvane_bridges_json": (_c_text, []),
    "brelvane_events_subscribe": (_c_int, [_c_text]),
    "brelvane_events_unsubscribe": (_c_int, [_c_text]),
    "brelvane_events_select": (_c_int, [ctypes.c_uint]),
    "brelvane_events_set_limits": (_c_int, [ctypes.c_size_t, ctypes.c_size_t]),
    "brelvane_events_fd": (_c_int, []),
    "brelvane_events_next": (_c_int, [ctypes.POINTER(CEvent)]),
    # The callback goes as a plain pointer, so that None passes NULL.
    "brelvane_events_set_callback": (_c_int, [ctypes.c_void_p, ctypes.c_void_p]),
    "brelvane_connect_decide": (_c_int, [ctypes.c_uint64, _c_int]),
}

_log = logging.getLogger("brelvane_mqtt")

_INT_MAX = 2**31 - 1


def _encode(name: str, value: Text) -> bytes:
    """UTF-8 bytes for a C string; a zero byte would silently cut it short."""
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in data:
        raise ValueError("%s must not contain a zero byte" % name)
    return data


def _c_int_arg(name: str, value: int, low: int = -_INT_MAX - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int" % name)
    if not low <= value <= _INT_MAX:
        raise ValueError("%s out of range: %d" % (name, value))
    return value


def _users_json(users: Union[None, str, Mapping[str, str], Iterable[Any]]) -> Optional[bytes]:
    """The user list as the library takes it. Accepts None (no list), a JSON
    text, a {username: password} mapping, or (username, password) pairs."""
    if users is None:
        return None
    if isinstance(users, (str, bytes)):
        return _encode("users", users)
    if isinstance(users, Mapping):
        pairs: Iterable[Any] = users.items()
    else:
        pairs = users
    entries = [{"username": str(u), "password": str(p)} for u, p in pairs]
    return _encode("users", json.dumps({"users": entries}))


def _candidates(path: Optional[Union[str, os.PathLike]]) -> Sequence[str]:
    if path is not None:
        return [os.fspath(path)]
    env = os.environ.get(ENV_LIBRARY)
    if env:
        return [env]
    names = list(_LOADER_NAMES)
    found = ctypes.util.find_library("brelvane-mqtt")
    if found and found not in names:
        names.append(found)
    return names


class Library:
    """One loaded copy of the shared library, with typed calls.

    `path` names the library file; without it BRELVANE_MQTT_LIBRARY, then
    the loader's search is used. Loading the same file twice gives the same
    broker (the loader shares it); a copy of the file under another path is
    a separate broker with its own state.
    """

    def __init__(self, path: Optional[Union[str, os.PathLike]] = None) -> None:
        errors = []
        self._dll = None
        for candidate in _candidates(path):
            try:
                self._dll = ctypes.CDLL(candidate, mode=os.RTLD_LOCAL)
                self.path = candidate
                break
            except OSError as e:
                errors.append("%s (%s)" % (candidate, e))
        if self._dll is None:
            raise LibraryNotFoundError(
                "brelvane-mqtt library not found; tried: %s. Pass its path or set %s."
                % ("; ".join(errors), ENV_LIBRARY))
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(self._dll, name)
            fn.restype = restype
            fn.argtypes = argtypes
        self._extensions = {}
        for name, (restype, argtypes) in _EXTENSION_PROTOTYPES.items():
            fn = getattr(self._dll, name, None)
            if fn is not None:
                fn.restype = restype
                fn.argtypes = argtypes
                self._extensions[name] = fn
        # Each report call returns a buffer the next call of the same
        # function replaces; the lock covers the call and the copy.
        self._report_lock = threading.Lock()
        # Host filters and selected kinds are counted per user (the methods
        # below, and every open EventStream), so one user's removal leaves
        # the others' in place.
        self._events_lock = threading.Lock()
        self._filter_users: collections.Counter = collections.Counter()
        self._kind_users: collections.Counter = collections.Counter()
        self._selected = 0
        self._hubs: dict = {}
        # The ctypes callback objects handed to the library: the current one
        # must outlive every call the library makes, and one replaced from
        # inside itself is still running when the library lets go of it, so
        # none is ever released (a host sets few).
        self._callbacks: list = []
        self._callback_set = False
        self.callback_errors: collections.deque = collections.deque(maxlen=100)
        self._dropped = 0

    def _check(self, call: str, rc: int) -> None:
        if rc != 0:
            raise BrokerError(call, self.last_error())

    def _extension(self, name: str):
        fn = self._extensions.get(name)
        if fn is None:
            raise BrokerError(name, "not provided by the loaded library")
        return fn

    def _report(self, fn, *args) -> str:
        with self._report_lock:
            raw = fn(*args)  # c_char_p: copied into bytes here
        return (raw or b"").decode("utf-8", errors="replace")

    # ---- lifecycle ----

    def start(self, tcp_port: int = 1883, ws_port: int = 0, users=None) -> None:
        """Starts the broker (tcp_port < 1 means 1883; ws_port 0: no
        WebSocket). Raises BrokerError when it cannot start, or when it was
        already running (the running broker is left as it is)."""
        auth = _users_json(users)
        was_running = self.running
        self._check("mqtt_broker_start",
                    self._dll.mqtt_broker_start(_c_int_arg("tcp_port", tcp_port),
                                                _c_int_arg("ws_port", ws_port), auth))
        if was_running:
            raise BrokerError("mqtt_broker_start",
                              self.last_error() or "Broker is already running")

    def stop(self) -> None:
        """Stops the broker; stopping a stopped broker does nothing."""
        self._dll.mqtt_broker_stop()

    @property
    def running(self) -> bool:
        return self._dll.mqtt_broker_status() == 1

    def version(self) -> str:
        return self._dll.mqtt_version().decode()

    def last_error(self) -> str:
        """The last error or warning text (per thread, as the library keeps it)."""
        raw = self._dll.mqtt_last_error()
        return (raw or b"").decode("utf-8", errors="replace")

    # ---- publishing ----

    def publish(self, topic: Text, payload: Optional[Text] = None, qos: int = 0,
                retain: bool = False) -> None:
        """Publishes as the host (client id "broker"), running or not.

        The payload is text or bytes without zero bytes (the C call takes a
        NUL-terminated text); str is sent as UTF-8."""
        if qos not in (0, 1, 2):
            raise ValueError("qos must be 0, 1 or 2, not %r" % (qos,))
        data = None if payload is None else _encode("payload", payload)
        self._check("mqtt_publish",
                    self._dll.mqtt_publish(_encode("topic", topic), data, qos, 1 if retain else 0))

    def publish_bytes(self, topic: Text, payload: Optional[Bytes] = None, qos: int = 0,
                      retain: bool = False) -> None:
        """Publishes as the host with every byte of the payload kept (zero
        bytes included); str is sent as UTF-8. The topic must be valid UTF-8
        without a zero byte or wildcard, 1 to 65535 bytes."""
        if qos not in (0, 1, 2):
            raise ValueError("qos must be 0, 1 or 2, not %r" % (qos,))
        name = topic.encode("utf-8") if isinstance(topic, str) else bytes(topic)
        if payload is None:
            data = b""
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = bytes(payload)
        fn = self._extension("brelvane_publish")
        self._check("brelvane_publish", fn(name, len(name), data, len(data), qos,
                                           1 if retain else 0))

    def disconnect_client(self, client_id: Text) -> None:
        """Ends the client's connection as a broken connection ends: its will
        is published and a persistent session is kept. Raises BrokerError
        when no client with this identifier is connected."""
        fn = self._extension("brelvane_disconnect_client")
        self._check("brelvane_disconnect_client", fn(_encode("client_id", client_id)))

    def connect_decide(self, request_id: int, decision: int = CONNECT_ALLOW) -> None:
        """Answers the connect request of an Event of kind CONNECT_REQUEST
        (configuration connect_decisions=True): CONNECT_ALLOW lets the client
        in, an MQTT 5 CONNACK refusal code (0x80 to 0x9F) refuses it. Any
        thread, event callbacks included. Raises BrokerError for an invalid
        decision or a request that is no longer open (answered, timed out,
        the client left)."""
        fn = self._extension("brelvane_connect_decide")
        self._check("brelvane_connect_decide", fn(request_id, decision))

    def delete_retained(self, topic: Text) -> None:
        """Removes the retained message of the topic; raises BrokerError when
        there is none."""
        fn = self._extension("brelvane_delete_retained")
        self._check("brelvane_delete_retained", fn(_encode("topic", topic)))

    def discard_session(self, client_id: Text) -> None:
        """Discards the stored session of a client that is not connected;
        raises BrokerError when there is none or its client is connected."""
        fn = self._extension("brelvane_discard_session")
        self._check("brelvane_discard_session", fn(_encode("client_id", client_id)))

    # ---- configuration ----

    def configure(self, **settings: Any) -> None:
        """Configures the next starts from keyword arguments, e.g.
        `configure(listeners=[Listener("tcp", "127.0.0.1", 0)], max_clients=5000)`.

        A whole configuration each time: the settings not given (or given
        as None) return to their defaults, and no arguments at all restore
        every default. Listeners are `Listener` records, mappings or
        (transport, address[, port]) tuples. Only while the broker is
        stopped; raises BrokerError with the library's reason
        ("Invalid configuration: <key>: <reason>") and changes nothing when
        a setting is refused."""
        self.configure_json(config_json(settings))

    def configure_json(self, text: Optional[Text]) -> None:
        """brelvane_configure with a JSON text as it stands (None or "": the
        defaults); for configuration files passed through unchanged."""
        fn = self._extension("brelvane_configure")
        arg = None if text is None else _encode("configuration", text)
        self._check("brelvane_configure", fn(arg))

    def config_json(self) -> str:
        return self._report(self._extension("brelvane_config_json"))

    def config(self) -> Config:
        """The configuration in force, defaults included; while running,
        with the listeners as bound."""
        try:
            return Config._parse(json.loads(self.config_json()))
        except KeyError as e:
            raise BrokerError("Config", "report lacks the field %s" % e) from None

    def listeners_json(self) -> str:
        return self._report(self._extension("brelvane_listeners_json"))

    def listeners(self) -> list[Listener]:
        """The sockets the running broker listens on, with the ports
        actually bound; [] while stopped."""
        return [Listener._parse(x) for x in json.loads(self.listeners_json())]

    def port(self, transport: str = "tcp") -> int:
        """The bound port of the first listener of this transport; raises
        BrokerError when the broker is stopped or has none."""
        for listener in self.listeners():
            if listener.transport == transport:
                return int(listener.port)
        raise BrokerError("brelvane_listeners_json",
                          "no %s listener (is the broker running?)" % transport)

    # ---- reports ----

    def history_since_json(self, after_id: int = 0, limit: int = 0) -> str:
        if isinstance(after_id, bool) or not isinstance(after_id, int):
            raise TypeError("after_id must be an int")
        if not -2**63 <= after_id < 2**63:
            raise ValueError("after_id out of range: %d" % after_id)
        return self._report(self._extension("brelvane_history_since"), after_id,
                            _c_int_arg("limit", limit))

    def history_since(self, after_id: int = 0, limit: int = 0) -> HistoryPage:
        """The history's messages with an id above `after_id`, oldest first,
        at most `limit` (all when 0), with every payload byte. Pass the id of
        the last message seen to get only new ones; `missed` tells how many
        were lost in between."""
        return HistoryPage._parse(json.loads(self.history_since_json(after_id, limit)))

    def clients_json(self) -> str:
        return self._report(self._extension("brelvane_clients_json"))

    def clients(self) -> list[ClientInfo]:
        """The connected clients, newest first."""
        return [_from_json(ClientInfo, _subscriptions(c)) for c in json.loads(self.clients_json())]

    def sessions_json(self) -> str:
        return self._report(self._extension("brelvane_sessions_json"))

    def retained_json(self) -> str:
        return self._report(self._extension("brelvane_retained_json"))

    def retained(self) -> list[RetainedMessage]:
        """The retained messages, newest first, every payload byte kept."""
        return [RetainedMessage._parse(m) for m in json.loads(self.retained_json())]

    def counters(self) -> dict:
        """Cumulative counters: deliveries, connections accepted, refused and
        ended by reason, retained messages and bytes (see the C header)."""
        return json.loads(self._report(self._extension("brelvane_counters_json")))

    def bridges_json(self) -> str:
        return self._report(self._extension("brelvane_bridges_json"))

    def bridges(self) -> list[dict]:
        """The running bridges and their counters (see the C header)."""
        return json.loads(self.bridges_json())

    def sessions(self) -> list[SessionInfo]:
        """The persistent sessions, newest first."""
        return [_from_json(SessionInfo, _subscriptions(s))
                for s in json.loads(self.sessions_json())]

    def poll_messages_json(self, limit: int = 0) -> str:
        return self._report(self._dll.mqtt_poll_messages_json, _c_int_arg("limit", limit))

    def poll_messages(self, limit: int = 0) -> list[Message]:
        """The newest routed messages (at most 500, or `limit`), oldest first.
        Ids only grow: keep the last id seen to tell new messages."""
        return [_from_json(Message, m) for m in json.loads(self.poll_messages_json(limit))]

    def topics_json(self) -> str:
        return self._report(self._dll.mqtt_get_topics_json)

    def topics(self) -> list[TopicEntry]:
        return [_from_json(TopicEntry, t) for t in json.loads(self.topics_json())]

    def stats_json(self) -> str:
        return self._report(self._dll.mqtt_get_stats_json)

    def stats(self) -> Stats:
        return _from_json(Stats, json.loads(self.stats_json()))

    def storage_status_json(self) -> str:
        return self._report(self._dll.mqtt_get_storage_status_json)

    def storage_status(self) -> StorageStatus:
        return _from_json(StorageStatus, json.loads(self.storage_status_json()))

    # ---- storage ----

    def set_storage_dir(self, directory: Optional[Union[str, os.PathLike]]) -> None:
        """Sets the storage directory (None or "" turns storage off). Only
        while the broker is stopped."""
        arg = None if directory is None else _encode("directory", os.fsencode(directory))
        self._check("mqtt_set_storage_dir", self._dll.mqtt_set_storage_dir(arg))

    def set_persistence_enabled(self, enabled: bool) -> None:
        """Snapshots of retained messages and sessions; only while stopped."""
        self._check("mqtt_set_persistence_enabled",
                    self._dll.mqtt_set_persistence_enabled(1 if enabled else 0))

    def set_log_enabled(self, enabled: bool) -> None:
        """The daily message log; takes effect at once."""
        self._check("mqtt_set_log_enabled", self._dll.mqtt_set_log_enabled(1 if enabled else 0))

    def set_log_limits(self, retention_days: Optional[int] = None,
                       max_total_mb: Optional[int] = None,
                       max_file_mb: Optional[int] = None) -> None:
        """Log limits; None keeps the current value, 0 means no limit."""
        def arg(name, value):
            return -1 if value is None else _c_int_arg(name, value, low=0)

        self._check("mqtt_set_log_limits", self._dll.mqtt_set_log_limits(
            arg("retention_days", retention_days), arg("max_total_mb", max_total_mb),
            arg("max_file_mb", max_file_mb)))

    def storage_flush(self) -> None:
        """Writes queued log records and both snapshots now; raises when
        storage is not active."""
        self._check("mqtt_storage_flush", self._dll.mqtt_storage_flush())

    def reset_state(self) -> None:
        """Empties retained messages, sessions and history (files are not
        touched). Only while the broker is stopped."""
        self._check("mqtt_reset_state", self._dll.mqtt_reset_state())

    def debug_set_clock_offset(self, seconds: int) -> None:
        """Shifts the storage clock; for tests."""
        self._dll.mqtt_debug_set_clock_offset(int(seconds))

    # ---- events ----

    def subscribe_events(self, topic_filter: Text) -> None:
        """Queues every routed message whose topic matches this MQTT filter
        ("#" for all) as an event. Counted per call: the filter stays until
        as many unsubscribe_events calls as subscribe calls were made."""
        self._add_filter(_encode("topic_filter", topic_filter))

    def unsubscribe_events(self, topic_filter: Text) -> None:
        self._remove_filter(_encode("topic_filter", topic_filter))

    def select_events(self, kinds: int) -> None:
        """Selects the broker events queued (a mask of EventKind other than
        MESSAGE; 0 selects none). Open EventStreams keep theirs as well."""
        kinds = int(kinds)
        if kinds & EventKind.MESSAGE or kinds < 0:
            raise ValueError("select_events takes broker event kinds; messages are "
                             "selected with subscribe_events")
        with self._events_lock:
            self._apply_selection(kinds, self._kind_users)
            self._selected = kinds

    def set_event_limits(self, max_events: int = 0, max_bytes: int = 0) -> None:
        """Bounds the event queue (0 keeps a bound; defaults 65536 events,
        64 MiB of topics and payloads). When it is full the oldest events
        are dropped and the next one counts them in `Event.dropped`."""
        for name, value in (("max_events", max_events), ("max_bytes", max_bytes)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ValueError("%s must be an int >= 0" % name)
        self._check("brelvane_events_set_limits",
                    self._extension("brelvane_events_set_limits")(max_events, max_bytes))

    def events_fd(self) -> int:
        """The descriptor that is readable while events are pending (owned
        by the library: never close it)."""
        fd = self._extension("brelvane_events_fd")()
        if fd < 0:
            raise BrokerError("brelvane_events_fd", self.last_error())
        return fd

    @property
    def dropped_events(self) -> int:
        """Events the full queue dropped, summed over every event taken so
        far through this object (next_event, callbacks, streams)."""
        return self._dropped

    def next_event(self, timeout: Optional[float] = 0) -> Optional[Event]:
        """The oldest pending event, or None when none comes within
        `timeout` seconds (0: do not wait; None: wait as long as it takes).
        Always None while a callback is set."""
        out = CEvent()
        take = self._extension("brelvane_events_next")
        if take(ctypes.byref(out)) != 1:
            if timeout is not None and timeout <= 0:
                return None
            fd = self.events_fd()
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            poller.poll(None if timeout is None else max(1, int(timeout * 1000)))
            if take(ctypes.byref(out)) != 1:
                return None
        event = Event._copy(out)
        self._dropped += event.dropped
        return event

    def set_event_callback(self, callback: Optional[Callable[[Event], Any]]) -> None:
        """Calls callback(event) for every event on a thread of the library
        (None stops it). The callback may call any method; an exception it
        raises is logged and kept in `callback_errors`, and the events go
        on. While a callback is set, next_event and EventStreams get
        nothing."""
        fn = self._extension("brelvane_events_set_callback")
        if callback is None:
            self._check("brelvane_events_set_callback", fn(None, None))
            self._callback_set = False
            return

        def deliver(event_pointer, _user):
            try:
                event = Event._copy(event_pointer.contents)
                self._dropped += event.dropped
                callback(event)
            except BaseException as e:  # noqa: BLE001 - must not unwind into C
                self.callback_errors.append(e)
                _log.exception("brelvane_mqtt: the event callback raised")

        trampoline = EventCallbackType(deliver)
        self._callbacks.append(trampoline)
        self._check("brelvane_events_set_callback",
                    fn(ctypes.cast(trampoline, ctypes.c_void_p), None))
        self._callback_set = True

    def events(self, kinds: int = BROKER_EVENTS, filters: Iterable[Text] = ()) -> "EventStream":
        """An async iterator of the broker events of `kinds` (and, with
        MESSAGE in kinds, the messages matching `filters`):

            async for event in library.events(EventKind.CONNECTED):
                ...

        Its kinds and filters are in force from this call on; it reads the
        event descriptor with loop.add_reader. Closing it (leaving an
        `async with`, aclose(), cancelling the task that iterates) removes
        its reader, its filters and its kinds."""
        return EventStream(self, EventKind(int(kinds)), filters)

    def messages(self, *filters: Text) -> "EventStream":
        """An async iterator of the routed messages matching any of these
        MQTT filters, as MESSAGE events: `async for m in lib.messages("a/#")`."""
        if not filters:
            raise ValueError("messages() needs at least one topic filter")
        return EventStream(self, EventKind.MESSAGE, filters)

    def _add_filter(self, f: bytes) -> None:
        with self._events_lock:
            if self._filter_users[f] == 0:
                self._check("brelvane_events_subscribe",
                            self._extension("brelvane_events_subscribe")(f))
            self._filter_users[f] += 1

    def _remove_filter(self, f: bytes) -> None:
        with self._events_lock:
            if self._filter_users[f] <= 1:
                # Also for a filter never counted: the library says whether
                # it has it.
                self._check("brelvane_events_unsubscribe",
                            self._extension("brelvane_events_unsubscribe")(f))
                del self._filter_users[f]
            else:
                self._filter_users[f] -= 1

    def _apply_selection(self, selected: int, kind_users: collections.Counter) -> None:
        # Caller holds _events_lock.
        mask = selected
        for kind, users in kind_users.items():
            if users > 0:
                mask |= kind
        self._check("brelvane_events_select", self._extension("brelvane_events_select")(mask))

    def _use_kinds(self, kinds: int, delta: int) -> None:
        with self._events_lock:
            users = collections.Counter(self._kind_users)
            for kind in EventKind:
                if kind != EventKind.MESSAGE and kinds & kind:
                    users[int(kind)] += delta
            self._apply_selection(self._selected, users)
            self._kind_users = users

    def _hub(self) -> _AsyncHub:
        import asyncio

        loop = asyncio.get_running_loop()
        if self._callback_set:
            raise BrokerError("brelvane_events_next",
                              "an event callback is set: it takes every event")
        hub = self._hubs.get(loop)
        if hub is None:
            hub = _AsyncHub(loop, self.events_fd(), lambda: self.next_event(0),
                            lambda: self._hubs.pop(loop, None))
            self._hubs[loop] = hub
        return hub


class EventStream:
    """An async iterator over the library's events (see Library.events and
    Library.messages), also an async context manager.

    Its filters and kinds take effect when it is made, so nothing published
    after that is missed. It reads through the event loop it is first
    iterated on. A cancelled iteration closes it; so do close(), aclose(),
    leaving `async with`, and dropping the last reference. Closed, it gives
    StopAsyncIteration."""

    def __init__(self, library: Library, kinds: EventKind, filters: Iterable[Text]) -> None:
        self._library = library
        self._filters = tuple(_encode("topic_filter", f) for f in filters)
        if kinds & EventKind.MESSAGE and not self._filters:
            raise ValueError("MESSAGE events need at least one topic filter")
        self._kinds = kinds
        self._consumer = _Consumer(int(kinds), self._filters if kinds & EventKind.MESSAGE else ())
        self._hub: Optional[_AsyncHub] = None
        self._closed = True
        added = []
        try:
            for f in self._consumer.filters:
                library._add_filter(f)
                added.append(f)
            library._use_kinds(int(kinds), +1)
        except BaseException:
            for f in added:
                library._remove_filter(f)
            raise
        self._closed = False

    def __aiter__(self) -> "EventStream":
        return self

    async def __anext__(self) -> Event:
        if self._closed:
            raise StopAsyncIteration
        if self._hub is None:
            self._hub = self._library._hub()
            self._hub.add(self._consumer)
        try:
            event = await self._hub.get(self._consumer)
        except BaseException:  # cancelled: the stream ends with the task
            self.close()
            raise
        if event is None:
            raise StopAsyncIteration
        return event

    def close(self) -> None:
        """Removes the reader, the filters and the kinds (once)."""
        if self._closed:
            return
        self._closed = True
        lib = self._library
        try:
            if self._hub is not None:
                self._hub.remove(self._consumer)
        finally:
            for f in self._consumer.filters:
                lib._remove_filter(f)
            lib._use_kinds(int(self._kinds), -1)

    async def aclose(self) -> None:
        self.close()

    async def __aenter__(self) -> "EventStream":
        return self

    async def __aexit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - the loop or library may be gone
            pass


_default: Optional[Library] = None
_default_lock = threading.Lock()


def default_library() -> Library:
    """The library found by the usual search, loaded once per process."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


_KEEP = object()


class Broker:
    """A running broker for the extent of a `with` block (or between
    start() and stop()).

    Storage settings given here are applied before the start (the library
    accepts them only while stopped); None leaves a setting as it is. Any
    other keyword argument is a configuration setting (see
    Library.configure):

        Broker(listeners=[Listener("tcp", "127.0.0.1", 0)], max_clients=5000)

    With at least one, the whole configuration is applied before the start
    (the settings not named return to their defaults); with none, the
    configuration stays as it is. On leaving the block the broker is
    stopped; the state that outlives a stop (retained messages, sessions,
    history, counters, event filters) stays in the library.
    """

    def __init__(self, tcp_port: int = 1883, ws_port: int = 0, users=None, *,
                 storage_dir: Any = _KEEP, persistence: Optional[bool] = None,
                 log: Optional[bool] = None, library: Optional[Library] = None,
                 **settings: Any) -> None:
        self.library = library if library is not None else default_library()
        self._settings = settings
        # Refused before the start rather than at it.
        config_json(settings)
        self.tcp_port = tcp_port
        self.ws_port = ws_port
        self._users = users
        self._storage_dir = storage_dir
        self._persistence = persistence
        self._log = log
        self._started = False

    def start(self) -> "Broker":
        lib = self.library
        if lib.running:
            # Checked before the settings: they would fail on a running
            # broker with a less helpful reason.
            raise BrokerError("mqtt_broker_start", "Broker is already running")
        if self._storage_dir is not _KEEP:
            lib.set_storage_dir(self._storage_dir)
        if self._persistence is not None:
            lib.set_persistence_enabled(self._persistence)
        if self._log is not None:
            lib.set_log_enabled(self._log)
        if self._settings:
            lib.configure(**self._settings)
        lib.start(self.tcp_port, self.ws_port, self._users)
        self._started = True
        return self

    def stop(self) -> None:
        self._started = False
        self.library.stop()

    def __enter__(self) -> "Broker":
        # `with Broker(...).start() as b:` is the same as `with Broker(...)`.
        return self if self._started else self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self.library.running

    def publish(self, topic: Text, payload: Optional[Text] = None, qos: int = 0,
                retain: bool = False) -> None:
        self.library.publish(topic, payload, qos, retain)

    def publish_bytes(self, topic: Text, payload: Optional[Bytes] = None, qos: int = 0,
                      retain: bool = False) -> None:
        self.library.publish_bytes(topic, payload, qos, retain)

    def poll_messages(self, limit: int = 0) -> list[Message]:
        return self.library.poll_messages(limit)

    def history_since(self, after_id: int = 0, limit: int = 0) -> HistoryPage:
        return self.library.history_since(after_id, limit)

    def clients(self) -> list[ClientInfo]:
        return self.library.clients()

    def sessions(self) -> list[SessionInfo]:
        return self.library.sessions()

    def retained(self) -> list[RetainedMessage]:
        return self.library.retained()

    def counters(self) -> dict:
        return self.library.counters()

    def disconnect_client(self, client_id: Text) -> None:
        self.library.disconnect_client(client_id)

    def connect_decide(self, request_id: int, decision: int = CONNECT_ALLOW) -> None:
        self.library.connect_decide(request_id, decision)

    def delete_retained(self, topic: Text) -> None:
        self.library.delete_retained(topic)

    def topics(self) -> list[TopicEntry]:
        return self.library.topics()

    def stats(self) -> Stats:
        return self.library.stats()

    def storage_status(self) -> StorageStatus:
        return self.library.storage_status()

    def storage_flush(self) -> None:
        self.library.storage_flush()

    def last_error(self) -> str:
        return self.library.last_error()

    # ---- configuration ----

    def config(self) -> Config:
        return self.library.config()

    def listeners(self) -> list[Listener]:
        return self.library.listeners()

    @property
    def port(self) -> int:
        """The bound port of the first TCP listener (the one to tell
        clients when the configuration asked for port 0)."""
        return self.library.port("tcp")

    # ---- events ----

    def subscribe_events(self, topic_filter: Text) -> None:
        self.library.subscribe_events(topic_filter)

    def unsubscribe_events(self, topic_filter: Text) -> None:
        self.library.unsubscribe_events(topic_filter)

    def select_events(self, kinds: int) -> None:
        self.library.select_events(kinds)

    def set_event_limits(self, max_events: int = 0, max_bytes: int = 0) -> None:
        self.library.set_event_limits(max_events, max_bytes)

    def events_fd(self) -> int:
        return self.library.events_fd()

    def next_event(self, timeout: Optional[float] = 0) -> Optional[Event]:
        return self.library.next_event(timeout)

    def on_event(self, callback: Optional[Callable[[Event], Any]]):
        """Sets the event callback (None removes it); returns the callback,
        so it also serves as a decorator."""
        self.library.set_event_callback(callback)
        return callback

    @property
    def callback_errors(self) -> collections.deque:
        return self.library.callback_errors

    @property
    def dropped_events(self) -> int:
        return self.library.dropped_events

    def events(self, kinds: int = BROKER_EVENTS, filters: Iterable[Text] = ()) -> EventStream:
        return self.library.events(kinds, filters)

    def messages(self, *filters: Text) -> EventStream:
        return self.library.messages(*filters)
