// Subscription Identifiers in full protocol mode: a level 5 SUBSCRIBE's
// identifier comes back with every message the subscription delivers, from
// every path (live, session queue, retained), one per matching subscription;
// a resubscription replaces or clears it; a shared subscription's copy
// carries its own; the session snapshot keeps it across a restart.
#include <algorithm>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/properties_seen.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

using namespace v5;

// Builds a level 5 SUBACK for one filter: remaining length 4 covers the two-byte packet
// identifier, an empty property section (0x00) and the reason code, so id 1 with code 0 is 90 04
// 00 01 00 00.
bytes suback(uint16_t id, uint8_t code) {
  return bytes{0x90, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF),
               0x00, code};
}

// The identifiers a delivery carried, sorted (their order is not defined).
std::vector<uint32_t> ids_of(const publish5& p) {
  properties_seen seen = read_properties(p.props);
  // A property section that cannot be parsed fails the test and prints its bytes in hex.
  EXPECT_TRUE(seen.readable) << to_hex(p.props);
  std::sort(seen.subscription_ids.begin(), seen.subscription_ids.end());
  return seen.subscription_ids;
}

// A level 5 client's CONNECT asking for a session kept an hour.
connect5 persistent5(const std::string& id, bool clean) {
  connect5 o;
  o.client_id = id;
  o.clean = clean;
  // The session expiry property is what keeps the session after the disconnect; `clean` is left to
  // the caller, so a first connect can start fresh and a later one can resume.
  o.props = section({u32_prop(SESSION_EXPIRY, 3600)});
  return o;
}

void subscribe_id(test_client& c, const std::string& filter, int qos, uint32_t id,
                  uint16_t packet_id = 1) {
  // The SUBACK must grant exactly the QoS asked for; a second SUBSCRIBE on one connection passes
  // its own packet identifier.
  c.send(subscribe_with_ids(packet_id, filter, static_cast<uint8_t>(qos), {id}));
  c.expect(suback(packet_id, static_cast<uint8_t>(qos)));
}

class SubscriptionIds : public full_mode_test {
 protected:
};

TEST_F(SubscriptionIds, OneCopyCarriesEveryMatchingSubscriptionsIdentifier) {
  test_client c = connected("sub");
  subscribe_id(c, "a/+", 0, 7);
  subscribe_id(c, "a/#", 0, 268435455);  // the largest there is
  subscribe_id(c, "a/b", 0, NO_SUBSCRIPTION_ID);
  // a/+ covers a single level and a/# covers any depth, so a/c/d matches only a/#.
  struct {
    const char* topic;
    std::vector<uint32_t> ids;
  } const cases[] = {
      {"a/b", {7, 268435455}},  // all three match; the one without adds nothing
      {"a/c", {7, 268435455}},
      {"a/c/d", {268435455}},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(mqtt_publish(k.topic, "m", 0, 0), 0);
    const publish5 got = parse_publish(c.read_packet());
    EXPECT_EQ(got.topic, k.topic);
    EXPECT_EQ(ids_of(got), k.ids) << k.topic;
  }
  // The silence after the loop shows that overlapping subscriptions still yield one copy per
  // message, with all of their identifiers in it.
  EXPECT_TRUE(c.silent_for(200)) << "one copy per message";
}

TEST_F(SubscriptionIds, ASubscribeAgainReplacesOrClearsTheIdentifier) {
  test_client c = connected("sub");
  struct {
    uint32_t sent;
    std::vector<uint32_t> delivered;
  } const steps[] = {{5, {5}}, {6, {6}}, {NO_SUBSCRIPTION_ID, {}}, {9, {9}}};
  for (const auto& step : steps) {
    subscribe_id(c, "r", 1, step.sent);
    ASSERT_EQ(mqtt_publish("r", "m", 1, 0), 0);
    const publish5 got = parse_publish(c.read_packet());
    // Each QoS 1 delivery is acknowledged before the next step subscribes again.
    c.send(puback_packet(got.id));
    EXPECT_EQ(ids_of(got), step.delivered);
  }
}

TEST_F(SubscriptionIds, PropertiesOfThePublisherStayBesideTheIdentifier) {
  test_client sub = connected("sub");
  subscribe_id(sub, "p", 0, 3);
  test_client pub = connected("pub");
  // The publisher's user property k=v must reach the subscriber unchanged, next to the identifier
  // the broker adds.
  pub.send(v5::publish_packet("p", "m", 0, 0, section({pair_prop("k", "v")})));
  const publish5 got = parse_publish(sub.read_packet());
  const properties_seen seen = read_properties(got.props);
  EXPECT_EQ(seen.user_properties, 1u);
  EXPECT_EQ(seen.subscription_ids, std::vector<uint32_t>{3});
  EXPECT_EQ(got.payload, "m");
}

TEST_F(SubscriptionIds, ASharedSubscriptionsCopyCarriesItsOwnIdentifier) {
  test_client c = connected("member");
  subscribe_id(c, "$share/g/s/+", 0, 40);
  subscribe_id(c, "s/x", 0, 41, 2);
  // The one message matches both the shared group member s/+ and the plain s/x, so two copies
  // arrive. Sorting the pair makes arrival order irrelevant, and each copy must carry only its own
  // subscription's identifier.
  ASSERT_EQ(mqtt_publish("s/x", "m", 0, 0), 0);
  std::vector<std::vector<uint32_t>> seen;
  seen.push_back(ids_of(parse_publish(c.read_packet())));
  seen.push_back(ids_of(parse_publish(c.read_packet())));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{{40}, {41}}));
}

