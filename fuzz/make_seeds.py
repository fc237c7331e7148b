#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (run from anywhere).

The seeds follow each target's input layout (see the comment at the top of
each fuzz_*.cpp). Re-running rewrites the seeds of this script and leaves
other files alone, such as reproducers of fixed findings (crash-*, hang-*).
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SNAPSHOTS = os.path.join(HERE, "..", "tests", "data", "snapshots")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- MQTT packets ---------------------------------------------------------


def varlen(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mstr(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(s)) + s


def packet(first, body):
    return bytes([first]) + varlen(len(body)) + body


def connect(cid, level=4, clean=True, keep_alive=30, will=None, user=None, password=None):
    flags = 0x02 if clean else 0
    if will:
        flags |= 0x04 | (will[2] << 3) | (0x20 if will[3] else 0)
    if user is not None:
        flags |= 0x80
    if password is not None:
        flags |= 0x40
    body = mstr("MQTT") + bytes([level, flags]) + struct.pack(">H", keep_alive)
    if level == 5:
        body += b"\x05\x11\x00\x00\x00\x0a"  # session expiry interval property
    body += mstr(cid)
    if will:
        if level == 5:
            body += b"\x00"
        body += mstr(will[0]) + mstr(will[1])
    if user is not None:
        body += mstr(user)
    if password is not None:
        body += mstr(password)
    return packet(0x10, body)


def subscribe(pid, filters, level=4):
    body = struct.pack(">H", pid) + (b"\x00" if level == 5 else b"")
    for f, q in filters:
        body += mstr(f) + bytes([q])
    return packet(0x82, body)


def unsubscribe(pid, filters, level=4):
    body = struct.pack(">H", pid) + (b"\x00" if level == 5 else b"")
    for f in filters:
        body += mstr(f)
    return packet(0xA2, body)


def publish(topic, payload, qos=0, pid=1, retain=False, level=4):
    body = mstr(topic)
    if qos:
        body += struct.pack(">H", pid)
    if level == 5:
        body += b"\x00"
    body += payload
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body)


def puback(pid):
    return packet(0x40, struct.pack(">H", pid))


PINGREQ = b"\xc0\x00"
DISCONNECT = b"\xe0\x00"


def chunks(*parts):
    """Each part as one receive (split into 256-byte chunks when longer)."""
    out = bytearray()
    for p in parts:
        for i in range(0, len(p), 256):
            piece = p[i:i + 256]
            out.append(len(piece) - 1)
            out += piece
    return bytes(out)


def bytewise(data):
    return b"".join(b"\x00" + bytes([x]) for x in data)


# A level 4 and a level 5 session's packets after CONNECT.
PACKET_SESSION = [subscribe(1, [("a/+", 1), ("a/#", 0), ("+/+/#", 1)]),
                  publish("a/b", b"hello", qos=1, pid=7, retain=True),
                  puback(1), subscribe(2, [("a/b", 1)]), puback(2), PINGREQ,
                  unsubscribe(3, ["a/+", "nope"]), publish("a/b", b"", retain=True), DISCONNECT]
PACKET_S5 = [subscribe(1, [("a/+", 1)], 5), publish("a/b", b"five", 1, 9, level=5),
             unsubscribe(2, ["a/+"], 5), publish("q2", b"x", qos=2, level=5)]


def packet_seeds():
    t = "fuzz_packet"
    BYSTANDER, BYSTANDER_SESSION, DETACHED, USERS = 0x10, 0x20, 0x40, 0x80
    PRE, L5, OWN, PER = 0x01, 0x02, 0x04, 0x08
    session = PACKET_SESSION
    write(t, "v4-session", bytes([BYSTANDER | DETACHED]) + chunks(connect("c"), *session))
    write(t, "v4-one-receive",
          bytes([BYSTANDER | PER]) + chunks(b"".join([connect("c")] + session)))
    s5 = PACKET_S5
    write(t, "v5-session", bytes([BYSTANDER | PER]) + chunks(connect("c5", level=5), *s5))
    write(t, "v4-will-auth",
          bytes([BYSTANDER | USERS]) +
          chunks(connect("w", will=("a/will", b"gone", 1, 1), user="u", password="p"),
                 publish("a/x", b"1"), b"\x30\x03\x00\x01"))
    write(t, "v4-auth-refused", bytes([USERS]) + chunks(connect("w", user="u", password="x")))
    write(t, "v4-take-over-resume",
          bytes([BYSTANDER | BYSTANDER_SESSION | DETACHED]) +
          chunks(connect("b", clean=False), subscribe(1, [("#", 1)]), puback(1)))
    write(t, "v4-resume-detached",
          bytes([DETACHED]) + chunks(connect("d", clean=False), puback(1), puback(2)))
    write(t, "preconnected-own-session",
          bytes([PRE | OWN | BYSTANDER]) +
          chunks(subscribe(1, [("x/#", 1)]), publish("x/1", b"p" * 40, 1, 5, True), puback(1),
                 subscribe(2, [("x/1", 1)]), b"\x62\x02\x00\x05", b"\x50\x02\x00\x05"))
    write(t, "preconnected-v5", bytes([PRE | L5 | PER]) +
          chunks(subscribe(1, [("#", 1)], 5), publish("t", b"z", 1, 3, level=5)))
    write(t, "connect-bytewise", bytes([PER]) + bytewise(connect("slow") + PINGREQ))
    write(t, "remaining-length-too-long", bytes([PRE]) + chunks(b"\x30\xff\xff\xff\x7f"))
    write(t, "remaining-length-max", bytes([PRE]) + chunks(b"\x30\x80\x80\x40\x00\x01a"))
    write(t, "subscribe-33-filters", bytes([PRE]) +
          chunks(subscribe(1, [("f/%d" % i, 1) for i in range(33)])))
    write(t, "server-only-types", bytes([PRE]) +
          chunks(b"\x00\x00", b"\x20\x02\x00\x00", b"\x90\x03\x00\x01\x00", b"\xf0\x00",
                 b"\x10\x00"))
    write(t, "bad-connects", bytes([0]) + chunks(b"\x10\x06\x00\x04MQTT"))
    write(t, "empty-id-v4-persistent", bytes([0]) + chunks(connect("", clean=False)))
    write(t, "empty-id-v5", bytes([0]) + chunks(connect("", level=5)))


