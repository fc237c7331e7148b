"""Bridges over TLS to Debian's mosquitto, with a test CA made by openssl."""
import time

import pytest

from conftest import Edge, Mosquitto, Recorder, bridge, make_test_pki, rule
from test_bridge_mosquitto import publish_raw, wait_connected, wait_for


@pytest.fixture
def pki(tmp_path):
    return make_test_pki(tmp_path / "pki")


def tls_upstream(tmp_path, cleanup, pki, require_certificate=False):
    m = Mosquitto(tmp_path, tls={"ca": pki["ca"], "cert": pki["server"], "key": pki["server-key"],
                                 "require_certificate": require_certificate}).start()
    cleanup.append(m)
    return m


@pytest.mark.parametrize("require_certificate", [False, True])
def test_messages_cross_a_verified_tls_link_both_ways(tmp_path, cleanup, pki,
                                                      require_certificate):
    up = tls_upstream(tmp_path, cleanup, pki, require_certificate)
    tls = {"ca": pki["ca"]}
    if require_certificate:
        tls.update(cert=pki["client"], key=pki["client-key"])
    edge = Edge({"bridges": [bridge("up", up.tls_port,
                                    [rule("out", "s/#", remote="site/"),
                                     rule("in", "cmd/#", remote="site/")], tls=tls)]}).start()
    cleanup.append(edge)
    wait_connected(edge, "up")
    report = edge.bridge("up")
    assert report["tls"] is True and report["tls_version"].startswith("TLSv1."), report
    assert report["upstream"] == "127.0.0.1:%d" % up.tls_port
    up_rec = Recorder(up.port, ["site/s/#"], client_id="up-rec")
    edge_rec = Recorder(edge.port, ["cmd/#"], client_id="edge-rec")
    cleanup.extend([up_rec, edge_rec])
    time.sleep(0.3)
    for i in range(20):
        edge.publish("s/t", "out%d" % i, qos=i % 2)
        publish_raw(up.port, "site/cmd/x", "in%d" % i)
    # QoS 0 goes straight out, QoS 1 through the queue: each in order, not
    # with each other.
    assert sorted(up_rec.wait_for(20)) == sorted(("site/s/t", "out%d" % i) for i in range(20))
    assert edge_rec.wait_for(20) == [("cmd/x", "in%d" % i) for i in range(20)]
    assert edge.bridge("up")["last_error"] == ""


@pytest.mark.parametrize("case,tls,expected", [
    # The upstream's certificate was not signed by the CA the bridge trusts
    # (mosquitto sends its CA along, which the bridge does not trust).
    ("wrong CA", {"ca": "other-ca"},
     "TLS: certificate verify failed (self-signed certificate in certificate chain)"),
    # Signed by the right CA, for another name.
    ("wrong name", {"ca": "ca", "server_name": "elsewhere.test"},
     "TLS: certificate verify failed (hostname mismatch)"),
    # The upstream asks for a client certificate the bridge does not have.
    ("no client certificate", {"ca": "ca"}, "TLS: tlsv13 alert certificate required"),
])
def test_a_refused_tls_link_says_why_and_carries_nothing(tmp_path, cleanup, pki, case, tls,
                                                         expected):
    up = tls_upstream(tmp_path, cleanup, pki, require_certificate=case == "no client certificate")
    tls = {k: pki[v] if k == "ca" else v for k, v in tls.items()}
    edge = Edge({"bridges": [bridge("up", up.tls_port, [rule("out", "s/#")], tls=tls)]}).start()
    cleanup.append(edge)
    prefix = "127.0.0.1:%d: %s" % (up.tls_port, expected)
    assert wait_for(lambda: edge.bridge("up")["last_error"].startswith(prefix)), \
        edge.bridge("up")["last_error"]
    rec = Recorder(up.port, ["s/#"], client_id="watch")
    cleanup.append(rec)
    edge.publish("s/t", "secret", qos=1)
    time.sleep(1.0)
    report = edge.bridge("up")
    assert report["connected"] is False and report["queued_messages"] == 1, report
    assert rec.messages() == []


def test_insecure_skips_the_check_for_tests(tmp_path, cleanup, pki):
    up = tls_upstream(tmp_path, cleanup, pki)
    edge = Edge({"bridges": [bridge("up", up.tls_port, [rule("out", "s/#")],
                                    tls={"ca": pki["other-ca"], "insecure": True})]}).start()
    cleanup.append(edge)
    wait_connected(edge, "up")


@pytest.mark.parametrize("tls,expected", [
    ({"ca": "/nonexistent/ca.pem"}, "bridges[0].tls.ca: cannot read /nonexistent/ca.pem"),
    ({"cert": "CLIENT", "key": "/nonexistent/k.pem"}, "bridges[0].tls.key: cannot read"),
    ({"cert": "CLIENT", "key": "SERVERKEY"}, "bridges[0].tls.key: the key does not belong"),
    ({"ciphersuites": "NOPE"}, "bridges[0].tls.ciphersuites: no usable TLS 1.3 suite"),
    ({"min_version": "1.1"}, "bridges[0].tls.min_version: must be \"1.2\" or \"1.3\""),
    ({"insecure": "yes"}, "bridges[0].tls.insecure: must be true or false"),
])
def test_bad_tls_settings_are_refused_at_configure_naming_the_key(pki, tls, expected):
    names = {"CLIENT": pki["client"], "SERVERKEY": pki["server-key"]}
    tls = {k: names.get(v, v) for k, v in tls.items()}
    edge = Edge({"bridges": [bridge("up", 1, [rule("out", "s/#")], tls=tls)]})
    with pytest.raises(AssertionError) as refused:
        edge.start()
    assert ("error: Invalid configuration: " + expected) in str(refused.value)
    edge.proc.wait(timeout=10)
