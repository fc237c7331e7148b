"""TLS listeners (MQTT over TLS) with real peers: openssl s_client, mosquitto_pub/sub, paho.

A throw-away PKI is made with the openssl command for the module: a test CA, a second
CA nobody trusts, the server's certificate, and client certificates (a good one, an
expired one, one signed by the other CA). Brokers are library copies loaded into the
pytest process, listening on loopback ports chosen by the system."""
import ctypes
import json
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from mqttpkt import RawPeer, gen_connect

WAIT = 5.0

if not all(shutil.which(t) for t in ("openssl", "mosquitto_pub", "mosquitto_sub")):
    pytest.skip("openssl / mosquitto-clients are not installed", allow_module_level=True)


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=True, timeout=30, **kw)


class Pki:
    """Keys and certificates under one directory, made with the openssl command."""

    def __init__(self, d):
        self.dir = d
        self.ca = self._ca("ca", "Brelvane Test CA")
        self.other_ca = self._ca("other-ca", "Untrusted CA")
        self.server = self._leaf("server", "localhost", self.ca, server=True)
        self.server2 = self._leaf("server2", "reloaded.localhost", self.ca, server=True)
        self.alice = self._leaf("alice", "alice", self.ca)
        self.expired = self._leaf("expired", "alice", self.ca, days=-1)
        self.stranger = self._leaf("stranger", "alice", self.other_ca)

    def _key(self, name):
        key = self.dir / (name + ".key")
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", str(key))
        return key

    def _ca(self, name, cn):
        key = self._key(name)
        pem = self.dir / (name + ".pem")
        run("openssl", "req", "-x509", "-new", "-key", str(key), "-out", str(pem), "-days", "2",
            "-subj", "/CN=" + cn)
        return (pem, key)

    def _leaf(self, name, cn, ca, server=False, days=2):
        key = self._key(name)
        csr = self.dir / (name + ".csr")
        pem = self.dir / (name + ".pem")
        ext = self.dir / (name + ".ext")
        ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                       if server else "extendedKeyUsage=clientAuth\n")
        run("openssl", "req", "-new", "-key", str(key), "-out", str(csr), "-subj", "/CN=" + cn)
        run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
            "-CAcreateserial", "-out", str(pem), "-days", str(days), "-extfile", str(ext))
        return (pem, key)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def bind(dll):
    for name, restype, args in (("brelvane_configure", ctypes.c_int, [ctypes.c_char_p]),
                                ("brelvane_config_json", ctypes.c_char_p, []),
                                ("brelvane_listeners_json", ctypes.c_char_p, []),
                                ("brelvane_clients_json", ctypes.c_char_p, []),
                                ("brelvane_reload_tls", ctypes.c_int, [])):
        getattr(dll, name).restype = restype
        getattr(dll, name).argtypes = args


class TlsBroker:
    """A library copy with a plain listener and a TLS listener on loopback."""

    def __init__(self, loader, tls, extra=None, start=True):
        self.lib = loader.load()
        self.dll = self.lib.dll
        bind(self.dll)
        config = {"listeners": [
            {"transport": "tcp", "address": "127.0.0.1", "port": 0},
            {"transport": "tcp", "address": "127.0.0.1", "port": 0, "tls": tls},
        ]}
        config.update(extra or {})
        self.config_rc = self.dll.brelvane_configure(json.dumps(config).encode())
        if start:
            assert self.config_rc == 0, self.lib.last_error()
            loader.start(self.lib)
            bound = json.loads(self.dll.brelvane_listeners_json())
            self.plain_port = bound[0]["port"]
            self.tls_port = bound[1]["port"]

    def clients(self):
        return json.loads(self.dll.brelvane_clients_json())


def tls_of(pki, **kw):
    t = {"cert": str(pki.server[0]), "key": str(pki.server[1])}
    t.update(kw)
    return t


