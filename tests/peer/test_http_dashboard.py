"""brelvane-mqttd --http, the dashboard's side: the three actions and their
token, the JSON documents the page reads (clients, sessions, the lossless
history, the hour of rate samples, the overview embedded in the page) and
the metrics derived from them, read by Prometheus's own text parser. The
page in a browser is ws/dashboard.test.mjs.
"""
import base64
import json
import os
import re
import resource
import signal
import struct
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from mqttpkt import RawPeer, connack, gen_connect, gen_publish, gen_subscribe, suback, wait_until
from test_daemon import WAIT, daemon_path, free_port, mosquitto_pub
from test_http import get_json, request, served  # noqa: F401 (the fixture)

TOKEN = "test-token-0123456789"
TOKEN_LINE = re.compile(r"^brelvane-mqttd: dashboard actions token: ([0-9a-f]{48})$")


def post(d, path, body, token=TOKEN):
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["X-Brelvane-Token"] = token
    return request(d, "POST", path, headers=headers, body=json.dumps(body).encode())


def subscriber(d, client_id, topic_filter, qos=0, clean=True):
    peer = RawPeer(d.port).handshake(client_id, clean=clean)
    peer.send_expect(gen_subscribe(1, [(topic_filter, qos)]), suback(1, [qos]))
    return peer


def read_publish(peer):
    """(topic, payload) of the next PUBLISH the peer receives (QoS 0)."""
    b0, body = peer.read_packet()
    assert b0 & 0xF0 == 0x30, hex(b0)
    n = struct.unpack("!H", body[:2])[0]
    return body[2:2 + n].decode(), body[2 + n:]


def metrics(d):
    status, _, body = request(d, "GET", "/metrics")
    assert status == 200
    families = {f.name: f for f in text_string_to_metric_families(body.decode())}
    return {s.name + json.dumps(s.labels, sort_keys=True) if s.labels else s.name: s.value
            for f in families.values() for s in f.samples}, families


# ---- actions and the token ---------------------------------------------------------------

# Each action, what makes it succeed, and how to see that it did.
def _setup_publish(d):
    return subscriber(d, "watcher", "act/#")


def _check_publish(d, peer):
    # Binary-safe: a zero byte and bytes that are not UTF-8 arrive as sent.
    assert read_publish(peer) == ("act/bin", b"\x00\xff\xfe text")


def _setup_disconnect(d):
    peer = RawPeer(d.port).handshake("victim")
    wait_until(lambda: [c["client_id"] for c in get_json(d, "/api/clients")] == ["victim"],
               what="the client listed")
    return peer


def _check_disconnect(d, peer):
    peer.expect_closed()
    wait_until(lambda: get_json(d, "/api/clients") == [], what="the client gone")
    # The broker's event names the host (this program) as the cause.
    wait_until(lambda: metrics(d)[0]['brelvane_disconnections_total{"reason": "host"}'] == 1,
               what="the disconnect counted")


def _setup_delete(d):
    assert mosquitto_pub(d.port, "-r", "-t", "keep/me", "-m", "x").returncode == 0
    assert mosquitto_pub(d.port, "-r", "-t", "drop/me", "-m", "y").returncode == 0
    wait_until(lambda: get_json(d, "/api/stats")["retained_count"] == 2, what="two retained")


def _check_delete(d, _):
    assert [t["topic"] for t in get_json(d, "/api/topics") if t["retained"]] == ["keep/me"]


def _setup_discard(d):
    subscriber(d, "keeper", "news/#", qos=1, clean=False).close()
    wait_until(lambda: [(s["client_id"], s["connected"]) for s in get_json(d, "/api/sessions")]
               == [("keeper", False)], what="the session detached")


def _check_discard(d, _):
    assert get_json(d, "/api/sessions") == []
    assert get_json(d, "/api/stats")["sessions"] == 0


ACTIONS = {
    "publish": ("/api/publish", {"topic": "act/bin", "payload": "00 ff fe 20 74 65 78 74",
                                 "encoding": "hex"}, _setup_publish, _check_publish),
    "disconnect": ("/api/disconnect", {"client_id": "victim"}, _setup_disconnect,
                   _check_disconnect),
    "delete retained": ("/api/retained/delete", {"topic": "drop/me"}, _setup_delete,
                        _check_delete),
    "discard session": ("/api/sessions/discard", {"client_id": "keeper"}, _setup_discard,
                        _check_discard),
}


