// Full protocol mode with level 5 clients: the CONNACK's properties, the
// checks on the properties clients send, PUBLISH properties forwarded to
// level 5 subscribers (and left out for level 4 ones), the Message Expiry
// Interval, topic aliases, reason codes on acknowledgements, Session Expiry
// and the will's delay. The default mode's level 5 bytes are checked at the
// end: they stay as they always were.
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"
#include "os/clock.h"

namespace bvt {
namespace {

using namespace v5;

class Mqtt5 : public full_mode_test {
 protected:
  static void subscribe5(test_client& c, const std::string& filter, int qos) {
    subscribe(c, filter, qos, qos, 5);
  }
};

TEST_F(Mqtt5, ConnackTellsWhatTheBrokerOffers) {
  // Checked byte for byte, so a value that changes shows here.
  test_client c(port_);
  c.send(v5::connect_packet(connect5{}));
  c.expect_hex(
      "20 16 00 00 13"
      " 21 03 e8"           // Receive Maximum 1000 (QoS 2 awaiting release)
      " 25 01"              // Retain Available
      " 27 00 10 00 04"     // Maximum Packet Size 1048580
      " 22 00 10"           // Topic Alias Maximum 16
      " 28 01 29 01 2a 01"  // wildcards, subscription identifiers, shared subscriptions
  );
}

TEST_F(Mqtt5, EmptyClientIdentifierIsAssignedAndTold) {
  test_client c(port_);
  connect5 o;
  o.client_id = "";
  c.send(v5::connect_packet(o));
  const bytes got = c.read_packet();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], 0x20);
  EXPECT_EQ(got[3], 0x00);
  // The assigned identifier is the last property.
  const std::string text(got.begin(), got.end());
  const size_t at = text.find("client_");
  ASSERT_NE(at, std::string::npos) << to_hex(got);
  EXPECT_EQ(got[at - 3], ASSIGNED_ID);
  EXPECT_EQ(static_cast<size_t>(got[at - 2] << 8 | got[at - 1]), got.size() - at);
}

TEST_F(Mqtt5, SessionExpiryAboveTheMaximumIsCutAndTold) {
  test_client c(port_);
  connect5 o;
  o.props = section({u32_prop(SESSION_EXPIRY, 0xFFFFFFFF)});
  c.send(v5::connect_packet(o));
  c.expect(full_connack(false, {u32_prop(SESSION_EXPIRY, 7 * 24 * 3600)}));
}

// CONNECT properties the broker refuses: the CONNACK's reason code, then the
// connection closes.
struct refused_connect {
  const char* name;
  connect5 packet;
  uint8_t code;
};

connect5 with_props(bytes props) {
  connect5 o;
  o.props = std::move(props);
  return o;
}

connect5 with_will(bytes will_props, std::string payload) {
  connect5 o;
  o.will = true;
  o.will_topic = "w";
  o.will_props = std::move(will_props);
  o.will_payload = std::move(payload);
  return o;
}

class RefusedConnect : public Mqtt5, public ::testing::WithParamInterface<refused_connect> {};

