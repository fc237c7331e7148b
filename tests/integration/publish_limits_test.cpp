// What a level 5 client asks of the packets the broker sends it, in full
// protocol mode: topic aliases up to its Topic Alias Maximum, and nothing
// above its Maximum Packet Size (a PUBLISH too large is discarded as if
// delivered, a reply loses its Reason String first).
#include <string>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/properties_seen.h"
#include "integration/support/test_client.h"
#include "rapidjson/document.h"

namespace bvt {
namespace {

using namespace v5;

int64_t oversize_discarded() {
  rapidjson::Document d;
  d.Parse(brelvane_counters_json());
  if (!d.IsObject() || !d.HasMember("oversize_discarded")) return -1;
  return d["oversize_discarded"].GetInt64();
}

class PublishLimits : public full_mode_test {
 protected:
  static void subscribe5(test_client& c, const std::string& filter, int qos) {
    c.send(subscribe_packet(1, {{filter, qos}}, 5));
    c.expect(bytes{0x90, 0x04, 0x00, 0x01, 0x00, static_cast<uint8_t>(qos)});
  }
};

TEST_F(PublishLimits, TopicAliasesForTheFirstTopicsUpToTheClientsMaximum) {
  test_client c = connected("aliased", section({u16_prop(TOPIC_ALIAS_MAXIMUM, 2)}));
  subscribe5(c, "al/#", 1);
  test_client plain = connected("plain", {0x00});
  subscribe5(plain, "al/#", 1);
  struct {
    const char* published;
    const char* topic_seen;
    uint16_t alias;
  } const steps[] = {
      {"al/1", "al/1", 1},                       // set up with its first message
      {"al/1", "", 1},                           // then the alias alone
      {"al/2", "al/2", 2}, {"al/3", "al/3", 0},  // past the client's maximum: the topic, no alias
      {"al/2", "", 2},     {"al/3", "al/3", 0},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(mqtt_publish(s.published, "m", 1, 0), 0);
    const publish5 got = parse_publish(c.read_packet());
    c.send(puback_packet(got.id));
    EXPECT_EQ(got.topic, s.topic_seen) << s.published;
    EXPECT_EQ(read_properties(got.props).topic_alias, s.alias) << s.published;
    EXPECT_EQ(got.payload, "m");
    // A client that set no maximum gets topics as always.
    const publish5 as_always = parse_publish(plain.read_packet());
    plain.send(puback_packet(as_always.id));
    EXPECT_EQ(as_always.topic, s.published);
    EXPECT_TRUE(as_always.props.empty()) << to_hex(as_always.props);
  }
}

TEST_F(PublishLimits, AliasesBelongToTheConnection) {
  for (int round = 0; round < 2; ++round) {
    test_client c = connected("again", section({u16_prop(TOPIC_ALIAS_MAXIMUM, 4)}));
    subscribe5(c, "t", 0);
    for (const char* topic_seen : {"t", ""}) {
      ASSERT_EQ(mqtt_publish("t", "m", 0, 0), 0);
      const publish5 got = parse_publish(c.read_packet());
      EXPECT_EQ(got.topic, topic_seen) << "round " << round;
      EXPECT_EQ(read_properties(got.props).topic_alias, 1);
    }
  }
}

TEST_F(PublishLimits, APublishLargerThanTheClientTakesIsDiscarded) {
  const std::string big(64, 'x');
  ASSERT_EQ(mqtt_publish("m/big", big.c_str(), 1, 1), 0);
  ASSERT_EQ(mqtt_publish("m/small", "r", 1, 1), 0);
  const int64_t discarded_before = oversize_discarded();
  const bytes limit = section({u32_prop(MAXIMUM_PACKET_SIZE, 40), u32_prop(SESSION_EXPIRY, 60)});
  {
    test_client c = connected("small", limit);
    subscribe5(c, "m/#", 1);
    // Of the retained messages only the one that fits.
    publish5 got = parse_publish(c.read_packet());
    EXPECT_EQ(got.topic, "m/small");
    c.send(puback_packet(got.id));
    // Live, at either QoS: the large ones never arrive.
    for (int qos : {0, 1}) {
      ASSERT_EQ(mqtt_publish("m/live", big.c_str(), qos, 0), 0);
      ASSERT_EQ(mqtt_publish("m/live", "fits", qos, 0), 0);
      got = parse_publish(c.read_packet());
      EXPECT_EQ(got.payload, "fits");
      EXPECT_EQ(got.qos, qos);
      if (qos == 1) c.send(puback_packet(got.id));
    }
    c.ping();
  }
  EXPECT_EQ(oversize_discarded() - discarded_before, 3);
  // No state was kept for the discarded QoS 1 copy: a resume resends nothing.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  test_client c = connected("small", limit, false, /*session_present=*/true);
  EXPECT_TRUE(c.silent_for(300));
}

TEST_F(PublishLimits, AQueuedPublishTooLargeIsDroppedFromTheSession) {
  const bytes limit = section({u32_prop(MAXIMUM_PACKET_SIZE, 40), u32_prop(SESSION_EXPIRY, 60)});
  {
    test_client c = connected("q", limit);
    subscribe5(c, "q", 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_publish("q", std::string(64, 'x').c_str(), 1, 0), 0);
  ASSERT_EQ(mqtt_publish("q", "fits", 1, 0), 0);
  {
    test_client c = connected("q", limit, false, true);
    const publish5 got = parse_publish(c.read_packet());
    EXPECT_EQ(got.payload, "fits");
    c.send(puback_packet(got.id));
    c.ping();
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  test_client c = connected("q", limit, false, true);
  EXPECT_TRUE(c.silent_for(300));
}

TEST_F(PublishLimits, AnAcknowledgementLosesItsReasonStringToFit) {
  struct {
    uint32_t limit;
    size_t ack_size;
  } const cases[] = {{30, 5}, {100, 35}};
  for (const auto& k : cases) {
    test_client c = connected("ack", section({u32_prop(MAXIMUM_PACKET_SIZE, k.limit)}));
    c.send(v5::publish_packet("u", "\xFF", 1, 3, section({byte_prop(PAYLOAD_FORMAT, 1)})));
    const bytes ack = c.read_packet();
    ASSERT_EQ(ack.size(), k.ack_size) << to_hex(ack);
    EXPECT_EQ(ack[0], 0x40);
    EXPECT_EQ(ack[4], 0x99);
  }
}

TEST_F(PublishLimits, SubscriptionIdentifiersCountTowardsTheSize) {
  test_client c(port_);
  connect5 o;
  o.client_id = "ids";
  o.props = section({u32_prop(MAXIMUM_PACKET_SIZE, 12), u16_prop(TOPIC_ALIAS_MAXIMUM, 1)});
  c.send(v5::connect_packet(o));
  // The whole CONNACK is larger: it comes without its properties.
  c.expect(bytes{0x20, 0x03, 0x00, 0x00, 0x00});
  // Without an identifier "t" with "abc" is 1+1+2+1+1+3 = 9 bytes; with one
  // of 268,435,455 (5 bytes more) it is 14.
  c.send(subscribe_with_ids(1, "t", 0, {268435455}));
  c.expect(bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x00});
  ASSERT_EQ(mqtt_publish("t", "abc", 0, 0), 0);
  c.send(subscribe_with_ids(2, "t", 0, {NO_SUBSCRIPTION_ID}));
  c.expect(bytes{0x90, 0x04, 0x00, 0x02, 0x00, 0x00});
  ASSERT_EQ(mqtt_publish("t", "abc", 0, 0), 0);
  // With its alias set up (3 bytes more) it would be 12: still fits.
  const publish5 got = parse_publish(c.read_packet());
  EXPECT_EQ(got.topic, "t");
  EXPECT_EQ(read_properties(got.props).topic_alias, 1);
  EXPECT_TRUE(read_properties(got.props).subscription_ids.empty());
}

}  // namespace
}  // namespace bvt