@pytest.mark.parametrize("action", list(ACTIONS))
def test_actions_need_the_token(served, action):
    path, body, setup, check = ACTIONS[action]
    d = served("--no-storage", "--http-token", TOKEN)
    state = setup(d)
    before = get_json(d, "/api/stats")
    for token, why in [(None, b"needs the token"), ("", b"token"),
                       (TOKEN[:-1], b"wrong token"), (TOKEN + "x", b"wrong token"),
                       (TOKEN.upper(), b"wrong token")]:
        status, headers, text = post(d, path, body, token=token)
        assert (status, why in text) == (403, True), (token, text)
    # Refused means nothing happened.
    after = get_json(d, "/api/stats")
    assert (after["total_published"], after["retained_count"], after["active_clients"]) == \
        (before["total_published"], before["retained_count"], before["active_clients"])
    status, headers, text = post(d, path, body)
    assert (status, json.loads(text)) == (200, {"ok": True})
    check(d, state)


@pytest.mark.parametrize("method", ["GET", "HEAD", "PUT", "DELETE"])
def test_actions_are_post_only(served, method):
    d = served("--no-storage", "--http-token", TOKEN)
    for path, _, _, _ in ACTIONS.values():
        status, headers, _ = request(d, method, path, headers={"X-Brelvane-Token": TOKEN})
        assert (status, headers["allow"]) == (405, "POST"), path


@pytest.mark.parametrize("path, body, status, text", [
    ("/api/publish", "not json", 400, "JSON object"),
    ("/api/publish", {"payload": "x"}, 400, '"topic"'),
    ("/api/publish", {"topic": "a/+", "payload": "x"}, 400, "Invalid topic name"),
    ("/api/publish", {"topic": "", "payload": "x"}, 400, "Invalid topic name"),
    ("/api/publish", {"topic": "t", "qos": 3}, 400, '"qos"'),
    ("/api/publish", {"topic": "t", "payload": "zz", "encoding": "hex"}, 400, "hex"),
    ("/api/publish", {"topic": "t", "payload": "abc", "encoding": "base64"}, 400, "base64"),
    ("/api/publish", {"topic": "t", "payload": "x", "encoding": "rot13"}, 400, "encoding"),
    ("/api/disconnect", {"client_id": "nobody"}, 404, "No such client"),
    ("/api/disconnect", {"client_id": "a\u0000b"}, 400, "zero byte"),
    ("/api/retained/delete", {"topic": "none/here"}, 404, "No retained message"),
    ("/api/retained/delete", {}, 400, '"topic"'),
    ("/api/sessions/discard", {"client_id": "nobody"}, 404, "No such session"),
    ("/api/sessions/discard", {"client_id": "online"}, 409, "Session in use"),
])
def test_action_faults_are_answered_not_acted_on(served, path, body, status, text):
    d = served("--no-storage", "--http-token", TOKEN)
    online = subscriber(d, "online", "o/#", clean=False)  # a session in use
    raw = body.encode() if isinstance(body, str) else json.dumps(body).encode()
    got, _, answer = request(d, "POST", path, body=raw,
                             headers={"X-Brelvane-Token": TOKEN,
                                      "Content-Type": "application/json"})
    assert got == status and text in answer.decode(), answer
    assert get_json(d, "/api/stats")["total_published"] == 0
    assert [s["client_id"] for s in get_json(d, "/api/sessions")] == ["online"]
    online.close()


def test_a_token_is_made_and_printed_when_none_is_set(served):
    d = served("--no-storage")
    token = TOKEN_LINE.match(d.err.wait(TOKEN_LINE)).group(1)
    assert post(d, "/api/publish", {"topic": "t", "payload": "x"}, token=token)[0] == 200
    assert post(d, "/api/publish", {"topic": "t", "payload": "x"})[0] == 403
    # Another start, another token.
    other = served("--no-storage")
    assert TOKEN_LINE.match(other.err.wait(TOKEN_LINE)).group(1) != token


