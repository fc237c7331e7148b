"""brelvane-mqttd's per-connection publish rate: a client publishing as fast
as it can is slowed to its limit by leaving its socket unread, every QoS 1
message it had acknowledged still arrives, its keep-alive does not expire
while it waits, and the other clients are served meanwhile. The pauses are
counted in /metrics.
"""
import threading
import time

from mqttpkt import RawPeer, gen_publish, gen_subscribe, packet, suback
from test_daemon_bounds import value
from test_http import get_json, scrape, served  # noqa: F401 (served is a fixture)

RATE = 200       # messages per second: the bucket holds 200, then 200 a second
SENT = 1000      # so the publisher needs at least about 4 s
PINGREQ, PINGRESP = packet(0xC0), packet(0xD0)


def read_pubacks(peer, count, got):
    for _ in range(count):
        byte0, body = peer.read_packet(timeout=60)
        assert byte0 == 0x40, hex(byte0)
        got.append(int.from_bytes(body[:2], "big"))


def test_an_over_rate_publisher_is_slowed_and_loses_nothing(served):
    # A keep-alive of 2 s: the publisher is paused past 1.5 times it.
    d = served("--no-storage", "--max-publish-rate", str(RATE))
    sub = RawPeer(d.port, timeout=30).handshake("sink")
    sub.send_expect(gen_subscribe(1, [("rate/#", 1)]), suback(1, [1]))
    bystander = RawPeer(d.port).handshake("bystander")
    pub = RawPeer(d.port, timeout=60).handshake("flood", keepalive=2)

    acked = []
    reader = threading.Thread(target=read_pubacks, args=(pub, SENT, acked))
    reader.start()
    started = time.monotonic()
    # As fast as the socket takes them: the sender blocks once the broker
    # stops reading.
    pub.send(b"".join(gen_publish("rate/%d" % i, b"x" * 32, qos=1, pid=i + 1)
                      for i in range(SENT)))

    # Meanwhile a bystander's PINGREQ is answered (a generous bound: this is
    # about being served at all, not about speed).
    worst = 0.0
    while reader.is_alive() and time.monotonic() - started < 60:
        t = time.monotonic()
        bystander.send_expect(PINGREQ, PINGRESP, timeout=5)
        worst = max(worst, time.monotonic() - t)
        time.sleep(0.1)
    reader.join(timeout=60)
    elapsed = time.monotonic() - started
    assert acked == list(range(1, SENT + 1))
    assert worst < 5
    # Near the limit: one second's burst, then RATE a second.
    assert elapsed >= (SENT - RATE) / RATE * 0.8, elapsed
    assert elapsed < (SENT - RATE) / RATE * 4, elapsed

    # Every acknowledged message arrived, in order.
    topics = []
    for _ in range(SENT):
        byte0, body = sub.read_packet(timeout=30)
        assert byte0 & 0xF0 == 0x30
        topics.append(body[2:2 + int.from_bytes(body[:2], "big")].decode())
        pid = body[2 + int.from_bytes(body[:2], "big"):][:2]
        sub.send(packet(0x40, pid))
    assert topics == ["rate/%d" % i for i in range(SENT)]

    # The paused publisher was not taken for dead: it still answers.
    pub.send_expect(PINGREQ, PINGRESP, timeout=5)
    m = scrape(d)
    assert value(m, "brelvane_publish_rate_pauses_total") >= 1
    assert value(m, "brelvane_publish_rate_paused_seconds_total") > 1
    flood = next(c for c in get_json(d, "/api/clients") if c["client_id"] == "flood")
    assert flood["publish_paused_ms"] > 1000


def test_a_pause_longer_than_the_keep_alive_does_not_end_the_client(served):
    # 10,000 bytes a second: a 40,000-byte message passes on a full bucket
    # and leaves a debt of about 3 s, so the next PUBLISH waits that long,
    # longer than 1.5 times the publisher's keep-alive of 1 s.
    d = served("--no-storage", "--max-publish-bytes-rate", "10000")
    pub = RawPeer(d.port, timeout=30).handshake("big", keepalive=1)
    started = time.monotonic()
    pub.send(gen_publish("big/1", b"b" * 40000, qos=1, pid=1) +
             gen_publish("big/2", b"s", qos=1, pid=2))
    assert pub.read_packet(timeout=5) == (0x40, b"\x00\x01")
    assert pub.read_packet(timeout=30) == (0x40, b"\x00\x02")
    assert time.monotonic() - started > 2  # it was paused, not cut off
    pub.send_expect(PINGREQ, PINGRESP, timeout=5)


def test_the_program_limits_publish_rates_by_default_and_zero_lifts_them(served):
    d = served("--no-storage")
    m = scrape(d)
    assert value(m, "brelvane_publish_rate_pauses_total") == 0
    d2 = served("--no-storage", "--max-publish-rate", "0", "--max-publish-bytes-rate", "0")
    assert "brelvane_publish_rate_pauses_total" not in scrape(d2)
