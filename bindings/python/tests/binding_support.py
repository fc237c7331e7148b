"""Helpers of the binding's tests: each test loads its own copy of the library.

The broker's state (retained messages, history, counters, storage settings)
lives as long as the library stays loaded, so every test copies the .so to
a private path; the loader treats each copy as a separate object.
"""
import os
import shutil
import socket
import sys
import time
from pathlib import Path

import pytest

BINDING_DIR = Path(__file__).resolve().parents[1]
REPO_ROOT = BINDING_DIR.parents[1]
sys.path.insert(0, str(BINDING_DIR))
sys.path.insert(0, str(REPO_ROOT / "tests" / "blackbox"))

import brelvane_mqtt  # noqa: E402
import mqttpkt  # noqa: E402


def built_library():
    """$BV_LIB, else the release build, else the dev build."""
    env = os.environ.get("BV_LIB")
    if env:
        return Path(env)
    for preset in ("release", "dev"):
        p = REPO_ROOT / "build" / preset / "libbrelvane-mqtt.so"
        if p.exists():
            return p
    pytest.fail("no libbrelvane-mqtt.so under build/release or build/dev; set BV_LIB")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Copies:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.loaded = []

    def path(self, name="libbrelvane-mqtt.so"):
        """A private copy of the built library, not yet loaded."""
        d = self.tmp_path / ("lib%d" % len(self.loaded))
        d.mkdir()
        dst = d / name
        shutil.copyfile(built_library(), dst)
        self.loaded.append(None)
        return dst

    def load(self):
        lib = brelvane_mqtt.Library(self.path())
        self.loaded[-1] = lib
        return lib

    def start(self, lib=None, **kwargs):
        """A started Broker on a free port; retries if another process took
        the port between choosing and binding it."""
        lib = lib or self.load()
        for attempt in range(5):
            broker = brelvane_mqtt.Broker(free_port(), library=lib, **kwargs)
            try:
                return broker.start()
            except brelvane_mqtt.BrokerError as e:
                if e.text != "Failed to bind TCP port" or attempt == 4:
                    raise


# ---- a minimal MQTT 3.1.1 client over a raw socket ------------------------------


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
    """One packet: its first byte and its body, without the Remaining Length."""
    byte0, body = mqttpkt.read_packet(lambda n: recv_exact(sock, n))
    return bytes([byte0]) + body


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


def publish_packet(topic, payload, retain=False):
    """A QoS 0 PUBLISH (any length)."""
    body = mqtt_str(topic) + payload
    head = bytearray([0x30 | (1 if retain else 0)])
    n = len(body)
    while True:
        byte, n = n & 0x7F, n >> 7
        head.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(head) + body
