"""brelvane-mqttd's security flags with mosquitto_pub, mosquitto_sub and
mosquitto_passwd: --password-file, --acl-file and --allow-anonymous (also in
the config file), the listeners on loopback only while no client needs
credentials, SIGHUP reading the password file again, and a wrong password
tried many times in a row while a well-behaved client is served.
"""
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from mqttpkt import RawPeer, gen_connect, gen_publish
from test_daemon import WAIT, Daemon, daemon_path, free_port
from test_http import scrape, served  # noqa: F401 (served is a fixture)

if not all(shutil.which(t) for t in ("mosquitto_pub", "mosquitto_sub", "mosquitto_passwd")):
    pytest.skip("mosquitto-clients / mosquitto_passwd are not installed", allow_module_level=True)

LISTENING = re.compile(r"^brelvane-mqttd \d+\.\d+\.\d+: MQTT on (.+)$")
LOOPBACK_NOTE = re.compile(r"^brelvane-mqttd: listening on 127\.0\.0\.1 only, since clients "
                           r"without credentials are let in; give --bind 0\.0\.0\.0 .*--password-file")
WHO = re.compile(r"^brelvane-mqttd: who may connect to (.+?): (.+)$")
RULES = """\
user alice
topic readwrite house/#
user bob
topic read house/#
"""


def make_passwd(path, *users):
    for i, (user, password) in enumerate(users):
        flags = ["-c", "-b"] if i == 0 else ["-b"]
        subprocess.run(["mosquitto_passwd", *flags, str(path), user, password], check=True)


@pytest.fixture
def secured(tmp_path):
    """start(*args): a daemon on a free port with the given flags; .listening
    lists what its first line names."""
    daemons = []

    def start(*args):
        port = free_port()
        d = Daemon(["--port", str(port), "--ws-port", "0", "--no-storage", "--quiet", *args],
                   tmp_path)
        daemons.append(d)
        d.port = port
        d.listening = LISTENING.match(d.out.wait(LISTENING)).group(1).split(", ")
        return d

    yield start
    for d in daemons:
        d.kill()


def pub(port, *args, user=None, password=None):
    cred = ["-u", user, "-P", password] if user is not None else []
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), *cred, *args],
                          capture_output=True, text=True, timeout=WAIT)


def sub_one(port, topic, user, password):
    """mosquitto_sub waiting for one message; started before the publish."""
    proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port),
                             "-u", user, "-P", password, "-t", topic, "-C", "1", "-W", "10", "-d"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc


def wait_subscribed(proc):
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line)
            if "SUBACK" in line:
                return
    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(WAIT)
    assert any("SUBACK" in x for x in lines), lines
    return lines


def listening_sockets(port):
    """The local addresses in LISTEN state on port, from /proc/net/tcp and tcp6."""
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, hex_port = fields[1].split(":")
            if fields[3] == "0A" and int(hex_port, 16) == port:
                found.append(address if width == 32 else
                             socket.inet_ntoa(bytes.fromhex(address)[::-1]))
    return found


# ---- the password file, the access rules, anonymous clients ----------------------------

