"""The access-rule table against Debian's mosquitto.

tests/data/acl/acl_file and tests/data/acl/cases.txt are the rules and the
decisions the broker's rule module is unit-tested against; here mosquitto,
given the same file, has to make the same decisions, so the table records
mosquitto's behaviour and not only our reading of its manual.
"""
import getpass
import shutil
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from mqttpkt import RawPeer, gen_connect, gen_publish, gen_subscribe

DATA = Path(__file__).resolve().parents[1] / "data" / "acl"
USERS = ["observer", "alice", "bob", "carol", "dave", "eve"]
PASSWORD = "pw"
# How long a message is waited for: one that should not come for a short
# while, one that should for as long as a slow machine may need.
QUIET = 0.3
PATIENT = 5.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    for tool in ("mosquitto", "mosquitto_passwd"):
        assert shutil.which(tool) or Path("/usr/sbin", tool).exists(), \
            "%s is missing: install Debian's mosquitto package" % tool
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    tmp = tmp_path_factory.mktemp("acl")
    passwd = tmp / "passwd"
    for i, user in enumerate(USERS):
        flags = ["-c", "-b"] if i == 0 else ["-b"]
        subprocess.run(["mosquitto_passwd", *flags, str(passwd), user, PASSWORD], check=True)
    port = free_port()
    conf = tmp / "mosquitto.conf"
    # Started as root, mosquitto would switch to its own user, which cannot
    # read the private temporary folder: it stays the user it is started as.
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npassword_file %s\n"
                    "acl_file %s\nuser %s\n"
                    % (port, passwd, DATA / "acl_file", getpass.getuser()))
    proc = subprocess.Popen([mosquitto, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 5
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert proc.poll() is None, "mosquitto exited: %s" % proc.stderr.read().decode()
            assert time.monotonic() < deadline, "mosquitto did not listen"
            time.sleep(0.05)
    yield port
    proc.terminate()
    proc.wait(timeout=5)


def connect(port, user, client_id):
    peer = RawPeer(port)
    if user == "-":
        peer.send(gen_connect(client_id))
    else:
        peer.send(gen_connect(client_id, username=user, password=PASSWORD))
    b0, body = peer.read_packet()
    assert (b0, body[1]) == (0x20, 0), "CONNECT of %s/%s refused" % (user, client_id)
    return peer


def subscribe(peer, topic_filter):
    peer.send(gen_subscribe(1, [(topic_filter, 0)]))
    b0, body = peer.read_packet()
    assert b0 == 0x90
    return body[2] != 0x80


def receives(peer, topic, wait):
    """True when a PUBLISH on topic arrives within wait seconds."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            b0, body = peer.read_packet(timeout=deadline - time.monotonic())
        except (AssertionError, OSError):
            return False
        if b0 & 0xF0 == 0x30:
            n = struct.unpack("!H", body[:2])[0]
            if body[2:2 + n].decode() == topic:
                return True
    return False


def decide(port, user, client_id, op, args, wait):
    if op == "write":
        observer = connect(port, "observer", "observer")
        assert subscribe(observer, args[0])
        with connect(port, user, client_id) as peer:
            peer.send(gen_publish(args[0], b"x"))
            with observer:
                return receives(observer, args[0], wait)
    if op == "subscribe":
        with connect(port, user, client_id) as peer:
            return subscribe(peer, args[0])
    if op == "read":
        topic_filter, topic = (args[0], args[-1])
        with connect(port, user, client_id) as peer:
            subscribe(peer, topic_filter)
            with connect(port, "observer", "observer") as observer:
                observer.send(gen_publish(topic, b"x"))
                return receives(peer, topic, wait)
    raise AssertionError("unknown operation " + op)


def table():
    for line in (DATA / "cases.txt").read_text().splitlines():
        words = line.split()
        if words and not words[0].startswith("#"):
            yield pytest.param(words, id=" ".join(words[:-1]))


@pytest.mark.parametrize("case", table())
def test_mosquitto_decides_as_the_table(broker, case):
    user, client_id, op, *args, want = case
    wait = PATIENT if want == "allow" else QUIET
    got = "allow" if decide(broker, user, client_id, op, args, wait) else "deny"
    assert got == want
