#!/usr/bin/env python3
"""Bridge figures: edge -> upstream -> edge throughput at QoS 0 and 1 with
mosquitto as the upstream, and the time to drain a queue of 100,000 QoS 1
messages after an outage.

    /usr/bin/python3 bench/bridge_figures.py [N]

Two edge brokers (the release library in tests/bridge/edge_host.py): a
client publishes N messages to the sending edge as fast as it can (QoS 1
pipelined, acknowledgements read as they come); a subscriber at the
receiving edge counts them. Prints one line per figure.
"""
import socket
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
sys.path.insert(0, str(ROOT / "tests" / "bridge"))

from conftest import Edge, Mosquitto, Recorder, bridge, rule  # noqa: E402
from mqttpkt import gen_connect, gen_publish  # noqa: E402


def blast(port, n, qos, payload=b"x" * 64):
    """Publishes n messages; returns when every PUBACK (QoS 1) is in."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(gen_connect("blaster", clean=True))
    s.recv(4)
    acked = [0]

    def reader():
        buf = b""
        while acked[0] < n:
            chunk = s.recv(65536)
            if not chunk:
                return
            buf += chunk
            whole = len(buf) // 4 * 4
            acked[0] += whole // 4
            buf = buf[whole:]

    t = threading.Thread(target=reader, daemon=True)
    if qos:
        t.start()
    batch = []
    for i in range(n):
        batch.append(gen_publish("s/x", payload, qos=qos, pid=(i % 65535) + 1))
        if len(batch) == 500:
            s.sendall(b"".join(batch))
            batch = []
    if batch:
        s.sendall(b"".join(batch))
    if qos:
        t.join(timeout=300)
    return s


def count_only(rec):
    return len(rec.got)


def throughput(work, n, qos):
    up = Mosquitto(work).start()
    sender = Edge({"bridges": [bridge("up", up.port, [rule("out", "s/#", qos=qos, remote="a/")],
                                      client_id="sender%d" % qos)]}).start()
    receiver = Edge({"bridges": [bridge("up", up.port, [rule("in", "s/#", qos=qos, remote="a/")],
                                        client_id="receiver%d" % qos)]}).start()
    try:
        for e in (sender, receiver):
            while not e.bridge("up")["connected"]:
                time.sleep(0.05)
        rec = Recorder(receiver.port, ["s/#"], client_id="count%d" % qos, qos=qos)
        time.sleep(0.5)
        t0 = time.monotonic()
        conn = blast(sender.port, n, qos)
        deadline = t0 + 120
        while len(rec.got) < n and time.monotonic() < deadline:
            time.sleep(0.01)
        elapsed = time.monotonic() - t0
        got = len(rec.got)
        conn.close()
        rec.close()
        return got, elapsed
    finally:
        sender.stop()
        receiver.stop()
        up.stop()


def drain(work, n):
    up = Mosquitto(work)
    store = Path(work) / "drain-store"
    store.mkdir()
    sender = Edge({"bridges": [bridge("up", up.port, [rule("out", "s/#", remote="a/")],
                                      queue_max_bytes=1 << 30)]}, storage=store).start()
    try:
        conn = blast(sender.port, n, 1)
        conn.close()
        # Every message is queued, or counted as dropped on the way.
        t_fill = time.monotonic() + 120
        while time.monotonic() < t_fill:
            b = sender.bridge("up")
            if b["queued_messages"] + b["dropped"] >= n:
                break
            time.sleep(0.05)
        queued = sender.bridge("up")["queued_messages"]
        up.start()
        t0 = time.monotonic()
        while sender.bridge("up")["queued_messages"] > 0 and time.monotonic() < t0 + 300:
            time.sleep(0.05)
        return time.monotonic() - t0, queued, sender.bridge("up")
    finally:
        sender.stop()
        up.stop()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(args[0]) if args else 100000
    with tempfile.TemporaryDirectory() as work:
        for qos in (0, 1) if "--drain-only" not in sys.argv else ():
            got, secs = throughput(work, n, qos)
            print("edge->mosquitto->edge QoS %d: %d of %d messages (64 B) in %.2f s = %.0f msg/s"
                  % (qos, got, n, secs, got / secs), flush=True)
        secs, queued, report = drain(work, 100000)
        print("drain of %d queued QoS 1 messages (64 B, on disk): %.2f s = %.0f msg/s; "
              "messages_out %d, dropped %d" % (queued, secs, queued / secs,
                                               report["messages_out"], report["dropped"]),
              flush=True)


if __name__ == "__main__":
    main()
