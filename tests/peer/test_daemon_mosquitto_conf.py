"""brelvane-mqttd started on a mosquitto.conf, side by side with Debian's
mosquitto started on the same file.

Two real configurations: Debian's own /etc/mosquitto/mosquitto.conf (its
absolute paths moved into the test's folder, its include_dir with it), as
shipped and with a typical local file in conf.d; and a TLS + password + ACL
setup with four listeners (plain, TLS, TLS with client certificates whose CN
is the user name, WebSocket), certificates made with OpenSSL's own tools.
Each broker serves the same clients (mosquitto_pub/sub, paho) and the results
must be the same: who is refused, which messages reach whom, what survives a
restart. Debian's file opens port 1883, so those brokers run in network
namespaces of their own (tests/peer/netns.py).

Then what the program says about options it does not do as asked: a table
of files with the warning or the refusal each gives, with its file and line.
"""
import getpass
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from netns import Netns
from peer_clients import MosquittoSub
from test_daemon import WAIT, Daemon, daemon_path, free_port, run_once
from test_http import get_json
from test_tls import Pki

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
DEBIAN_CONF = Path("/etc/mosquitto/mosquitto.conf")
PYTHON = "/usr/bin/python3"

if not (Path(MOSQUITTO).exists() and shutil.which("mosquitto_passwd")
        and shutil.which("mosquitto_pub")):
    pytest.fail("Debian's mosquitto and mosquitto-clients are needed: run scripts/setup.sh",
                pytrace=False)

# Connects with paho (MQTT 3.1.1) and prints the CONNACK's code, or
# "refused" when the connection or the handshake fails. Arguments: port,
# user ("-" for none), password, transport (tcp, ws), CA file or "-",
# certificate or "-", key or "-".
PAHO_CONNECT = r"""
import queue, ssl, sys
import paho.mqtt.client as mqtt
port, user, password, transport, ca, cert, key = sys.argv[1:]
c = mqtt.Client(client_id="paho-probe", protocol=mqtt.MQTTv311,
                transport="websockets" if transport == "ws" else "tcp")
if user != "-":
    c.username_pw_set(user, password)
if ca != "-":
    c.tls_set(ca_certs=ca, certfile=None if cert == "-" else cert,
              keyfile=None if key == "-" else key)
codes = queue.Queue()
c.on_connect = lambda client, userdata, flags, rc: codes.put(rc)
try:
    c.connect("127.0.0.1", int(port))
except Exception:
    print("refused")
    sys.exit(0)
c.loop_start()
try:
    print(codes.get(timeout=5))
except queue.Empty:
    print("refused")
c.loop_stop()
"""


def user_line():
    """Started as root, mosquitto switches to its own user, which cannot read
    a test's private folder; this keeps it the user it is started as (the
    program warns that it never switches)."""
    return "user %s\n" % getpass.getuser() if os.geteuid() == 0 else ""