@pytest.mark.parametrize("in_file", [False, True], ids=["flags", "config_file"])
def test_password_file_acl_and_anonymous_refusal(secured, tmp_path, in_file):
    make_passwd(tmp_path / "passwd", ("alice", "alice-pw"), ("bob", "bob-pw"))
    (tmp_path / "acl").write_text(RULES)
    settings = [("password-file", tmp_path / "passwd"), ("acl-file", tmp_path / "acl"),
                ("allow-anonymous", "false")]
    if in_file:
        (tmp_path / "d.conf").write_text("".join("%s = %s\n" % s for s in settings))
        d = secured("-c", str(tmp_path / "d.conf"))
    else:
        d = secured(*[str(x) for s in settings for x in ("--" + s[0], s[1])])
    # With credentials required, every IPv4 address as before.
    assert d.listening == ["tcp://0.0.0.0:%d" % d.port]

    table = [
        # (user, password, topic, accepted)
        ("alice", "alice-pw", "house/door", True),
        ("alice", "wrong", "house/door", False),
        ("nobody", "alice-pw", "house/door", False),
        (None, None, "house/door", False),  # anonymous
    ]
    for user, password, topic, accepted in table:
        r = pub(d.port, "-t", topic, "-m", "x", "-q", "1", user=user, password=password)
        assert (r.returncode == 0) == accepted, (user, password, r.stderr)
        if not accepted:
            assert "not authori" in r.stderr.lower() or "refused" in r.stderr.lower(), r.stderr

    # bob may read house/# but not write it: his publish is dropped, alice's arrives.
    watcher = sub_one(d.port, "house/#", "bob", "bob-pw")
    wait_subscribed(watcher)
    assert pub(d.port, "-t", "house/denied", "-m", "from-bob", "-q", "1",
               user="bob", password="bob-pw").returncode == 0
    assert pub(d.port, "-t", "house/ok", "-m", "from-alice", "-q", "1",
               user="alice", password="alice-pw").returncode == 0
    out, _ = watcher.communicate(timeout=WAIT)
    assert watcher.returncode == 0
    assert "from-alice" in out and "from-bob" not in out


@pytest.mark.parametrize("args, message", [
    (["--allow-anonymous", "maybe"], "invalid --allow-anonymous 'maybe': expected true or false"),
    (["--password-file", ""], "option '--password-file' needs a file name"),
    (["--acl-file", ""], "option '--acl-file' needs a file name"),
    (["--users", "u.json", "--password-file", "p"], "--users and --password-file exclude each other"),
])
def test_bad_security_flags_exit_2(tmp_path, args, message):
    r = subprocess.run([str(daemon_path()), *args], cwd=tmp_path, capture_output=True, text=True,
                       timeout=WAIT)
    assert r.returncode == 2 and r.stdout == ""
    assert message in r.stderr


def test_a_missing_password_file_fails_the_start_with_the_library_reason(tmp_path):
    d = Daemon(["--port", str(free_port()), "--ws-port", "0", "--no-storage",
                "--password-file", "missing"], tmp_path)
    assert d.wait_exit() == 1
    assert "could not start" in d.err.text() and "password_file missing" in d.err.text()


# ---- closed until opened: who may connect, and on which addresses ------------------------

# (flags, the address the listener opens on, the second line's "who", whether
# a client without a user name gets in, whether alice with her password does)
ACCESS_CASES = [
    ([], "127.0.0.1", "anyone: no credentials are asked", True, True),
    (["--bind", "0.0.0.0"], "0.0.0.0", "anyone: no credentials are asked", True, True),
    (["--password-file", "passwd"], "0.0.0.0", "users of passwd only", False, True),
    (["--password-file", "passwd", "--allow-anonymous", "true"], "127.0.0.1",
     "users of passwd, and anyone without a user name", True, True),
    (["--password-file", "passwd", "--allow-anonymous", "true", "--bind", "0.0.0.0"], "0.0.0.0",
     "users of passwd, and anyone without a user name", True, True),
    (["--password-file", "passwd", "--bind", "127.0.0.1"], "127.0.0.1", "users of passwd only",
     False, True),
    (["--users", "users.json"], "0.0.0.0", "users of users.json only", False, True),
    # A user list admits only its users, whatever --allow-anonymous says.
    (["--users", "users.json", "--allow-anonymous", "true"], "0.0.0.0",
     "users of users.json only", False, True),
    # No password is checked: still open, so still on loopback.
    (["--allow-anonymous", "false"], "127.0.0.1",
     "anyone with a user name, whose password is not checked", False, True),
]


@pytest.mark.parametrize("args, address, who, anonymous_in, alice_in", ACCESS_CASES,
                         ids=[" ".join(c[0]) or "nothing" for c in ACCESS_CASES])
