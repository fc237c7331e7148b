"""The password file and access rules with Debian's mosquitto_pub, mosquitto_sub and
mosquitto_passwd: files made by the tool, loaded through the configuration, enforced on the wire."""
import ctypes
import json
import shutil
import subprocess
import time

import pytest

from mqttpkt import RawPeer, gen_connect

WAIT = 5.0
LONG_PASSWORD = "p" * 127 + "q" * 173  # 300 bytes

if not all(shutil.which(t) for t in ("mosquitto_pub", "mosquitto_sub", "mosquitto_passwd")):
    pytest.skip("mosquitto-clients / mosquitto_passwd are not installed", allow_module_level=True)

RULES = """\
# anonymous clients
topic read public/#
user alice
topic readwrite shared/#
topic read feed/#
topic deny secret/#
topic read $SYS/info
pattern readwrite clients/%c/#
pattern read users/%u/#
"""


@pytest.fixture(params=["mqttv311", "5"], ids=["v311", "v5"])
def version(request):
    return request.param


class Secured:
    """A library copy configured with a password file made by the tool and RULES."""

    def __init__(self, loader, tmp_path, allow_anonymous=True):
        self.passwd = tmp_path / "passwd"
        self.acl = tmp_path / "acl"
        users = [("alice", "alice-pw"), ("bob", "bob-pw"), ("long", LONG_PASSWORD)]
        for i, (user, password) in enumerate(users):
            flags = ["-c", "-b"] if i == 0 else ["-b"]
            subprocess.run(["mosquitto_passwd", *flags, str(self.passwd), user, password],
                           check=True)
        self.acl.write_text(RULES)
        self.lib = loader.load()
        dll = self.lib.dll
        for name, args in (("brelvane_configure", [ctypes.c_char_p]),
                           ("brelvane_set_user", [ctypes.c_char_p, ctypes.c_char_p]),
                           ("brelvane_remove_user", [ctypes.c_char_p]),
                           ("brelvane_reload_security", []),
                           ("brelvane_set_acl", [ctypes.c_char_p])):
            getattr(dll, name).argtypes = args
            getattr(dll, name).restype = ctypes.c_int
        config = {"password_file": str(self.passwd), "acl_file": str(self.acl),
                  "allow_anonymous": allow_anonymous}
        assert dll.brelvane_configure(json.dumps(config).encode()) == 0, self.lib.last_error()
        loader.start(self.lib)
        self.port = self.lib.port

    def args(self, version, user=None, password=None, client_id=None):
        a = ["-h", "127.0.0.1", "-p", str(self.port), "-V", version]
        if user is not None:
            a += ["-u", user, "-P", password]
        if client_id is not None:
            a += ["-i", client_id]
        return a

    def pub(self, version, topic, message, *extra, user=None, password=None, client_id=None):
        return subprocess.run(["mosquitto_pub"] + self.args(version, user, password, client_id)
                              + ["-t", topic, "-m", message] + list(extra),
                              capture_output=True, text=True, timeout=WAIT * 2)

    def sub(self, version, topic, user=None, password=None, client_id=None):
        return Sub(["stdbuf", "-oL", "mosquitto_sub", "-d", "-v"]
                   + self.args(version, user, password, client_id) + ["-t", topic])


