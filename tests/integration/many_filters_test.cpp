// SUBSCRIBE and UNSUBSCRIBE with more filters than the 32 a request is
// answered for in place: full protocol mode handles and answers every
// filter, at both levels, with the Remaining Length growing past one byte;
// the default mode keeps its 32-filter bytes.
#include <string>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

constexpr size_t ANSWERED_IN_PLACE = 32;

// A broker started with a configuration each test chooses.
class ManyFilters : public broker_test {
 protected:
  ManyFilters() { auto_start_ = false; }
  // Stops a broker running from an earlier case and clears its state first.
  void start_with(const std::string& config) {
    if (mqtt_broker_status() != 0) {
      ASSERT_EQ(mqtt_broker_stop(), 0);
      ASSERT_EQ(mqtt_reset_state(), 0);
    }
    ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
};

std::string filter_name(size_t i) { return "f/" + std::to_string(i); }

// One filter past the first 32 is invalid, so a failure code must show up
// in its own place among the spilled codes.
bool invalid_at(size_t i, size_t count) { return count > ANSWERED_IN_PLACE && i == count - 2; }

std::vector<std::pair<std::string, int>> request_of(size_t count) {
  std::vector<std::pair<std::string, int>> filters;
  for (size_t i = 0; i < count; ++i) {
    filters.emplace_back(invalid_at(i, count) ? "bad#" + std::to_string(i) : filter_name(i),
                         static_cast<int>(i % 3));
  }
  return filters;
}

// The code a filter of request_of(count) gets: the QoS asked for (QoS 2
// only in full mode), or the failure a level 5 client in full mode is told
// the reason of.
uint8_t code_for(size_t i, size_t count, int level, bool full) {
  if (invalid_at(i, count)) return full && level == 5 ? 0x8F : 0x80;
  const int asked = static_cast<int>(i % 3);
  return static_cast<uint8_t>(asked == 2 && !full ? 1 : asked);
}

bytes unsubscribe_of(uint16_t id, size_t count, int level) {
  bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  if (level == 5) body.push_back(0x00);
  for (size_t i = 0; i < count; ++i) body = concat({body, mqtt_str(filter_name(i))});
  return packet(0xA2, body);
}

struct many_case {
  size_t count;
  int level;
  bool full;
};

// 200 filters take a two-byte Remaining Length in the SUBACK.
const many_case CASES[] = {
    {33, 4, true},  {100, 4, true}, {200, 4, true},  {33, 5, true},  {100, 5, true},
    {200, 5, true}, {33, 4, false}, {100, 4, false}, {33, 5, false}, {100, 5, false},
};

TEST_F(ManyFilters, EveryFilterIsAnsweredAndHeldInFullModeOnlyTheFirst32Otherwise) {
  for (const many_case& tc : CASES) {
    SCOPED_TRACE(testing::Message() << tc.count << " filters, level " << tc.level
                                    << (tc.full ? ", full" : ", default"));
    start_with(tc.full ? "{\"full_protocol\":true}" : "{}");
    // One retained message among the first 32 filters, one past them.
    const size_t late = tc.count - 1;
    ASSERT_EQ(mqtt_publish(filter_name(4).c_str(), "early", 0, 1), 0);
    ASSERT_EQ(mqtt_publish(filter_name(late).c_str(), "late", 0, 1), 0);

    test_client c(port_);
    c.handshake(opts("many", tc.level));
    c.send(subscribe_packet(0x0A0B, request_of(tc.count), tc.level));
    const size_t answered = tc.full ? tc.count : ANSWERED_IN_PLACE;
    bytes codes;
    for (size_t i = 0; i < answered; ++i) codes.push_back(code_for(i, tc.count, tc.level, tc.full));
    c.expect(request_ack(0x90, 0x0A0B, tc.level, codes));
    // A missing code would leave every read below waiting out its time-out.
    ASSERT_FALSE(HasFailure());
    // The retained messages follow the SUBACK, in filter order; f/4 asked
    // for QoS 1 and the message was kept at QoS 0.
    c.expect_publish(filter_name(4), "early", 0, 0, true, tc.level);
    if (tc.full) c.expect_publish(filter_name(late), "late", 0, 0, true, tc.level);
    c.ping();

    // Every filter answered with a grant is held; the rest are not.
    for (size_t i = 0; i < tc.count; ++i) {
      if (invalid_at(i, tc.count)) continue;
      ASSERT_EQ(mqtt_publish(filter_name(i).c_str(), "m", 0, 0), 0);
      if (i < answered) c.expect_publish(filter_name(i), "m", 0, 0, false, tc.level);
      ASSERT_FALSE(HasFailure()) << filter_name(i);
    }
    c.ping();
  }
}

TEST_F(ManyFilters, FortyFiltersAreUnsubscribedAndAnsweredInFullMode) {
  start_with("{\"full_protocol\":true}");
  constexpr size_t COUNT = 40;
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    test_client c(port_);
    c.handshake(opts("unsub", level));
    // Every filter but the 36th is held.
    std::vector<std::pair<std::string, int>> held;
    for (size_t i = 0; i < COUNT; ++i) {
      if (i != 35) held.emplace_back(filter_name(i), 0);
    }
    c.send(subscribe_packet(1, held, level));
    c.expect(request_ack(0x90, 1, level, bytes(held.size(), 0x00)));

    c.send(unsubscribe_of(0x0203, COUNT, level));
    bytes codes(COUNT, 0x00);
    codes[35] = 0x11;  // no subscription existed
    c.expect(level == 5 ? request_ack(0xB0, 0x0203, level, codes) : hex("B0 02 02 03"));
    // None is held any more, the last ones included.
    for (size_t i = 0; i < COUNT; ++i) {
      ASSERT_EQ(mqtt_publish(filter_name(i).c_str(), "gone", 0, 0), 0);
    }
    c.ping();
  }
}

