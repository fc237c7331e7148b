// Server obligations of MQTT 3.1.1 that no other suite pins down, at level
// 4 in both protocol modes: the CONNECT flags that contradict each other
// (full mode closes without a CONNACK, the default mode reads them as it
// always has), and rules both modes keep: a QoS 1 identifier is free again
// after its PUBACK, DISCONNECT discards the will, UNSUBSCRIBE of a filter
// never held is still answered, and the CONNACK's session present flag.
#include <string>
#include <tuple>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

enum class mode : uint8_t { basic, full };

std::string mode_name(mode m) { return m == mode::full ? "Full" : "Basic"; }

class Compliance311 : public broker_test, public ::testing::WithParamInterface<mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(brelvane_configure(GetParam() == mode::full ? "{\"full_protocol\":true}" : nullptr),
              0)
        << mqtt_last_error();
    broker_test::SetUp();
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
};

// A level 4 CONNECT with these flags, client identifier "f" and the fields
// the flags announce.
bytes connect_with_flags(uint8_t flags, const bytes& after_id) {
  return packet(0x10,
                concat({mqtt_str("MQTT"), {0x04, flags, 0x00, 0x00}, mqtt_str("f"), after_id}));
}

struct flags_case {
  const char* name;
  uint8_t flags;
  bytes after_id;
};