class Sub:
    """mosquitto_sub in the background; "topic payload" lines until a marker."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.seen = []

    def _line(self, deadline):
        line = self.proc.stdout.readline()
        assert line, "mosquitto_sub ended: %r" % self.seen
        assert time.monotonic() < deadline, "timed out: %r" % self.seen
        return line.rstrip("\n")

    def subscribed(self):
        deadline = time.monotonic() + WAIT
        while "SUBACK" not in self._line(deadline):
            pass
        return self

    def until(self, marker_topic):
        """The messages (topic, payload) received up to and without the marker."""
        deadline = time.monotonic() + WAIT
        messages = []
        while True:
            line = self._line(deadline)
            if line.startswith("Client ") or line.startswith("Subscribed"):
                continue  # -d debug lines
            topic, _, payload = line.partition(" ")
            if topic == marker_topic:
                return messages
            messages.append((topic, payload))

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def secured(loader, tmp_path):
    return Secured(loader, tmp_path)


def refused(result):
    """The CONNACK refusal as the tool words it: return code 5 at 3.1.1, reason 0x86 at 5."""
    text = (result.stdout + result.stderr).lower()
    return result.returncode != 0 and ("not authori" in text or "bad user name or password" in text)


@pytest.mark.parametrize("user,password,accepted", [
    ("alice", "alice-pw", True),
    ("alice", "bob-pw", False),
    ("nobody", "alice-pw", False),
    ("long", LONG_PASSWORD, True),
    # Same first 127 bytes: only the whole password tells them apart.
    ("long", "p" * 127 + "r" * 173, False),
    ("long", "p" * 127, False),
    (None, None, True),  # anonymous, allowed by default
], ids=["right", "wrong", "unknown", "300-bytes", "shared-127-prefix", "prefix-only", "anonymous"])
def test_credentials(secured, version, user, password, accepted):
    r = secured.pub(version, "clients/x/t", "m", user=user, password=password)
    if accepted:
        assert r.returncode == 0, r.stderr
    else:
        assert refused(r), (r.returncode, r.stdout, r.stderr)


def test_anonymous_refused_when_configured(loader, tmp_path, version):
    secured = Secured(loader, tmp_path, allow_anonymous=False)
    assert refused(secured.pub(version, "public/x", "m"))
    assert secured.pub(version, "shared/x", "m", user="alice", password="alice-pw").returncode == 0


def test_denied_publish_is_acknowledged_and_dropped(secured, version):
    watcher = secured.sub(version, "#", "alice", "alice-pw").subscribed()
    try:
        alice = dict(user="alice", password="alice-pw", client_id="alice-1")
        for topic in ("feed/x", "secret/x", "users/alice/x", "clients/other/x"):
            # QoS 1: mosquitto_pub waits for the PUBACK and fails without it.
            r = secured.pub(version, topic, "denied", "-q", "1", **alice)
            assert r.returncode == 0, (topic, r.stderr)
        assert secured.pub(version, "shared/x", "allowed", "-q", "1", **alice).returncode == 0
        assert secured.pub(version, "shared/end", "", **alice).returncode == 0
        assert watcher.until("shared/end") == [("shared/x", "allowed")]
    finally:
        watcher.close()


def test_wildcard_subscription_receives_only_readable_topics(secured, version):
    # Retained before anyone subscribed; secret/r must never reach alice.
    secured.lib.publish("secret/r", "hidden", retain=True)
    secured.lib.publish("feed/r", "visible", retain=True)
    alice = secured.sub(version, "#", "alice", "alice-pw", client_id="alice-1").subscribed()
    anon = secured.sub(version, "#", client_id="anon").subscribed()
    sys_sub = secured.sub(version, "$SYS/#", "alice", "alice-pw").subscribed()
    try:
        for topic in ("secret/a", "feed/a", "public/a", "users/alice/a", "users/bob/a",
                      "clients/alice-1/a", "clients/anon/a", "$SYS/other"):
            secured.lib.publish(topic, "m")
        for end in ("shared/end", "public/end", "$SYS/info"):
            secured.lib.publish(end, "end")
        assert alice.until("shared/end") == [
            ("feed/r", "visible"), ("feed/a", "m"), ("users/alice/a", "m"),
            ("clients/alice-1/a", "m")]
        assert anon.until("public/end") == [("public/a", "m"), ("clients/anon/a", "m")]
        assert sys_sub.until("$SYS/info") == []  # $SYS/other is not alice's to read
    finally:
        for s in (alice, anon, sys_sub):
            s.close()


def test_reload_with_a_bad_file_keeps_the_old_rules(secured, version):
    secured.acl.write_text("user alice\nbogus shared/#\n")
    assert secured.lib.dll.brelvane_reload_security() == -1
    assert secured.lib.last_error().startswith("acl_file %s: line 2: " % secured.acl)
    alice = secured.sub(version, "#", "alice", "alice-pw").subscribed()
    try:
        secured.lib.publish("feed/a", "still readable")
        secured.lib.publish("shared/end", "")
        assert alice.until("shared/end") == [("feed/a", "still readable")]
        secured.acl.write_text("user alice\ntopic read shared/#\n")
        assert secured.lib.dll.brelvane_reload_security() == 0
        secured.lib.publish("feed/a", "no longer")
        secured.lib.publish("shared/end", "")
        assert alice.until("shared/end") == []
    finally:
        alice.close()


def test_users_set_and_removed_at_run_time(secured, version):
    dll = secured.lib.dll
    assert dll.brelvane_set_user(b"carol", b"carol-pw") == 0
    assert secured.pub(version, "clients/c/t", "m", user="carol", password="carol-pw").returncode == 0
    # The file is still the tool's: it can change it, and we read the change.
    subprocess.run(["mosquitto_passwd", "-b", str(secured.passwd), "dave", "dave-pw"], check=True)
    assert dll.brelvane_reload_security() == 0
    assert secured.pub(version, "clients/d/t", "m", user="dave", password="dave-pw").returncode == 0
    assert dll.brelvane_remove_user(b"carol") == 0
    assert refused(secured.pub(version, "clients/c/t", "m", user="carol", password="carol-pw"))
    assert "carol:" not in secured.passwd.read_text()


def test_many_wrong_passwords_keep_answers_right_and_the_broker_responsive(secured):
    t0 = time.monotonic()
    for i in range(200):
        with RawPeer(secured.port) as p:
            p.send(gen_connect("guess", username="alice", password="wrong-%d" % i))
            assert p.recv_exact(4) == bytes.fromhex("20020005")
            p.expect_closed()
    elapsed = time.monotonic() - t0
    print("200 refused CONNECTs: %.1f ms each" % (elapsed * 1000 / 200))
    watcher = secured.sub("mqttv311", "shared/#", "alice", "alice-pw").subscribed()
    try:
        assert secured.pub("mqttv311", "shared/after", "ok", user="alice",
                           password="alice-pw").returncode == 0
        secured.lib.publish("shared/end", "")
        assert watcher.until("shared/end") == [("shared/after", "ok")]
    finally:
        watcher.close()
