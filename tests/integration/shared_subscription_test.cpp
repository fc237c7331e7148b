// Shared subscriptions in full protocol mode: "$share/NAME/FILTER" makes
// its subscriber one member of the group NAME, and each matching message
// goes to one member of each group, in turn among the connected members,
// at that member's granted QoS. In the default mode the same text is an
// ordinary filter.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

bytes unsubscribe_packet(const std::string& filter, int level) {
  bytes body{0x00, 0x02};
  if (level == 5) body.push_back(0);
  return packet(0xA2, concat({body, mqtt_str(filter)}));
}

// Every PUBLISH the client has been sent until the answer to a PINGREQ
// (acknowledging QoS 1 ones), so what was routed before the call is all
// there is.
std::vector<v5::publish5> drain(test_client& c, int level = 4) {
  c.send(bytes{0xC0, 0x00});
  std::vector<v5::publish5> got;
  for (;;) {
    bytes p = c.read_packet();
    if (p.empty() || p == bytes{0xD0, 0x00}) break;
    if ((p[0] >> 4) != 3) {
      ADD_FAILURE() << "unexpected packet " << to_hex(p);
      break;
    }
    got.push_back(v5::parse_publish(p, level));
    if (got.back().qos == 1) c.send(puback_packet(got.back().id));
  }
  return got;
}

class SharedSubscriptions : public full_mode_test {};

// Which "$share/..." texts are shared subscriptions and which are refused.
struct filter_case {
  const char* name;
  const char* filter;
  bool accepted;
};

class ShareFilters : public SharedSubscriptions,
                     public ::testing::WithParamInterface<filter_case> {};

TEST_P(ShareFilters, AcceptedOnlyInTheSharedForm) {
  const filter_case& k = GetParam();
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    test_client c(port_);
    c.handshake(opts("validator", level));
    // A level 5 client is told why its filter is refused.
    subscribe(c, k.filter, 1, k.accepted ? 0x01 : (level == 5 ? 0x8F : 0x80), level);
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, ShareFilters,
                         ::testing::Values(filter_case{"Exact", "$share/g/a/b", true},
                                           filter_case{"Wildcards", "$share/g/+/b/#", true},
                                           filter_case{"AllTopics", "$share/group-1/#", true},
                                           filter_case{"EmptyName", "$share//a", false},
                                           filter_case{"NoFilter", "$share/g", false},
                                           filter_case{"EmptyFilter", "$share/g/", false},
                                           filter_case{"PlusInName", "$share/g+/a", false},
                                           filter_case{"HashInName", "$share/#/a", false},
                                           filter_case{"NameIsPlus", "$share/+/a", false},
                                           filter_case{"InvalidFilter", "$share/g/a#", false},
                                           filter_case{"HashNotLast", "$share/g/#/a", false},
                                           filter_case{"OrdinaryDollarFilter", "$shared/a", true}),
                         [](const ::testing::TestParamInfo<filter_case>& i) {
                           return std::string(i.param.name);
                         });

// Three members of one group share its messages, one each in turn, at the
// QoS each was granted; a second group and an ordinary subscriber get every
// message; messages from the host and from a client are shared alike.
TEST_F(SharedSubscriptions, OneMemberOfEachGroupGetsEachMessageInTurn) {
  test_client a(port_), b(port_), c(port_), other(port_), plain(port_), pub(port_);
  a.handshake(opts("a"));
  b.handshake(opts("b", 5));
  c.handshake(opts("c"));
  other.handshake(opts("other"));
  plain.handshake(opts("plain"));
  pub.handshake(opts("pub"));
  subscribe(a, "$share/g/work/#", 0, 0);
  subscribe(b, "$share/g/work/#", 1, 1, 5);
  subscribe(c, "$share/g/work/#", 1, 1);
  subscribe(other, "$share/h/work/+", 1, 1);
  subscribe(plain, "work/#", 0, 0);

  for (int i = 0; i < 6; ++i) {
    const std::string payload = "m" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_EQ(mqtt_publish("work/job", payload.c_str(), 1, 0), 0);
    } else {
      pub.send(publish_packet("work/job", payload, 1, static_cast<uint16_t>(i)));
      pub.expect(puback_packet(static_cast<uint16_t>(i)));
    }
  }

  std::map<std::string, int> seen;
  auto take = [&](test_client& m, int level, int qos) {
    std::vector<v5::publish5> got = drain(m, level);
    for (const v5::publish5& d : got) {
      EXPECT_EQ(d.qos, qos);
      seen[d.payload] += 1;
    }
    return got.size();
  };
  EXPECT_EQ(take(a, 4, 0), 2u);
  EXPECT_EQ(take(b, 5, 1), 2u);
  EXPECT_EQ(take(c, 4, 1), 2u);
  EXPECT_EQ(seen.size(), 6u);  // each message once in the group
  for (const auto& [payload, n] : seen) EXPECT_EQ(n, 1) << payload;
  EXPECT_EQ(drain(other).size(), 6u);
  EXPECT_EQ(drain(plain).size(), 6u);
}

