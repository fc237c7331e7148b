"""The broker's configuration as Python values: keyword arguments in, a
`Config` and `Listener` records out.

The library takes one JSON object per configuration (brelvane_configure)
and reports the one in force (brelvane_config_json); these helpers build and
read those texts, so the binding never needs to know a limit's range: the
library refuses what it does not accept, with the key and the reason.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Optional, Union


@dataclass(frozen=True)
class Listener:
    """One socket the broker listens on. `transport` is "tcp" or "ws";
    `address` an IPv4 or IPv6 literal ("0.0.0.0", "127.0.0.1", "::1");
    `port` 0 binds any free port, and None (in a configuration) takes the
    start's port argument for that transport. In `listeners()` the port is
    the one actually bound."""

    transport: str
    address: str
    port: Optional[int] = None

    @classmethod
    def _parse(cls, obj: Mapping[str, Any]) -> "Listener":
        return cls(obj["transport"], obj["address"], obj.get("port"))

    def _to_json(self) -> dict:
        out: dict = {"transport": self.transport, "address": self.address}
        if self.port is not None:
            out["port"] = self.port
        return out


ListenerLike = Union[Listener, Mapping[str, Any], tuple]


@dataclass(frozen=True)
class Config:
    """The configuration in force. `listeners` is as configured (None when
    none were: the start's ports on every IPv4 address); `bound_listeners`
    lists the sockets the running broker listens on, ports as bound ([]
    while stopped)."""

    listeners: Optional[list[Listener]]
    max_clients: int
    connect_timeout_ms: int
    max_packet_size: int
    max_client_output: int
    max_retained_messages: int
    max_retained_bytes: int
    max_subscriptions_per_client: int
    max_sessions: int
    max_queued_messages: int
    max_queued_bytes: int
    history_size: int
    websocket_path: str
    receive_size: int = 8192  # reported only when changed
    listen_backlog: int = 0  # reported only when changed
    max_filters_per_subscribe: int = 0  # reported only when changed
    max_publish_rate: int = 0  # reported only when changed
    max_publish_bytes_rate: int = 0  # reported only when changed
    max_auth_failures_per_address: int = 0  # reported only when changed
    auth_failure_window_ms: int = 60000  # reported only when changed
    tls_handshake_threads: int = 2  # reported only when changed
    running: bool = False
    bound_listeners: list[Listener] = field(default_factory=list)

    @classmethod
    def _parse(cls, obj: Mapping[str, Any]) -> "Config":
        listeners = obj.get("listeners")
        values = {k: v for k, v in obj.items() if k in cls.__dataclass_fields__}
        values["listeners"] = None if listeners is None else [Listener._parse(x) for x in listeners]
        values.setdefault("receive_size", 8192)
        values.setdefault("listen_backlog", 0)
        values.setdefault("max_filters_per_subscribe", 0)
        values.setdefault("max_publish_rate", 0)
        values.setdefault("max_publish_bytes_rate", 0)
        values.setdefault("max_auth_failures_per_address", 0)
        values.setdefault("auth_failure_window_ms", 60000)
        values.setdefault("tls_handshake_threads", 2)
        values["running"] = bool(obj.get("running", False))
        values["bound_listeners"] = [Listener._parse(x) for x in obj.get("bound_listeners") or ()]
        missing = [k for k in cls.__dataclass_fields__ if k not in values]
        if missing:
            raise KeyError(missing[0])
        return cls(**values)


def _listener(value: ListenerLike) -> dict:
    if isinstance(value, Listener):
        return value._to_json()
    if isinstance(value, Mapping):
        return Listener._parse(value)._to_json()
    if isinstance(value, tuple) and len(value) in (2, 3):
        return Listener(*value)._to_json()
    raise TypeError("a listener is a Listener, a mapping or a (transport, address[, port]) "
                    "tuple, not %r" % (value,))


# The settings that are true or false; every other one is a number, a text
# or the listeners.
_BOOLEAN_KEYS = frozenset({"full_protocol", "allow_anonymous", "connect_decisions"})


def config_json(settings: Mapping[str, Any]) -> str:
    """The JSON object brelvane_configure takes, from keyword arguments.
    A setting given as None is left out (it returns to its default), so an
    empty mapping gives "" (every setting at its default)."""
    out: dict = {}
    for key, value in settings.items():
        if value is None:
            continue
        if key == "listeners":
            if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
                raise TypeError("listeners must be a list of listeners")
            value = [_listener(x) for x in value]
        elif key in _BOOLEAN_KEYS:
            if not isinstance(value, bool):
                raise TypeError("%s must be True or False, not %r" % (key, value))
        elif isinstance(value, bool) or not isinstance(value, (int, str)):
            # JSON would take a bool or float, the library would refuse it
            # with a less direct reason.
            raise TypeError("%s must be an int or a str, not %r" % (key, value))
        out[key] = value
    return json.dumps(out, separators=(",", ":")) if out else ""