TEST_P(RefusedConnect, AnsweredWithTheReasonAndClosed) {
  test_client c(port_);
  c.send(v5::connect_packet(GetParam().packet));
  c.expect(bytes{0x20, 0x03, 0x00, GetParam().code, 0x00});
  EXPECT_TRUE(c.closed_within(3000));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConnect,
    ::testing::Values(
        refused_connect{
            "ReceiveMaximumTwice",
            with_props(section({u16_prop(RECEIVE_MAXIMUM, 1), u16_prop(RECEIVE_MAXIMUM, 2)})),
            0x82},
        refused_connect{"ReceiveMaximumZero", with_props(section({u16_prop(RECEIVE_MAXIMUM, 0)})),
                        0x82},
        refused_connect{"TopicAliasInConnect", with_props(section({u16_prop(TOPIC_ALIAS, 1)})),
                        0x81},
        refused_connect{"SectionPastThePacket", with_props(bytes{0x09, 0x21, 0x00}), 0x81},
        refused_connect{"UserPropertyNotUtf8",
                        with_props(section({bytes{USER_PROPERTY, 0, 1, 0xFF, 0, 0}})), 0x81},
        refused_connect{"AuthenticationMethod",
                        with_props(section({str_prop(AUTH_METHOD, "SCRAM-SHA-1")})), 0x8C},
        refused_connect{"WillPropertyOnlyAPublishMayCarry",
                        with_will(section({u16_prop(TOPIC_ALIAS, 1)}), "x"), 0x81},
        refused_connect{"WillMarkedUtf8ButNot",
                        with_will(section({byte_prop(PAYLOAD_FORMAT, 1)}), "\xC3\x28"), 0x99}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The application properties reach a level 5 subscriber as published (the
// expiry as the time left); a level 4 subscriber gets the bare message.
TEST_F(Mqtt5, PublishPropertiesForwardedToLevel5Only) {
  test_client sub5 = connected("sub5");
  subscribe5(sub5, "p/#", 1);
  test_client sub4(port_);
  sub4.handshake(opts("sub4"));
  sub4.subscribe_to("p/#", 0);

  test_client pub = connected("pub");
  const bytes app = concat({pair_prop("k", "v"), pair_prop("k", "w"), str_prop(CONTENT_TYPE, "t/x"),
                            str_prop(RESPONSE_TOPIC, "r/1"), str_prop(CORRELATION_DATA, "\x01\x02"),
                            byte_prop(PAYLOAD_FORMAT, 1)});
  pub.send(v5::publish_packet(
      "p/a", "hi", 1, 5,
      concat({varlen(static_cast<uint32_t>(app.size() + 5)), app, u32_prop(MESSAGE_EXPIRY, 60)})));
  pub.expect(bytes{0x40, 0x02, 0x00, 0x05});

  const publish5 got = parse_publish(sub5.read_packet());
  EXPECT_EQ(got.topic, "p/a");
  EXPECT_EQ(got.payload, "hi");
  // The expiry comes first, with the time left (no second has passed).
  EXPECT_EQ(to_hex(got.props), to_hex(concat({u32_prop(MESSAGE_EXPIRY, 60), app})));
  sub4.expect_publish("p/a", "hi", 0);
}

TEST_F(Mqtt5, LevelFourPublisherReachesLevel5WithoutProperties) {
  test_client sub5 = connected("sub5");
  subscribe5(sub5, "q", 0);
  test_client pub(port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet("q", "plain"));
  sub5.expect_publish("q", "plain", 0, 0, false, 5);
}

// A payload marked as UTF-8 that is not is refused with 0x99, with a Reason
// String unless the client turned problem information off; it is not
// routed.
TEST_F(Mqtt5, PayloadNotMatchingItsFormatIsRefused) {
  test_client sub = connected("sub");
  subscribe5(sub, "u", 1);
  struct variant {
    bytes connect_props;
    uint8_t first;
    bool reason_string;
  };
  for (const variant& v : {variant{{0x00}, 1, true},
                           variant{section({byte_prop(REQUEST_PROBLEM_INFO, 0)}), 2, false}}) {
    test_client pub = connected("pub" + std::to_string(v.first), v.connect_props);
    const bytes marked = section({byte_prop(PAYLOAD_FORMAT, 1)});
    pub.send(v5::publish_packet("u", "\xFF\xFE", 1, v.first, marked));
    const bytes ack = pub.read_packet();
    ASSERT_GE(ack.size(), 5u) << to_hex(ack);
    EXPECT_EQ(ack[0], 0x40);
    EXPECT_EQ(ack[3], v.first);
    EXPECT_EQ(ack[4], 0x99);
    if (v.reason_string) {
      ASSERT_GT(ack.size(), 7u);
      EXPECT_EQ(ack[6], REASON_STRING);
    } else {
      EXPECT_EQ(ack.size(), 5u) << to_hex(ack);
    }
    // QoS 2 the same, with PUBREC.
    pub.send(v5::publish_packet("u", "\xC0\x80", 2, 9, marked));
    const bytes rec = pub.read_packet();
    ASSERT_GE(rec.size(), 5u);
    EXPECT_EQ(rec[0], 0x50);
    EXPECT_EQ(rec[4], 0x99);
    // Valid UTF-8 goes through.
    pub.send(v5::publish_packet("u", "ok \xC3\xA9", 0, 0, marked));
  }
  for (int i = 0; i < 2; ++i) {
    const publish5 got = parse_publish(sub.read_packet());
    EXPECT_EQ(got.payload, "ok \xC3\xA9");
  }
  sub.ping();
}

// A message that waits in a session queue past its expiry is not delivered;
// one still within it is delivered with the time it has left.
TEST_F(Mqtt5, MessageExpiryCountedWhileQueued) {
  const bytes keep = section({u32_prop(SESSION_EXPIRY, 600)});
  {
    test_client sub = connected("sub", keep, false);
    subscribe5(sub, "e/#", 1);
  }
  test_client pub = connected("pub");
  pub.send(v5::publish_packet("e/short", "1", 1, 1, section({u32_prop(MESSAGE_EXPIRY, 10)})));
  pub.expect(bytes{0x40, 0x02, 0x00, 0x01});
  pub.send(v5::publish_packet("e/long", "2", 1, 2, section({u32_prop(MESSAGE_EXPIRY, 100)})));
  pub.expect(bytes{0x40, 0x02, 0x00, 0x02});
  bvm::os::test_shift_mono_clock(30);
  test_client sub = connected("sub", keep, false, true);
  const publish5 got = parse_publish(sub.read_packet());
  bvm::os::test_shift_mono_clock(-30);
  EXPECT_EQ(got.topic, "e/long");
  EXPECT_EQ(to_hex(got.props), to_hex(u32_prop(MESSAGE_EXPIRY, 70)));
  sub.ping();  // the expired one never came
}

// Topic aliases: set up with a topic, then used with an empty one; an alias
// above the maximum or never set up closes the connection.
TEST_F(Mqtt5, TopicAliasesFromTheClient) {
  test_client sub = connected("sub");
  subscribe5(sub, "al/#", 0);
  test_client pub = connected("pub");
  pub.send(v5::publish_packet("al/one", "a", 0, 0, section({u16_prop(TOPIC_ALIAS, 3)})));
  pub.send(v5::publish_packet("", "b", 0, 0, section({u16_prop(TOPIC_ALIAS, 3)})));
  pub.send(v5::publish_packet("al/two", "c", 0, 0, section({u16_prop(TOPIC_ALIAS, 3)})));
  pub.send(v5::publish_packet("", "d", 0, 0, section({u16_prop(TOPIC_ALIAS, 3)})));
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"al/one", "a"}, {"al/one", "b"}, {"al/two", "c"}, {"al/two", "d"}}) {
    const publish5 got = parse_publish(sub.read_packet());
    EXPECT_EQ(got.topic, topic);
    EXPECT_EQ(got.payload, payload);
    EXPECT_TRUE(got.props.empty()) << "the alias is not forwarded";
  }
}

