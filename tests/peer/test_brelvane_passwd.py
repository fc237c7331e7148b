"""brelvane-passwd against Debian's mosquitto_passwd, both ways.

Files that mosquitto_passwd writes are changed by brelvane-passwd and read
by brelvane-mqttd; files brelvane-passwd writes are changed by
mosquitto_passwd and read by Debian's mosquitto. Each password is also
checked by an independent reading of the hash (hashlib here: PBKDF2-SHA512
for $7$, SHA-512 of password and salt for $6$), so a hash both brokers
would accept for the wrong reason cannot pass. The terminal prompts run in
a pseudo-terminal (the pty module).

BV_PASSWD names the program (default: next to BV_DAEMON's build, else the
release build).
"""
import base64
import getpass
import hashlib
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import termios
import time
from pathlib import Path

import pytest

from test_daemon import ROOT, WAIT, Daemon, daemon_path, free_port

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
if not (shutil.which("mosquitto_passwd") and Path(MOSQUITTO).exists()):
    pytest.fail("Debian's mosquitto is needed for mosquitto_passwd: run scripts/setup.sh",
                pytrace=False)


def passwd_path():
    if "BV_PASSWD" in os.environ:
        return str(ROOT / os.environ["BV_PASSWD"])
    build = Path(daemon_path()).parents[1]
    path = build / "tools" / "passwd" / "brelvane-passwd"
    if not path.exists():
        pytest.fail("no brelvane-passwd at %s: build it or set BV_PASSWD" % path)
    return str(path)


def tool(name, *args, stdin=None):
    program = passwd_path() if name == "brelvane" else "mosquitto_passwd"
    return subprocess.run([program, *map(str, args)], input=stdin, capture_output=True,
                          text=True, timeout=WAIT)


def entries(path):
    """{user: hash field} of a password file."""
    out = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            user, _, field = line.partition(":")
            out[user] = field
    return out


def b64(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def verifies(field, password):
    """The hash checked here, not by either program."""
    pw = password.encode()
    m = re.fullmatch(r"\$7\$(\d+)\$([^$]+)\$([^$]+)", field)
    if m:
        return hashlib.pbkdf2_hmac("sha512", pw, b64(m.group(2)), int(m.group(1))) == b64(
            m.group(3))
    m = re.fullmatch(r"\$6\$([^$]+)\$([^$]+)", field)
    if m:
        return hashlib.sha512(pw + b64(m.group(1))).digest() == b64(m.group(2))
    return False


def form(field):
    """The hash's form without its random parts: "$7$101", "$6$"."""
    return re.match(r"\$[67]\$(\d+\$)?", field).group(0).rstrip("$")


# The same commands for both tools; each step's exit status is compared.
SEQUENCE = [
    ("-c", "-b", "{f}", "alice", "secret"),
    ("-b", "{f}", "bob", "hunter2"),
    ("-H", "sha512", "-b", "{f}", "carol", "old-style"),
    ("-b", "{f}", "alice", "changed"),
    ("-D", "{f}", "bob"),
    ("-D", "{f}", "nobody"),
    ("-b", "{f}", "a:b", "x"),
]


@pytest.mark.parametrize("name", ["brelvane", "mosquitto"])
def test_the_options_do_what_mosquitto_passwds_do(tmp_path, name):
    codes = {}
    for which in ("brelvane", "mosquitto"):
        f = tmp_path / which
        codes[which] = [tool(which, *(a.format(f=f) for a in step)).returncode != 0
                        for step in SEQUENCE]
        users = entries(f)
        assert sorted(users) == ["alice", "carol"], which
        assert verifies(users["alice"], "changed") and not verifies(users["alice"], "secret")
        assert (form(users["alice"]), form(users["carol"])) == ("$7$101", "$6")
        assert verifies(users["carol"], "old-style")
    assert codes["brelvane"] == codes["mosquitto"]


def start_brelvane(tmp_path, passwd):
    port = free_port()
    d = Daemon(["--port", str(port), "--ws-port", "0", "--no-storage", "--quiet", "--bind",
                "127.0.0.1", "--password-file", str(passwd), "--allow-anonymous", "false"],
               tmp_path)
    d.out.wait("MQTT on")
    return d, port


def start_mosquitto(tmp_path, passwd):
    port = free_port()
    conf = tmp_path / "mosquitto.conf"
    # Started as root, mosquitto would switch to a user that cannot read the
    # test's private folder.
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\n%s"
                    % (port, passwd, "user %s\n" % getpass.getuser() if os.geteuid() == 0
                       else ""))
    proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + WAIT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline, "mosquitto does not listen"
            time.sleep(0.05)