# --- Several clients in full protocol mode (fuzz_packet_full) -------------

# Set-up bits and steps of client_script.cpp.
S_USERS, S_BYSTANDER, S_DETACHED, S_PER_PACKET, S_INDEX_CURRENT = 0x01, 0x02, 0x04, 0x08, 0x10


def s_rebuild(n):
    return {1: 0, 2: 1, 4: 2, None: 3}[n] << 5


(RECEIVE, CONNECT, SUBSCRIBE, UNSUBSCRIBE, PUBLISH, ACK, DISCONNECT, DROP, HOST_DROP, LOOP,
 CLOCK, HOST_PUBLISH, PING) = range(13)
IDS = {"x": 0, "y": 1, "z": 2, "": 3}
FILTERS = {"t/x": 0, "t/#": 1, "#": 2, "t/+": 3, "$share/g/t/x": 4, "$share/g/#": 5, "t/y": 6,
           "+/x": 7}
TOPICS = {"t/x": 0, "t/y": 1, "a": 2, "$s": 3}
EXPIRY = {None: 0, 0: 1, 10: 2, "never": 3}
CLOCK_STEPS = [1, 2, 4, 5, 6, 11, 61, 3600]


def st(kind, slot=0, *args):
    return bytes([kind | slot << 4, *args])


def s_connect(slot, cid, level=4, clean=True, expiry=None, will=False, will_delay=False):
    a = IDS[cid] | (4 if level == 5 else 0) | (8 if clean else 0) | EXPIRY[expiry] << 4
    a |= (0x40 if will else 0) | (0x80 if will_delay else 0)
    return st(CONNECT, slot, a)


def s_subscribe(slot, flt, qos=1):
    return st(SUBSCRIBE, slot, FILTERS[flt] | qos << 3)


def s_unsubscribe(slot, flt):
    return st(UNSUBSCRIBE, slot, FILTERS[flt])


def s_publish(slot, topic, qos=0, retain=False, empty=False, pid=1):
    return st(PUBLISH, slot, TOPICS[topic] | qos << 2 | (0x10 if retain else 0) |
              (0x20 if empty else 0) | (pid - 1) << 6)


def s_ack(slot, kind, pid):
    return st(ACK, slot, ["puback", "pubrec", "pubrel", "pubcomp"].index(kind) | (pid - 1) << 2)


def s_disconnect(slot, expiry=None, with_will=False):
    return st(DISCONNECT, slot, {None: 0, 0: 1, 10: 2, 60: 3}[expiry] | (4 if with_will else 0))


def s_clock(seconds):
    return st(CLOCK, 0, CLOCK_STEPS.index(seconds))


def s_receive(slot, data):
    out = bytearray()
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out += bytes([RECEIVE | slot << 4, len(piece) - 1]) + piece
    return bytes(out)


LOOP_END = st(LOOP)
PING_STEP = st(PING)