def test_the_token_line_is_a_notice_in_the_journal(tmp_path):
    read_end, write_end = os.pipe()
    st = os.fstat(write_end)
    env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
    try:
        proc = subprocess.Popen([daemon_path(), "-p", str(free_port()), "--ws-port", "0",
                                 "--no-storage", "--quiet", "--http", str(free_port())],
                                cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=write_end)
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as err:
        proc.stdout.readline()
        assert "dashboard on" in proc.stdout.readline().decode()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(WAIT) == 0
        proc.stdout.close()
        lines = err.read().decode().splitlines()
    assert len(lines) == 1
    assert re.fullmatch(r"<5>brelvane-mqttd: dashboard actions token: [0-9a-f]{48}", lines[0])


def test_a_set_token_comes_from_the_file_and_the_flag_wins(served, tmp_path):
    (tmp_path / "d.conf").write_text("http-token = from-the-config-file\n")
    d = served("--no-storage", "-c", str(tmp_path / "d.conf"))
    assert post(d, "/api/publish", {"topic": "t"}, token="from-the-config-file")[0] == 200
    # A configured token is the operator's secret: never printed.
    assert "from-the-config-file" not in d.err.text() + d.out.text()
    assert "token" not in d.err.text()
    e = served("--no-storage", "-c", str(tmp_path / "d.conf"), "--http-token", TOKEN)
    assert post(e, "/api/publish", {"topic": "t"}, token="from-the-config-file")[0] == 403
    assert post(e, "/api/publish", {"topic": "t"})[0] == 200


def test_actions_keep_the_host_guard(served):
    d = served("--no-storage", "--http-token", TOKEN)
    status, _, _ = request(d, "POST", "/api/publish", body=b'{"topic":"t"}',
                           headers={"X-Brelvane-Token": TOKEN, "Host": "evil.example"})
    assert status == 403
    assert get_json(d, "/api/stats")["total_published"] == 0


# ---- documents ---------------------------------------------------------------------------

def test_clients_and_sessions(served):
    d = served("--no-storage")
    live = subscriber(d, "live-one", "a/#", qos=1)
    away = subscriber(d, "away-one", "b/+", clean=False)
    away.close()
    wait_until(lambda: len(get_json(d, "/api/clients")) == 1, what="one client left")
    [client] = get_json(d, "/api/clients")
    assert (client["client_id"], client["address"], client["transport"],
            client["subscriptions"]) == ("live-one", "127.0.0.1", "tcp",
                                         [{"filter": "a/#", "qos": 1}])
    [session] = get_json(d, "/api/sessions")
    assert (session["client_id"], session["connected"], session["subscriptions"]) == \
        ("away-one", False, [{"filter": "b/+", "qos": 0}])
    live.close()


def test_history_is_read_after_an_id_with_what_was_missed(served):
    d = served("--no-storage")
    lines = "\n".join("m%d" % i for i in range(510)) + "\n"
    r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(d.port), "-t", "h/t",
                        "-l"], input=lines, capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0
    wait_until(lambda: get_json(d, "/api/history?after=505")["last_id"] == 510, what="510")
    # Without "after": the newest page, nothing counted as missed.
    newest = get_json(d, "/api/history?limit=3")
    assert [m["payload"] for m in newest["messages"]] == ["m507", "m508", "m509"]
    assert newest["missed"] == 0
    # From the start: the first ten left the 500-message history.
    old = get_json(d, "/api/history?after=0&limit=2")
    assert (old["missed"], old["first_id"]) == (10, 11)
    assert [m["id"] for m in old["messages"]] == [11, 12]
    assert get_json(d, "/api/history?after=510")["messages"] == []
    for bad in ("after=-1", "after=x", "limit=501", "limit=-1"):
        assert request(d, "GET", "/api/history?" + bad)[0] == 400, bad


