"""Malformed packets in full protocol mode, over raw sockets: each row is the
bytes a client sends and the bytes it gets back, at level 4 and level 5.
A row ends either in the close (after the bytes shown: a level 5 client's
DISCONNECT, or nothing) or with the connection still serving a PINGREQ.
CONNECT rows are the client's first packet; the others follow an accepted
CONNECT."""
import struct

import pytest

from mqttpkt import PINGREQ, PINGRESP, RawPeer, mqtt_str, packet, varlen

CLOSE = "close"


def closed(reply=b""):
    return (CLOSE, reply)


def disconnect(code):
    return closed(bytes([0xE0, 0x01, code]))


def props(body):
    return varlen(len(body)) + body


def raw_connect(level, flags, payload, connect_props=b""):
    """A CONNECT with the flags and payload as given, keep-alive 60; level 5
    adds its property section (empty unless given)."""
    section = props(connect_props) if level == 5 else b""
    return packet(0x10, mqtt_str("MQTT") + bytes([level, flags]) + struct.pack("!H", 60) +
                  section + payload)


def will_section(level):
    return b"\x00" if level == 5 else b""


def both(build):
    """The row's bytes at each level, from build(level)."""
    return build(4), build(5)


def connect_rows():
    rows = {}
    for flag in (1, 2, 4, 8):
        rows["connect fixed-header flag %d" % flag] = both(
            lambda lv, f=flag: bytes([0x10 | f]) + raw_connect(lv, 0x02, mqtt_str("c"))[1:])
    rows.update({
        "connect without a client identifier field": both(lambda lv: raw_connect(lv, 0x02, b"")),
        "will flag, will topic missing": both(lambda lv: raw_connect(
            lv, 0x06, mqtt_str("c") + will_section(lv))),
        "will flag, will message missing": both(lambda lv: raw_connect(
            lv, 0x06, mqtt_str("c") + will_section(lv) + mqtt_str("w"))),
        "empty will topic": both(lambda lv: raw_connect(
            lv, 0x06, mqtt_str("c") + will_section(lv) + mqtt_str("") + mqtt_str("m"))),
        "wildcard in the will topic": both(lambda lv: raw_connect(
            lv, 0x06, mqtt_str("c") + will_section(lv) + mqtt_str("w/#") + mqtt_str("m"))),
        "user name flag, field missing": both(lambda lv: raw_connect(lv, 0x82, mqtt_str("c"))),
        "password flag, field missing": both(lambda lv: raw_connect(
            lv, 0xC2, mqtt_str("c") + mqtt_str("u"))),
        "user name without its flag": both(lambda lv: raw_connect(
            lv, 0x02, mqtt_str("c") + mqtt_str("u"))),
        "password without its flag": both(lambda lv: raw_connect(
            lv, 0x82, mqtt_str("c") + mqtt_str("u") + mqtt_str("p"))),
        "bytes after the last field": both(lambda lv: raw_connect(
            lv, 0x02, mqtt_str("c") + b"\x00")),
        # No CONNACK fits in two bytes: the connection closes unanswered.
        "maximum packet size 2": (None, raw_connect(5, 0x02, mqtt_str("c"),
                                                    b"\x27\x00\x00\x00\x02")),
    })
    return {name: (l4, l5, closed(), closed()) for name, (l4, l5) in rows.items()}


def ack(byte0, body):
    return packet(byte0, body)


