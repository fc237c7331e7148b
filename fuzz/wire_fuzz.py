#!/usr/bin/python3
"""Mutation fuzzing of the running program over TCP.

Starts brelvane-mqttd (by default the ASan + UBSan build) on a loopback port,
once in each protocol mode, and for the given time sends it rounds of packet
sequences from several clients at once: CONNECTs at levels 4 and 5 with
either clean flag, with and without a Session Expiry Interval, wills with and
without a delay, SUBSCRIBE, UNSUBSCRIBE, PUBLISH at every QoS (retained or
not), acknowledgements, PINGREQ, DISCONNECT, abrupt closes and take-overs.
A share of the packets is mutated (bytes flipped, cut, repeated, spliced
from another packet) and some rounds send random bytes. Identifiers come
from a small set, so sessions are stored, resumed, taken over and ended
all the time.

The daemon writes its sanitizer reports into a folder (log_path); the run
fails when the daemon dies, exits with an error, or any report is there,
and prints the reports. Only 127.0.0.1 is ever addressed; every round and
the whole run are bounded in time.

    python3 fuzz/wire_fuzz.py --seconds 60
    python3 fuzz/wire_fuzz.py --daemon build/release/daemon/brelvane-mqttd --seconds 10

Exit status 0 when no report came, 1 otherwise.
"""
import argparse
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
IDS = ["x", "y", "z", "w", ""]
FILTERS = ["t/x", "t/#", "#", "t/+", "+/x", "$share/g/t/x", "$share/g/#", "t/y", "w/#"]
TOPICS = ["t/x", "t/y", "w/gone", "a", "$s"]
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 30


