// Full protocol mode's subscription options, from a level 5 SUBSCRIBE's
// options byte: No Local, Retain As Published and Retain Handling; and the
// option values no subscription may have. In the default mode the options
// byte is read for its QoS alone, as it always was.
#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

constexpr int NO_LOCAL = 0x04;
constexpr int RETAIN_AS_PUBLISHED = 0x08;
constexpr int RETAIN_IF_NEW = 0x10;
constexpr int RETAIN_NEVER = 0x20;

// A level 5 SUBSCRIBE granted the QoS its options ask for.
void subscribe5(test_client& c, const std::string& filter, int options) {
  subscribe(c, filter, options, options & 0x03, 5);
}

class FullModeTest : public full_mode_test {};

// No Local: a client's own messages do not come back on that subscription;
// other clients' and the host's do, and other subscribers get it.
TEST_F(FullModeTest, NoLocalLeavesOutOnlyTheSubscribersOwnMessages) {
  test_client self(port_), other(port_), watcher(port_);
  self.handshake(opts("self", 5));
  other.handshake(opts("other", 5));
  watcher.handshake(opts("watcher", 5));
  subscribe5(self, "n/#", NO_LOCAL);
  subscribe5(watcher, "n/#", 0);

  self.send(publish_packet("n/1", "own", 0, 0, false, 5));
  watcher.expect_publish("n/1", "own", 0, 0, false, 5);
  other.send(publish_packet("n/1", "foreign", 0, 0, false, 5));
  self.expect_publish("n/1", "foreign", 0, 0, false, 5);
  watcher.expect_publish("n/1", "foreign", 0, 0, false, 5);
  ASSERT_EQ(mqtt_publish("n/1", "host", 0, 0), 0);
  self.expect_publish("n/1", "host", 0, 0, false, 5);
  watcher.expect_publish("n/1", "host", 0, 0, false, 5);
  self.ping();  // its own message never arrived
}

// Retain As Published: a client's retained message is forwarded with RETAIN
// set on such a subscription (and cleared on others, as always); a message
// published without RETAIN has it cleared on both.
struct rap_case {
  const char* name;
  int options;
  bool published_retain;
  bool forwarded_retain;
};

class RetainAsPublished : public FullModeTest, public ::testing::WithParamInterface<rap_case> {};

TEST_P(RetainAsPublished, RetainFlagOnForwardedMessages) {
  const rap_case& k = GetParam();
  test_client sub(port_), pub(port_);
  sub.handshake(opts("sub", 5));
  pub.handshake(opts("pub", 5));
  subscribe5(sub, "rap", k.options);
  pub.send(publish_packet("rap", "m", 1, 3, k.published_retain, 5));
  pub.expect(bytes{0x40, 0x02, 0x00, 0x03});
  bytes got = sub.read_packet();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ((got[0] & 0x01) != 0, k.forwarded_retain) << to_hex(got);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RetainAsPublished,
    ::testing::Values(rap_case{"AsPublishedRetained", RETAIN_AS_PUBLISHED | 1, true, true},
                      rap_case{"AsPublishedNotRetained", RETAIN_AS_PUBLISHED | 1, false, false},
                      rap_case{"DefaultRetained", 1, true, false},
                      rap_case{"DefaultNotRetained", 1, false, false},
                      rap_case{"AsPublishedQos0", RETAIN_AS_PUBLISHED, true, true}),
    [](const ::testing::TestParamInfo<rap_case>& i) { return std::string(i.param.name); });

// Retain Handling: retained messages on every SUBSCRIBE (0), only when the
// subscription is new (1), never (2).
struct handling_case {
  const char* name;
  int options;
  bool on_first;
  bool on_repeat;
};

class RetainHandling : public FullModeTest, public ::testing::WithParamInterface<handling_case> {};

TEST_P(RetainHandling, RetainedMessagesOnSubscribing) {
  const handling_case& k = GetParam();
  ASSERT_EQ(mqtt_publish("kept", "value", 0, 1), 0);
  test_client c(port_);
  c.handshake(opts("c", 5));
  for (bool expected : {k.on_first, k.on_repeat}) {
    SCOPED_TRACE(expected ? "retained expected" : "none expected");
    subscribe5(c, "kept", k.options);
    if (expected) c.expect_publish("kept", "value", 0, 0, true, 5);
    c.ping();
  }
}

INSTANTIATE_TEST_SUITE_P(Options, RetainHandling,
                         ::testing::Values(handling_case{"Always", 0, true, true},
                                           handling_case{"OnlyIfNew", RETAIN_IF_NEW, true, false},
                                           handling_case{"Never", RETAIN_NEVER, false, false}),
                         [](const ::testing::TestParamInfo<handling_case>& i) {
                           return std::string(i.param.name);
                         });

// Options no subscription can have close a level 5 connection, after a
// DISCONNECT with the reason.
struct refusal_case {
  const char* name;
  std::string filter;
  int options;
  uint8_t reason;
};

class RefusedOptions : public FullModeTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RefusedOptions, CloseTheConnection) {
  const refusal_case& k = GetParam();
  test_client c(port_);
  c.handshake(opts("refused", 5));
  c.send(subscribe_packet(1, {{k.filter, k.options}}, 5));
  c.expect_close_after(to_hex(bytes{0xE0, 0x01, k.reason}), 3000);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOptions,
    ::testing::Values(refusal_case{"ReservedBit6", "t", 0x40, 0x81},
                      refusal_case{"ReservedBit7", "t", 0x80, 0x81},
                      refusal_case{"RetainHandling3", "t", 0x30, 0x82},
                      refusal_case{"NoLocalShared", "$share/g/t", NO_LOCAL, 0x82}),
    [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// The default mode reads the QoS bits alone: No Local, Retain As Published
// and Retain Handling change nothing.
TEST(SubscriptionOptionsDefaultMode, OptionBitsAreIgnored) {
  const int port = free_port();
  ASSERT_EQ(mqtt_broker_start(port, 0, nullptr), 0) << mqtt_last_error();
  {
    ASSERT_EQ(mqtt_publish("d", "kept", 0, 1), 0);
    test_client c(port);
    c.handshake(opts("c", 5));
    subscribe5(c, "d", NO_LOCAL | RETAIN_AS_PUBLISHED | RETAIN_NEVER);
    c.expect_publish("d", "kept", 0, 0, true, 5);
    c.send(publish_packet("d", "own", 0, 0, true, 5));
    c.expect_publish("d", "own", 0, 0, false, 5);
  }
  EXPECT_EQ(mqtt_broker_stop(), 0);
  EXPECT_EQ(mqtt_reset_state(), 0);
}

}  // namespace
}  // namespace bvt