def s_client(port, *args, pki=None):
    """One handshake with openssl s_client; returns (exit code, output)."""
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost"]
    if pki is not None:
        cmd += ["-CAfile", str(pki.ca[0]), "-verify_return_error"]
    p = subprocess.run(cmd + list(args), input="", capture_output=True, text=True, timeout=WAIT * 2)
    return p.returncode, p.stdout + p.stderr


def mosquitto(tool, port, pki, *args, cert=None, version="mqttv311"):
    a = [tool, "-h", "127.0.0.1", "-p", str(port), "-V", version, "--cafile", str(pki.ca[0])]
    if cert is not None:
        a += ["--cert", str(cert[0]), "--key", str(cert[1])]
    return a + list(args)


class Sub:
    """mosquitto_sub in the background; collects its lines."""

    def __init__(self, argv):
        self.p = subprocess.Popen(["stdbuf", "-oL"] + argv, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in self.lines):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.p.kill()
        self.p.wait(timeout=WAIT)
        self.t.join(timeout=WAIT)


def wait_for_subscriber(broker, count=1):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if sum(len(c["subscriptions"]) for c in broker.clients()) >= count:
            return
        time.sleep(0.05)
    raise AssertionError("the subscriber did not subscribe: %r" % broker.clients())


def plain_round_trip(port):
    """The plain listener still answers a CONNECT."""
    with RawPeer(port) as peer:
        peer.handshake("plain-check")


# ---- handshake: protocol versions and ALPN --------------------------------------------


@pytest.mark.parametrize("tls, args, expect", [
    ({}, ["-tls1_2"], "New, TLSv1.2, Cipher is ECDHE-"),
    ({}, ["-tls1_3"], "New, TLSv1.3, Cipher is TLS_"),
    ({"min_version": "1.3"}, [], "New, TLSv1.3, Cipher is TLS_"),
    ({"alpn": ["mqtt"]}, ["-alpn", "mqtt"], "ALPN protocol: mqtt"),
    ({"alpn": ["mqtt"]}, [], "No ALPN negotiated"),
], ids=["tls1.2", "tls1.3", "min-1.3", "alpn", "no-alpn-offered"])
def test_s_client_handshake(loader, pki, tls, args, expect):
    b = TlsBroker(loader, tls_of(pki, **tls))
    rc, out = s_client(b.tls_port, *args, pki=pki)
    assert rc == 0, out
    assert expect in out, out
    assert "Verify return code: 0 (ok)" in out, out


@pytest.mark.parametrize("tls, args", [
    ({"min_version": "1.3"}, ["-tls1_2"]),
    ({"alpn": ["mqtt"]}, ["-alpn", "http/1.1"]),
    ({"ciphers": "ECDHE-ECDSA-AES256-GCM-SHA384"}, ["-tls1_2", "-cipher",
                                                    "ECDHE-ECDSA-AES128-GCM-SHA256"]),
], ids=["below-min-version", "alpn-mismatch", "cipher-not-allowed"])
def test_s_client_refused(loader, pki, tls, args):
    b = TlsBroker(loader, tls_of(pki, **tls))
    rc, out = s_client(b.tls_port, *args, pki=pki)
    assert rc != 0, out
    plain_round_trip(b.plain_port)


# ---- mosquitto clients --------------------------------------------------------------


@pytest.mark.parametrize("version", ["mqttv311", "5"])
def test_mosquitto_over_tls(loader, pki, version):
    b = TlsBroker(loader, tls_of(pki))
    sub = Sub(mosquitto("mosquitto_sub", b.tls_port, pki, "-t", "tls/#", "-v", version=version))
    try:
        wait_for_subscriber(b)
        # Over TLS, and from the plain listener into the TLS subscriber.
        subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "tls/a", "-m", "secret",
                                 "-q", "1", version=version), check=True, timeout=WAIT * 2)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(b.plain_port),
                        "-t", "tls/b", "-m", "x" * 100000], check=True, timeout=WAIT * 2)
        assert sub.wait_for("tls/a secret"), sub.lines
        assert sub.wait_for("tls/b " + "x" * 100000), "large message not delivered"
    finally:
        sub.stop()