# After CONNECT: (level 4 bytes, level 5 bytes, level 4 outcome, level 5
# outcome); None where a row means nothing at that level. An outcome is the
# bytes answered while the connection stays, or closed(...).
AFTER_CONNECT = {
    "puback of no bytes": (ack(0x40, b""), ack(0x40, b""), closed(), disconnect(0x81)),
    "puback of one byte": (ack(0x40, b"\x00"), ack(0x40, b"\x00"), closed(), disconnect(0x81)),
    "pubrec of one byte": (ack(0x50, b"\x00"), ack(0x50, b"\x00"), closed(), disconnect(0x81)),
    "pubrel of one byte": (ack(0x62, b"\x00"), ack(0x62, b"\x00"), closed(), disconnect(0x81)),
    "pubcomp of one byte": (ack(0x70, b"\x00"), ack(0x70, b"\x00"), closed(), disconnect(0x81)),
    "puback identifier 0": (ack(0x40, b"\x00\x00"),) * 2 + (closed(), disconnect(0x82)),
    "pubrec identifier 0": (ack(0x50, b"\x00\x00"),) * 2 + (closed(), disconnect(0x82)),
    "pubrel identifier 0": (ack(0x62, b"\x00\x00"),) * 2 + (closed(), disconnect(0x82)),
    "pubcomp identifier 0": (ack(0x70, b"\x00\x00"),) * 2 + (closed(), disconnect(0x82)),
    # Level 4 acknowledgements are the identifier alone; level 5 may add a
    # reason code and properties.
    "puback with a reason code": (ack(0x40, b"\x00\x05\x00"),) * 2 + (closed(), b""),
    "pubcomp with reason 0x92 and a reason string": (
        None, ack(0x70, b"\x00\x05\x92" + props(b"\x1f" + mqtt_str("gone"))), None, b""),
    "puback with a reason a puback may not carry": (
        None, ack(0x40, b"\x00\x05\x92"), None, disconnect(0x82)),
    "pubcomp with a reason a pubcomp may not carry": (
        None, ack(0x70, b"\x00\x05\x10"), None, disconnect(0x82)),
    "puback with a topic alias": (
        None, ack(0x40, b"\x00\x05\x00" + props(b"\x23\x00\x01")), None, disconnect(0x81)),
    "pubrec with a subscription identifier": (
        None, ack(0x50, b"\x00\x05\x00" + props(b"\x0b\x01")), None, disconnect(0x81)),
    "pubrel with a content type": (
        None, ack(0x62, b"\x00\x05\x00" + props(b"\x03" + mqtt_str("t"))), None, disconnect(0x81)),
    "pubcomp with the reason string twice": (
        None, ack(0x70, b"\x00\x05\x00" + props(b"\x1f" + mqtt_str("a") + b"\x1f" + mqtt_str("b"))),
        None, disconnect(0x82)),
    "puback property section past the end": (
        None, ack(0x40, b"\x00\x05\x00\x05\x1f"), None, disconnect(0x81)),
    "puback bytes after its properties": (
        None, ack(0x40, b"\x00\x05\x00\x00\x00"), None, disconnect(0x81)),
    "pingreq with a body": (b"\xc0\x01\x00",) * 2 + (closed(), disconnect(0x81)),
    "disconnect with a body at level 4": (b"\xe0\x01\x00", None, closed(), None),
    "subscribe to an empty filter": (
        packet(0x82, b"\x00\x07" + mqtt_str("") + b"\x00"),
        packet(0x82, b"\x00\x07\x00" + mqtt_str("") + b"\x00"),
        closed(), b"\x90\x04\x00\x07\x00\x8f"),
    "unsubscribe from an empty filter": (
        packet(0xA2, b"\x00\x07" + mqtt_str("")), None, closed(), None),
    "subscribe asking for QoS 3": (
        packet(0x82, b"\x00\x07" + mqtt_str("t") + b"\x03"),
        packet(0x82, b"\x00\x07\x00" + mqtt_str("t") + b"\x03"),
        closed(), disconnect(0x82)),
    "subscribe with retain handling 3": (
        None, packet(0x82, b"\x00\x07\x00" + mqtt_str("t") + b"\x30"), None, disconnect(0x82)),
    "subscribe with a reserved option bit": (
        packet(0x82, b"\x00\x07" + mqtt_str("t") + b"\x40"),
        packet(0x82, b"\x00\x07\x00" + mqtt_str("t") + b"\x40"),
        closed(), disconnect(0x81)),
    "subscribe with a topic alias property": (
        None, packet(0x82, b"\x00\x07" + props(b"\x23\x00\x01") + mqtt_str("t") + b"\x00"),
        None, disconnect(0x81)),
    "subscribe with subscription identifier 0": (
        None, packet(0x82, b"\x00\x07" + props(b"\x0b\x00") + mqtt_str("t") + b"\x00"),
        None, disconnect(0x82)),
    "unsubscribe with a subscription identifier": (
        None, packet(0xA2, b"\x00\x07" + props(b"\x0b\x01") + mqtt_str("t")),
        None, disconnect(0x81)),
    "publish with DUP at QoS 0": (
        packet(0x38, mqtt_str("t") + b"x"), packet(0x38, mqtt_str("t") + b"\x00x"),
        closed(), disconnect(0x82)),
    "publish to an empty topic without an alias": (
        packet(0x30, mqtt_str("") + b"x"), packet(0x30, mqtt_str("") + b"\x00x"),
        closed(), disconnect(0x82)),
    "publish with a wildcard in its topic": (
        packet(0x30, mqtt_str("t/+") + b"x"), packet(0x30, mqtt_str("t/+") + b"\x00x"),
        closed(), disconnect(0x90)),
    "publish with a NUL in its topic": (
        packet(0x30, mqtt_str("t\x00") + b"x"), packet(0x30, mqtt_str("t\x00") + b"\x00x"),
        closed(), disconnect(0x81)),
    "publish with a subscription identifier": (
        None, packet(0x30, mqtt_str("t") + props(b"\x0b\x01") + b"x"), None, disconnect(0x82)),
    "publish with topic alias 0": (
        None, packet(0x30, mqtt_str("t") + props(b"\x23\x00\x00") + b"x"), None, disconnect(0x94)),
}

ROWS = {**connect_rows(), **AFTER_CONNECT}
IS_CONNECT_ROW = set(connect_rows())


