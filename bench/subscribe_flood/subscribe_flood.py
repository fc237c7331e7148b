#!/usr/bin/env python3
"""How long one client's many filters keep the broker from everyone else.

Starts brelvane-mqttd (full protocol mode, no storage, its filter limits
lifted) on a loopback port; a bystander client sends PINGREQ every
--interval-ms and times each round trip while one client subscribes
--filters filters, either in one SUBSCRIBE or in SUBSCRIBEs of --batch
filters each, waiting for each SUBACK, then unsubscribes them the same way.
Prints, per way and request kind, the bystander's p50, p99 and worst round
trip, and the time until the last SUBACK or UNSUBACK.

  python3 bench/subscribe_flood/subscribe_flood.py --daemon build/release/daemon/brelvane-mqttd
"""
import argparse
import multiprocessing
import os
import socket
import struct
import subprocess
import sys
import time


def varlen(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body):
    return bytes([first]) + varlen(len(body)) + body


def mqtt_str(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def connect_packet(client_id):
    body = mqtt_str("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 600) + mqtt_str(client_id)
    return packet(0x10, body)


def subscribe_packet(pid, filters):
    body = bytearray(struct.pack(">H", pid))
    for f in filters:
        body += mqtt_str(f) + b"\x00"
    return packet(0x82, bytes(body))


def unsubscribe_packet(pid, filters):
    body = bytearray(struct.pack(">H", pid))
    for f in filters:
        body += mqtt_str(f)
    return packet(0xA2, bytes(body))


class conn:
    def __init__(self, port, client_id):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.s.sendall(connect_packet(client_id))
        first, _ = self.read_packet()
        assert first == 0x20, "no CONNACK"

    def read_packet(self):
        while True:
            if len(self.buf) >= 2:
                n, mult, i = 0, 1, 1
                while i < len(self.buf):
                    b = self.buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        break
                else:
                    i = None
                if i is not None and len(self.buf) >= i + n and not (self.buf[i - 1] & 0x80):
                    first, body = self.buf[0], self.buf[i:i + n]
                    self.buf = self.buf[i + n:]
                    return first, body
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_daemon(daemon, workdir):
    port = free_port()
    args = [daemon, "-p", str(port), "--ws-port", "0", "--protocol", "full", "--no-storage", "-q",
            "--max-packet-size", "16777216", "--max-subscriptions-per-client", "0"]
    help_text = subprocess.run([daemon, "--help"], capture_output=True, text=True).stdout
    if "--max-filters-per-subscribe" in help_text:
        args += ["--max-filters-per-subscribe", "0"]
    proc = subprocess.Popen(args, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the broker did not start")


def ping_loop(port, interval_ms, stop, out):
    """The bystander, in a process of its own so that the flooder's Python
    work never delays its round trips: (start, round trip ms) per ping."""
    bystander = conn(port, "bystander")
    samples = []
    while not stop.is_set():
        t0 = time.perf_counter()
        bystander.s.sendall(b"\xc0\x00")
        first, _ = bystander.read_packet()
        assert first == 0xD0
        samples.append((t0, (time.perf_counter() - t0) * 1000))
        time.sleep(interval_ms / 1000)
    out.put(samples)


def run_once(daemon, filters, batch, interval_ms):
    workdir = f"/tmp/subscribe-flood-{os.getpid()}"
    os.makedirs(workdir, exist_ok=True)
    proc, port = start_daemon(daemon, workdir)
    mp = multiprocessing.get_context("fork")
    stop, out = mp.Event(), mp.Queue()
    pinger = mp.Process(target=ping_loop, args=(port, interval_ms, stop, out))
    try:
        flooder = conn(port, "flooder")
        names = [f"site/{i // 1000}/dev/{i}/+" for i in range(filters)]
        groups = [names[k * batch:(k + 1) * batch] for k in range((filters + batch - 1) // batch)]
        pinger.start()

        def phase(make, ack):
            # Built before the clock starts: only sending and reading remain.
            packets = [make(1 + k % 65535, g) for k, g in enumerate(groups)]
            time.sleep(0.2)
            t0 = time.perf_counter()
            for p in packets:
                flooder.s.sendall(p)
                first, _ = flooder.read_packet()
                assert first == ack, "no acknowledgement"
            answered_s = time.perf_counter() - t0
            time.sleep(0.2)
            return t0, time.perf_counter(), answered_s

        windows = {"SUBSCRIBE": phase(subscribe_packet, 0x90),
                   "UNSUBSCRIBE": phase(unsubscribe_packet, 0xB0)}
        stop.set()
        samples = out.get(timeout=60)
        pinger.join(timeout=30)
        results = {}
        for name, (start, end, answered_s) in windows.items():
            got = sorted(rtt for t, rtt in samples if start <= t < end)
            pick = lambda q: got[min(len(got) - 1, int(q * len(got)))]
            results[name] = {"pings": len(got), "p50": pick(0.5), "p99": pick(0.99),
                             "max": got[-1], "answered_s": answered_s}
        return results
    finally:
        stop.set()
        if pinger.is_alive():
            pinger.kill()
        proc.terminate()
        proc.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", action="append", required=True,
                    help="brelvane-mqttd to measure; give it more than once to compare builds")
    ap.add_argument("--filters", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=1000, help="filters per SUBSCRIBE for the second way")
    ap.add_argument("--interval-ms", type=float, default=5)
    a = ap.parse_args()
    print(f"{a.filters} filters; bystander PINGREQ every {a.interval_ms} ms")
    print(f"{'daemon':<32} {'request':<11} {'packets':>7} {'pings':>6} {'p50 ms':>8} "
          f"{'p99 ms':>8} {'worst ms':>9} {'last ack s':>10}")
    for daemon in a.daemon:
        # The broker runs in a scratch directory: a relative path is taken from here.
        daemon = os.path.abspath(daemon)
        for batch in (a.filters, a.batch):
            results = run_once(daemon, a.filters, batch, a.interval_ms)
            for kind, r in results.items():
                print(f"{daemon[-32:]:<32} {kind:<11} {(a.filters + batch - 1) // batch:>7} "
                      f"{r['pings']:>6} {r['p50']:>8.2f} {r['p99']:>8.2f} {r['max']:>9.1f} "
                      f"{r['answered_s']:>10.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