class Broker:
    """mosquitto or brelvane-mqttd started with -c conf, in ns when given."""

    def __init__(self, kind, conf, cwd, ns=None):
        self.kind = kind
        program = daemon_path() if kind == "brelvane" else MOSQUITTO
        cmd = [program, "-c", str(conf)]
        self.ns = ns
        self.proc = subprocess.Popen(ns.cmd(cmd) if ns else cmd, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def run(self, args, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 30)
        return self.ns.run(args, **kw) if self.ns else subprocess.run(
            [str(a) for a in args], **kw)

    def wait_listening(self, *ports):
        deadline = time.monotonic() + WAIT
        while True:
            listening = self.listening()
            if all(any(p == port for _, p in listening) for port in ports):
                return
            if self.proc.poll() is not None:
                raise AssertionError("%s exited %d: %s" % (self.kind, self.proc.returncode,
                                                           self.proc.stderr.read()))
            assert time.monotonic() < deadline, "%s does not listen on %s" % (self.kind, ports)
            time.sleep(0.05)

    def listening(self):
        """(address, port) of every listening TCP socket where the broker runs."""
        out = self.run(["ss", "-Hltn"]).stdout
        found = set()
        for line in out.splitlines():
            local = line.split()[3]
            address, _, port = local.rpartition(":")
            found.add((address.strip("[]"), int(port)))
        return found

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err


def mosq(broker, tool, port, *args, user=None, password=None):
    auth = ["-u", user, "-P", password] if user else []
    return broker.run([tool, "-h", "127.0.0.1", "-p", port, "-i", "probe-%s" % tool,
                       *auth, *args])


def refused(result):
    return result.returncode != 0


def paho_code(broker, port, user="-", password="-", transport="tcp", ca="-", cert="-", key="-"):
    r = broker.run([PYTHON, "-c", PAHO_CONNECT, port, user, password, transport, ca, cert, key])
    return r.stdout.strip()


# ---- Debian's mosquitto.conf ----------------------------------------------------------

def debian_files(tmp, local):
    """Debian's file with its absolute paths (pid file, state, log,
    include_dir) moved under tmp; local: the text of conf.d/local.conf, or
    None for conf.d as the package ships it (its README, which is not a
    .conf file and is not read)."""
    if not DEBIAN_CONF.exists():
        pytest.fail("%s is missing: install Debian's mosquitto package" % DEBIAN_CONF)
    moved = {}

    def move(match):
        option, path = match.group(1), match.group(2)
        target = tmp / option.replace(" ", "_")
        target.mkdir(parents=True, exist_ok=True)
        if option in ("pid_file", "log_dest file"):
            target = target / Path(path).name
        moved[option] = target
        return "%s%s%s" % (match.group(0)[:match.start(2) - match.start(0)], target,
                           "/" if path.endswith("/") else "")

    text = re.sub(r"^(pid_file|persistence_location|log_dest file|include_dir) (/\S+)$",
                  lambda m: move(m), DEBIAN_CONF.read_text(), flags=re.M)
    assert set(moved) == {"pid_file", "persistence_location", "log_dest file", "include_dir"}
    conf_d = moved["include_dir"]
    shutil.copy(Path("/etc/mosquitto/conf.d/README"), conf_d / "README")
    (conf_d / "zz-user.conf").write_text(user_line())
    if local is not None:
        (conf_d / "local.conf").write_text(local)
    conf = tmp / "mosquitto.conf"
    conf.write_text(text)
    return conf, moved


def debian_outcome(kind, tmp, local):
    """What clients meet on a broker started on Debian's file, in a network
    namespace of its own: who is let in (mosquitto_pub, paho), whether it is
    reachable from other machines, its pid file, and whether a retained
    message survives a restart."""
    conf, moved = debian_files(tmp, local)
    outcome = {}
    with Netns() as ns:
        broker = Broker(kind, conf, tmp, ns)
        broker.wait_listening(1883)
        outcome["loopback only"] = all(
            a.startswith("127.") or a == "::1" for a, p in broker.listening() if p == 1883)
        outcome["anonymous refused"] = refused(mosq(broker, "mosquitto_pub", 1883, "-t", "t",
                                                    "-m", "x"))
        outcome["paho anonymous"] = paho_code(broker, 1883)
        outcome["alice refused"] = refused(mosq(broker, "mosquitto_pub", 1883, "-t", "t", "-m",
                                                "x", user="alice", password="secret"))
        outcome["wrong password refused"] = refused(mosq(broker, "mosquitto_pub", 1883, "-t",
                                                         "t", "-m", "x", user="alice",
                                                         password="nope"))
        outcome["paho alice"] = paho_code(broker, 1883, "alice", "secret")
        pid_file = moved["pid_file"]
        outcome["pid file"] = pid_file.exists() and pid_file.read_text().strip() == str(
            broker.proc.pid)
        login = {"user": "alice", "password": "secret"} if local else {}
        assert mosq(broker, "mosquitto_pub", 1883, "-t", "house/door", "-m", "closed", "-r",
                    "-q", "1", **login).returncode == 0
        code, _, err = broker.stop()
        assert code == 0, err
        # The state is kept in persistence_location: the retained message
        # comes back after a restart.
        broker = Broker(kind, conf, tmp, ns)
        broker.wait_listening(1883)
        got = mosq(broker, "mosquitto_sub", 1883, "-t", "house/door", "-C", "1", "-W", "5",
                   **login)
        outcome["retained after a restart"] = got.stdout.strip()
        code, _, err = broker.stop()
        assert code == 0, err
    return outcome, err


LOCAL_CONF = "listener 1883\nallow_anonymous false\npassword_file {passwd}\n"


@pytest.mark.parametrize("local", [None, LOCAL_CONF], ids=["as-shipped", "local-listener"])
def test_debians_mosquitto_conf_serves_clients_as_mosquitto_does(tmp_path, local):
    outcomes = {}
    for kind in ("mosquitto", "brelvane"):
        tmp = tmp_path / kind
        tmp.mkdir()
        text = None
        if local is not None:
            passwd = tmp / "passwd"
            subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, "alice", "secret"], check=True)
            text = local.format(passwd=passwd)
        outcomes[kind], err = debian_outcome(kind, tmp, text)
    assert outcomes["brelvane"] == outcomes["mosquitto"]
    expected_local = local is None
    assert outcomes["brelvane"]["loopback only"] == expected_local
    assert outcomes["brelvane"]["anonymous refused"] == (not expected_local)
    assert outcomes["brelvane"]["retained after a restart"] == "closed"
    # The one option of Debian's file the program does differently, said
    # with its place.
    warnings = [line for line in err.splitlines() if "warning:" in line]
    assert any(re.search(r"mosquitto\.conf:\d+: log_dest file .*mosquitto\.log: ", w)
               for w in warnings), err
    assert all(re.search(r"warning: .*(mosquitto\.conf|\.conf):\d+: ", w) for w in warnings), err
    assert len(warnings) == (2 if user_line() else 1), err