TEST_F(SubscriptionIds, QueuedAndRetainedMessagesCarryTheIdentifier) {
  ASSERT_EQ(mqtt_publish("q/kept", "old", 1, 1), 0);
  {
    test_client c = connected(persistent5("s", true));
    subscribe_id(c, "q/#", 1, 11);
    const publish5 retained = parse_publish(c.read_packet());
    EXPECT_TRUE(retained.retain);
    EXPECT_EQ(ids_of(retained), std::vector<uint32_t>{11});
    c.send(puback_packet(retained.id));
    // Waiting for the ping's answer lets the broker read the PUBACK before the connection closes,
    // so the retained copy is settled.
    c.ping();
  }
  // The publish must happen after the disconnect is seen, so it goes into the session queue rather
  // than out live.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_publish("q/new", "while away", 1, 0), 0);
  test_client c = connected(persistent5("s", false), /*session_present=*/true);
  const publish5 queued = parse_publish(c.read_packet());
  EXPECT_EQ(queued.payload, "while away");
  EXPECT_EQ(ids_of(queued), std::vector<uint32_t>{11});
  c.send(puback_packet(queued.id));
}

TEST_F(SubscriptionIds, ALevelFourSubscriberGetsNone) {
  test_client v4(port_);
  v4.handshake(opts("v4"));
  v4.subscribe_to("t", 0);
  test_client v5c = connected("v5");
  subscribe_id(v5c, "t", 0, 2);
  ASSERT_EQ(mqtt_publish("t", "m", 0, 0), 0);
  // The level 4 subscriber gets a plain PUBLISH that has no property section at all.
  v4.expect_publish("t", "m", 0);
  EXPECT_EQ(ids_of(parse_publish(v5c.read_packet())), std::vector<uint32_t>{2});
}

// A SUBSCRIBE whose identifiers break the rules closes the connection
// after a DISCONNECT saying why.
struct refused_ids {
  const char* name;
  std::vector<uint32_t> ids;
};
// Deriving from SubscriptionIds runs these cases in full protocol mode too.
class RefusedSubscriptionIds : public SubscriptionIds,
                               public ::testing::WithParamInterface<refused_ids> {};

TEST_P(RefusedSubscriptionIds, CloseTheConnection) {
  test_client c = connected("c");
  c.send(subscribe_with_ids(1, "f", 0, GetParam().ids));
  // An identifier of zero, or two identifiers in a single SUBSCRIBE, both end in DISCONNECT reason
  // 0x82 and a close.
  c.expect_close_after(to_hex(bytes{0xE0, 0x01, 0x82}), 3000);
}

INSTANTIATE_TEST_SUITE_P(All, RefusedSubscriptionIds,
                         ::testing::Values(refused_ids{"Zero", {0}}, refused_ids{"Twice", {1, 2}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(broker_test, DefaultModeIgnoresTheIdentifier) {
  test_client c(port_);
  c.handshake(opts("c", 5));
  c.send(subscribe_with_ids(1, "d", 0, {4}));
  c.expect(suback(1, 0));
  ASSERT_EQ(mqtt_publish("d", "m", 0, 0), 0);
  // Remaining length 5 is the topic length 00 01, 'd', an empty property length 0x00 and the
  // payload 'm': the identifier sent with the SUBSCRIBE is not echoed back.
  c.expect(bytes{0x30, 0x05, 0x00, 0x01, 'd', 0x00, 'm'});
}

// The identifier is kept with the session in the snapshot; files written
// without it load as before.
using SubscriptionIdSnapshot = full_mode_storage_test;

TEST_F(SubscriptionIdSnapshot, SurvivesARestart) {
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  {
    test_client c(port_);
    c.send(v5::connect_packet(persistent5("keep", true)));
    c.expect(full_connack(false));
    subscribe_id(c, "k/#", 1, 1234);
    subscribe_id(c, "k/plain", 1, NO_SUBSCRIPTION_ID, 2);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_broker_stop(), 0);
  const std::string file = read_file(dir_ + "/sessions.json");
  // The identifier key follows qos only on a subscription that has one; the k/plain entry closes
  // right after its qos.
  EXPECT_NE(file.find("\"filter\":\"k/#\",\"qos\":1,\"subscription_identifier\":1234"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\"filter\":\"k/plain\",\"qos\":1}"), std::string::npos) << file;

  ASSERT_EQ(mqtt_reset_state(), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client c(port_);
  c.send(v5::connect_packet(persistent5("keep", false)));
  c.expect(full_connack(true));
  // k/plain matches both saved filters, but only k/# has an identifier, so receiving exactly
  // {1234} shows that the session's subscriptions were reloaded from the file along with the
  // identifier.
  ASSERT_EQ(mqtt_publish("k/plain", "m", 1, 0), 0);
  const publish5 got = parse_publish(c.read_packet());
  EXPECT_EQ(ids_of(got), std::vector<uint32_t>{1234});
  c.send(puback_packet(got.id));
}

}  // namespace
}  // namespace bvt