def accepted(p, client_id, level):
    """CONNECT, and a CONNACK accepting it (full mode's level 5 CONNACK
    carries properties, so only its code is compared)."""
    p.send(raw_connect(level, 0x02, mqtt_str(client_id)))
    b0, body = p.read_packet()
    assert (b0, body[:2]) == (0x20, b"\x00\x00"), "CONNACK %02x %s" % (b0, body.hex(" "))


def read_until_closed(p):
    got = b""
    while True:
        try:
            chunk = p.sock.recv(4096)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return got
        got += chunk


@pytest.mark.parametrize("level", [4, 5])
@pytest.mark.parametrize("name", list(ROWS))
def test_full_mode_packet_table(full_broker, name, level):
    l4, l5, out4, out5 = ROWS[name]
    sent, want = (l4, out4) if level == 4 else (l5, out5)
    if sent is None:
        pytest.skip("nothing to send at level %d" % level)
    with RawPeer(full_broker.port) as p:
        if name not in IS_CONNECT_ROW:
            accepted(p, "strict", level)
        p.send(sent)
        if isinstance(want, tuple):
            assert read_until_closed(p).hex(" ") == want[1].hex(" ")
        else:
            p.send(PINGREQ)
            p.expect(want + PINGRESP)
    # Only the offending connection went.
    with RawPeer(full_broker.port) as q:
        accepted(q, "after", level)


@pytest.mark.parametrize("level", [4, 5])
@pytest.mark.parametrize("name", sorted(IS_CONNECT_ROW))
def test_default_mode_still_accepts_the_connect_rows(broker, name, level):
    """The default mode reads these CONNECTs as it always has: accepted."""
    sent = ROWS[name][0 if level == 4 else 1]
    if sent is None:
        pytest.skip("nothing to send at level %d" % level)
    with RawPeer(broker.port) as p:
        p.send(sent)
        b0, body = p.read_packet()
        assert (b0, body[:2]) == (0x20, b"\x00\x00")


def connect31(client_id, clean=True):
    """An MQTT 3.1 CONNECT: protocol name "MQIsdp", level 3."""
    return packet(0x10, mqtt_str("MQIsdp") + bytes([3, 0x02 if clean else 0x00]) +
                  struct.pack("!H", 60) + mqtt_str(client_id))


# MQTT 3.1 in full mode: the CONNECT and what answers it; closed(...) where
# the connection ends after the answer.
MQTT31 = {
    "accepted": (connect31("old"), b"\x20\x02\x00\x00"),
    "identifier of 23 bytes": (connect31("x" * 23), b"\x20\x02\x00\x00"),
    "identifier of 24 bytes": (connect31("x" * 24), closed(b"\x20\x02\x00\x02")),
    "empty identifier": (connect31(""), closed(b"\x20\x02\x00\x02")),
    "empty identifier, clean 0": (connect31("", clean=False), closed(b"\x20\x02\x00\x02")),
    "old name at level 4": (packet(0x10, mqtt_str("MQIsdp") + b"\x04\x02\x00\x3c" +
                                   mqtt_str("c")), closed(b"\x20\x02\x00\x01")),
    "new name at level 3": (packet(0x10, mqtt_str("MQTT") + b"\x03\x02\x00\x3c" + mqtt_str("c")),
                            closed(b"\x20\x02\x00\x01")),
}


@pytest.mark.parametrize("name", list(MQTT31))
def test_mqtt31_connect_table(full_broker, name):
    sent, want = MQTT31[name]
    with RawPeer(full_broker.port) as p:
        p.send(sent)
        if isinstance(want, tuple):
            assert read_until_closed(p).hex(" ") == want[1].hex(" ")
        else:
            p.send_expect(PINGREQ, want + PINGRESP)


def test_mqtt31_client_is_served_as_level_4(full_broker):
    """Subscribe, publish at QoS 1 and a resumed session, with MQTT 3.1's
    CONNACK: its second byte is 0 even when a session is resumed."""
    with RawPeer(full_broker.port) as sub:
        sub.send_expect(connect31("sub31", clean=False), b"\x20\x02\x00\x00")
        sub.send_expect(packet(0x82, b"\x00\x01" + mqtt_str("t/31") + b"\x01"),
                        b"\x90\x03\x00\x01\x01")
        with RawPeer(full_broker.port) as pub:
            pub.send_expect(connect31("pub31"), b"\x20\x02\x00\x00")
            pub.send_expect(packet(0x32, mqtt_str("t/31") + b"\x00\x05hi"), b"\x40\x02\x00\x05")
        b0, body = sub.read_packet()
        assert b0 == 0x32 and body[:6] == mqtt_str("t/31") and body[8:] == b"hi"
        sub.send(packet(0x40, body[6:8]) + b"\xe0\x00")
        # The broker has read the PUBACK once it closes after the DISCONNECT;
        # a new connection taking over before that would get the message again.
        sub.expect_closed()
    with RawPeer(full_broker.port) as again:
        again.send_expect(connect31("sub31", clean=False), b"\x20\x02\x00\x00")
        again.send_expect(PINGREQ, PINGRESP)