def client_script_seeds():
    t = "fuzz_packet_full"
    follow = S_INDEX_CURRENT | s_rebuild(1)
    # Both levels and both clean flags, with and without an expiry.
    write(t, "connect-levels", bytes([follow]) + b"".join([
        s_connect(0, "x"), s_connect(1, "y", level=5), s_connect(2, "z", clean=False),
        s_connect(3, "x", level=5, clean=False, expiry=10), s_publish(1, "t/x"), PING_STEP,
        s_connect(2, "", level=5), s_connect(1, "y", level=5, clean=False, expiry="never"),
        LOOP_END]))
    # Subscriptions and publications at every QoS, retained and not.
    write(t, "publish-qos", bytes([s_rebuild(2)]) + b"".join([
        s_connect(0, "x", level=5), s_subscribe(0, "t/#", 2), s_connect(1, "y"),
        s_subscribe(1, "+/x", 1), s_publish(1, "t/x", 0), s_publish(1, "t/x", 1, pid=2),
        s_publish(2, "t/y", 2, retain=True, pid=3), s_ack(2, "pubrel", 3), s_ack(0, "puback", 1),
        s_ack(0, "pubrec", 2), s_ack(0, "pubcomp", 2), s_publish(1, "t/x", 0, retain=True,
                                                                   empty=True),
        st(HOST_PUBLISH, 0, TOPICS["t/x"] | 1 << 2 | 0x10), s_subscribe(2, "t/#", 3), LOOP_END]))
    write(t, "unsubscribe", bytes([follow]) + b"".join([
        s_connect(0, "x", clean=False), s_subscribe(0, "t/x"), s_subscribe(0, "#", 0),
        s_publish(1, "t/x", 1), s_unsubscribe(0, "t/x"), s_publish(1, "t/x", 1, pid=2),
        s_unsubscribe(0, "t/y"), LOOP_END]))
    # A second connection with the same identifier takes the first over.
    write(t, "take-over", bytes([follow | S_BYSTANDER]) + b"".join([
        s_connect(0, "x", clean=False), s_subscribe(0, "t/x"), s_connect(1, "y"),
        s_publish(1, "t/x", 1), s_connect(2, "x", clean=False), s_publish(1, "t/x", 1, pid=2),
        s_connect(0, "x", level=5, clean=False, expiry=10), s_publish(1, "t/x", 1, pid=3),
        LOOP_END]))
    # A stored session resumed after its connection broke, with messages
    # queued meanwhile.
    write(t, "resume-v4", bytes([follow]) + b"".join([
        s_connect(0, "x", clean=False), s_subscribe(0, "t/x"), st(DROP, 0), LOOP_END,
        s_connect(1, "y"), s_subscribe(1, "t/#"), s_publish(2, "t/x", 1), s_publish(2, "t/x", 1),
        s_connect(0, "x", clean=False), s_ack(0, "puback", 1), LOOP_END]))
    write(t, "resume-v5", bytes([S_DETACHED]) + b"".join([
        s_connect(0, "x", level=5, clean=False, expiry=10), s_subscribe(0, "t/x"),
        s_disconnect(0), LOOP_END, s_publish(1, "t/x", 1), s_clock(5),
        s_connect(0, "x", level=5, clean=False, expiry=10), s_disconnect(0, expiry=60),
        LOOP_END]))
    # A clean start ends the stored session.
    write(t, "clean-start", bytes([follow]) + b"".join([
        s_connect(0, "z", clean=False), s_subscribe(0, "t/+"), st(HOST_DROP, 0), LOOP_END,
        s_publish(1, "t/y", 1), s_connect(0, "z", level=5, clean=True, expiry=10),
        s_publish(1, "t/y", 1), LOOP_END]))
    # Wills: published at an abrupt close or on request, held for their delay.
    write(t, "wills", bytes([follow]) + b"".join([
        s_connect(0, "y"), s_subscribe(0, "#"), s_connect(1, "x", will=True), st(DROP, 1),
        LOOP_END, s_connect(1, "x", level=5, will=True), s_disconnect(1, with_will=True),
        LOOP_END, s_connect(2, "z", level=5, clean=False, expiry=10, will=True, will_delay=True),
        st(DROP, 2), LOOP_END, s_clock(2), s_clock(6), LOOP_END]))
    # Sessions expire as the clock moves on; keep-alive and CONNECT deadlines pass.
    write(t, "expiry", bytes([follow | S_DETACHED]) + b"".join([
        s_connect(0, "x", level=5, clean=False, expiry=10), s_subscribe(0, "t/x"), st(DROP, 0),
        LOOP_END, s_connect(1, "y", level=5, clean=False, expiry=10), s_disconnect(1, expiry=0),
        LOOP_END, s_publish(2, "t/x", 1), s_clock(11), s_publish(3, "t/x", 1), s_clock(61),
        LOOP_END, s_connect(0, "x", level=5, clean=False)]))
    write(t, "shared-groups", bytes([follow]) + b"".join([
        s_connect(0, "x", level=5, clean=False, expiry=10), s_subscribe(0, "$share/g/t/x"),
        s_connect(1, "y", level=5), s_subscribe(1, "$share/g/t/x"), s_connect(2, "z"),
        s_publish(2, "t/x", 1), s_publish(2, "t/x", 1, pid=2), st(DROP, 0), LOOP_END,
        s_publish(2, "t/x", 1, pid=3), s_subscribe(1, "$share/g/#", 2), LOOP_END]))
    # One client's raw byte stream, as fuzz_packet's seeds and the
    # reproducers of earlier findings in full mode.
    raw = {
        "raw-v4-session": (S_DETACHED | S_BYSTANDER, [connect("c")] + PACKET_SESSION),
        "raw-v5-session": (S_BYSTANDER | S_PER_PACKET, [connect("c5", level=5)] + PACKET_S5),
        "raw-will-auth": (S_BYSTANDER | S_USERS,
                          [connect("w", will=("a/will", b"gone", 1, 1), user="u", password="p"),
                           publish("a/x", b"1"), b"\x30\x03\x00\x01"]),
        "raw-resume-detached": (S_DETACHED, [connect("d", clean=False), puback(1), puback(2)]),
        "raw-bad-connects": (0, [b"\x10\x06\x00\x04MQTT"]),
        "raw-qos2-then-bad-utf8": (0, [bytes.fromhex(
            "100d00044d5154540402003c00016734080003712f32000979620200093006000361c3287a")]),
        # Acknowledgements with reason codes and properties, allowed and not.
        "raw-v5-acks-checked": (S_BYSTANDER, [
            connect("a5", level=5), b"\x40\x03\x00\x01\x10",
            b"\x70\x0a\x00\x02\x92\x06\x1f\x00\x03abc", b"\x50\x07\x00\x03\x00\x03\x23\x00\x01",
            b"\x40\x02\x00\x00"]),
        # CONNECTs whose payload does not match their flags, and MQTT 3.1.
        "raw-connect-fields": (0, [
            b"\x10\x0d\x00\x04MQTT\x04\x82\x00\x3c\x00\x01c",
            b"\x10\x13\x00\x04MQTT\x04\x02\x00\x3c\x00\x01c\x00\x01u\x00\x01p"]),
        "raw-mqtt31": (S_BYSTANDER, [
            b"\x10\x11\x00\x06MQIsdp\x03\x00\x00\x3c\x00\x03o31",
            b"\x82\x08\x00\x01\x00\x03t/x\x01", b"\x32\x08\x00\x03t/x\x00\x05h"]),
        "raw-v5-qos2-identifiers": (0, [bytes.fromhex(
            "100e00044d5154540502003c00000166820b0001020b050003612f620234100003612f6200070726"
            "00016b00017678620200075002000170020001")]),
    }
    for name, (setup, parts) in raw.items():
        write(t, name, bytes([setup]) + b"".join(s_receive(0, p) for p in parts))