class ContradictoryConnectFlags
    : public broker_test,
      public ::testing::WithParamInterface<std::tuple<flags_case, mode>> {
 protected:
  void SetUp() override {
    const bool full = std::get<1>(GetParam()) == mode::full;
    ASSERT_EQ(brelvane_configure(full ? "{\"full_protocol\":true}" : nullptr), 0);
    broker_test::SetUp();
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

// MQTT-3.1.2-13, -14, -15 and -22 with MQTT-3.1.4-1: a CONNECT that does not
// conform is closed without a CONNACK in full mode.
TEST_P(ContradictoryConnectFlags, FullModeClosesWithoutAConnack) {
  const auto& [k, m] = GetParam();
  test_client c(port_);
  c.send(connect_with_flags(k.flags, k.after_id));
  if (m == mode::full) {
    c.expect_close_after("", 3000);
  } else {
    c.expect(bytes{0x20, 0x02, 0x00, 0x00});
    c.ping();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ContradictoryConnectFlags,
    ::testing::Combine(::testing::Values(flags_case{"WillQos3", 0x02 | 0x04 | 0x18,
                                                    concat({mqtt_str("w"), mqtt_str("p")})},
                                         flags_case{"WillQosWithoutWill", 0x02 | 0x08, {}},
                                         flags_case{"WillRetainWithoutWill", 0x02 | 0x20, {}},
                                         flags_case{"PasswordWithoutUserName", 0x02 | 0x40,
                                                    mqtt_str("secret")}),
                       ::testing::Values(mode::basic, mode::full)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             mode_name(std::get<1>(param_info.param));
    });

// MQTT-4.3.2-2: once the PUBACK is sent, a PUBLISH with the same identifier
// is a new message.
TEST_P(Compliance311, Qos1IdentifierIsFreeAgainAfterItsPuback) {
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("id/#", 0);
  test_client pub(port_);
  pub.handshake(opts("pub"));
  for (const char* payload : {"one", "two"}) {
    pub.send(publish_packet("id/a", payload, 1, 7));
    pub.expect(puback_packet(7));
    sub.expect_publish("id/a", payload, 0);
  }
  sub.ping();
}

// MQTT-3.14.4-3 (with MQTT-3.1.2-10): DISCONNECT discards the will.
TEST_P(Compliance311, DisconnectDiscardsTheWill) {
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("#", 0);
  {
    connect_opts o = opts("leaver");
    o.will = true;
    o.will_topic = "will/leaver";
    o.will_payload = "gone";
    test_client leaver(port_);
    leaver.handshake(o);
    leaver.send(bytes{0xE0, 0x00});
    EXPECT_TRUE(leaver.closed_within(3000));
  }
  expect_only_marker(watcher);
}

// MQTT-3.1.2-12: without the will flag an abrupt close publishes nothing.
TEST_P(Compliance311, NoWillFlagPublishesNothingOnAnAbruptClose) {
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("#", 0);
  {
    test_client quiet(port_);
    quiet.handshake(opts("quiet"));
    quiet.close();
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 1; }));
  expect_only_marker(watcher);
}

// MQTT-3.10.4-5: UNSUBACK even when no filter matched.
TEST_P(Compliance311, UnsubscribeOfAFilterNeverHeldIsAnswered) {
  test_client c(port_);
  c.handshake(opts("u"));
  c.send(packet(0xA2, concat({{0x00, 0x09}, mqtt_str("never/held")})));
  c.expect(bytes{0xB0, 0x02, 0x00, 0x09});
  c.ping();
}

// MQTT-3.2.2-1, -2, -3: session present is 0 for a clean start and for a
// session that did not exist, 1 when one is resumed.
TEST_P(Compliance311, SessionPresentSaysWhetherASessionWasResumed) {
  connect_opts keep = opts("sp");
  keep.clean = false;
  struct step {
    bool clean;
    bool present;
  };
  for (const step& s : {step{false, false}, step{false, true}, step{true, false}}) {
    keep.clean = s.clean;
    test_client c(port_);
    c.handshake(keep, s.present);
    c.close();
    ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  }
}

// MQTT-3.1.3-5 lets a server refuse identifiers longer than 23 bytes. The
// default mode keeps the first 127 bytes, so two identifiers alike up to there
// name one session and the second takes the first over; full mode refuses an
// identifier it cannot keep whole (CONNACK 2, or 0x85 at level 5).
TEST_P(Compliance311, ClientIdentifierLongerThan127Bytes) {
  const bool full = GetParam() == mode::full;
  const std::string prefix(127, 'k');
  for (const int level : {4, 5}) {
    SCOPED_TRACE(level);
    connect_opts kept = opts(prefix);
    kept.level = level;
    test_client whole(port_);
    whole.handshake(kept);  // exactly 127 bytes: served in both modes

    connect_opts longer = kept;
    longer.client_id = prefix + "-second";
    test_client second(port_);
    second.send(connect_packet(longer));
    if (full) {
      second.expect(level == 5 ? bytes{0x20, 0x03, 0x00, 0x85, 0x00}
                               : bytes{0x20, 0x02, 0x00, 0x02});
      EXPECT_TRUE(second.closed_within(3000));
      whole.ping();  // not taken over
    } else {
      second.expect(level == 5 ? bytes{0x20, 0x03, 0x00, 0x00, 0x00}
                               : bytes{0x20, 0x02, 0x00, 0x00});
      EXPECT_TRUE(whole.closed_within(3000));  // the cut identifier is the same
      second.ping();
    }
  }
}

// MQTT-3.3.5-1: a client whose subscriptions overlap gets the message once,
// at the highest QoS they grant in full mode; the default mode delivers at
// the QoS of the newest matching subscription, as it always has.
TEST_P(Compliance311, OverlappingSubscriptionsDeliverOnceAtTheHighestQos) {
  test_client sub(port_);
  sub.handshake(opts("overlap"));
  sub.subscribe_to("q/#", 1);
  sub.subscribe_to("q/b", 0);
  test_client pub(port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet("q/b", "x", 1, 9));
  pub.expect(puback_packet(9));
  if (GetParam() == mode::full) {
    sub.expect_publish("q/b", "x", 1, 1);  // the broker's first identifier
  } else {
    sub.expect_publish("q/b", "x", 0);
  }
  sub.ping();  // and no second copy before the PINGRESP
}

// MQTT-1.5.3-1, MQTT-1.5.3-2, MQTT-3.1.3-4: the CONNECT's client identifier,
// will topic and user name are well-formed UTF-8 without U+0000. Full mode
// closes such a CONNECT without a CONNACK; the default mode reads the bytes.
TEST_P(Compliance311, ConnectStringsMustBeUtf8) {
  const std::string bad = "x\xC3(";
  connect_opts id_case = opts(bad);
  connect_opts will_case = opts("w");
  will_case.will = true;
  will_case.will_topic = bad;
  will_case.will_payload = "bye";
  connect_opts user_case = opts("u");
  user_case.has_user = true;
  user_case.user = std::string("a\0b", 3);
  for (const connect_opts& o : {id_case, will_case, user_case}) {
    SCOPED_TRACE(o.client_id);
    test_client c(port_);
    c.send(connect_packet(o));
    if (GetParam() == mode::full) {
      c.expect_close_after("", 3000);
    } else {
      c.expect(bytes{0x20, 0x02, 0x00, 0x00});
      c.ping();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Compliance311, ::testing::Values(mode::basic, mode::full),
                         [](const auto& param_info) { return mode_name(param_info.param); });

}  // namespace
}  // namespace bvt