// PUBLISH packets that close the connection with a DISCONNECT's reason.
struct closing_publish {
  const char* name;
  bytes packet;
  uint8_t code;
};

class ClosingPublish : public Mqtt5, public ::testing::WithParamInterface<closing_publish> {};

TEST_P(ClosingPublish, DisconnectWithTheReason) {
  test_client sub = connected("sub");
  subscribe5(sub, "#", 0);
  test_client pub = connected("pub");
  pub.send(GetParam().packet);
  pub.expect_close_after(to_hex(bytes{0xE0, 0x01, GetParam().code}), 3000);
  sub.ping();  // nothing was routed
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingPublish,
    ::testing::Values(
        closing_publish{"AliasAboveTheMaximum",
                        v5::publish_packet("t", "x", 0, 0, section({u16_prop(TOPIC_ALIAS, 17)})),
                        0x94},
        closing_publish{"AliasNeverSetUp",
                        v5::publish_packet("", "x", 0, 0, section({u16_prop(TOPIC_ALIAS, 2)})),
                        0x82},
        closing_publish{
            "SubscriptionIdentifierFromAClient",
            v5::publish_packet("t", "x", 0, 0, section({varint_prop(SUBSCRIPTION_ID, 1)})), 0x82},
        closing_publish{
            "ContentTypeTwice",
            v5::publish_packet("t", "x", 0, 0,
                               section({str_prop(CONTENT_TYPE, "a"), str_prop(CONTENT_TYPE, "b")})),
            0x82},
        closing_publish{"StringPastTheSection",
                        v5::publish_packet("t", "", 0, 0, bytes{0x03, 0x03, 0x00, 0x09}), 0x81}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Mqtt5, PubrelForAnUnknownIdentifierIsAnsweredNotFound) {
  test_client c = connected("c");
  c.send(bytes{0x62, 0x02, 0x00, 0x2A});
  c.expect(bytes{0x70, 0x03, 0x00, 0x2A, 0x92});
  c.send(v5::publish_packet("t", "x", 2, 0x2B, bytes{0x00}));
  c.expect(bytes{0x50, 0x02, 0x00, 0x2B});
  c.send(bytes{0x62, 0x02, 0x00, 0x2B});
  c.expect(bytes{0x70, 0x02, 0x00, 0x2B});
}

TEST_F(Mqtt5, SubackSaysWhyAFilterIsRefused) {
  test_client c = connected("c");
  c.send(subscribe_packet(1, {{"a/#/b", 1}, {"ok/+", 1}}, 5));
  c.expect(bytes{0x90, 0x05, 0x00, 0x01, 0x00, 0x8F, 0x01});
}

// The sessions report tells a session's expiry: its interval, and while
// the client is away the time it ends; discarding it ends it at once.
TEST_F(Mqtt5, SessionReportShowsTheExpiryAndTheHostDiscardsIt) {
  const bytes keep = section({u32_prop(SESSION_EXPIRY, 600)});
  const std::string id = "\"client_id\":\"e\"";
  {
    test_client sub = connected("e", keep, false);
    subscribe5(sub, "k", 1);
    const std::string bound = brelvane_sessions_json();
    EXPECT_NE(bound.find("\"expiry_interval\":600}"), std::string::npos) << bound;
    EXPECT_EQ(brelvane_discard_session("e"), -1);
    EXPECT_STREQ(mqtt_last_error(), "Session in use: its client is connected");
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  const std::string away = brelvane_sessions_json();
  const size_t at = away.find("\"last_seen\":");
  ASSERT_NE(at, std::string::npos) << away;
  const long long last_seen = std::stoll(away.substr(at + 12));
  EXPECT_NE(away.find("\"expiry_interval\":600,\"expires_at\":" + std::to_string(last_seen + 600)),
            std::string::npos)
      << away;
  EXPECT_EQ(brelvane_discard_session("e"), 0);
  EXPECT_EQ(std::string(brelvane_sessions_json()).find(id), std::string::npos);
  EXPECT_EQ(brelvane_discard_session("e"), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such session");
  EXPECT_EQ(brelvane_discard_session(nullptr), -1);
  // Nothing of it is left for a new connection.
  test_client again = connected("e", keep, false, false);
  again.ping();
}

// Session Expiry: Clean Start 0 with an interval resumes the session; it
// ends once the interval has passed with no connection; Clean Start 1 ends
// it at once.
TEST_F(Mqtt5, SessionKeptForItsIntervalThenEnds) {
  const bytes keep = section({u32_prop(SESSION_EXPIRY, 60)});
  {
    test_client sub = connected("s", keep, false);
    subscribe5(sub, "k", 1);
  }
  ASSERT_EQ(mqtt_publish("k", "queued", 1, 0), 0);
  {
    test_client sub = connected("s", keep, false, true);
    const publish5 got = parse_publish(sub.read_packet());
    EXPECT_EQ(got.payload, "queued");
    sub.send(puback_packet(got.id));
    sub.ping();
  }
  // The interval counts from the end of the connection, as the broker saw it.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  bvm::os::test_shift_wall_clock(61);
  // The loop ends it within a second or so; a CONNECT then finds nothing.
  EXPECT_TRUE(eventually(
      [] { return std::string(brelvane_sessions_json()).find("\"s\"") == std::string::npos; }));
  bvm::os::test_shift_wall_clock(-61);
  test_client again = connected("s", keep, false, false);
  again.ping();
}

TEST_F(Mqtt5, WithoutAnIntervalTheSessionEndsWithTheConnection) {
  {
    test_client sub = connected("s", {0x00}, false);
    subscribe5(sub, "k", 1);
  }
  ASSERT_EQ(mqtt_publish("k", "lost", 1, 0), 0);
  test_client sub = connected("s", {0x00}, false, false);
  sub.ping();
}

// A will with a delay waits; the client coming back in time cancels it.
TEST_F(Mqtt5, WillDelayedAndCancelledByAReturn) {
  test_client watcher = connected("watcher");
  subscribe5(watcher, "w", 0);
  connect5 o;
  o.client_id = "dying";
  o.props = section({u32_prop(SESSION_EXPIRY, 60)});
  o.will = true;
  o.will_topic = "w";
  o.will_payload = "gone";
  o.will_props = section({u32_prop(WILL_DELAY, 2), pair_prop("why", "test")});
  {
    test_client c(port_);
    c.send(v5::connect_packet(o));
    c.expect(full_connack(false));
  }  // closed without DISCONNECT
  EXPECT_TRUE(watcher.silent_for(500));
  {
    test_client back(port_);
    o.clean = false;
    back.send(v5::connect_packet(o));
    back.expect(full_connack(true));
    back.send(bytes{0xE0, 0x00});  // normal disconnection: no will
  }
  EXPECT_TRUE(watcher.silent_for(2500));
  // Gone for good this time: the will comes after its delay, properties and all.
  {
    test_client c(port_);
    c.send(v5::connect_packet(o));
    c.expect(full_connack(true));
  }
  const publish5 got = parse_publish(watcher.read_packet(5000));
  EXPECT_EQ(got.payload, "gone");
  EXPECT_EQ(to_hex(got.props), to_hex(pair_prop("why", "test")));
}

// DISCONNECT with reason 0x04 asks for the will.
TEST_F(Mqtt5, DisconnectWithWillMessage) {
  test_client watcher = connected("watcher");
  subscribe5(watcher, "w", 0);
  test_client c(port_);
  c.send(v5::connect_packet(with_will({0x00}, "bye")));
  c.expect(full_connack(false));
  c.send(bytes{0xE0, 0x02, 0x04, 0x00});
  const publish5 got = parse_publish(watcher.read_packet());
  EXPECT_EQ(got.payload, "bye");
}

// Switched back to the default mode, the broker sends a retained message
// kept from full mode as it always did: no properties, no expiry.
TEST_F(Mqtt5, BackInTheDefaultModeRetainedPropertiesStayBehind) {
  {
    test_client pub = connected("pub");
    pub.send(v5::publish_packet("r", "kept", 1, 1,
                                section({pair_prop("k", "v"), u32_prop(MESSAGE_EXPIRY, 1)}), true));
    pub.expect(bytes{0x40, 0x02, 0x00, 0x01});
  }
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(brelvane_configure(nullptr), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  bvm::os::test_shift_mono_clock(5);  // past its expiry, which only full mode counts
  test_client sub(port_);
  sub.handshake(opts("sub", 5));
  sub.send(subscribe_packet(1, {{"r", 0}}, 5));
  sub.expect(bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x00});
  const bytes got = sub.read_packet();
  bvm::os::test_shift_mono_clock(-5);
  EXPECT_EQ(to_hex(got), to_hex(publish_packet("r", "kept", 0, 0, true, 5)));
}

// The default mode: a level 5 client's properties are skipped and nothing
// the broker sends changes.
TEST_F(broker_test, DefaultModeLevel5BytesUnchanged) {
  test_client sub(port_);
  connect5 o;
  o.client_id = "sub";
  o.props = section({u32_prop(SESSION_EXPIRY, 60), u16_prop(TOPIC_ALIAS_MAXIMUM, 5)});
  sub.send(v5::connect_packet(o));
  sub.expect_hex("20 03 00 00 00");
  sub.send(subscribe_packet(1, {{"d", 1}}, 5));
  sub.expect(bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x01});
  test_client pub(port_);
  pub.send(v5::connect_packet(connect5{}));
  pub.expect_hex("20 03 00 00 00");
  pub.send(v5::publish_packet("d", "x", 1, 3, section({pair_prop("k", "v")})));
  pub.expect(bytes{0x40, 0x02, 0x00, 0x03});
  const publish5 got = parse_publish(sub.read_packet());
  EXPECT_TRUE(got.props.empty());
  EXPECT_EQ(got.payload, "x");
}

}  // namespace
}  // namespace bvt
