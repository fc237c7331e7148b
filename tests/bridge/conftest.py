"""Fixtures for the bridge tests: real upstream brokers on loopback ports,
edge brokers (the library in a small host program, edge_host.py) and a
subscriber that records what arrives."""
import getpass
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
sys.path.insert(0, str(REPO_ROOT / "tests" / "blackbox"))

from mqttpkt import RawPeer, gen_connect, gen_puback, gen_subscribe, wait_until  # noqa: E402


def library_path():
    env = os.environ.get("BV_LIB")
    if env:
        return str(Path(env) if Path(env).is_absolute() else REPO_ROOT / env)
    return str(REPO_ROOT / "build" / "release" / "libbrelvane-mqtt.so")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False
    wait_until(up, timeout=timeout, what="port %d" % port)


class Mosquitto:
    """mosquitto on a loopback port, with persistence so that a restart keeps
    the bridges' sessions and their queued messages."""

    def __init__(self, workdir, port=None, passwords=None, tls=None):
        """tls: {"ca", "cert", "key", "require_certificate"} opens a TLS
        listener on self.tls_port beside the plain one."""
        self.port = port or free_port()
        self.dir = Path(workdir) / ("mosquitto-%d" % self.port)
        self.dir.mkdir(parents=True, exist_ok=True)
        lines = ["listener %d 127.0.0.1" % self.port,
                 "persistence true",
                 "persistence_location %s/" % self.dir,
                 "max_queued_messages 0",
                 "max_inflight_messages 0",
                 # Run as whoever runs the tests, so the files here can be read.
                 "user %s" % getpass.getuser()]
        if passwords:
            pw = self.dir / "passwd"
            pw.write_text("".join("%s:%s\n" % kv for kv in passwords.items()))
            subprocess.run(["mosquitto_passwd", "-U", str(pw)], check=True)
            lines += ["allow_anonymous false", "password_file %s" % pw]
        else:
            lines.append("allow_anonymous true")
        self.tls_port = None
        if tls:
            self.tls_port = free_port()
            lines += ["listener %d 127.0.0.1" % self.tls_port,
                      "cafile %s" % tls["ca"], "certfile %s" % tls["cert"],
                      "keyfile %s" % tls["key"],
                      "require_certificate %s" % ("true" if tls.get("require_certificate")
                                                  else "false")]
        self.conf = self.dir / "mosquitto.conf"
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.log = open(self.dir / "log.txt", "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port)
        if self.tls_port:
            wait_port(self.tls_port)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=10)
        self.proc = None


class Edge:
    """An edge broker: the library in edge_host.py, driven over its stdin."""

    def __init__(self, config, port=None, storage=None):
        self.port = port or free_port()
        self.config = config
        self.storage = storage
        self.proc = None

    def start(self):
        args = [sys.executable, str(HERE / "edge_host.py"), library_path(), str(self.port),
                json.dumps(self.config)]
        if self.storage:
            args.append(str(self.storage))
        # An instrumented library needs its sanitizer's runtime loaded first
        # (BV_EDGE_PRELOAD names it); the brokers the tests start do not.
        env = dict(os.environ)
        if os.environ.get("BV_EDGE_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["BV_EDGE_PRELOAD"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline().strip()
        assert line == "ready", line
        return self

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def bridges(self):
        return json.loads(self.command("bridges"))

    def bridge(self, name):
        return next(b for b in self.bridges() if b["name"] == name)

    def publish(self, topic, payload, qos=0):
        assert self.command("publish %s %s %d" % (topic, payload, qos)) == "ok"

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.command("stop")
                self.proc.wait(timeout=15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Recorder:
    """A subscriber on any broker that records (topic, payload) in arrival
    order and acknowledges QoS 1."""

    def __init__(self, port, filters, client_id="rec", qos=1):
        self.peer = RawPeer(port)
        self.peer.send(gen_connect(client_id, clean=True))
        b0, _ = self.peer.read_packet()
        assert b0 == 0x20
        self.peer.send(gen_subscribe(1, [(f, qos) for f in filters]))
        b0, _ = self.peer.read_packet()
        assert b0 == 0x90
        self.got = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                b0, body = self.peer.read_packet(timeout=0.5)
            except AssertionError as e:
                if "timed out" in str(e):
                    continue
                return
            except OSError:
                return
            if b0 >> 4 != 3:
                continue
            qos = (b0 >> 1) & 3
            n = struct.unpack("!H", body[:2])[0]
            topic = body[2:2 + n].decode()
            at = 2 + n
            if qos:
                pid = struct.unpack("!H", body[at:at + 2])[0]
                at += 2
                self.peer.send(gen_puback(pid))
            with self.lock:
                self.got.append((topic, body[at:].decode()))

    def messages(self):
        with self.lock:
            return list(self.got)

    def wait_for(self, n, timeout=20.0):
        wait_until(lambda: len(self.messages()) >= n, timeout=timeout,
                   what="%d messages (have %d)" % (n, len(self.messages())))
        return self.messages()

    def close(self):
        self.running = False
        self.peer.close()
        self.thread.join(timeout=2)


def make_test_pki(folder):
    """A test CA with a server certificate for 127.0.0.1 and localhost, a
    client certificate, and a second CA that signed neither, made with the
    openssl command in folder. Returns the file paths by name."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    files = {}

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)

    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=test " + ca)
        files[ca] = str(folder / (ca + ".pem"))
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"),
                      ("client", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        (folder / (name + ".ext")).write_text(ext + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext")
        files[name] = str(folder / (name + ".pem"))
        files[name + "-key"] = str(folder / (name + ".key"))
    return files


def bridge(name, port, rules, **kw):
    cfg = {"name": name, "addresses": ["127.0.0.1:%d" % port], "keep_alive": 5, "rules": rules}
    cfg.update(kw)
    return cfg


def rule(direction, pattern, qos=1, local="", remote=""):
    return {"direction": direction, "filter": pattern, "qos": qos, "local_prefix": local,
            "remote_prefix": remote}


@pytest.fixture
def cleanup():
    things = []
    yield things
    for t in reversed(things):
        if isinstance(t, Recorder):
            t.close()
        else:
            t.stop()


@pytest.fixture
def upstream(tmp_path, cleanup):
    m = Mosquitto(tmp_path).start()
    cleanup.append(m)
    return m