// The subscription limit holds past the 32nd filter as before it: a new
// filter over it gets the failure code it always got.
TEST_F(ManyFilters, SubscriptionLimitStillRefusesFiltersPastIt) {
  start_with("{\"full_protocol\":true,\"max_subscriptions_per_client\":40}");
  constexpr size_t COUNT = 50;
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    test_client c(port_);
    c.handshake(opts("limited", level));
    std::vector<std::pair<std::string, int>> filters;
    for (size_t i = 0; i < COUNT; ++i) filters.emplace_back(filter_name(i), 1);
    c.send(subscribe_packet(7, filters, level));
    bytes codes(COUNT, 0x01);
    for (size_t i = 40; i < COUNT; ++i) codes[i] = level == 5 ? 0x97 : 0x80;
    c.expect(request_ack(0x90, 7, level, codes));
    ASSERT_EQ(mqtt_publish(filter_name(39).c_str(), "in", 0, 0), 0);
    ASSERT_EQ(mqtt_publish(filter_name(40).c_str(), "out", 0, 0), 0);
    c.expect_publish(filter_name(39), "in", 0, 0, false, level);
    c.ping();
  }
}

// max_filters_per_subscribe: a request naming more filters ends the
// connection in full protocol mode (level 5 told "quota exceeded"), and
// nothing of it is held; at the limit it is answered; the default mode
// answers its 32 filters as it always did.
struct limit_case {
  bool full;
  int level;
  bool unsubscribe;
  size_t count;
  bool refused;
};
const limit_case LIMIT_CASES[] = {
    {true, 5, false, 10, false},  {true, 5, false, 11, true},  {true, 4, false, 11, true},
    {true, 5, true, 10, false},   {true, 5, true, 11, true},   {true, 4, true, 11, true},
    {false, 4, false, 11, false}, {false, 5, true, 11, false},
};