def test_client_certificate_names_the_user(loader, pki, tmp_path):
    acl = tmp_path / "acl"
    acl.write_text("user alice\ntopic readwrite alice/#\n")
    b = TlsBroker(loader, tls_of(pki, ca=str(pki.ca[0]), client_certificates="required",
                                 use_identity_as_username=True),
                  extra={"acl_file": str(acl)})
    # The user name in the packet is ignored; the certificate names the client.
    sub = Sub(mosquitto("mosquitto_sub", b.tls_port, pki, "-t", "alice/#", "-v",
                        "-u", "mallory", "-P", "x", cert=pki.alice))
    try:
        wait_for_subscriber(b)
        assert [c["username"] for c in b.clients()] == ["alice"]
        subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "alice/x", "-m", "hi",
                                 cert=pki.alice), check=True, timeout=WAIT * 2)
        assert sub.wait_for("alice/x hi"), sub.lines
    finally:
        sub.stop()


@pytest.mark.parametrize("cert", ["none", "expired", "stranger"])
def test_bad_client_certificates_refused(loader, pki, cert):
    b = TlsBroker(loader, tls_of(pki, ca=str(pki.ca[0]), client_certificates="required"))
    chosen = {"none": None, "expired": pki.expired, "stranger": pki.stranger}[cert]
    p = subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "t", "-m", "m",
                                 cert=chosen), capture_output=True, text=True, timeout=WAIT * 2)
    assert p.returncode != 0, p.stdout + p.stderr
    # The good certificate still gets in.
    subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "t", "-m", "m",
                             cert=pki.alice), check=True, timeout=WAIT * 2)


@pytest.mark.parametrize("cert, accepted", [
    ("none", False),       # optional certificate, but the listener names clients by it
    ("alice", True),
], ids=["no-certificate", "certificate"])
@pytest.mark.parametrize("version", ["mqttv311", "5"])
def test_identity_listener_without_certificate_not_authorised(loader, pki, cert, accepted,
                                                              version):
    b = TlsBroker(loader, tls_of(pki, ca=str(pki.ca[0]), client_certificates="optional",
                                 use_identity_as_username=True))
    chosen = {"none": None, "alice": pki.alice}[cert]
    p = subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "t", "-m", "m",
                                 "-u", "alice", "-P", "pw", cert=chosen, version=version),
                       capture_output=True, text=True, timeout=WAIT * 2)
    assert (p.returncode == 0) == accepted, p.stdout + p.stderr
    if not accepted:
        assert "not authori" in (p.stdout + p.stderr).lower(), p.stdout + p.stderr


# ---- paho -------------------------------------------------------------------------


def test_paho_over_tls_with_client_certificate(loader, pki):
    import paho.mqtt.client as mqtt
    b = TlsBroker(loader, tls_of(pki, ca=str(pki.ca[0]), client_certificates="required",
                                 use_identity_as_username=True))
    got = []
    connected = threading.Event()
    c = mqtt.Client(client_id="paho-tls", protocol=mqtt.MQTTv311)
    c.tls_set(ca_certs=str(pki.ca[0]), certfile=str(pki.alice[0]), keyfile=str(pki.alice[1]))
    c.on_connect = lambda cl, u, f, rc: (cl.subscribe("p/#", 1), connected.set())
    c.on_message = lambda cl, u, m: got.append((m.topic, m.payload))
    c.connect("127.0.0.1", b.tls_port, keepalive=30)
    c.loop_start()
    try:
        assert connected.wait(WAIT)
        wait_for_subscriber(b)
        payloads = [bytes([i]) * (i * 997) for i in range(1, 40)]
        for i, p in enumerate(payloads):
            c.publish("p/%d" % i, p, qos=1)
        end = time.monotonic() + WAIT
        while len(got) < len(payloads) and time.monotonic() < end:
            time.sleep(0.05)
        assert got == [("p/%d" % i, p) for i, p in enumerate(payloads)]
        assert b.clients()[0]["username"] == "alice"
    finally:
        c.loop_stop()
        c.disconnect()