# ---- TLS, passwords and access rules ---------------------------------------------------

ACL = """\
user alice
topic readwrite alice/#
topic read public/#

user bob
topic write public/#
topic write alice/inbox
topic read bob/#

pattern readwrite devices/%u/#
pattern readwrite end/%u
"""

TLS_CONF = """\
per_listener_settings false
allow_anonymous false
password_file {dir}/passwd
acl_file {dir}/acl
{user}
listener {plain} 127.0.0.1

listener {tls} 127.0.0.1
certfile {pki}/server.pem
keyfile {pki}/server.key
cafile {pki}/ca.pem

listener {cert} 127.0.0.1
certfile {pki}/server.pem
keyfile {pki}/server.key
cafile {pki}/ca.pem
require_certificate true
use_identity_as_username true
tls_version tlsv1.2

listener {ws} 127.0.0.1
protocol websockets
"""

# Who publishes what, in order; every client subscribes to '#'.
PUBLISHES = [("bob", "public/news"), ("bob", "alice/inbox"), ("bob", "alice/secret"),
             ("alice", "public/x"), ("alice", "bob/x"), ("alice", "alice/own"),
             ("carol", "devices/carol/t"), ("alice", "devices/carol/t"), ("bob", "bob/own"),
             ("carol", "public/news")]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    pki = Pki(tmp_path_factory.mktemp("pki"))
    # carol's certificate: her CN is her user name on the certificate listener.
    carol = pki._leaf("carol", "carol", pki.ca)
    for path in pki.dir.iterdir():
        path.chmod(0o644)
    return pki, carol


def tls_setup(tmp, pki):
    pki, _ = pki
    ports = {"plain": free_port(), "tls": free_port(), "cert": free_port(), "ws": free_port()}
    passwd = tmp / "passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, "alice", "secret"], check=True)
    subprocess.run(["mosquitto_passwd", "-b", passwd, "bob", "hunter2"], check=True)
    (tmp / "acl").write_text(ACL)
    conf = tmp / "mosquitto.conf"
    conf.write_text(TLS_CONF.format(dir=tmp, pki=pki.dir, user=user_line(), **ports))
    return conf, ports


class Subscriber(MosquittoSub):
    """mosquitto_sub -v on '#' as one user, past its SUBACK."""

    def __init__(self, name, args):
        super().__init__(["-v", "-t", "#", *map(str, args)], WAIT)
        self.name = name
        self.wait_subscribed()

    def topics(self):
        """The topics it got up to end/NAME, which its user publishes last
        (the rules let each user read and write its own)."""
        got = []
        while True:
            line = self.lines.get(timeout=self.wait)
            if line.startswith(("Client ", "Subscribed ")):
                continue
            topic = line.split(" ", 1)[0]
            if topic == "end/" + self.name:
                self.stop()
                return got
            got.append(topic)


