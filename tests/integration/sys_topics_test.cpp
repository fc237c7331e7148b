// The broker's status topics ($SYS/broker/...) with "sys_interval": off
// unless configured, matched only by filters that begin with "$SYS" in both
// protocol modes, read under the access rules, closed to clients' publishes
// and wills, and kept out of the host's history, retained store and
// counters.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "brelvane_mqtt.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

struct received {
  std::string payload;
  bool retain = false;
};

// The PUBLISH packets that arrive within for_ms, by topic (the last one of
// each).
std::map<std::string, received> collect(test_client& c, int for_ms) {
  std::map<std::string, received> out;
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const long long left = for_ms - ms_since(t0);
    if (left <= 0 || c.silent_for(static_cast<int>(left))) break;
    const bytes p = c.read_packet();
    if ((p[0] & 0xF0) != 0x30) continue;
    const v5::publish5 pub = v5::parse_publish(p, 4);
    out[pub.topic] = {pub.payload, pub.retain};
  }
  return out;
}

class sys_topics : public broker_test {
 protected:
  sys_topics() { auto_start_ = false; }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(brelvane_set_acl(nullptr), 0);
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
  void start_with(const std::string& config) {
    ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }
};

TEST_F(sys_topics, AnUnconfiguredBrokerPublishesNoneAndLeavesSysToClients) {
  start_with("");
  test_client reader(port_);
  reader.handshake(opts("reader"));
  reader.subscribe_to("$SYS/#");
  EXPECT_TRUE(reader.silent_for(1500));
  // A client's "$SYS" topic is a topic like any other.
  test_client writer(port_);
  writer.handshake(opts("writer"));
  writer.send(publish_packet("$SYS/broker/uptime", "mine", 1, 7));
  writer.expect(hex("40 02 00 07"));
  reader.expect_publish("$SYS/broker/uptime", "mine");
  EXPECT_EQ(std::string(brelvane_config_json()).find("sys_interval"), std::string::npos);
}

// The filters that reach the tree and those that must not, in both modes.
class sys_topic_filters : public sys_topics, public ::testing::WithParamInterface<bool> {};

TEST_P(sys_topic_filters, OnlyFiltersBeginningWithSysReachTheTree) {
  start_with(std::string("{\"sys_interval\":1") + (GetParam() ? ",\"full_protocol\":true}" : "}"));
  struct {
    const char* filter;
    bool reaches;
  } cases[] = {{"$SYS/#", true}, {"$SYS/broker/+", true}, {"$SYS/broker/clients/connected", true},
               {"#", false},     {"+/broker/#", false},   {"+/+/+", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    test_client sub(port_);
    sub.handshake(opts("sub"));
    sub.subscribe_to(c.filter);
    const auto got = collect(sub, 1300);  // past the next tick, for the live copies
    EXPECT_EQ(!got.empty(), c.reaches);
    for (const auto& [topic, m] : got) EXPECT_EQ(topic.rfind("$SYS/", 0), 0U) << topic;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, sys_topic_filters, ::testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "full" : "basic"; });

TEST_F(sys_topics, ANewSubscriberGetsTheTreeAtOnceAndLaterOnlyWhatChanged) {
  start_with("{\"sys_interval\":1}");
  test_client other(port_);
  other.handshake(opts("other"));
  other.subscribe_to("a/#", 1);
  ASSERT_EQ(mqtt_publish("kept", "r", 0, 1), 0);
  other.send(publish_packet("a/b", "x", 1, 3));
  other.expect_publish("a/b", "x", 1, 1);
  other.expect(hex("40 02 00 03"));
  other.send(puback_packet(1));
  // Past the first tick (the loop's first turn), so the store holds the tree.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("$SYS/broker/#");
  auto tree = collect(sub, 150);  // from the store, before the next tick
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree["$SYS/broker/version"].payload,
            std::string("brelvane-mqtt version ") + mqtt_version());
  EXPECT_TRUE(tree["$SYS/broker/version"].retain);
  for (const char* topic :
       {"$SYS/broker/uptime", "$SYS/broker/clients/connected", "$SYS/broker/clients/total",
        "$SYS/broker/clients/maximum", "$SYS/broker/messages/received", "$SYS/broker/messages/sent",
        "$SYS/broker/bytes/received", "$SYS/broker/bytes/sent",
        "$SYS/broker/retained messages/count", "$SYS/broker/subscriptions/count",
        "$SYS/broker/store/messages/count", "$SYS/broker/load/messages/received/1min",
        "$SYS/broker/load/bytes/sent/15min", "$SYS/broker/load/connections/5min"}) {
    EXPECT_EQ(tree.count(topic), 1U) << topic;
  }
  auto live = collect(sub, 1300);
  // Seconds go by; the version does not change, so it is not sent again.
  EXPECT_EQ(live.count("$SYS/broker/uptime"), 1U);
  EXPECT_FALSE(live["$SYS/broker/uptime"].retain);
  EXPECT_EQ(live.count("$SYS/broker/version"), 0U);
  // The latest figures: two clients, one client message, one retained
  // message of the host's, and the two subscriptions.
  for (const auto& [topic, m] : live) tree[topic] = m;
  EXPECT_EQ(tree["$SYS/broker/clients/connected"].payload, "2");
  EXPECT_EQ(tree["$SYS/broker/messages/received"].payload, "1");
  EXPECT_EQ(tree["$SYS/broker/retained messages/count"].payload, "1");
  EXPECT_EQ(tree["$SYS/broker/subscriptions/count"].payload, "2");
}