def test_long_and_binary_payloads_are_previewed_in_lists_and_whole_by_id(served):
    d = served("--no-storage", "--http-token", TOKEN)
    long_text = "é" * 5000  # 10000 bytes: cut at a character, not inside one
    binary = bytes(range(256)) * 40
    assert post(d, "/api/publish", {"topic": "big/text", "payload": long_text})[0] == 200
    assert post(d, "/api/publish", {"topic": "big/bin", "encoding": "base64",
                                    "payload": base64.b64encode(binary).decode()})[0] == 200
    text_msg, bin_msg = get_json(d, "/api/history?after=0")["messages"]
    assert (text_msg["payload_size"], text_msg["truncated"]) == (10000, True)
    assert long_text.startswith(text_msg["payload"]) and len(text_msg["payload"].encode()) <= 4096
    assert (bin_msg["payload_size"], bin_msg["truncated"]) == (len(binary), True)
    assert binary.startswith(base64.b64decode(bin_msg["payload_b64"]))
    whole = get_json(d, "/api/message?id=%d" % text_msg["id"])
    assert (whole["payload"], whole["truncated"]) == (long_text, False)
    whole = get_json(d, "/api/message?id=%d" % bin_msg["id"])
    assert base64.b64decode(whole["payload_b64"]) == binary
    assert request(d, "GET", "/api/message?id=99")[0] == 404
    # Retained, the overview's topics carry a shorter preview: they go out every second.
    assert post(d, "/api/publish", {"topic": "big/kept", "payload": long_text,
                                    "retain": True})[0] == 200
    [kept] = [t for t in get_json(d, "/api/overview")["topics"] if t["topic"] == "big/kept"]
    assert (kept["payload_size"], kept["truncated"]) == (10000, True)
    assert long_text.startswith(kept["payload"]) and 512 < len(kept["payload"].encode()) <= 1024
    # A retained binary payload keeps its bytes, zero bytes included.
    small = b"\x00\xff\x00 kept"
    assert post(d, "/api/publish", {"topic": "bin/kept", "encoding": "base64", "retain": True,
                                    "payload": base64.b64encode(small).decode()})[0] == 200
    [kept] = [t for t in get_json(d, "/api/overview")["topics"] if t["topic"] == "bin/kept"]
    assert (base64.b64decode(kept["payload_b64"]), kept["retained"]) == (small, True)
    assert kept["payload_size"] == len(small)
    assert request(d, "GET", "/api/message?id=0")[0] == 400


def test_rates_are_sampled_by_the_program_every_second(served):
    d = served("--no-storage")
    wait_until(lambda: len(get_json(d, "/api/rates")["samples"]) >= 3, what="three samples")
    assert mosquitto_pub(d.port, "-t", "r", "-m", "1").returncode == 0
    rates = wait_until(lambda: (lambda r: r if r["samples"][-1][1] == 1 else None)(
        get_json(d, "/api/rates")), what="the publish sampled")
    assert rates["interval_ms"] == 1000
    times = [s[0] for s in rates["samples"]]
    assert times == sorted(times) and abs(times[-1] / 1000 - time.time()) < 5
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(500 <= g <= 2500 for g in gaps), gaps
    later = get_json(d, "/api/rates?since=%d" % times[-1])["samples"]
    assert all(s[0] > times[-1] for s in later)


def test_page_arrives_with_the_state_embedded_as_inert_json(served):
    d = served("--no-storage", "--http-token", TOKEN)
    hostile = '</script><img src=x onerror="alert(1)"><!--'
    assert post(d, "/api/publish", {"topic": "x/" + hostile, "payload": hostile,
                                    "retain": True})[0] == 200
    status, headers, body = request(d, "GET", "/")
    page = body.decode()
    assert status == 200 and headers["content-type"].startswith("text/html")
    m = re.search(r'<script type="application/json" id="initial-state">(.*?)</script>', page, re.S)
    assert m, "no embedded state"
    # Nothing from the network can close the element or open a comment.
    assert "<" not in m.group(1) and ">" not in m.group(1)
    state = json.loads(m.group(1))
    assert set(state) == {"stats", "storage", "clients", "sessions", "topics", "history", "rates"}
    assert state["stats"]["retained_count"] == 1
    assert state["topics"][0]["topic"] == "x/" + hostile
    assert state["history"]["messages"][0]["payload"] == hostile
    assert state["rates"]["samples"], "the first sample is taken before the page is served"
    assert "loading" not in page.lower()
    overview = get_json(d, "/api/overview")
    assert set(overview) == set(state)


# ---- metrics -----------------------------------------------------------------------------