def test_closed_until_opened(secured, tmp_path, args, address, who, anonymous_in,
                             alice_in):
    make_passwd(tmp_path / "passwd", ("alice", "alice-pw"))
    (tmp_path / "users.json").write_text('[{"username":"alice","password":"alice-pw"}]')
    d = secured(*args)
    assert d.listening == ["tcp://%s:%d" % (address, d.port)]
    # The kernel's own table: one listening socket, on that address only.
    assert listening_sockets(d.port) == [address]
    assert WHO.match(d.out.wait(WHO)).groups() == ("tcp://%s:%d" % (address, d.port), who)
    assert (pub(d.port, "-t", "t", "-m", "x").returncode == 0) == anonymous_in
    assert (pub(d.port, "-t", "t", "-m", "x", user="alice", password="alice-pw").returncode == 0
            ) == alice_in
    d.stop()
    # The loopback note comes exactly when the loopback default applied.
    assert any(LOOPBACK_NOTE.match(x) for x in d.out.lines) == (
        address == "127.0.0.1" and "--bind" not in args)


# ---- SIGHUP --------------------------------------------------------------------------

def test_sighup_reads_a_changed_password_file_and_keeps_the_old_one_when_broken(secured,
                                                                                tmp_path):
    passwd = tmp_path / "passwd"
    make_passwd(passwd, ("alice", "old-pw"))
    d = secured("--password-file", str(passwd), "--allow-anonymous", "false")
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="old-pw").returncode == 0

    make_passwd(passwd, ("alice", "new-pw"))
    d.proc.send_signal(signal.SIGHUP)
    d.out.wait("password and access files reloaded")
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="new-pw").returncode == 0
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="old-pw").returncode != 0

    # A broken file: reported, and the rules in force stay.
    passwd.write_text("alice-without-a-hash\n")
    d.proc.send_signal(signal.SIGHUP)
    d.err.wait("reload of the password and access files failed, the rules in force stay: "
               "password_file %s: line 1" % passwd)
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="new-pw").returncode == 0
    assert d.stop() == 0


# ---- a wrong password, many times ----------------------------------------------------------

def test_a_wrong_password_tried_500_times_is_refused_each_time_while_others_are_served(
        secured, tmp_path):
    make_passwd(tmp_path / "passwd", ("alice", "alice-pw"), ("bob", "bob-pw"))
    # Every try is checked: the limit on failures per address, which refuses
    # most of them unchecked on the program's defaults, has its own test below.
    d = secured("--password-file", str(tmp_path / "passwd"), "--allow-anonymous", "false",
                "--max-auth-failures-per-address", "0")
    # The well-behaved client: connected before the attempts and publishing
    # throughout; it must see every one of its own messages.
    good = RawPeer(d.port)
    good.send(gen_connect("good", username="bob", password="bob-pw"))
    assert good.read_packet(WAIT) == (0x20, b"\x00\x00")
    good.send(bytes.fromhex("82 0a 00 01 00 05") + b"own/t" + b"\x00")
    assert good.read_packet(WAIT) == (0x90, b"\x00\x01\x00")

    answers = []
    for i in range(500):
        with RawPeer(d.port) as p:
            p.send(gen_connect("attacker", username="alice", password="guess-%d" % i))
            answers.append(p.read_packet(WAIT))
        if i % 25 == 0:
            good.send(gen_publish("own/t", b"%d" % i))
            first, body = good.read_packet(WAIT)
            assert first & 0xF0 == 0x30 and body.endswith(b"%d" % i)
    assert answers == [(0x20, b"\x00\x05")] * 500
    # The right password still works after the storm.
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="alice-pw").returncode == 0