TEST_F(sys_topics, TheyStayOutOfTheHostsHistoryRetainedStoreAndCounters) {
  start_with("{\"sys_interval\":1}");
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("$SYS/#");
  ASSERT_FALSE(collect(sub, 1300).empty());
  const std::string history = brelvane_history_since(0, 0);
  EXPECT_NE(history.find("\"messages\":[]"), std::string::npos) << history;
  EXPECT_STREQ(brelvane_retained_json(), "[]");
  EXPECT_STREQ(mqtt_poll_messages_json(0), "[]");
  const std::string stats = mqtt_get_stats_json();
  for (const char* figure :
       {"\"total_published\":0", "\"total_received\":0", "\"retained_count\":0"}) {
    EXPECT_NE(stats.find(figure), std::string::npos) << figure << " in " << stats;
  }
  EXPECT_NE(std::string(brelvane_config_json()).find("\"sys_interval\":1"), std::string::npos);
}

TEST_F(sys_topics, ClientsCannotPublishThereNorLeaveAWillThere) {
  start_with("{\"sys_interval\":60}");
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("$SYS/#");
  (void)collect(sub, 200);
  {
    test_client writer(port_);
    connect_opts o = opts("writer");
    o.will = true;
    o.will_topic = "$SYS/broker/clients/connected";
    o.will_payload = "999";
    writer.handshake(o);
    // Acknowledged as a publish the access rules refuse, and not routed.
    writer.send(publish_packet("$SYS/broker/uptime", "forged", 1, 9, true));
    writer.expect(hex("40 02 00 09"));
    writer.send(publish_packet("$SYS", "forged", 0));
    writer.ping();
  }  // closed without DISCONNECT: the will would go now
  expect_only_marker(sub, "$SYS/marker-from-the-host");
  EXPECT_STREQ(brelvane_retained_json(), "[]");
}

TEST_F(sys_topics, TheAccessRulesDecideWhoReadsThem) {
  start_with("{\"sys_interval\":1}");
  // Anonymous clients may read the version and nothing else.
  ASSERT_EQ(brelvane_set_acl("topic read $SYS/broker/version\n"), 0) << mqtt_last_error();
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("$SYS/#");
  const auto got = collect(sub, 1300);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got.begin()->first, "$SYS/broker/version");
}

}  // namespace
