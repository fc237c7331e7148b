// Full protocol mode closes a connection whose client breaks the packet
// rules the default mode reads leniently; a level 5 client is told why in a
// DISCONNECT first. Each case is also sent to a broker in the default mode,
// which keeps the connection as it always did.
#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

struct rule_case {
  const char* name;
  bytes packet;  // sent after CONNECT
  uint8_t reason;
};

// A SUBSCRIBE with a raw body (flags 0010 unless given).
bytes subscribe_raw(const bytes& body, uint8_t first = 0x82) { return packet(first, body); }

std::vector<rule_case> cases() {
  bytes filter_t = concat({mqtt_str("t"), bytes{0x00}});
  return {
      {"PublishQos3", packet(0x36, concat({mqtt_str("t"), bytes{0x00, 0x01}, bytes{'x'}})), 0x81},
      {"DupAtQos0", packet(0x38, concat({mqtt_str("t"), bytes{'x'}})), 0x82},
      {"PlusInTopic", packet(0x30, concat({mqtt_str("a/+"), bytes{'x'}})), 0x90},
      {"HashInTopic", packet(0x30, concat({mqtt_str("a/#"), bytes{'x'}})), 0x90},
      // The byte after the topic is an empty property section at level 5.
      {"EmptyTopic", packet(0x30, concat({mqtt_str(""), bytes{0x00}})), 0x82},
      {"PublishIdZero", packet(0x32, concat({mqtt_str("t"), bytes{0x00, 0x00}, bytes{'x'}})), 0x82},
      {"SubscribeFlags", subscribe_raw(concat({bytes{0x00, 0x01}, filter_t}), 0x80), 0x81},
      {"SubscribeIdZero", subscribe_raw(concat({bytes{0x00, 0x00}, filter_t})), 0x82},
      {"SubscribeNoFilters", subscribe_raw(bytes{0x00, 0x01}), 0x82},
      {"SubscribeQos3", subscribe_raw(concat({bytes{0x00, 0x01}, mqtt_str("t"), bytes{0x03}})),
       0x81},
      {"UnsubscribeNoFilters", packet(0xA2, bytes{0x00, 0x01}), 0x82},
      {"PingreqFlags", bytes{0xC1, 0x00}, 0x81},
      {"PubrelFlags", bytes{0x60, 0x02, 0x00, 0x01}, 0x81},
      {"SecondConnect", connect_packet(opts("again")), 0x82},
      {"ServerOnlyPacket", bytes{0xD0, 0x00}, 0x82},
      {"ReservedType", bytes{0x00, 0x00}, 0x82},
      // Every string of the protocol is well-formed UTF-8 without U+0000.
      {"TopicNotUtf8", packet(0x30, concat({mqtt_str("a\xC3("), bytes{'x'}})), 0x81},
      {"TopicSurrogate", packet(0x30, concat({mqtt_str("a\xED\xA0\x80"), bytes{'x'}})), 0x81},
      {"FilterNotUtf8", subscribe_raw(concat({bytes{0x00, 0x01}, mqtt_str("\xFF/t"), bytes{0x00}})),
       0x81},
      {"FilterWithNul",
       subscribe_raw(concat({bytes{0x00, 0x01}, mqtt_str(std::string("a\0b", 3)), bytes{0x00}})),
       0x81},
      {"UnsubscribeNotUtf8", packet(0xA2, concat({bytes{0x00, 0x01}, mqtt_str("\xC0\xAF")})), 0x81},
  };
}

class StrictRules : public broker_test, public ::testing::WithParamInterface<rule_case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(brelvane_configure("{\"full_protocol\":true}"), 0) << mqtt_last_error();
    broker_test::SetUp();
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

TEST_P(StrictRules, BreachClosesTheConnection) {
  const rule_case& k = GetParam();
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    // The level 5 property section would follow what the checks read.
    test_client c(port_);
    c.handshake(opts("strict", level));
    c.send(k.packet);
    bytes before;
    EXPECT_TRUE(c.closed_within(3000, &before));
    if (level == 5) {
      EXPECT_EQ(to_hex(before), to_hex(bytes{0xE0, 0x01, k.reason}));
    } else {
      EXPECT_EQ(to_hex(before), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Breaches, StrictRules, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<rule_case>& i) {
                           return std::string(i.param.name);
                         });

// The same packets leave a default-mode connection open (bar the second
// CONNECT, which closes it in both modes, without a DISCONNECT).
class LenientRules : public broker_test, public ::testing::WithParamInterface<rule_case> {};

TEST_P(LenientRules, DefaultModeKeepsTheConnection) {
  const rule_case& k = GetParam();
  test_client c(port_);
  c.handshake(opts("lenient"));
  c.send(k.packet);
  if (std::string(k.name) == "SecondConnect") {
    c.expect_close_after("", 3000);
    return;
  }
  // Whatever the broker answers, it is still there for a ping.
  c.send(bytes{0xC0, 0x00});
  bool pong = false;
  for (int i = 0; i < 4 && !pong; ++i) {
    bytes p = c.read_packet();
    pong = p == bytes{0xD0, 0x00};
  }
  EXPECT_TRUE(pong);
}

INSTANTIATE_TEST_SUITE_P(Breaches, LenientRules, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<rule_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace bvt