// A level 5 CONNECT (clean start) with a Receive Maximum.
bytes connect_with_receive_maximum(const std::string& client_id, uint16_t max) {
  bytes body = mqtt_str("MQTT");
  const bytes fixed = {
      5, 0x02, 0, 0, 3, 0x21, static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max & 0xFF)};
  body.insert(body.end(), fixed.begin(), fixed.end());
  const bytes id = mqtt_str(client_id);
  body.insert(body.end(), id.begin(), id.end());
  return packet(0x10, body);
}

// A member that cannot take a message now (its receive window is full) is
// passed over for one that can, rather than having the message wait for it.
TEST_F(SharedSubscriptions, AMemberWithAFullWindowIsPassedOver) {
  test_client slow(port_), fast(port_);
  slow.send(connect_with_receive_maximum("slow", 1));
  slow.expect(v5::full_connack(false));
  subscribe(slow, "$share/g/w", 1, 1, 5);
  fast.handshake(opts("fast"));
  subscribe(fast, "$share/g/w", 1, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(mqtt_publish("w", std::to_string(i).c_str(), 1, 0), 0);
  // Turns: fast, slow (its one slot), fast, then slow's turn passes to fast.
  const bytes in_flight = slow.read_packet();
  ASSERT_FALSE(in_flight.empty());
  EXPECT_EQ(in_flight[0] >> 4, 3) << to_hex(in_flight);
  EXPECT_EQ(drain(fast).size(), 3u);
  // Nothing was held back for the slow member.
  EXPECT_EQ(drain(slow, 5).size(), 0u);
}

// A client with both a shared and an ordinary subscription matching a
// topic gets the ordinary copy every time and the shared one in its turn.
TEST_F(SharedSubscriptions, SharedAndOrdinarySubscriptionsAreSeparate) {
  test_client a(port_), b(port_);
  a.handshake(opts("a"));
  b.handshake(opts("b"));
  subscribe(a, "$share/g/t", 0, 0);
  subscribe(a, "t", 0, 0);
  subscribe(b, "$share/g/t", 0, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(mqtt_publish("t", "x", 0, 0), 0);
  EXPECT_EQ(drain(a).size(), 4u + 2u);
  EXPECT_EQ(drain(b).size(), 2u);
}

// A member with a persistent session is passed over while it is offline
// and another member is connected; with no member connected, the session
// queue keeps the messages for it.
TEST_F(SharedSubscriptions, SessionQueueOnlyWhenNoMemberIsConnected) {
  {
    test_client p(port_);
    p.handshake(persistent("persistent"));
    subscribe(p, "$share/g/q", 1, 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  test_client live(port_);
  live.handshake(opts("live"));
  subscribe(live, "$share/g/q", 1, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(mqtt_publish("q", "online", 1, 0), 0);
  EXPECT_EQ(drain(live).size(), 4u);
  live.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));

  ASSERT_EQ(mqtt_publish("q", "queued-1", 1, 0), 0);
  ASSERT_EQ(mqtt_publish("q", "queued-2", 1, 0), 0);
  test_client p(port_);
  p.handshake(persistent("persistent"), /*session_present=*/true);
  std::vector<v5::publish5> got = drain(p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "queued-1");
  EXPECT_EQ(got[1].payload, "queued-2");
}

// Retained messages are not sent for a shared subscription; an ordinary
// subscription to the same filter still gets them.
TEST_F(SharedSubscriptions, NoRetainedMessagesOnSubscribing) {
  ASSERT_EQ(mqtt_publish("r/1", "kept", 1, 1), 0);
  test_client c(port_);
  c.handshake(opts("c", 5));
  subscribe(c, "$share/g/r/#", 1, 1, 5);
  c.ping();
  subscribe(c, "r/#", 1, 1, 5);
  std::vector<v5::publish5> got = drain(c, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "kept");
}

// UNSUBSCRIBE names the whole "$share/..." text; the FILTER alone is
// another subscription.
TEST_F(SharedSubscriptions, UnsubscribeByTheWholeSharedFilter) {
  test_client a(port_), b(port_);
  a.handshake(opts("a", 5));
  b.handshake(opts("b"));
  subscribe(a, "$share/g/u", 0, 0, 5);
  subscribe(b, "$share/g/u", 0, 0);
  a.send(unsubscribe_packet("u", 5));
  a.expect(bytes{0xB0, 0x04, 0x00, 0x02, 0x00, 0x11});  // no such subscription
  a.send(unsubscribe_packet("$share/g/u", 5));
  a.expect(bytes{0xB0, 0x04, 0x00, 0x02, 0x00, 0x00});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mqtt_publish("u", "x", 0, 0), 0);
  EXPECT_EQ(drain(a, 5).size(), 0u);
  EXPECT_EQ(drain(b).size(), 3u);
}

// No Local on a shared subscription is a protocol error.
TEST_F(SharedSubscriptions, NoLocalOnASharedSubscriptionClosesTheConnection) {
  test_client c(port_);
  c.handshake(opts("nl", 5));
  c.send(subscribe_packet(1, {{"$share/g/t", 0x04 | 1}}, 5));
  c.expect_close_after(to_hex(bytes{0xE0, 0x01, 0x82}), 3000);
}

// The default mode keeps "$share/..." an ordinary filter: it matches only
// the topic with that very text.
TEST(SharedSubscriptionsDefaultMode, TheTextIsAnOrdinaryFilter) {
  const int port = free_port();
  ASSERT_EQ(mqtt_broker_start(port, 0, nullptr), 0) << mqtt_last_error();
  {
    test_client c(port);
    c.handshake(opts("c"));
    subscribe(c, "$share/g/t", 1, 1);
    subscribe(c, "$share//bad", 1, 1);
    ASSERT_EQ(mqtt_publish("t", "not shared", 1, 0), 0);
    ASSERT_EQ(mqtt_publish("$share/g/t", "literal", 0, 0), 0);
    std::vector<v5::publish5> got = drain(c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "literal");
  }
  EXPECT_EQ(mqtt_broker_stop(), 0);
  EXPECT_EQ(mqtt_reset_state(), 0);
}

// Snapshots in full protocol mode: a session's shared subscription is kept
// as its filter text and is a shared subscription again after a restart; a
// subscription's options come back from the keys written for them; a
// subscription without options is written as it always was.
class FullModeSnapshot : public full_mode_storage_test {};

TEST_F(FullModeSnapshot, SharedSubscriptionSurvivesARestart) {
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  {
    test_client p(port_);
    p.handshake(persistent("member"));
    subscribe(p, "$share/g/s/#", 1, 1);
    subscribe(p, "plain", 1, 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_broker_stop(), 0);
  const std::string file = read_file(dir_ + "/sessions.json");
  EXPECT_NE(file.find("{\"filter\":\"$share/g/s/#\",\"qos\":1}"), std::string::npos) << file;
  EXPECT_NE(file.find("{\"filter\":\"plain\",\"qos\":1}"), std::string::npos) << file;

  ASSERT_EQ(mqtt_reset_state(), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  ASSERT_EQ(mqtt_publish("s/1", "while-away", 1, 0), 0);
  ASSERT_EQ(mqtt_publish("$share/g/s/#", "literal-topic", 1, 0), 0);  // no longer a match
  {
    test_client live(port_);
    live.handshake(opts("live"));
    subscribe(live, "$share/g/s/#", 1, 1);
    ASSERT_EQ(mqtt_publish("s/2", "to-live", 1, 0), 0);
    std::vector<v5::publish5> got = drain(live);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "to-live");
  }
  test_client p(port_);
  p.handshake(persistent("member"), /*session_present=*/true);
  std::vector<v5::publish5> got = drain(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "while-away");
}

TEST_F(FullModeSnapshot, SubscriptionOptionsComeBackFromTheFile) {
  write_file(dir_ + "/sessions.json",
             "{\"format\":1,\"saved_ms\":1,\"next_pid\":5,\"sessions\":[{\"client_id\":\"self\","
             "\"subs\":[{\"filter\":\"n\",\"qos\":0,\"no_local\":true,"
             "\"retain_as_published\":true}],\"queue\":[]}]}");
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  {
    test_client self(port_);
    self.handshake(persistent("self"), /*session_present=*/true);
    self.send(publish_packet("n", "own", 0, 0, true));
    ASSERT_EQ(mqtt_publish("n", "host", 0, 0), 0);
    test_client other(port_);
    other.handshake(opts("other"));
    other.send(publish_packet("n", "foreign", 0, 0, true));
    self.expect_publish("n", "host");
    self.expect_publish("n", "foreign", 0, 0, /*retain=*/true);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_broker_stop(), 0);
  const std::string file = read_file(dir_ + "/sessions.json");
  EXPECT_NE(file.find("{\"filter\":\"n\",\"qos\":0,\"no_local\":true,"
                      "\"retain_as_published\":true}"),
            std::string::npos)
      << file;
}

}  // namespace
}  // namespace bvt