TEST_F(ManyFilters, RequestsWithMoreFiltersThanTheLimitEndTheConnectionInFullMode) {
  constexpr size_t LIMIT = 10;
  for (const limit_case& tc : LIMIT_CASES) {
    SCOPED_TRACE(testing::Message() << tc.count << " filters, level " << tc.level
                                    << (tc.unsubscribe ? ", UNSUBSCRIBE" : ", SUBSCRIBE")
                                    << (tc.full ? ", full" : ", default"));
    start_with(std::string("{\"max_filters_per_subscribe\":10") +
               (tc.full ? ",\"full_protocol\":true}" : "}"));
    test_client c(port_);
    c.handshake(opts("limit", tc.level));
    std::vector<std::pair<std::string, int>> filters;
    for (size_t i = 0; i < tc.count; ++i) filters.emplace_back(filter_name(i), 0);
    if (tc.unsubscribe) {
      // Held first, within the limit, so a refused UNSUBSCRIBE shows it
      // removed none.
      c.send(subscribe_packet(1, {filters.begin(), filters.begin() + LIMIT}, tc.level));
      c.expect(request_ack(0x90, 1, tc.level, bytes(LIMIT, 0x00)));
      c.send(unsubscribe_of(2, tc.count, tc.level));
    } else {
      c.send(subscribe_packet(2, filters, tc.level));
    }
    if (tc.refused) {
      c.expect_close_after(tc.level == 5 ? "e0 01 97" : "");
      test_client watcher(port_);
      watcher.handshake(opts("watcher", 4));
      watcher.subscribe_to("f/#");
      ASSERT_EQ(mqtt_publish(filter_name(0).c_str(), "m", 0, 0), 0);
      watcher.expect_publish(filter_name(0), "m");
      continue;
    }
    if (tc.unsubscribe) {
      // The first LIMIT were held; one more never was.
      bytes codes(LIMIT, 0x00);
      if (tc.count > LIMIT) codes.push_back(0x11);
      c.expect(tc.level == 5 ? request_ack(0xB0, 2, tc.level, codes) : hex("B0 02 00 02"));
    } else {
      c.expect(request_ack(0x90, 2, tc.level, bytes(tc.count, 0x00)));
    }
    c.ping();
  }
}

// Subscriptions stay exact past the index size through the paths that move
// or change a list: resubscribing a filter, the list going with the session
// across a reconnect, and unsubscribing exactly the filters named.
TEST_F(ManyFilters, ALongListStaysExactAcrossResubscribeReconnectAndUnsubscribe) {
  start_with("{\"full_protocol\":true}");
  constexpr size_t COUNT = 300;
  std::vector<std::pair<std::string, int>> filters;
  for (size_t i = 0; i < COUNT; ++i) filters.emplace_back(filter_name(i), 0);
  connect_opts persistent = opts("keeper", 4);
  persistent.clean = false;
  {
    test_client c(port_);
    c.handshake(persistent);
    c.send(subscribe_packet(1, filters, 4));
    c.expect(request_ack(0x90, 1, 4, bytes(COUNT, 0x00)));
    // The same filter again: granted its new QoS.
    c.send(subscribe_packet(2, {{filter_name(7), 1}}, 4));
    c.expect(request_ack(0x90, 2, 4, bytes{0x01}));
    c.close();
  }
  test_client c(port_);
  c.handshake(persistent, true);
  c.send(unsubscribe_of(3, 5, 4));
  c.expect(hex("B0 02 00 03"));
  // One delivery each for what is held (f/7 at QoS 0 as published), none
  // for the filters removed.
  for (size_t i : {size_t{0}, size_t{4}, size_t{5}, size_t{7}, size_t{299}}) {
    ASSERT_EQ(mqtt_publish(filter_name(i).c_str(), "m", 0, 0), 0);
  }
  c.expect_publish(filter_name(5), "m");
  c.expect_publish(filter_name(7), "m");
  c.expect_publish(filter_name(299), "m");
  EXPECT_TRUE(c.silent_for(200));
}

}  // namespace
