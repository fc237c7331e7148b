"""brelvane-mqttd's listeners and limits: --bind (repeatable, IPv6 too, a list
in the config file), the limit flags and --websocket-path, each handed to the
library's configuration before the start; what the library refuses ends the
program with status 2.
"""
import re
import socket

import pytest

from mqttpkt import RawPeer, gen_connect, gen_publish, wait_until
from test_daemon import WAIT, Daemon, free_port, mosquitto_pub, run_once
from prometheus_client.parser import text_string_to_metric_families

from test_http import get_json, request  # noqa: F401

LISTENING = re.compile(r"^brelvane-mqttd \d+\.\d+\.\d+: MQTT on (.+)$")


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture
def started(tmp_path):
    """start(*args): a daemon on a free port; .listening is its first line's list."""
    daemons = []

    def start(*args, ws=False):
        port = free_port()
        ws_args = ["--ws-port", str(free_port())] if ws else ["--ws-port", "0"]
        d = Daemon(["--port", str(port), *ws_args, "--no-storage", "--quiet", *args], tmp_path)
        daemons.append(d)
        d.port = port
        d.listening = LISTENING.match(d.out.wait(LISTENING)).group(1).split(", ")
        return d

    yield start
    for d in daemons:
        d.kill()


def can_connect(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


def test_bind_opens_only_the_addresses_given(started):
    d = started("--bind", "127.0.0.1")
    assert d.listening == ["tcp://127.0.0.1:%d" % d.port]
    assert mosquitto_pub(d.port, "-t", "t", "-m", "x").returncode == 0
    # Another loopback address of this machine is not listened on.
    assert not can_connect("127.0.0.2", d.port)


@pytest.mark.skipif(not has_ipv6(), reason="no IPv6 loopback here")
def test_bind_ipv6_and_websocket_on_each_address(started, tmp_path):
    d = started("--bind", "127.0.0.1", "--bind", "[::1]", ws=True)
    ws_port = int(re.search(r"ws://127\.0\.0\.1:(\d+)", ", ".join(d.listening)).group(1))
    assert d.listening == ["tcp://127.0.0.1:%d" % d.port, "tcp://[::1]:%d" % d.port,
                           "ws://127.0.0.1:%d" % ws_port, "ws://[::1]:%d" % ws_port]
    with RawPeer(d.port, host="::1") as peer:
        peer.handshake("over-ipv6")
    # The config file takes the same as one list; the command line's replace it.
    (tmp_path / "d.conf").write_text("bind = ::1, 127.0.0.1\n")
    e = started("-c", str(tmp_path / "d.conf"))
    assert e.listening == ["tcp://[::1]:%d" % e.port, "tcp://127.0.0.1:%d" % e.port]
    f = started("-c", str(tmp_path / "d.conf"), "--bind", "127.0.0.1")
    assert f.listening == ["tcp://127.0.0.1:%d" % f.port]


def test_a_bound_listener_that_cannot_open_fails_the_start(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = run_once("--port", str(port), "--ws-port", "0", "--no-storage", "--bind", "127.0.0.1",
                     cwd=tmp_path)
    assert r.returncode == 1
    assert "Address already in use" in r.stderr


@pytest.mark.parametrize("args, message", [
    (["--bind", "localhost"], "invalid --bind 'localhost'"),
    (["--bind", ""], "invalid --bind ''"),
    (["--max-clients", "-1"], "invalid --max-clients '-1'"),
    (["--history-size", "many"], "invalid --history-size 'many'"),
])
def test_bad_listener_and_limit_flags_exit_2(tmp_path, args, message):
    r = run_once(*args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert message in r.stderr


@pytest.mark.parametrize("args, message", [
    (["--max-clients", "0"], "max_clients"),
    (["--connect-timeout-ms", "5"], "connect_timeout_ms"),
    (["--history-size", "2000000"], "history_size"),
    (["--receive-size", "4096"], "receive_size"),
    (["--listen-backlog", "70000"], "listen_backlog"),
    (["--max-pending-connects", "2000000"], "max_pending_connects"),
    (["--websocket-path", "no-slash"], "websocket_path"),
])
def test_limits_the_library_refuses_exit_2(tmp_path, args, message):
    r = run_once("--port", str(free_port()), "--ws-port", "0", "--no-storage", *args,
                 cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert "the broker refused the configuration: Invalid configuration: %s" % message in r.stderr


def test_max_clients_closes_one_more_at_accept(started):
    d = started("--max-clients", "1")
    with RawPeer(d.port) as first:
        first.handshake("first")
        with RawPeer(d.port) as second:
            second.send(gen_connect("second"))
            second.expect_closed()
        first.send(gen_publish("still", b"here"))


def test_history_size_bounds_what_the_dashboard_reads(started):
    http_port = free_port()
    d = started("--history-size", "5", "--http", str(http_port), "--http-token", "x" * 16)
    d.http_port = http_port
    with RawPeer(d.port) as peer:
        peer.handshake("many")
        for i in range(8):
            peer.send(gen_publish("h", b"%d" % i))
        wait_until(lambda: get_json(d, "/api/history?after=0")["last_id"] == 8, what="8 routed")
    history = get_json(d, "/api/history?after=0")
    assert (history["first_id"], history["missed"]) == (4, 3)
    assert [m["payload"] for m in history["messages"]] == ["3", "4", "5", "6", "7"]


def test_websocket_path(started):
    d = started("--websocket-path", "/mqtt", ws=True)
    [ws] = [x for x in d.listening if x.startswith("ws://")]
    ws_port = int(ws.rsplit(":", 1)[1])

    def upgrade(path):
        with socket.create_connection(("127.0.0.1", ws_port), timeout=WAIT) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"
                       % path).encode())
            return s.recv(4096).split(b"\r\n")[0]

    assert b" 101 " in upgrade("/mqtt")
    assert b" 404 " in upgrade("/other")


def test_limits_in_force_are_metrics_and_a_report(started):
    http_port = free_port()
    d = started("--max-clients", "50", "--history-size", "7", "--receive-size", "65536",
                "--listen-backlog", "512", "--max-pending-connects-per-address", "16",
                "--http", str(http_port))
    d.http_port = http_port
    config = get_json(d, "/api/config")
    assert (config["max_clients"], config["history_size"], config["max_sessions"],
            config["receive_size"], config["listen_backlog"]) == (50, 7, 10000, 65536, 512)
    # The program's admission limit where none is given, and the one given.
    assert (config["max_pending_connects"], config["max_pending_connects_per_address"]) == \
        (256, 16)
    body = request(d, "GET", "/metrics")[2].decode()
    values = {s.name: s.value for f in text_string_to_metric_families(body) for s in f.samples}
    assert values["brelvane_limit_max_clients"] == 50
    assert values["brelvane_limit_history_messages"] == 7
    assert values["brelvane_limit_receive_size_bytes"] == 65536
    assert values["brelvane_limit_listen_backlog_connections"] == 512
    assert values["brelvane_limit_max_pending_connects_per_address"] == 16
    assert values["brelvane_limit_connect_timeout_seconds"] == 10  # the library's default
    assert values["brelvane_limit_max_sessions"] == 10000