def tls_outcome(kind, tmp, pki):
    (ca, _), carol = pki[0].ca, pki[1]
    conf, ports = tls_setup(tmp, pki)
    broker = Broker(kind, conf, tmp)
    broker.wait_listening(*ports.values())
    o = {}
    try:
        plain, tls, cert, ws = ports["plain"], ports["tls"], ports["cert"], ports["ws"]
        tls_args = ["--cafile", ca]
        carol_args = [*tls_args, "--cert", carol[0], "--key", carol[1]]
        pub = lambda port, *a, **kw: refused(mosq(broker, "mosquitto_pub", port, "-t", "t",  # noqa: E731
                                                  "-m", "x", *a, **kw))
        o["plain: anonymous refused"] = pub(plain)
        o["plain: alice refused"] = pub(plain, user="alice", password="secret")
        o["plain: wrong password refused"] = pub(plain, user="alice", password="wrong")
        o["tls: alice refused"] = pub(tls, *tls_args, user="alice", password="secret")
        o["tls: anonymous refused"] = pub(tls, *tls_args)
        o["tls: plain client refused"] = pub(tls, user="alice", password="secret")
        o["cert: carol refused"] = pub(cert, *carol_args)
        o["cert: no certificate refused"] = pub(cert, *tls_args, user="alice",
                                                password="secret")
        o["paho ws: alice"] = paho_code(broker, ws, "alice", "secret", "ws")
        o["paho ws: anonymous"] = paho_code(broker, ws, transport="ws")
        o["paho tls: bob"] = paho_code(broker, tls, "bob", "hunter2", ca=ca)
        o["paho cert: carol"] = paho_code(broker, cert, ca=ca, cert=carol[0], key=carol[1])

        # Which message reaches whom under the access rules.
        subscribers = [Subscriber("alice", ["-p", plain, "-u", "alice", "-P", "secret"]),
                       Subscriber("bob", ["-p", tls, "-u", "bob", "-P", "hunter2", *tls_args]),
                       Subscriber("carol", ["-p", cert, *carol_args])]
        logins = {"alice": (plain, ["-u", "alice", "-P", "secret"]),
                  "bob": (plain, ["-u", "bob", "-P", "hunter2"]),
                  "carol": (cert, carol_args)}
        for who, topic in PUBLISHES + [(s.name, "end/" + s.name) for s in subscribers]:
            port, args = logins[who]
            assert mosq(broker, "mosquitto_pub", port, "-t", topic, "-m", who, "-q", "1",
                        *args).returncode == 0
        for s in subscribers:
            o["%s received" % s.name] = s.topics()
    finally:
        code, _, err = broker.stop()
    assert code == 0, err
    return o, err


def test_tls_password_and_acl_setup_serves_clients_as_mosquitto_does(tmp_path, pki):
    outcomes = {}
    for kind in ("mosquitto", "brelvane"):
        tmp = tmp_path / kind
        tmp.mkdir()
        outcomes[kind], err = tls_outcome(kind, tmp, pki)
    assert outcomes["brelvane"] == outcomes["mosquitto"]
    o = outcomes["brelvane"]
    assert (o["plain: anonymous refused"], o["plain: alice refused"],
            o["tls: alice refused"], o["cert: carol refused"]) == (True, False, False, False)
    assert o["alice received"] == ["public/news", "alice/inbox", "alice/own"]
    assert (o["bob received"], o["carol received"]) == ([], ["devices/carol/t"])
    warnings = [line for line in err.splitlines() if "warning:" in line]
    assert len(warnings) == (1 if user_line() else 0), err


# ---- what is said about the rest -------------------------------------------------------

def start_on(tmp_path, text):
    conf = tmp_path / "mosquitto.conf"
    conf.write_text(text)
    return conf


@pytest.mark.parametrize("text, line, said", [
    ("listener {port} 127.0.0.1\nallow_anonymous true\nauth_plugin /usr/lib/x.so\n", 3,
     "auth_plugin /usr/lib/x.so: a plugin that decides who may connect"),
    ("listener {port} 127.0.0.1\npsk_hint h\n", 2, "TLS with pre-shared keys"),
    ("listener {port} 127.0.0.1\nmount_point site/\n", 2, "would let these clients read and write"),
    ("listener {port} 127.0.0.1\nqueue_qos0_messages true\n", 2,
     "would drop the QoS 0 messages"),
    ("connection upstream\naddress 10.0.0.1\n", 1, "bridges are described in JSON"),
    ("listener 0 /run/mosquitto.sock\n", 1, "a listener on a Unix socket"),
    ("listener {port} broker.lan\n", 1, "is not a numeric IPv4 or IPv6 address"),
    ("per_listener_settings true\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
     "listener {port2} 127.0.0.1\nallow_anonymous false\n", 1,
     "gives the listeners different users or rules"),
    ("listener {port} 127.0.0.1\ncertfile s.pem\nkeyfile s.key\nuse_identity_as_username true\n",
     4, "no client certificate is asked for"),
    ("listener {port} 127.0.0.1\ncapath /etc/ssl/certs\n", 2, "cat DIR/*.pem > ca.pem"),
    ("password_file a\npassword_file b\n", 2, "password_file is already set on"),
    ("allow_anonymous yes\n", 1, "expected true or false"),
    ("listener {port}\nmax_queued_messages 2000000\n", 2, "queues at most 1000000 messages"),
    ("max-clients 5\n", 1, "this program's own options are written 'option = value'"),
    ("listener {port}\nbogus_option 1\n", 2, "unknown option 'bogus_option'"),
])
def test_refused_options_name_their_line_and_what_to_do(tmp_path, text, line, said):
    conf = start_on(tmp_path, text.format(port=free_port(), port2=free_port()))
    r = run_once("-c", str(conf), cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert "%s:%d: " % (conf, line) in r.stderr and said in r.stderr, r.stderr


@pytest.mark.parametrize("text, line, said", [
    ("log_dest file /var/log/x.log\n", 2, "redirect them"),
    ("log_type all\n", 2, "errors, warnings and notices only"),
    ("max_inflight_messages 10\n", 2, "Receive Maximum"),
    ("message_size_limit 1000\n", 2, "max-packet-size 66539"),
    ("max_keepalive 60\n", 2, "grants what the client asks for"),
    ("retain_available false\n", 2, "keeps retained messages"),
    ("sys_interval 100000\n", 2, "at least once a day"),
    ("max_connections -1\n", 2, "bounds connections, at 1020"),
    ("persistent_client_expiration 14d\n", 2, "max-sessions"),
])
def test_harmless_options_are_warned_about_and_the_broker_serves(tmp_path, text, line, said):
    port = free_port()
    conf = start_on(tmp_path, "listener %d 127.0.0.1\n%sallow_anonymous true\n" % (port, text))
    d = Daemon(["-c", str(conf), "--quiet"], tmp_path)
    try:
        d.out.wait("MQTT on tcp://127.0.0.1:%d" % port)
        warning = d.err.wait("warning: %s:%d: " % (conf, line))
        assert said in warning, warning
        assert subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "t", "-m", "x"],
                              timeout=WAIT).returncode == 0
    finally:
        d.kill()