def test_derived_and_process_metrics(served):
    d = served("--no-storage", "--http-token", TOKEN)
    started = time.time()
    a = subscriber(d, "sub-a", "m/#")
    b = subscriber(d, "sub-b", "m/one")
    away = subscriber(d, "sess", "s/1", clean=False)
    away.send(b"\xe0\x00")
    away.close()
    for i in range(3):
        assert post(d, "/api/publish", {"topic": "m/one", "payload": "p%d" % i,
                                        "retain": i == 2})[0] == 200
        read_publish(a)
        read_publish(b)
    values, families = wait_until(
        lambda: (lambda v: v if v[0]["brelvane_messages_delivered_total"] == 6 else None)(
            metrics(d)), what="six deliveries followed")
    assert values["brelvane_connections_accepted_total"] >= 2
    assert values["brelvane_subscriptions"] == 2
    assert values["brelvane_session_subscriptions_detached"] == 1
    assert values["brelvane_retained_messages"] == 1
    assert values["brelvane_retained_payload_bytes"] == 2
    assert values['brelvane_messages_dropped_total{"cause": "session_queue_full"}'] == 0
    assert values['brelvane_messages_dropped_total{"cause": "storage_log"}'] == 0
    assert values["brelvane_client_pending_output_bytes"] == 0
    # The process, as /proc tells it.
    assert 0 <= values["process_cpu_seconds_total"] < 60
    assert 1 << 20 < values["process_resident_memory_bytes"] < values["process_virtual_memory_bytes"]
    assert started - 30 < values["process_start_time_seconds"] <= time.time()
    assert 3 < values["process_open_fds"] < 200
    # Inherited from this process.
    assert values["process_max_fds"] == resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    for name, kind in [("process_cpu_seconds", "counter"), ("process_open_fds", "gauge"),
                       ("brelvane_messages_delivered", "counter"),
                       ("brelvane_connections_accepted", "counter"),
                       ("brelvane_subscriptions", "gauge")]:
        assert families[name].type == kind and families[name].documentation, name
    a.close()
    b.close()


def test_labels_are_stable(served, tmp_path):
    d = served("--storage", str(tmp_path / "s"), "--log")
    assert mosquitto_pub(d.port, "-t", "x", "-m", "1").returncode == 0
    wait_until(lambda: get_json(d, "/api/storage")["log_file"] != "", what="a log file open")
    _, families = metrics(d)
    for family in families.values():
        for s in family.samples:
            for key, value in s.labels.items():
                # The open log file is named by its day; it stays out of labels.
                assert not re.search(r"\d{4}-\d\d-\d\d", value), (s.name, key, value)


# ---- connection events -------------------------------------------------------------------

def test_connections_are_counted_by_reason_from_the_broker_events(served, tmp_path):
    (tmp_path / "users.json").write_text('[{"username":"u","password":"p"}]')
    d = served("--no-storage", "--users", "users.json")
    with RawPeer(d.port) as ok:
        ok.send_expect(gen_connect("good", username="u", password="p"), connack())
        ok.send(b"\xe0\x00")  # DISCONNECT
        ok.expect_closed()
    with RawPeer(d.port) as bad:
        bad.send(gen_connect("bad", username="u", password="wrong"))
        bad.read_packet()  # the refusing CONNACK
    with RawPeer(d.port) as first:
        first.send_expect(gen_connect("twin", username="u", password="p"), connack())
        with RawPeer(d.port) as second:
            second.send_expect(gen_connect("twin", username="u", password="p"), connack())
            first.expect_closed()

    def counted():
        v = metrics(d)[0]
        return v if v['brelvane_disconnections_total{"reason": "taken_over"}'] == 1 else None

    values = wait_until(counted, what="the take-over counted")
    assert values["brelvane_connections_accepted_total"] == 3
    assert values['brelvane_connections_refused_total{"reason": "bad_credentials"}'] == 1
    assert values['brelvane_connections_refused_total{"reason": "server_full"}'] == 0
    assert values['brelvane_disconnections_total{"reason": "clean"}'] == 1
    assert values["brelvane_events_lost_total"] == 0


def test_an_idle_watch_costs_no_cpu(served):
    d = served("--no-storage", "--watch")
    pid = d.proc.pid

    def cpu_ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    time.sleep(0.5)
    before = cpu_ticks()
    time.sleep(3)
    # A few wake-ups a second for the storage and status checks, nothing
    # per message not sent: well under 3 % of a core.
    assert cpu_ticks() - before < 0.03 * 3 * os.sysconf("SC_CLK_TCK")