# --- WebSocket --------------------------------------------------------------


def ws_request(protocol=True, deflate=True, key=b"dGhlIHNhbXBsZSBub25jZQ=="):
    head = b"GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    head += b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n"
    if protocol:
        head += b"Sec-WebSocket-Protocol: mqttv3.1, mqtt\r\n"
    if deflate:
        head += b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    return head + b"\r\n"


def frame(first, payload, key=b"\x37\xfa\x21\x3d"):
    n = len(payload)
    if n <= 125:
        head = bytes([first, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


def ws_seeds():
    t = "fuzz_ws"
    write(t, "handshake-full", b"\x00" + ws_request())
    write(t, "handshake-plain", b"\x00" + ws_request(False, False) + b"\x82\x80abcd")
    write(t, "handshake-no-key", b"\x00GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    write(t, "handshake-partial", b"\x00" + ws_request()[:60])
    mqtt = connect("ws") + subscribe(1, [("a/#", 1)]) + publish("a/b", b"hi", 1, 2)
    # Mode 1: a whole connection, handshake first.
    write(t, "client-handshake-then-frames",
          b"\x01" + chunks(ws_request(), frame(0x82, mqtt), frame(0x89, b"ping"),
                           frame(0x88, b"\x03\xe8")))
    write(t, "client-fragmented",
          bytes([0x01 | 0x04]) + chunks(frame(0x02, mqtt[:5]), frame(0x89, b""),
                                        frame(0x00, mqtt[5:20]), frame(0x80, mqtt[20:])))
    write(t, "client-compressed",
          bytes([0x01 | 0x04 | 0x08]) +
          chunks(frame(0xC2, deflate_raw(mqtt)), frame(0xC2, deflate_raw(PINGREQ))))
    packed = deflate_raw(b"\x00" * (2 << 20))
    write(t, "client-deflate-bomb", bytes([0x01 | 0x04 | 0x08 | 0x10]) + chunks(frame(0xC2, packed)))
    write(t, "client-pass-limit", bytes([0x01 | 0x04]) + b"\xff" + frame(0x82, b"") * 1100 +
          frame(0x82, PINGREQ))
    write(t, "client-unmasked", bytes([0x01 | 0x04]) + chunks(b"\x82\x02\xc0\x00"))
    write(t, "client-reader-only",
          bytes([0x01 | 0x04 | 0x08 | 0x20]) +
          chunks(frame(0x82, b"one"), frame(0xC2, deflate_raw(b"two" * 50)), frame(0x81, b"")))
    # Mode 2: inflate with a small cap, then with the connection's cap.
    bomb = deflate_raw(b"\x00" * (4 << 20))
    body = b"".join(b"\x00" + chunks(bomb[i:i + 200])
                    for i in range(0, len(bomb) - 200, 200))
    write(t, "inflate-bomb-small-cap", b"\x02\x10\x00" + body + b"\x01" + chunks(bomb[-200:]))
    write(t, "inflate-bomb-full-cap", b"\x02\x00\x00\x01" + chunks(bomb))
    write(t, "inflate-messages", b"\x02\x00\x00" + b"\x03" + chunks(deflate_raw(b"abc" * 30)) +
          b"\x01" + chunks(deflate_raw(b"xyz")))
    write(t, "inflate-corrupt", b"\x02\x00\x01\x01" + chunks(b"\xff\xff\xff\xff"))
    # Mode 3: round trip.
    write(t, "round-trip-publish", bytes([0x03 | 0x04 | (10 << 3)]) + publish("r", b"q" * 300))
    write(t, "round-trip-empty", bytes([0x03 | 0x04]))
    write(t, "round-trip-random", bytes([0x03]) + bytes((i * 7919) & 0xFF for i in range(200)))


# --- JSON inputs ---------------------------------------------------------------


def auth_seeds():
    t = "fuzz_auth_json"
    seeds = {
        "array": b'[{"username":"u","password":"p"},{"username":"v"}]',
        "object": b'{"users":[{"username":"u","password":"p"}],"users":5}',
        "empty-array": b"[]",
        "empty-object": b"{}",
        "not-json": b"[{",
        "no-valid-user": b'[1,{},{"username":5},{"password":"x"}]',
        "escapes": b'[{"username":"a\\u0000b","password":"\\ud83d\\ude00"}]',
        "long-name": b'[{"username":"' + b"n" * 200 + b'","password":"' + b"p" * 200 + b'"}]',
        "deep": b"[" * 300 + b"]" * 300,
        "duplicate-keys": b'[{"username":"a","username":"b","password":"1","password":"2"}]',
    }
    for name, data in seeds.items():
        write(t, name, data)


def snapshot_seeds():
    t = "fuzz_snapshot_load"

    def read(name):
        with open(os.path.join(SNAPSHOTS, name), "rb") as f:
            return f.read()

    for name in sorted(os.listdir(SNAPSHOTS)):
        if name.startswith("retained_"):
            write(t, name, b"\x01" + read(name))
        elif name.startswith("sessions_"):
            write(t, name, b"\x02" + read(name))
    # Full protocol mode reads the QoS 2 state and the queued and retained
    # messages' properties and expiry.
    for name in ("sessions_properties.json", "sessions_valid.json", "sessions_malformed.json"):
        write(t, "full-" + name, b"\x0a" + read(name))
    for name in ("retained_properties.json", "retained_valid.json", "retained_malformed.json"):
        write(t, "full-" + name, b"\x09" + read(name))
    r = read("retained_valid.json")
    s = read("sessions_valid.json")
    write(t, "both-valid", b"\x03" + struct.pack(">H", len(r)) + r + s)
    write(t, "both-valid-preloaded", b"\x07" + struct.pack(">H", len(r)) + r + s)


def b64_seeds():
    t = "fuzz_b64"
    for i, text in enumerate([b"Zm9vYmFy", b"Zg==", b"Zm8=", b"Z", b"Zm9v\nYmFy", b"-_8=", b"",
                              b"QQ==garbage!", b"QQ\x00!!", b"////", b"A" * 99]):
        write(t, "seed-%02d" % i, text)


def topic_seeds():
    t = "fuzz_topic_match"
    pairs = [("a/+/#", "a/"), ("a/+/#", "a"), ("#", "$SYS/x"), ("+/+", "/"), ("a/#", "a"),
             ("sport/tennis/+", "sport/tennis/player1"), ("+", ""), ("/+", "/"),
             ("a/b", "a/b/c"), ("+/#", "$x"), ("a/+/c", "a//c"), ("+/+/+", "a/b"),
             ("a/#/b", "a/x/b"), ("a+", "a+"), ("", "")]
    for i, (f, tp) in enumerate(pairs):
        write(t, "seed-%02d" % i, f.encode() + b"\x00" + tp.encode())


def config_seeds():
    t = "fuzz_config"
    with open(os.path.join(HERE, "..", "daemon", "dist", "brelvane-mqttd.conf"), "rb") as f:
        write(t, "packaged", f.read())
    texts = [
        b"port = 1883\nws-port = 0\nstorage = /var/lib/x # kept\nlog = yes\nretention-days = 7\n",
        b"  # comment\r\nhttp = 8080\r\nhttp-bind = ::1\r\nquiet = off\r\nstatus-interval = 5",
        b"no-storage = true\nwatch = 1\nusers = u.json\n",
        b"prot = 1\n", b"port 1883\n", b"= x\n", b"port = 1\nport = 2\n", b"log = maybe\n",
        b"storage = a\nno-storage = yes\n", b"port = 1\x00\n", b"http-bind = 0.0.0.0\n",
        b"max-total-mb = 99999999999\nmax-file-mb = -1\n", b"storage = \xff\xfe\n",
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def mosquitto_config_seeds():
    t = "fuzz_mosquitto_config"
    sep = b"\n%%\n"
    texts = [
        # As Debian's package ships it: no listener, so this machine only.
        b"# local settings in conf.d\npid_file /run/mosquitto/mosquitto.pid\n\n"
        b"persistence true\npersistence_location /var/lib/mosquitto/\n\n"
        b"log_dest file /var/log/mosquitto/mosquitto.log\n\ninclude_dir /etc/mosquitto/conf.d\n"
        + sep + b"listener 1883\nallow_anonymous false\npassword_file /etc/mosquitto/passwd\n"
        + sep + b"# nothing\n",
        # TLS, passwords and rules.
        b"per_listener_settings false\nlistener 1883 127.0.0.1\nlistener 8883\n"
        b"certfile /etc/s.pem\nkeyfile /etc/s.key\ncafile /etc/ca.pem\nrequire_certificate true\n"
        b"use_identity_as_username true\ntls_version tlsv1.3\nlistener 9001 ::1\nprotocol websockets\n"
        b"password_file /etc/passwd\nacl_file /etc/acl\nallow_anonymous false\n"
        b"max_connections 100\nmax_queued_messages 0\nmessage_size_limit 1000\nmax_packet_size 100\n",
        b"port 1884\nbind_address localhost\nsocket_domain ipv4\nlistener 1885\nmax_connections -1\n",
        b"per_listener_settings true\nlistener 1\npassword_file a\nlistener 2\npassword_file b\n",
        b"per_listener_settings true\nlistener 1\nallow_anonymous true\nlistener 2\n"
        b"allow_anonymous true\n",
        b"connection up\naddress 10.0.0.1\ntopic # both 0\n",
        b"auth_plugin /usr/lib/x.so\n", b"listener 0 /run/m.sock\n", b"listener 1883 host.lan\n",
        b"log_type all\nlog_dest syslog\nlog_dest topic\nuser mosquitto\nsys_interval 10\n"
        b"max_keepalive 60\nretain_available false\nqueue_qos0_messages false\n",
        b"capath /etc/ssl/certs\n", b"listener 8883\ncertfile s.pem\n",
        b"listener 8883\ncertfile s\nkeyfile k\nuse_identity_as_username true\n",
        b"allow_anonymous maybe\n", b"port = 1883\n", b"max-clients 4\n",
        b"include_dir conf.d\n" + sep + b"include_dir conf.d\n",
        b"listener 1883\n" * 9, b"persistence true\npersistence_location \xff\n",
        b"password_file a\npassword_file b\n",
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def password_seeds():
    t = "fuzz_password_file"
    # Lines mosquitto_passwd wrote ("secret", "hunter2" and 300 times "a").
    tool = [
        b"alice:$7$101$QMVFM/G9vNoxHliK$oUA3/aFzg0c6KQqDx2Cf178YciYLU17DGh3Yl7HzL4DN7MYzsQU1g5SWZKjLvTqPqF6MpS+X958zaeStuZltOg==",
        b"bob:$6$8CCQmfxc/ajjkWwi$m24d7gD9TV4QM7FO6JF9zTl68qPzfsHJSTxc2Bojhf4Um7mzizwhklvcL8GInrTi4aINgRqk7pErnBVJL99zwg==",
        b"x:$7$101$0zLu5Rld+zn3WRlo$xRfRXz7AgBLX5MIPTS1rHUSgtSIOboAWqB62CHrWvw6+Q6sjr5vy/WxsWeZAE0hH8BYqPM1tJU6yDZS+dL4PtQ==",
    ]
    texts = [
        b"\n".join(tool) + b"\n",
        b"# users\r\n\r\n  " + tool[0] + b" \r\n\t# x\n" + tool[1],
        tool[0] + b"\n" + tool[0] + b"\n",
        b"carol:plain\ndave\n:$7$101$QQ$QQ\n",
        b"u:$7$0$QMVFM/G9vNoxHliK$QQ==\nu:$7$99999999999$QQ$QQ\nu:$5$a$b\n",
        tool[1].replace(b"$6$8CC", b"$6$!!C") + b"\n" + tool[2].replace(b"$101$", b"$3$"),
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def passwd_edit_seeds():
    t = "fuzz_passwd_edit"
    alice = (b"alice:$7$101$QMVFM/G9vNoxHliK$oUA3/aFzg0c6KQqDx2Cf178YciYLU17DGh3Yl7HzL4DN7MYzsQU1g5"
             b"SWZKjLvTqPqF6MpS+X958zaeStuZltOg==")
    bob = (b"bob:$6$8CCQmfxc/ajjkWwi$m24d7gD9TV4QM7FO6JF9zTl68qPzfsHJSTxc2Bojhf4Um7mzizwhklvcL8GIn"
           b"rTi4aINgRqk7pErnBVJL99zwg==")
    texts = [
        b"\x00carol\n# team\n" + alice + b"\n\n" + bob + b"\r\n",
        b"\x00alice\n" + alice + b"\n" + bob,
        b"\x01bob\n  " + alice + b"  \n# x\n" + bob + b"\n",
        b"\x01nobody\n" + alice + b"\n",
        b"\x02\n# plain lines\ndave:d4ve\r\n" + alice + b"\n  erin:3rin \nfrank:\n",
        b"\x02\nx:$7$1$QQ$QQ\n", b"\x00a:b\n" + alice, b"\x00 carol\n",
        b"\x01alice\nalice:plain\n",
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def acl_seeds():
    t = "fuzz_acl"
    with open(os.path.join(HERE, "..", "tests", "data", "acl", "acl_file"), "rb") as f:
        rules = f.read()
    queries = b"public/x\nalice/secret\ndev/c1/locked\n$SYS/x\ninbox/u\ndev/c/2/t\n\n/"
    write(t, "shared-table", rules + b"\x00" + queries)
    texts = [
        b"topic read a/#\nuser u\ntopic deny a/b\npattern write d/%c/%u\x00a/b\nd/c1/u\nd/c/2/u",
        b"topic\nuser\ntopic read\npattern read x%c\nfoo bar\ntopic a/#/b\x00a",
        b"  topic   readwrite   with space/+  \r\n\tuser  two words \r\n# c\n\x00with space/x",
        b"topic #\ntopic +/+\x00$SYS\n$SYS/a\n/\n+\n#",
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def tls_seeds():
    """ClientHellos made by Python's ssl module over memory buffers; each
    seed starts with the cursor's length byte 255 (the rest in one piece)
    or cuts the hello into pieces. Their random and key-share bytes differ
    on every run, so a re-run changes these files without changing what
    they cover."""
    import ssl

    def hello(alpn=None, max_version=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(alpn)
        if max_version:
            ctx.maximum_version = max_version
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        conn = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            conn.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()

    t = "fuzz_tls_hello"
    hellos = [hello(), hello(["mqtt"]), hello(["h2", "x-test"]),
              hello(max_version=ssl.TLSVersion.TLSv1_2)]
    for i, h in enumerate(hellos):
        write(t, "hello-%02d" % i, b"\xff" + h)
    # The first hello in pieces of 5, 1 and 100 bytes.
    h = hellos[0]
    write(t, "hello-pieces", b"\x04" + h[:5] + b"\x00" + h[5:6] + b"\x63" + h[6:106]
          + b"\xff" + h[106:])
    write(t, "http", b"\xffGET / HTTP/1.1\r\nHost: x\r\n\r\n")
    write(t, "mqtt-connect", b"\xff" + connect("c"))


# --- forward queue and bridges ---------------------------------------------

def fq_record(seq, topic, payload, qos=1, retain=False):
    body = struct.pack("<QBH", seq, qos | (4 if retain else 0), len(topic)) + topic + payload
    return struct.pack("<II", len(body), zlib.crc32(body)) + body


def fq_ack(seq):
    head = b"BVFA" + struct.pack("<Q", seq)
    return head + struct.pack("<I", zlib.crc32(head))


def forward_queue_seeds():
    t = "fuzz_forward_queue"
    header = b"BVFQSEG1" + struct.pack("<Q", 1)
    records = b"".join(fq_record(s, b"t/%d" % s, bytes(range(s % 7)), s % 3, s % 2 == 0)
                       for s in range(1, 6))
    # First byte: the acknowledgement log's length in units of 4 bytes.
    write(t, "five-records", b"\x00" + header + records)
    write(t, "acked-two", b"\x04" + fq_ack(2) + header + records)
    write(t, "acked-past-end", b"\x04" + fq_ack(99) + header + records)
    write(t, "torn-tail", b"\x00" + header + records[:-3])
    write(t, "flipped-byte", b"\x00" + header + records[:30] + b"\xff" + records[31:])
    write(t, "zero-tail", b"\x00" + header + records + b"\x00" * 32)
    write(t, "empty", b"\x00")
    write(t, "header-only", b"\x00" + header)
    write(t, "wrong-header", b"\x00" + b"BVFQSEG1" + struct.pack("<Q", 7) + records)
    write(t, "torn-ack-log", b"\x05" + fq_ack(3) + b"BVFA" + header + records)
    write(t, "big-record", b"\x00" + header + fq_record(1, b"big", b"x" * 3000, 2, True))


# --- the journal and its append log ----------------------------------------

def jtext16(b):
    return struct.pack("<H", len(b)) + b


def jtext32(b):
    return struct.pack("<I", len(b)) + b


def journal_seeds():
    t = "fuzz_journal_record"
    props = b"\x26\x00\x01k\x00\x01v"
    cid = jtext16(b"client-1")
    records = {
        "retained-set": b"\x01\x01" + jtext16(b"a/b") + b"\x01" + struct.pack("<qIq", 1700000000000, 60, 1700000060000)
        + jtext32(props) + jtext32(b"payload"),
        "retained-delete": b"\x01\x02" + jtext16(b"a/b"),
        "session-created": b"\x01\x03" + cid + struct.pack("<I", 0xFFFFFFFF),
        "subscribed": b"\x01\x04" + cid + jtext16(b"s/+/t") + b"\x2d" + struct.pack("<I", 7),
        "unsubscribed": b"\x01\x05" + cid + jtext16(b"s/+/t"),
        "message-queued": b"\x01\x06" + cid + struct.pack("<H", 9) + jtext16(b"a/b") + b"\x06"
        + struct.pack("<Iq", 0, 0) + jtext32(b"") + jtext32(b"\x00\xff"),
        "message-acknowledged": b"\x01\x07" + cid + struct.pack("<H", 9),
        "message-released": b"\x01\x08" + cid + struct.pack("<H", 9),
        "message-expired": b"\x01\x09" + cid + struct.pack("<H", 9),
        "session-ended": b"\x01\x0a" + cid,
        "unknown-version": b"\x02\x0a" + cid,
    }
    for name, data in records.items():
        write(t, name, data)
    return records


def log_group(first, records):
    body = struct.pack("<QI", first, len(records)) + b"".join(jtext32(r) for r in records)
    return struct.pack("<II", len(body), zlib.crc32(body)) + body


def append_log_seeds(journal):
    t = "fuzz_append_log"
    header = b"BVLOGSG1" + struct.pack("<Q", 1)
    values = list(journal.values())
    groups = log_group(1, values[:3]) + log_group(4, values[3:4]) + log_group(5, values[4:8])
    write(t, "three-groups", header + groups)
    write(t, "torn-tail", header + groups[:-3])
    write(t, "flipped-byte", header + groups[:40] + b"\xff" + groups[41:])
    write(t, "zero-tail", header + groups + b"\x00" * 32)
    write(t, "header-only", header)
    write(t, "empty", b"")
    write(t, "wrong-first-seq", header + log_group(2, values[:1]))
    write(t, "wrong-header", b"BVLOGSG1" + struct.pack("<Q", 7) + groups)


def bridge_config_seeds():
    t = "fuzz_bridge_config"
    texts = [
        b'[{"name": "plant-1", "addresses": ["broker.example:1883", "[::1]:8883"], '
        b'"client_id": "edge-7", "username": "u", "password": "p", "clean_session": true, '
        b'"keep_alive": 30, "protocol_level": 5, "queue_max_bytes": 1048576, '
        b'"rules": [{"direction": "out", "filter": "sensors/#", "qos": 1, '
        b'"local_prefix": "", "remote_prefix": "site7/"}, {"direction": "both", "filter": "", '
        b'"local_prefix": "a", "remote_prefix": "b"}], '
        b'"tls": {"ca": "/etc/ca.pem", "cert": "/etc/c.pem", "key": "/etc/c.key"}}]'
        b"\x00sensors/t1\nsite7/sensors/t1\na\nb\n",
        b'[{"name": "up", "addresses": ["localhost:1883"], "rules": [{"filter": "#", '
        b'"direction": "both", "local_prefix": "L/", "remote_prefix": "R/"}]}]'
        b"\x00L/x\nR/x\nL/\nL\n$SYS/x\n",
        b'[{"name": "up", "addresses": ["h:1"], "rules": [{"filter": "+/a/#", "direction": "in", '
        b'"qos": 2}]}, {"name": "down", "addresses": ["h:2"], "rules": [{"filter": "x"}]}]\x00q/a\n',
        b"[]",
        b'[{"name": "up", "addresses": ["h:1"], "rules": [{"filter": "#", "qos": 3}]}]',
        b'[{"name": "up", "addresses": ["::1:1883"], "rules": [{"filter": "#"}]}]',
    ]
    for i, text in enumerate(texts):
        write(t, "seed-%02d" % i, text)


def properties_seeds():
    # One byte for the section's place (a packet type; 0 is the will), then
    # the section: its length, then the properties.
    t = "fuzz_properties"
    sections = {
        "empty-publish": (3, b""),
        "publish-props": (3, b"\x02\x00\x00\x00\x3c\x26\x00\x01a\x00\x011"
                             b"\x03\x00\x04text\x26\x00\x01a\x00\x012"),
        "connect-props": (1, b"\x21\x00\x14\x22\x00\x0a\x11\x00\x00\x00\x3c"),
        "subscribe-two-ids": (8, b"\x0b\x01\x0b\x02"),
        "will-props": (0, b"\x18\x00\x00\x00\x05\x01\x01\x08\x00\x03a/b"),
        "connack-props": (2, b"\x24\x01\x25\x01\x27\x00\x10\x00\x00\x22\x00\x0a"
                             b"\x12\x00\x03abc\x28\x01\x29\x00\x2a\x00"),
    }
    for name, (where, body) in sections.items():
        write(t, name, bytes([where]) + varlen(len(body)) + body)
    write(t, "overrun", b"\x03\x05\x01\x01")


if __name__ == "__main__":
    packet_seeds()
    client_script_seeds()
    ws_seeds()
    auth_seeds()
    snapshot_seeds()
    b64_seeds()
    topic_seeds()
    config_seeds()
    mosquitto_config_seeds()
    password_seeds()
    passwd_edit_seeds()
    acl_seeds()
    tls_seeds()
    forward_queue_seeds()
    append_log_seeds(journal_seeds())
    bridge_config_seeds()
    properties_seeds()
