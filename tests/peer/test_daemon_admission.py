"""brelvane-mqttd on its defaults against sockets that never speak: an
attacker keeps about 1,100 idle connections open and reopens each one as the
broker closes it, while real clients connect one after another. Each real
client must get its CONNACK; the broker's closes of silent sockets show in
/metrics.
"""
import errno
import resource
import selectors
import socket
import statistics
import threading
import time

from mqttpkt import connack, gen_connect, wait_until
from test_http import request, served  # noqa: F401
from prometheus_client.parser import text_string_to_metric_families

SILENT = 1100
REAL = 50


class SilentCrowd:
    """`count` connections that send nothing, each reopened as it closes."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.selector = selectors.DefaultSelector()
        self.opened = self.closed = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        self.selector.register(s, selectors.EVENT_READ)
        self.opened += 1
        return True

    def run(self):
        missing = self.count
        while not self.stop.is_set():
            while missing > 0 and self.open_one():
                missing -= 1
            for key, _ in self.selector.select(timeout=0.05):
                s = key.fileobj
                try:
                    if s.recv(64):
                        continue  # never expected: the broker says nothing first
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    pass
                self.selector.unregister(s)
                s.close()
                self.closed += 1
                missing += 1
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)


def connack_time(port, client_id, limit=1.0):
    """Seconds from the first connect to the CONNACK, or None when none came
    within limit. A connection closed before its CONNECT was read is tried
    again within the same limit, as a real client reconnects."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=limit - (time.monotonic() - t0)) as s:
                s.sendall(gen_connect(client_id))
                want, got = connack(), b""
                while len(got) < len(want):
                    s.settimeout(max(0.001, limit - (time.monotonic() - t0)))
                    chunk = s.recv(len(want) - len(got))
                    if not chunk:
                        break
                    got += chunk
                if got == want:
                    return time.monotonic() - t0
        except OSError:
            pass
    return None


def pending_closed(d):
    body = request(d, "GET", "/metrics")[2].decode()
    for family in text_string_to_metric_families(body):
        for s in family.samples:
            if s.name == "brelvane_pending_connects_closed_total":
                return s.value
    raise AssertionError("no brelvane_pending_connects_closed_total in /metrics")


def test_silent_sockets_reopened_as_they_close_keep_no_real_client_out(served):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The attacker's sockets live in this process; the daemon inherits the
    # limit and needs its max_clients (1020) and a few more.
    want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    assert want > SILENT + 2 * REAL, "RLIMIT_NOFILE too low for the test"
    d = served("--no-storage")
    with SilentCrowd(d.port, SILENT) as crowd:
        # Every silent socket closed and reopened at least once on average:
        # the broker is as full of them as the attacker can keep it.
        wait_until(lambda: crowd.closed >= SILENT, timeout=60,
                   what="the silent crowd to turn over")
        times = []
        for i in range(REAL):
            times.append(connack_time(d.port, "real-%d" % i))
            time.sleep(0.05)
        churn = (crowd.opened, crowd.closed)
    served_in_time = [t for t in times if t is not None]
    print("\n[ figures ] %d of %d real clients got their CONNACK within 1 s (median %.1f ms, "
          "slowest %.1f ms) while %d silent sockets were opened and %d closed"
          % (len(served_in_time), REAL, 1000 * statistics.median(served_in_time or [0]),
             1000 * max(served_in_time or [0]), churn[0], churn[1]))
    assert len(served_in_time) == REAL, times
    assert pending_closed(d) > 0
