"""A bridge to RabbitMQ's MQTT plugin: out and in, with prefixes."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import Edge, Recorder, bridge, free_port, rule, wait_port

SERVER = shutil.which("rabbitmq-server") or (
    "/usr/sbin/rabbitmq-server" if os.path.exists("/usr/sbin/rabbitmq-server") else None)


@pytest.fixture
def rabbitmq():
    if SERVER is None:
        pytest.skip("rabbitmq-server is not installed (scripts/packages.sh lists it)")
    # Run as root, the server switches to its own user: its folder must be
    # one that user can reach, so not under pytest's private tmp_path.
    base = tempfile.mkdtemp(prefix="bv-rabbitmq-")
    os.chmod(base, 0o755)
    mqtt_port, amqp_port, dist_port = free_port(), free_port(), free_port()
    with open(os.path.join(base, "enabled_plugins"), "w") as f:
        f.write("[rabbitmq_mqtt].\n")
    with open(os.path.join(base, "rabbitmq.conf"), "w") as f:
        f.write("listeners.tcp.default = 127.0.0.1:%d\n" % amqp_port +
                "mqtt.listeners.tcp.default = 127.0.0.1:%d\n" % mqtt_port +
                "mqtt.allow_anonymous = true\nloopback_users = none\n")
    for sub in ("mnesia", "log"):
        os.mkdir(os.path.join(base, sub))
    if os.geteuid() == 0:
        uid = pwd.getpwnam("rabbitmq").pw_uid
        for root, dirs, files in os.walk(base):
            for name in dirs + files + [""]:
                os.chown(os.path.join(root, name), uid, -1)
    env = dict(os.environ, HOME=base, RABBITMQ_MNESIA_BASE=base + "/mnesia",
               RABBITMQ_LOG_BASE=base + "/log",
               RABBITMQ_ENABLED_PLUGINS_FILE=base + "/enabled_plugins",
               RABBITMQ_CONFIG_FILE=base + "/rabbitmq",
               RABBITMQ_NODENAME="bvtest%d@localhost" % mqtt_port,
               RABBITMQ_DIST_PORT=str(dist_port))
    log = open(os.path.join(base, "server.log"), "wb")
    proc = subprocess.Popen([SERVER], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        wait_port(mqtt_port, timeout=120)
        yield mqtt_port
    finally:
        # The server runs under su, in a session of its own: the Erlang VM
        # is found by this test's node name in its environment and ended by
        # its id; the shells around it end with it.
        node = "RABBITMQ_NODENAME=" + env["RABBITMQ_NODENAME"]
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids_with(node):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 20
            while pids_with(node) and time.monotonic() < deadline:
                time.sleep(0.2)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(base, ignore_errors=True)


def pids_with(text):
    """The processes whose environment holds text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def test_out_and_in_with_prefixes(rabbitmq, cleanup):
    edge = Edge({"bridges": [bridge("rabbit", rabbitmq, [
        rule("out", "sensors/#", remote="site7/"),
        rule("in", "cmd/#", local="remote/", remote="site7/")])]}).start()
    cleanup.append(edge)
    deadline = time.monotonic() + 30
    while not edge.bridge("rabbit")["connected"]:
        assert time.monotonic() < deadline, edge.bridge("rabbit")
        time.sleep(0.1)
    up_rec = Recorder(rabbitmq, ["site7/sensors/#"], client_id="up-rec")
    cleanup.append(up_rec)
    edge_rec = Recorder(edge.port, ["remote/#"], client_id="edge-rec")
    cleanup.append(edge_rec)
    time.sleep(0.5)
    for i in range(3):
        edge.publish("sensors/t", "m%d" % i, qos=1)
    assert up_rec.wait_for(3) == [("site7/sensors/t", "m%d" % i) for i in range(3)]
    from test_bridge_mosquitto import publish_raw
    publish_raw(rabbitmq, "site7/cmd/go", "now")
    assert edge_rec.wait_for(1) == [("remote/cmd/go", "now")]
    # The plugin of Debian 12's RabbitMQ speaks 3.1.1 only and closes a
    # level 5 CONNECT without an answer: the bridge says so and retries.
    level5 = Edge({"bridges": [bridge("rabbit", rabbitmq, [rule("out", "sensors/#")],
                                      client_id="edge5", protocol_level=5)]}).start()
    cleanup.append(level5)
    deadline = time.monotonic() + 20
    want = "127.0.0.1:%d: connection closed by the upstream" % rabbitmq
    while level5.bridge("rabbit")["last_error"] != want:
        assert time.monotonic() < deadline, level5.bridge("rabbit")
        time.sleep(0.2)
    assert level5.bridge("rabbit")["connected"] is False