def test_limits_and_listeners_are_translated(tmp_path):
    ports = [free_port(), free_port()]
    http = free_port()
    conf = start_on(tmp_path, "listener %d 127.0.0.1\nmax_connections 3\n"
                              "listener %d 127.0.0.1\nprotocol websockets\nmax_connections 4\n"
                              "max_queued_messages 7\nmax_queued_bytes 0\nmax_packet_size 1000\n"
                              "sys_interval 2\nallow_anonymous true\n" % tuple(ports))
    d = Daemon(["-c", str(conf), "--quiet", "--http", str(http), "--http-token", "t" * 16],
               tmp_path)
    try:
        line = d.out.wait("MQTT on ")
        assert line.endswith("MQTT on tcp://127.0.0.1:%d, ws://127.0.0.1:%d" % tuple(ports))
        d.http_port = http
        config = get_json(d, "/api/config")
        # mosquitto counts max_packet_size with the fixed header; the library
        # after it. max_connections of both listeners are summed.
        limits = {k: config.get(k) for k in ("max_clients", "max_queued_messages",
                                             "max_queued_bytes", "max_packet_size",
                                             "sys_interval")}
        assert limits == {"max_clients": 7, "max_queued_messages": 7,
                          "max_queued_bytes": 4294967296, "max_packet_size": 997,
                          "sys_interval": 2}, config
        assert "max_connections limits one listener in mosquitto" in d.err.wait("max_connections")
    finally:
        d.kill()


def test_command_line_listener_options_replace_the_files_listeners(tmp_path):
    port = free_port()
    conf = start_on(tmp_path, "listener 1 127.0.0.1\nallow_anonymous true\n")
    d = Daemon(["-c", str(conf), "--quiet", "--port", str(port)], tmp_path)
    try:
        assert d.out.wait("MQTT on").endswith("MQTT on tcp://127.0.0.1:%d" % port)
    finally:
        d.kill()


@pytest.mark.parametrize("line, hint", [
    ("password_file = /etc/passwd", "(a mosquitto option; here: password-file)"),
    ("max_inflight_messages = 20", "a mosquitto option, which has no counterpart"),
    ("listener = 1883", "here: port, ws-port, tls-port, wss-port and bind"),
])
def test_a_mosquitto_name_in_the_native_file_gets_a_hint(tmp_path, line, hint):
    conf = tmp_path / "native.conf"
    conf.write_text("port = 1883\n" + line + "\n")
    r = run_once("-c", str(conf), cwd=tmp_path)
    assert r.returncode == 2
    option = line.split(" =")[0]
    assert "%s:2: unknown option '%s' " % (conf, option) in r.stderr and hint in r.stderr, r.stderr


def test_a_mosquitto_line_in_a_native_file_is_explained(tmp_path):
    conf = tmp_path / "mixed.conf"
    conf.write_text("port = 1883\nlistener 1883\n")
    r = run_once("-c", str(conf), cwd=tmp_path)
    assert r.returncode == 2
    assert "%s:2: expected 'option = value', found 'listener 1883' (a line in mosquitto's form"\
        % conf in r.stderr, r.stderr