def varlen(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mstr(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(s)) + s


def packet(first, body):
    return bytes([first]) + varlen(len(body)) + body


def props(*items):
    body = b"".join(items)
    return varlen(len(body)) + body


class Generator:
    """Well-formed packets, chosen at random, for a client at a level."""

    def __init__(self, rng):
        self.rng = rng

    def connect(self, level=None):
        r = self.rng
        level = level or r.choice([4, 5])
        clean = r.random() < 0.4
        will = r.random() < 0.3
        flags = (0x02 if clean else 0)
        if will:
            flags |= 0x04 | (r.randrange(3) << 3) | (0x20 if r.random() < 0.5 else 0)
        body = mstr("MQTT") + bytes([level, flags]) + struct.pack(">H", r.choice([0, 1, 30]))
        if level == 5:
            expiry = r.choice([None, 0, 2, 10, 0xFFFFFFFF])
            body += props(b"" if expiry is None else b"\x11" + struct.pack(">I", expiry))
        body += mstr(r.choice(IDS))
        if will:
            if level == 5:
                delay = r.choice([None, 1, 5])
                body += props(b"" if delay is None else b"\x18" + struct.pack(">I", delay))
            body += mstr("w/gone") + mstr(b"bye")
        return packet(0x10, body)

    def subscribe(self, level):
        r = self.rng
        body = struct.pack(">H", r.randrange(1, 5)) + (props() if level == 5 else b"")
        for _ in range(r.randrange(1, 3)):
            options = r.randrange(3) | (r.choice([0, 0x04, 0x08, 0x0C]) if level == 5 else 0)
            body += mstr(r.choice(FILTERS)) + bytes([options])
        return packet(0x82, body)

    def unsubscribe(self, level):
        r = self.rng
        body = struct.pack(">H", r.randrange(1, 5)) + (props() if level == 5 else b"")
        return packet(0xA2, body + mstr(r.choice(FILTERS)))

    def publish(self, level):
        r = self.rng
        qos = r.choice([0, 0, 1, 1, 2])
        retain = r.random() < 0.3
        body = mstr(r.choice(TOPICS))
        if qos:
            body += struct.pack(">H", r.randrange(1, 5))
        if level == 5:
            body += props(r.choice([b"", b"\x02\x00\x00\x00\x01", b"\x01\x01"]))
        body += b"" if r.random() < 0.15 else b"p" * r.choice([1, 5, 300])
        return packet(0x30 | qos << 1 | (1 if retain else 0), body)

    def ack(self, level):
        r = self.rng
        first = r.choice([0x40, 0x50, 0x62, 0x70])
        return packet(first, struct.pack(">H", r.randrange(1, 40)))

    def disconnect(self, level):
        r = self.rng
        if level != 5 or r.random() < 0.3:
            return packet(0xE0, b"")
        expiry = r.choice([None, 0, 10, 60])
        reason = r.choice([0x00, 0x04])
        return packet(0xE0, bytes([reason]) +
                      props(b"" if expiry is None else b"\x11" + struct.pack(">I", expiry)))

    def any_after_connect(self, level):
        kind = self.rng.choices(
            [self.subscribe, self.unsubscribe, self.publish, self.ack, self.disconnect,
             lambda _level: b"\xc0\x00"], weights=[4, 1, 6, 3, 1, 1])[0]
        return kind(level)


def mutate(rng, data, other):
    """One mutation of a packet: flips, cuts, repeats or splices bytes."""
    data = bytearray(data)
    how = rng.randrange(6)
    if how == 0 and data:
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == 1 and data:
        del data[rng.randrange(len(data)):]
    elif how == 2 and data:
        i = rng.randrange(len(data))
        data[i:i] = data[i:i + rng.randrange(1, 16)] * rng.randrange(1, 4)
    elif how == 3:
        i = rng.randrange(len(data) + 1)
        data[i:i] = other[rng.randrange(len(other) + 1):]
    elif how == 4 and len(data) > 1:
        data[1] = rng.randrange(256)  # the Remaining Length
    else:
        data[rng.randrange(len(data) + 1):] = bytes(rng.randrange(256)
                                                    for _ in range(rng.randrange(1, 24)))
    return bytes(data)


class Conn:
    def __init__(self, port, level):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        self.sock.setblocking(False)
        self.level = level
        self.reading = True

    def send(self, data):
        try:
            self.sock.sendall(data) if len(data) < 65536 else self.sock.send(data)
            return True
        except (BlockingIOError, OSError):
            return False

    def drain(self):
        try:
            while self.reading:
                if not self.sock.recv(65536):
                    return False
        except BlockingIOError:
            pass
        except OSError:
            return False
        return True

    def close(self, abrupt):
        try:
            if abrupt:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass


def one_round(rng, gen, port, stats, clients):
    """Several connections, each a CONNECT then a packet sequence, sent
    interleaved; some mutated, some never read, some closed abruptly."""
    conns = []
    corpus = []
    steps = rng.randrange(10, 80)
    random_bytes = rng.random() < 0.05
    for _ in range(steps):
        if not conns or (len(conns) < clients and rng.random() < 0.2):
            try:
                level = rng.choice([4, 5])
                c = Conn(port, level)
            except OSError:
                stats["refused"] += 1
                continue
            c.reading = rng.random() < 0.9
            data = gen.connect(level)
            conns.append(c)
            stats["connections"] += 1
        else:
            c = rng.choice(conns)
            data = gen.any_after_connect(c.level)
        if random_bytes:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        elif corpus and rng.random() < 0.15:
            data = mutate(rng, data, rng.choice(corpus))
            stats["mutated"] += 1
        corpus.append(data)
        if rng.random() < 0.1 and len(data) > 2:
            # Split across two sends, as a slow client's bytes arrive.
            cut = rng.randrange(1, len(data))
            c.send(data[:cut])
            time.sleep(0.001)
            c.send(data[cut:])
        else:
            c.send(data)
        stats["packets"] += 1
        if rng.random() < 0.08:
            c.close(abrupt=rng.random() < 0.5)
            conns.remove(c)
        if rng.random() < 0.004:
            # Time for the once-a-second sweeps: keep-alives, delayed wills,
            # expiring sessions.
            time.sleep(1.1)
        elif rng.random() < 0.03:
            time.sleep(0.01)
        for k in conns:
            k.drain()
    for c in conns:
        c.drain()
        c.close(abrupt=rng.random() < 0.5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_daemon(daemon, mode, reports, workdir):
    port = free_port()
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:log_path=%s/asan" % reports
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=%s/ubsan" % reports
    proc = subprocess.Popen([str(daemon), "--port", str(port), "--ws-port", "0", "--bind",
                             "127.0.0.1", "--protocol", mode, "--storage", str(workdir),
                             "--max-sessions", "4", "--quiet"],
                            cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("wire_fuzz: the daemon did not start (exit %s): %s" %
                             (proc.returncode, proc.stderr.read().decode(errors="replace")))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("wire_fuzz: the daemon did not listen within %d s" % START_TIMEOUT_S)


def stop_daemon(proc):
    """SIGTERM, then the exit status (None when it had to be killed)."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def fuzz_mode(args, mode, seconds, reports, rng):
    workdir = Path(tempfile.mkdtemp(prefix="wire-fuzz-"))
    proc, port = start_daemon(args.daemon, mode, reports, workdir)
    gen = Generator(rng)
    stats = {"rounds": 0, "connections": 0, "packets": 0, "mutated": 0, "refused": 0}
    start = time.monotonic()
    last_note = start
    died = False
    try:
        while time.monotonic() - start < seconds:
            one_round(rng, gen, port, stats, args.clients)
            stats["rounds"] += 1
            if proc.poll() is not None:
                died = True
                break
            if time.monotonic() - last_note >= 10:
                last_note = time.monotonic()
                print("wire_fuzz: %s mode, %3.0f s: %s" % (mode, last_note - start, stats),
                      flush=True)
    finally:
        code = stop_daemon(proc)
        err = proc.stderr.read().decode(errors="replace")
        shutil.rmtree(workdir, ignore_errors=True)
    print("wire_fuzz: %s mode done in %.0f s: %s; daemon exit %s" %
          (mode, time.monotonic() - start, stats, code), flush=True)
    if died or code != 0:
        print("wire_fuzz: the daemon %s; its stderr:\n%s" %
              ("died" if died else "exited with %s" % code, err[-4000:]))
        return False
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--daemon", default=str(ROOT / "build/asan/daemon/brelvane-mqttd"))
    p.add_argument("--seconds", type=float, default=60, help="in all, split over the modes")
    p.add_argument("--modes", default="full,basic")
    p.add_argument("--clients", type=int, default=5, help="connections open at once per round")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--reports", default=None,
                   help="folder for the sanitizer reports (default: a fresh temporary one)")
    args = p.parse_args()
    if not Path(args.daemon).exists():
        raise SystemExit("wire_fuzz: no daemon at %s: build it (cmake --build --preset asan "
                         "--target brelvane-mqttd) or pass --daemon" % args.daemon)
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    print("wire_fuzz: seed %d, daemon %s" % (seed, args.daemon), flush=True)
    rng = random.Random(seed)
    reports = Path(args.reports or tempfile.mkdtemp(prefix="wire-fuzz-reports-"))
    reports.mkdir(parents=True, exist_ok=True)
    modes = [m for m in args.modes.split(",") if m]
    ok = True
    for mode in modes:
        ok = fuzz_mode(args, mode, args.seconds / len(modes), reports, rng) and ok
    found = sorted(f for f in reports.iterdir() if f.is_file())
    for f in found:
        print("--- sanitizer report %s\n%s" % (f, f.read_text(errors="replace")))
    print("wire_fuzz: %d sanitizer reports in %s" % (len(found), reports))
    return 0 if ok and not found else 1


if __name__ == "__main__":
    sys.exit(main())