def accepted(port, user, password):
    return subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "t", "-m", "x", "-u", user,
                           "-P", password], capture_output=True, timeout=WAIT).returncode == 0


def test_files_of_mosquitto_passwd_are_edited_here_and_read_by_brelvane_mqttd(tmp_path):
    f = tmp_path / "passwd"
    assert tool("mosquitto", "-c", "-b", f, "alice", "secret").returncode == 0
    assert tool("mosquitto", "-H", "sha512", "-b", f, "old", "timer").returncode == 0
    assert tool("mosquitto", "-b", f, "bob", "hunter2").returncode == 0
    before = entries(f)
    # Changed here: another user, one deleted; the others' lines untouched.
    assert tool("brelvane", "-b", f, "carol", "c4r0l").returncode == 0
    assert tool("brelvane", "-D", f, "bob").returncode == 0
    after = entries(f)
    assert (after["alice"], after["old"]) == (before["alice"], before["old"])
    assert "bob" not in after and verifies(after["carol"], "c4r0l")
    # A plain-text file upgraded by mosquitto_passwd -U.
    plain = tmp_path / "plain"
    plain.write_text("dave:d4ve\n")
    assert tool("mosquitto", "-U", plain).returncode == 0
    assert tool("brelvane", "-b", plain, "erin", "3rin").returncode == 0
    f.write_text(f.read_text() + plain.read_text())

    d, port = start_brelvane(tmp_path, f)
    try:
        for user, password in [("alice", "secret"), ("old", "timer"), ("carol", "c4r0l"),
                               ("dave", "d4ve"), ("erin", "3rin")]:
            assert accepted(port, user, password), user
            assert not accepted(port, user, password + "x"), user
        assert not accepted(port, "bob", "hunter2")
    finally:
        d.kill()


def test_files_of_brelvane_passwd_are_edited_by_mosquitto_passwd_and_read_by_mosquitto(tmp_path):
    f = tmp_path / "passwd"
    assert tool("brelvane", "-c", "-b", f, "alice", "secret").returncode == 0
    assert tool("brelvane", "-H", "sha512", "-b", f, "old", "timer").returncode == 0
    assert tool("brelvane", "-b", f, "bob", "hunter2").returncode == 0
    assert tool("brelvane", "-b", f, "gone", "soon").returncode == 0
    # mosquitto_passwd reads the file whole to change it.
    assert tool("mosquitto", "-b", f, "carol", "c4r0l").returncode == 0
    assert tool("mosquitto", "-D", f, "gone").returncode == 0
    plain = tmp_path / "plain"
    plain.write_text("dave:d4ve\n")
    assert tool("brelvane", "-U", plain).returncode == 0
    f.write_text(f.read_text() + plain.read_text())
    f.chmod(0o644)

    proc, port = start_mosquitto(tmp_path, f)
    try:
        for user, password in [("alice", "secret"), ("old", "timer"), ("bob", "hunter2"),
                               ("carol", "c4r0l"), ("dave", "d4ve")]:
            assert accepted(port, user, password), user
            assert not accepted(port, user, password + "x"), user
        assert not accepted(port, "gone", "soon")
    finally:
        proc.terminate()
        proc.wait(WAIT)


def test_upgrade_hashes_plain_lines_once_and_keeps_the_rest(tmp_path):
    f = tmp_path / "passwd"
    assert tool("brelvane", "-c", "-b", f, "alice", "secret").returncode == 0
    hashed = entries(f)["alice"]
    f.write_bytes(b"# the team\n" + f.read_bytes() + b"\nbob:hunter2\r\n  carol:c4r0l  \n")
    assert tool("brelvane", "-U", f).returncode == 0
    first = f.read_bytes()
    users = entries(f)
    assert users["alice"] == hashed
    assert verifies(users["bob"], "hunter2") and verifies(users["carol"], "c4r0l")
    assert first.startswith(b"# the team\n") and b"\r\n" in first
    # Lines already hashed are not hashed again (their passwords would
    # become the hash text).
    assert tool("brelvane", "-U", f).returncode == 0
    assert f.read_bytes() == first


