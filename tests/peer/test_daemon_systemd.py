"""brelvane-mqttd as a systemd service sees it, without systemd: the
notification protocol on a socket of the test's own ($NOTIFY_SOCKET, a path
or an abstract address), the watchdog, and the secrets handed over in
$CREDENTIALS_DIRECTORY as LoadCredential= does.

READY=1 must come only once every listener accepts connections: the test
connects to each port the moment the datagram arrives.
"""
import http.client
import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time

import pytest

from test_brelvane_passwd import passwd_path
from test_daemon import WAIT, Daemon, daemon_path, free_port
from test_tls import Pki


class NotifySocket:
    """A datagram socket standing in for the service manager's."""

    def __init__(self, tmp_path, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "brelvane-test-%d-%d" % (os.getpid(), id(self))
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = str(tmp_path / "notify")
            self.sock.bind(self.address)
        self.sock.settimeout(0.1)
        self.messages = queue.Queue()
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closed:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.messages.put((time.monotonic(), data.decode()))

    def next(self, timeout=WAIT):
        return self.messages.get(timeout=timeout)[1]

    def all(self):
        out = []
        while True:
            try:
                out.append(self.messages.get_nowait()[1])
            except queue.Empty:
                return out

    def close(self):
        self.closed = True
        self.thread.join(2)
        self.sock.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def service_env(env):
    """The test's environment without a service manager's variables, then env."""
    full = {k: v for k, v in os.environ.items()
            if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                         "CREDENTIALS_DIRECTORY")}
    full.update(env)
    return full


def start(tmp_path, args, env):
    return Daemon(args, tmp_path, env=service_env(env))


@pytest.mark.parametrize("abstract", [True, False], ids=["abstract", "path"])
def test_ready_comes_once_every_listener_accepts_then_reloading_and_stopping(
        tmp_path, pki, abstract):
    notify = NotifySocket(tmp_path, abstract)
    ports = {name: free_port() for name in ("tcp", "ws", "tls", "http")}
    d = start(tmp_path, ["--bind", "127.0.0.1", "--port", str(ports["tcp"]),
                         "--ws-port", str(ports["ws"]), "--tls-port", str(ports["tls"]),
                         "--tls-cert", str(pki.server[0]), "--tls-key", str(pki.server[1]),
                         "--http", str(ports["http"]), "--http-token", "t" * 16,
                         "--no-storage", "--quiet"],
              {"NOTIFY_SOCKET": notify.address})
    try:
        ready = notify.next()
        # Checked at once: nothing may still be opening.
        open_ports = {name: accepts(port) for name, port in ports.items()}
        assert ready.startswith("READY=1\nSTATUS=MQTT on tcp://127.0.0.1:%d" % ports["tcp"]), ready
        assert open_ports == {name: True for name in ports}
        assert notify.all() == []

        d.proc.send_signal(signal.SIGHUP)
        reloading = notify.next()
        assert reloading.startswith("RELOADING=1\nMONOTONIC_USEC=") and reloading.endswith("\n")
        assert int(reloading.split("MONOTONIC_USEC=")[1]) > 0
        assert notify.next().startswith("READY=1\n")
        d.out.wait("configuration reloaded")

        d.proc.send_signal(signal.SIGTERM)
        assert notify.next() == "STOPPING=1\n"
        d.wait_exit()
        assert d.proc.returncode == 0
    finally:
        d.kill()
        notify.close()


@pytest.mark.parametrize("pid, pings", [(None, True), ("self", True), (1, False)])
def test_watchdog_pings_at_half_the_timeout_for_this_process_only(tmp_path, pid, pings):
    notify = NotifySocket(tmp_path, True)
    env = {"NOTIFY_SOCKET": notify.address, "WATCHDOG_USEC": "400000"}
    d = None
    try:
        if pid == "self":
            # The manager names the main process; the test knows it only
            # after the start, so the program is started through a shell
            # that sets WATCHDOG_PID to its own pid and then becomes it.
            port = free_port()
            proc = subprocess.Popen(
                ["sh", "-c", 'WATCHDOG_PID=$$ exec "$0" "$@"', daemon_path(),
                 "--port", str(port), "--ws-port", "0", "--no-storage", "--quiet"],
                env=service_env(env), cwd=tmp_path, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
        else:
            if pid is not None:
                env["WATCHDOG_PID"] = str(pid)
            d = start(tmp_path, ["--port", str(free_port()), "--ws-port", "0", "--no-storage",
                                 "--quiet"], env)
            proc = d.proc
        assert notify.next().startswith("READY=1\n")
        time.sleep(1.5)
        got = notify.all()
        if pings:
            assert got.count("WATCHDOG=1\n") >= 5, got
        else:
            assert got == []
    finally:
        proc.terminate()
        proc.wait(WAIT)
        if d is not None:
            d.wait_exit()
        notify.close()


def post(port, path, token, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"X-Brelvane-Token": token})
        return conn.getresponse().status
    finally:
        conn.close()


def pub(port, *args):
    return subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "t", "-m", "x", *args],
                          capture_output=True, timeout=WAIT).returncode


def test_credentials_win_over_the_file_and_lose_to_the_command_line(tmp_path, pki):
    creds = tmp_path / "credentials"
    creds.mkdir()
    (creds / "tls-key").write_bytes(pki.server[1].read_bytes())
    passwd = creds / "password-file"
    subprocess.run([passwd_path(), "-c", "-b", passwd, "alice", "secret"], check=True)
    token = "credential-token-0123456789"
    (creds / "http-token").write_text(token + "\n")
    # A blank credential is the unit's stand-in for a file that is not there.
    (creds / "users").write_text("\n")
    ports = {"tcp": free_port(), "tls": free_port(), "http": free_port()}
    conf = tmp_path / "brelvane-mqttd.conf"
    # The file's own paths, which the service's user could not read.
    conf.write_text("bind = 127.0.0.1\nport = %d\nws-port = 0\ntls-port = %d\n"
                    "tls-cert = %s\ntls-key = /etc/root-only/server.key\n"
                    "password-file = /etc/root-only/passwd\nallow-anonymous = false\n"
                    "http = %d\nhttp-token = file-token-0123456789\nno-storage = yes\n"
                    "quiet = yes\n" % (ports["tcp"], ports["tls"], pki.server[0], ports["http"]))
    env = {"CREDENTIALS_DIRECTORY": str(creds)}
    d = start(tmp_path, ["-c", str(conf)], env)
    try:
        d.out.wait("MQTT on")
        assert d.out.wait("from the service's credentials") == (
            "brelvane-mqttd: from the service's credentials: tls-key, password-file, http-token")
        assert pub(ports["tcp"], "-u", "alice", "-P", "secret") == 0
        assert pub(ports["tcp"]) != 0
        assert pub(ports["tls"], "--cafile", str(pki.ca[0]), "-u", "alice", "-P", "secret") == 0
        assert post(ports["http"], "/api/publish", token, {"topic": "a"}) == 200
        assert post(ports["http"], "/api/publish", "file-token-0123456789", {"topic": "a"}) == 403
    finally:
        d.kill()
    # A flag wins over the credential.
    d = start(tmp_path, ["-c", str(conf), "--http-token", "flag-token-0123456789"], env)
    try:
        d.out.wait("credentials")
        assert post(ports["http"], "/api/publish", token, {"topic": "a"}) == 403
        assert post(ports["http"], "/api/publish", "flag-token-0123456789", {"topic": "a"}) == 200
    finally:
        d.kill()