# ---- attacks ----------------------------------------------------------------------


def closed_within(sock, seconds):
    """True when the peer closes the connection within the time (alerts are read over)."""
    sock.settimeout(seconds)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            data = sock.recv(4096)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


@pytest.mark.parametrize("garbage", [
    gen_connect("plain-on-tls"),                      # MQTT without TLS
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",     # a ClientHello record, cut and wrong
    bytes(range(256)) * 8,
], ids=["mqtt-in-clear", "http", "broken-hello", "noise"])
def test_garbage_instead_of_client_hello(loader, pki, garbage):
    b = TlsBroker(loader, tls_of(pki), extra={"connect_timeout_ms": 20000})
    s = socket.create_connection(("127.0.0.1", b.tls_port), timeout=WAIT)
    s.sendall(garbage)
    assert closed_within(s, WAIT), "the broker kept a connection that sent no ClientHello"
    s.close()
    rc, out = s_client(b.tls_port, pki=pki)
    assert rc == 0, out
    plain_round_trip(b.plain_port)


def test_stalled_handshake_closed_at_the_deadline(loader, pki):
    b = TlsBroker(loader, tls_of(pki), extra={"connect_timeout_ms": 1500})
    # A real ClientHello (or its first bytes), then silence.
    out = ssl.MemoryBIO()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    obj = ctx.wrap_bio(ssl.MemoryBIO(), out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    client_hello = out.read()
    stalled = [socket.create_connection(("127.0.0.1", b.tls_port), timeout=WAIT)
               for _ in range(3)]
    stalled[0].sendall(client_hello[:20])
    stalled[1].sendall(client_hello)  # the whole hello, then never an answer to the server's
    started = time.monotonic()
    # Others are served meanwhile, over TLS and in the clear.
    for i in range(3):
        subprocess.run(mosquitto("mosquitto_pub", b.tls_port, pki, "-t", "t", "-m", str(i)),
                       check=True, timeout=WAIT * 2)
    plain_round_trip(b.plain_port)
    for s in stalled:
        assert closed_within(s, 1.5 + WAIT), "a stalled handshake outlived the deadline"
        s.close()
    assert time.monotonic() - started >= 1.0


# ---- reload -----------------------------------------------------------------------


def subject_of(port, pki):
    rc, out = s_client(port, pki=pki)
    assert rc == 0, out
    line = [x for x in out.splitlines() if x.startswith("subject=")]
    return line[0] if line else out


def test_reload_switches_new_handshakes_and_keeps_live_sessions(loader, pki, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    shutil.copyfile(pki.server[0], cert)
    shutil.copyfile(pki.server[1], key)
    b = TlsBroker(loader, {"cert": str(cert), "key": str(key)})
    assert "CN = localhost" in subject_of(b.tls_port, pki)
    # A session made before the reload.
    sub = Sub(mosquitto("mosquitto_sub", b.tls_port, pki, "-t", "r/#", "-v"))
    try:
        wait_for_subscriber(b)
        shutil.copyfile(pki.server2[0], cert)
        shutil.copyfile(pki.server2[1], key)
        assert b.dll.brelvane_reload_tls() == 0, b.lib.last_error()
        assert "CN = reloaded.localhost" in subject_of(b.tls_port, pki)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(b.plain_port),
                        "-t", "r/1", "-m", "after"], check=True, timeout=WAIT * 2)
        assert sub.wait_for("r/1 after"), sub.lines

        # A key that does not belong to the certificate: refused, the last good pair stays.
        shutil.copyfile(pki.alice[1], key)
        assert b.dll.brelvane_reload_tls() == -1
        err = b.lib.last_error()
        assert err.startswith("Invalid configuration: listeners[1].tls.key: "), err
        assert "does not belong to the certificate" in err, err
        assert "CN = reloaded.localhost" in subject_of(b.tls_port, pki)
        cert.unlink()
        assert b.dll.brelvane_reload_tls() == -1
        err = b.lib.last_error()
        assert err.startswith("Invalid configuration: listeners[1].tls.cert: cannot read "), err
        assert "CN = reloaded.localhost" in subject_of(b.tls_port, pki)
    finally:
        sub.stop()