def test_past_100_wrong_passwords_an_address_is_refused_unchecked_until_its_window_ends(
        served, tmp_path):
    make_passwd(tmp_path / "passwd", ("alice", "alice-pw"), ("bob", "bob-pw"))
    d = served("--no-storage", "--password-file", str(tmp_path / "passwd"),
               "--allow-anonymous", "true", "--auth-failure-window-ms", "3000")
    began = time.monotonic()
    for i in range(100):
        with RawPeer(d.port) as p:
            p.send(gen_connect("attacker", username="alice", password="guess-%d" % i))
            assert p.read_packet(WAIT) == (0x20, b"\x00\x05")
    # The 101st, even with the right password: refused unchecked (level 5:
    # not authorised), while an anonymous client is not affected.
    for level, refusal in ((4, b"\x00\x05"), (5, b"\x00\x87\x00")):
        with RawPeer(d.port) as p:
            p.send(gen_connect("alice", level=level, username="bob", password="bob-pw"))
            assert p.read_packet(WAIT) == (0x20, refusal)
    assert time.monotonic() - began < 3, "too slow to test the window"
    with RawPeer(d.port) as p:
        p.send(gen_connect("anonymous"))
        assert p.read_packet(WAIT) == (0x20, b"\x00\x00")
    assert scrape(d)["brelvane_auth_failures_refused_total"] == [({}, 2)]
    # After the window the right password gets in again.
    time.sleep(max(0.0, began + 3.2 - time.monotonic()))
    assert pub(d.port, "-t", "t", "-m", "x", user="alice", password="alice-pw").returncode == 0


# ---- a slow password hash --------------------------------------------------------------

def test_a_slow_password_hash_holds_only_the_client_that_gave_it(secured, tmp_path):
    """An entry of a million PBKDF2 iterations (half a second a check) tried
    with wrong passwords by four clients at once: a connected client's round
    trips stay short, each try is refused, and the right password still gets
    in."""
    import base64
    import hashlib
    import time
    make_passwd(tmp_path / "passwd", ("bob", "bob-pw"))
    salt = b"salty-salt-1"
    digest = hashlib.pbkdf2_hmac("sha512", b"right", salt, 1000000)
    with open(tmp_path / "passwd", "a") as f:
        f.write("slow:$7$1000000$%s$%s\n" % (base64.b64encode(salt).decode(),
                                             base64.b64encode(digest).decode()))
    d = secured("--password-file", str(tmp_path / "passwd"))
    good = RawPeer(d.port)
    good.send(gen_connect("good", username="bob", password="bob-pw"))
    assert good.read_packet(WAIT) == (0x20, b"\x00\x00")

    answers = []

    def wrong_try(i):
        p = RawPeer(d.port)
        p.send(gen_connect("slow-%d" % i, username="slow", password="wrong"))
        answers.append(p.read_packet(30))
        p.close()
    tries = [threading.Thread(target=wrong_try, args=(i,)) for i in range(4)]
    for t in tries:
        t.start()
    worst = 0.0
    while any(t.is_alive() for t in tries):
        t0 = time.monotonic()
        good.send(b"\xc0\x00")
        assert good.read_packet(WAIT) == (0xD0, b"")
        worst = max(worst, time.monotonic() - t0)
        time.sleep(0.01)
    for t in tries:
        t.join()
    print("worst round trip while four slow hashes ran: %.1f ms" % (worst * 1000))
    # Every try is refused: not authorised once its hash is checked, or, on
    # a machine so loaded that a check queued behind another cannot finish
    # before the CONNECT deadline, server unavailable (the broker was busy).
    not_authorised, busy = (0x20, b"\x00\x05"), (0x20, b"\x00\x03")
    assert len(answers) == 4 and set(answers) <= {not_authorised, busy}, answers
    assert not_authorised in answers, answers
    # A check takes about half a second; on the network thread four of them
    # held every client for two. Well under one check's time here.
    assert worst < 0.25
    ok = RawPeer(d.port)
    ok.send(gen_connect("slow-ok", username="slow", password="right"))
    assert ok.read_packet(30) == (0x20, b"\x00\x00")
