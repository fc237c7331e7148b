"""brelvane-mqttd --http against slow and idle clients: 300 connections that
send a request line a byte at a time, or nothing at all, from one address or
from many, must leave the dashboard, the JSON reports and /metrics
answering. The figures are printed; the bound asserted is only that
nothing hangs.
"""
import http.client
import socket
import threading
import time

import pytest

from test_http import served  # noqa: F401

SLOW = 300
PATHS = ["/", "/api/stats", "/api/clients", "/metrics"]


class SlowCrowd:
    """SLOW connections from `sources`; every other one trickles a request
    line a byte every `pace` seconds, the rest send nothing."""

    LINE = b"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 4096

    def __init__(self, port, sources, pace=0.2):
        self.socks = []
        for i in range(SLOW):
            s = socket.socket()
            s.bind((sources[i % len(sources)], 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            self.socks.append(s)
        self.pace = pace
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.trickle, daemon=True)

    def trickle(self):
        at = 0
        while not self.stop.wait(self.pace) and at < len(self.LINE):
            for s in self.socks[::2]:
                try:
                    s.send(self.LINE[at:at + 1])
                except OSError:
                    pass  # closed by the server: that is its right
            at += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


def timed_get(port, path):
    t0 = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        return r.status, time.monotonic() - t0
    finally:
        conn.close()


@pytest.mark.parametrize("sources", [
    ["127.0.0.1"],                                  # the bound per address
    ["127.0.0.%d" % i for i in range(2, 22)],       # the bound on workers
], ids=["one-address", "twenty-addresses"])
def test_slow_connections_leave_the_dashboard_and_metrics_answering(served, sources):
    d = served("--no-storage")
    with SlowCrowd(d.http_port, sources):
        time.sleep(1)  # every slow connection accepted and trickling
        times = {}
        for _ in range(3):
            for path in PATHS:
                status, seconds = timed_get(d.http_port, path)
                assert status == 200, path
                times[path] = max(times.get(path, 0), seconds)
    print("\n[ figures ] %d slow connections from %d address(es): slowest GET %s"
          % (SLOW, len(sources), ", ".join("%s %.1f ms" % (p, 1000 * t)
                                           for p, t in times.items())))
    assert max(times.values()) < 2.0, times
