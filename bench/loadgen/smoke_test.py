#!/usr/bin/python3
"""The load generator's TLS, QoS 2 and bystander paths against brelvane-mqttd, briefly.

usage: smoke_test.py LOADGEN DAEMON

Starts the daemon in full protocol mode with a TLS listener (a test CA and
server certificate made in a temporary directory), and in basic mode, runs
a short loadgen run per case and checks its verdict and JSON line: clean
runs must pass every delivery check, and the faults a benchmark must not
hide (a certificate from another CA, QoS 2 refused) must fail the run.
Standard library only. Exit status 0 when every case holds.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def make_certificates(d):
    """A CA, a server certificate for 127.0.0.1 and a second, unrelated CA."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    p = {n: os.path.join(d, n) for n in ("ca.key", "ca.pem", "other.key", "other.pem",
                                         "server.key", "server.csr", "server.pem", "server.ext")}
    with open(p["server.ext"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    for argv in (["openssl", "req", "-x509"] + ec + ["-keyout", p["ca.key"], "-out", p["ca.pem"],
                                                     "-days", "1", "-subj", "/CN=smoke CA"],
                 ["openssl", "req", "-x509"] + ec + ["-keyout", p["other.key"], "-out",
                                                     p["other.pem"], "-days", "1",
                                                     "-subj", "/CN=another CA"],
                 ["openssl", "req"] + ec + ["-keyout", p["server.key"], "-out", p["server.csr"],
                                            "-subj", "/CN=127.0.0.1"],
                 ["openssl", "x509", "-req", "-in", p["server.csr"], "-CA", p["ca.pem"],
                  "-CAkey", p["ca.key"], "-CAcreateserial", "-days", "1", "-extfile",
                  p["server.ext"], "-out", p["server.pem"]]):
        subprocess.run(argv, check=True, capture_output=True, timeout=30)
    return p


def a_share(v):
    """A percentage the loadgen measured (several threads may sum past 100)."""
    return isinstance(v, float) and v >= 0


def main():
    loadgen, daemon = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="loadgen-smoke-") as d:
        pki = make_certificates(d)
        full, tls, basic, basic_ws = free_port(), free_port(), free_port(), free_port()
        brokers = [subprocess.Popen([daemon, "--port", str(full), "--ws-port", "0", "--protocol",
                                     "full", "--tls-port", str(tls), "--tls-cert",
                                     pki["server.pem"], "--tls-key", pki["server.key"]],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d),
                   subprocess.Popen([daemon, "--port", str(basic), "--ws-port", str(basic_ws),
                                     "--protocol", "basic"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d)]
        try:
            if not (wait_port(tls, brokers[0]) and wait_port(basic, brokers[1]) and
                    wait_port(basic_ws, brokers[1])):
                print("the daemons did not start")
                return 1
            with_tls = ["--port", str(tls), "--tls", "--cafile", pki["ca.pem"]]
            suite = ["--tls-version", "1.3", "--ciphersuites", "TLS_AES_256_GCM_SHA384"]
            # name, loadgen arguments, passes, what the JSON line must hold
            cases = [
                ("TLS fan-in QoS 0", with_tls + suite + ["--publishers", "10"], True,
                 {"tls": "TLSv1.3", "tls_cipher": "TLS_AES_256_GCM_SHA384"}),
                ("TLS p2p QoS 1", with_tls + ["--scenario", "p2p", "--pairs", "10", "--qos", "1"],
                 True, {"unacked": 0}),
                ("TLS 1.2 fan-out QoS 2", with_tls + ["--tls-version", "1.2", "--scenario",
                                                      "fan-out", "--subscribers", "10", "--qos",
                                                      "2"], True, {"tls": "TLSv1.2"}),
                ("QoS 2 p2p", ["--port", str(full), "--scenario", "p2p", "--pairs", "10",
                               "--qos", "2", "--mqtt", "5"], True,
                 {"unreleased": 0, "unacked": 0, "stray_acks": 0}),
                ("QoS 2 fan-in", ["--port", str(full), "--publishers", "10", "--qos", "2"], True,
                 {"duplicates": 0, "lost": 0}),
                ("another CA", ["--port", str(tls), "--tls", "--cafile", pki["other.pem"],
                                "--publishers", "2"], False, {"connections": 3}),
                ("QoS 2 in basic mode", ["--port", str(basic), "--scenario", "p2p", "--pairs",
                                         "2", "--qos", "2"], False, {}),
                # Idle clients subscribed to filters no measured topic
                # matches: every SUBACK counted, nothing delivered to them.
                ("bystanders", ["--port", str(basic), "--scenario", "p2p", "--pairs", "5",
                                "--bystanders", "20", "--bystander-filters", "5"], True,
                 {"bystanders": 20, "bystander_subscriptions": 100, "connections": 30,
                  "misrouted": 0}),
                # Small messages, and 64 KiB payloads of mostly zeros, which inflate to
                # far more than the room the load generator first gives zlib.
                ("WebSocket deflate fan-out", ["--port", str(basic_ws), "--transport",
                                               "ws-deflate", "--scenario", "fan-out",
                                               "--subscribers", "10"], True,
                 {"lost": 0, "duplicates": 0, "malformed": 0}),
                ("WebSocket deflate, 64 KiB", ["--port", str(basic_ws), "--transport",
                                               "ws-deflate", "--scenario", "p2p", "--pairs",
                                               "4", "--payload", "64k"], True,
                 {"lost": 0, "duplicates": 0, "malformed": 0}),
                ("the broker's figures from /proc", ["--port", str(basic), "--publishers", "2",
                                                      "--broker-pid", str(brokers[1].pid)], True,
                 {"broker_cpu_pct": a_share, "broker_wait_pct": a_share,
                  "loadgen_wait_pct": a_share}),
                # A storm set up by several threads: every client counted once,
                # whichever thread connected it; over TLS each thread has its
                # own context.
                ("storm over three threads", ["--port", str(basic), "--scenario", "storm",
                                              "--clients", "301", "--connect-threads", "3",
                                              "--idle", "0.2", "--broker-pid",
                                              str(brokers[1].pid)], True,
                 {"connected": 301, "connect_failures": 0, "connect_threads": 3,
                  "broker_cpu_us_per_connect": a_share, "loadgen_cpu_us_per_connect": a_share}),
                ("TLS storm over two threads", with_tls + ["--scenario", "storm", "--clients",
                                                           "40", "--connect-threads", "2",
                                                           "--idle", "0.2"], True,
                 {"connected": 40, "tls": "TLSv1.3"}),
            ]
            failed = 0
            for name, args, passes, expect in cases:
                p = subprocess.run([loadgen, "--quiet", "--warmup", "0.2", "--duration", "0.5",
                                    "--drain", "3"] + args, capture_output=True, text=True,
                                   timeout=60)
                r = json.loads(p.stdout.strip().splitlines()[-1])
                wrong = [k for k, v in expect.items()
                         if not (v(r.get(k)) if callable(v) else r.get(k) == v)]
                if r["ok"] != passes or p.returncode != (0 if passes else 1) or wrong:
                    failed += 1
                    print("FAIL %s: exit %d, %s" % (name, p.returncode, p.stdout.strip()))
                else:
                    print("ok   %s%s" % (name, "" if passes else " (failed as it must: %s)"
                                         % r["error"][:80]))
                if passes and r.get("sent") == 0:  # a storm sends nothing
                    failed += 1
                    print("FAIL %s: nothing was sent" % name)
            return 1 if failed else 0
        finally:
            for b in brokers:
                b.terminate()
                b.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