def test_reload_without_tls_listener(lib):
    bind(lib.dll)
    assert lib.dll.brelvane_reload_tls() == -1
    assert lib.last_error() == "No TLS listener configured"


# ---- configuration ----------------------------------------------------------------


@pytest.mark.parametrize("change, error", [
    ({"cert": "/nonexistent/cert.pem"},
     "listeners[1].tls.cert: cannot read /nonexistent/cert.pem: No such file or directory"),
    ({"key": "/nonexistent/key.pem"},
     "listeners[1].tls.key: cannot read /nonexistent/key.pem: No such file or directory"),
    ({"key": "ALICE_KEY"}, "listeners[1].tls.key: the private key "),
    ({"cert": "CA_KEY"}, "listeners[1].tls.cert: cannot load the certificate chain"),
    ({"client_certificates": "required"}, "listeners[1].tls.ca: missing"),
    ({"ca": "/nonexistent/ca.pem", "client_certificates": "optional"},
     "listeners[1].tls.ca: cannot read"),
    ({"use_identity_as_username": True}, "listeners[1].tls.use_identity_as_username: needs"),
    ({"client_certificates": "sometimes"}, "listeners[1].tls.client_certificates: must be"),
    ({"min_version": "1.1"}, "listeners[1].tls.min_version: must be \"1.2\" or \"1.3\""),
    ({"alpn": [""]}, "listeners[1].tls.alpn: must be an array"),
    ({"ciphers": "NO-SUCH-CIPHER"}, "listeners[1].tls.ciphers: no usable TLS 1.2 cipher"),
    ({"ciphersuites": "NO_SUCH_SUITE"}, "listeners[1].tls.ciphersuites: no usable TLS 1.3"),
    ({"pasword": "x"}, "listeners[1].tls.pasword: unknown key"),
    ({"cert": 5}, "listeners[1].tls.cert: must be a string"),
])
def test_configuration_errors_name_the_key(loader, pki, change, error):
    names = {"ALICE_KEY": str(pki.alice[1]), "CA_KEY": str(pki.ca[1])}
    tls = tls_of(pki, **{k: names.get(v, v) if isinstance(v, str) else v
                         for k, v in change.items()})
    b = TlsBroker(loader, tls, start=False)
    assert b.config_rc == -1
    assert b.lib.last_error().startswith("Invalid configuration: " + error), b.lib.last_error()


def test_reports_show_tls_settings_but_no_key_contents(loader, pki):
    b = TlsBroker(loader, tls_of(pki, ca=str(pki.ca[0]), client_certificates="optional",
                                 alpn=["mqtt"]))
    config = json.loads(b.dll.brelvane_config_json())
    plain, tls = config["listeners"]
    assert plain == {"transport": "tcp", "address": "127.0.0.1", "port": 0}
    assert tls["tls"] == {
        "cert": str(pki.server[0]), "key": str(pki.server[1]), "ca": str(pki.ca[0]),
        "client_certificates": "optional", "use_identity_as_username": False,
        "ciphers": "", "ciphersuites": "", "alpn": ["mqtt"], "min_version": "1.2"}
    text = b.dll.brelvane_config_json().decode()
    assert "PRIVATE KEY" not in text and "BEGIN" not in text
    bound = json.loads(b.dll.brelvane_listeners_json())
    assert [sorted(x) for x in bound] == [["address", "port", "transport"],
                                          ["address", "port", "tls", "transport"]]
    assert bound[1]["tls"] is True


# ---- the program ------------------------------------------------------------------