@pytest.mark.parametrize("text, args, message", [
    ("alice:$7$101$b!d$bad\n", ["-b", "{f}", "bob", "x"], "line 1: user 'alice': the salt"),
    ("alice:plain\n", ["-b", "{f}", "bob", "x"], "line 1: user 'alice': the password is not "
                                                 "hashed"),
    ("alice:$6$QQ==$QQ==\n", ["-U", "{f}"], "line 1: user 'alice': the digest"),
    (None, ["-b", "{f}", "bob", "x"], "cannot read {f}: No such file or directory (-c creates"),
    ("", ["-b", "{f}", " bob", "x"], "a user name may not start with '#' or start or end"),
    ("", ["-b", "{f}", "bob", ""], "empty password"),
])
def test_files_and_names_the_broker_would_refuse_are_not_written(tmp_path, text, args, message):
    f = tmp_path / "passwd"
    if text is not None:
        f.write_text(text)
    r = tool("brelvane", *(a.format(f=f) for a in args))
    assert r.returncode == 1 and message.format(f=f) in r.stderr, r.stderr
    assert (f.read_text() if f.exists() else None) == text


@pytest.mark.parametrize("args", [[], ["-c", "-D", "f", "u"], ["-b", "f", "u"],
                                  ["-U", "f", "u"], ["-H", "md5", "f", "u"], ["-x", "f", "u"]])
def test_bad_command_lines_exit_2(tmp_path, args):
    r = tool("brelvane", *args)
    assert r.returncode == 2 and "Try 'brelvane-passwd -h'" in r.stderr


def test_modes_new_files_are_private_and_changed_files_keep_theirs(tmp_path):
    f = tmp_path / "passwd"
    assert tool("brelvane", "-c", "-b", f, "alice", "secret").returncode == 0
    assert f.stat().st_mode & 0o777 == 0o600
    f.chmod(0o640)
    assert tool("brelvane", "-b", f, "bob", "x").returncode == 0
    assert f.stat().st_mode & 0o777 == 0o640


class Terminal:
    """The program on a pseudo-terminal: what it writes, and input typed."""

    def __init__(self, *args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(passwd_path(), [passwd_path(), *map(str, args)])
        self.out = b""

    def read_until(self, text):
        deadline = time.monotonic() + WAIT
        while text not in self.out:
            assert time.monotonic() < deadline, self.out
            try:
                self.out += os.read(self.fd, 1024)
            except OSError:
                break
        assert text in self.out, self.out

    def type(self, text):
        os.write(self.fd, text)

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def wait(self):
        while True:
            try:
                chunk = os.read(self.fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)

    def close(self):
        os.close(self.fd)


def test_the_password_is_asked_twice_without_echo(tmp_path):
    f = tmp_path / "passwd"
    t = Terminal("-c", f, "alice")
    t.read_until(b"Password: ")
    assert not t.echo_on()
    t.type(b"s3cret-typed\n")
    t.read_until(b"Reenter password: ")
    t.type(b"s3cret-typed\n")
    assert t.wait() == 0
    t.close()
    assert b"s3cret" not in t.out
    assert verifies(entries(f)["alice"], "s3cret-typed")

    t = Terminal(f, "bob")
    t.read_until(b"Password: ")
    t.type(b"one\n")
    t.read_until(b"Reenter password: ")
    t.type(b"two\n")
    assert t.wait() == 1
    t.close()
    assert b"the passwords do not match" in t.out and "bob" not in entries(f)


def test_an_interrupted_prompt_gives_the_terminal_its_echo_back(tmp_path):
    t = Terminal("-c", tmp_path / "passwd", "alice")
    t.read_until(b"Password: ")
    assert not t.echo_on()
    os.kill(t.pid, signal.SIGINT)
    assert t.wait() == -signal.SIGINT
    # The terminal the program leaves behind echoes again.
    assert t.echo_on()
    t.close()
    assert not (tmp_path / "passwd").exists()


def test_passwords_from_a_pipe(tmp_path):
    f = tmp_path / "passwd"
    assert tool("brelvane", "-c", f, "alice", stdin="pw one\npw one\n").returncode == 0
    assert verifies(entries(f)["alice"], "pw one")
    r = tool("brelvane", f, "bob", stdin="only one line\n")
    assert r.returncode == 1 and "no password given" in r.stderr