def test_daemon_serves_tls_and_wss_and_reloads_certificates_on_sighup(pki, tmp_path):
    import signal

    from test_daemon import Daemon, free_port

    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    shutil.copyfile(pki.server[0], cert)
    shutil.copyfile(pki.server[1], key)
    port, tls_port, wss_port = free_port(), free_port(), free_port()
    d = Daemon(["--port", str(port), "--ws-port", "0", "--no-storage", "--quiet",
                "--tls-port", str(tls_port), "--wss-port", str(wss_port),
                "--tls-cert", str(cert), "--tls-key", str(key), "--tls-ca", str(pki.ca[0])],
               tmp_path)
    try:
        # No password file: every listener, the TLS ones too, is on loopback only.
        d.out.wait("MQTT on tcp://127.0.0.1:%d, mqtts://127.0.0.1:%d, wss://127.0.0.1:%d"
                   % (port, tls_port, wss_port))
        assert "CN = localhost" in subject_of(tls_port, pki)
        assert "CN = localhost" in subject_of(wss_port, pki)
        # A client certificate is asked for, not required; a bad one is refused.
        for chosen, ok in ((None, True), (pki.alice, True), (pki.stranger, False)):
            p = subprocess.run(mosquitto("mosquitto_pub", tls_port, pki, "-t", "t", "-m", "m",
                                         cert=chosen), capture_output=True, timeout=WAIT * 2)
            assert (p.returncode == 0) == ok, p

        shutil.copyfile(pki.server2[0], cert)
        shutil.copyfile(pki.server2[1], key)
        d.proc.send_signal(signal.SIGHUP)
        d.out.wait("brelvane-mqttd: TLS certificates reloaded")
        assert "CN = reloaded.localhost" in subject_of(tls_port, pki)
        assert "CN = reloaded.localhost" in subject_of(wss_port, pki)

        key.write_text("not a key\n")
        d.proc.send_signal(signal.SIGHUP)
        d.err.wait("brelvane-mqttd: TLS reload failed, the certificates in use stay: "
                   "Invalid configuration: listeners[1].tls.key: ")
        assert "CN = reloaded.localhost" in subject_of(tls_port, pki)
        assert d.stop() == 0
    finally:
        d.kill()


def test_daemon_refuses_a_key_that_does_not_match(pki, tmp_path):
    from test_daemon import daemon_path, free_port

    r = subprocess.run([daemon_path(), "--port", str(free_port()), "--ws-port", "0",
                        "--no-storage", "--tls-port", str(free_port()),
                        "--tls-cert", str(pki.server[0]), "--tls-key", str(pki.alice[1])],
                       cwd=tmp_path, capture_output=True, text=True, timeout=WAIT * 2)
    assert r.returncode == 2
    assert ("the broker refused the configuration: Invalid configuration: "
            "listeners[1].tls.key: the private key ") in r.stderr, r.stderr
    assert "does not belong to the certificate" in r.stderr, r.stderr


def test_close_notify_ends_the_connection_and_publishes_the_will(loader, pki):
    """A client that sends close_notify and keeps its socket open is closed by the broker, which
    treats it as a lost connection: its will goes out."""
    b = TlsBroker(loader, tls_of(pki))
    sub = Sub(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(b.plain_port), "-t", "wills/#", "-v"])
    try:
        wait_for_subscriber(b)
        ctx = ssl.create_default_context(cafile=str(pki.ca[0]))
        raw = socket.create_connection(("127.0.0.1", b.tls_port), timeout=WAIT)
        tls = ctx.wrap_socket(raw, server_hostname="localhost")
        tls.sendall(gen_connect("notifier", will=("wills/notifier", b"gone", 0, False)))
        assert tls.recv(4) == b"\x20\x02\x00\x00"
        tls.sendall(b"\xc0\x00")  # PINGREQ, answered while the session is open
        assert tls.recv(2) == b"\xd0\x00"
        try:
            tls.unwrap()  # close_notify; the broker closes without answering it
        except (ssl.SSLError, OSError):
            pass
        assert sub.wait_for("wills/notifier gone"), sub.lines
        end = time.monotonic() + WAIT
        while len(b.clients()) > 1 and time.monotonic() < end:
            time.sleep(0.05)
        assert [c["client_id"] for c in b.clients()] != ["notifier"]
        assert len(b.clients()) == 1
        raw.close()
    finally:
        sub.stop()
