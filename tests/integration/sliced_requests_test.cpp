// A SUBSCRIBE or UNSUBSCRIBE of many filters is handled a slice at a time
// across loop iterations: every code comes back right and in order with the
// client's later packets, other clients are served between the slices, and
// a client that goes mid-request leaves nothing behind.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "handlers/handlers.h"
#include "integration/support/test_client.h"
#include "net/client.h"
#include "state/state.h"

using namespace bvt;

namespace {

// ThreadSanitizer makes each loop iteration cost about a millisecond, and a
// request takes twice FILTERS iterations with its retained phase.
#ifdef __SANITIZE_THREAD__
constexpr size_t FILTERS = 2000;
#else
constexpr size_t FILTERS = 20000;
#endif
// One filter per slice: a request of FILTERS filters takes as many loop
// iterations, far longer than a PINGREQ's round trip.
constexpr size_t SLICE = 1;

class SlicedRequests : public broker_test {
 protected:
  SlicedRequests() { auto_start_ = false; }
  void SetUp() override {
    broker_test::SetUp();
    ASSERT_EQ(brelvane_configure("{\"full_protocol\":true}"), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
    bvm::lock_guard lock(bvm::s_mutex);
    bvm::test_request_slice(SLICE);
  }
  void TearDown() override {
    {
      bvm::lock_guard lock(bvm::s_mutex);
      bvm::test_request_slice(0);
    }
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
};

std::string filter_name(size_t i) { return "s/" + std::to_string(i) + "/+"; }

// Every third filter asks for QoS 1; one in the middle is invalid.
constexpr size_t INVALID_AT = FILTERS / 2 + 3;
std::vector<std::pair<std::string, int>> request() {
  std::vector<std::pair<std::string, int>> filters;
  for (size_t i = 0; i < FILTERS; ++i) {
    filters.emplace_back(i == INVALID_AT ? "bad/#/x" : filter_name(i), i % 3 == 0 ? 1 : 0);
  }
  return filters;
}

bytes unsubscribe_of(uint16_t id, size_t count, int level) {
  bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  if (level == 5) body.push_back(0x00);
  for (size_t i = 0; i < count; ++i) {
    body = concat({body, mqtt_str(i == INVALID_AT ? "bad/#/x" : filter_name(i))});
  }
  return packet(0xA2, body);
}

// Whether the client with this identifier has a request part-way through.
bool request_open(const char* id) {
  bvm::lock_guard lock(bvm::s_mutex);
  for (bvm::mqtt_client* c = bvm::s_clients; c != nullptr; c = c->next) {
    if (std::strcmp(c->client_id, id) == 0) return c->task != nullptr;
  }
  return false;
}

// Waits (a bounded time) until the client's request is open.
bool wait_request_open(const char* id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!request_open(id)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST_F(SlicedRequests, HugeRequestsAreAnsweredWholeInOrderWhileOthersAreServed) {
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    test_client bystander(port_);
    bystander.handshake(opts("bystander", level));
    test_client c(port_);
    c.handshake(opts("flood", level));
    // The request and a PINGREQ behind it, in one write.
    c.send(concat({subscribe_packet(7, request(), level), hex("C0 00")}));
    // The bystander is answered while the request is still open.
    ASSERT_TRUE(wait_request_open("flood"));
    bystander.ping();
    EXPECT_TRUE(request_open("flood"));
    bytes codes;
    for (size_t i = 0; i < FILTERS; ++i) {
      codes.push_back(i == INVALID_AT ? (level == 5 ? 0x8F : 0x80) : (i % 3 == 0 ? 1 : 0));
    }
    c.expect(request_ack(0x90, 7, level, codes), 30000);
    c.expect_hex("D0 00");
    ASSERT_FALSE(HasFailure());
    // Every filter is held: the first, one in the middle, the last.
    for (size_t i : {size_t{0}, FILTERS / 2, FILTERS - 1}) {
      ASSERT_EQ(mqtt_publish(("s/" + std::to_string(i) + "/x").c_str(), "m", 0, 0), 0);
      c.expect_publish("s/" + std::to_string(i) + "/x", "m", 0, 0, false, level);
    }

    c.send(concat({unsubscribe_of(8, FILTERS, level), hex("C0 00")}));
    ASSERT_TRUE(wait_request_open("flood"));
    bystander.ping();
    EXPECT_TRUE(request_open("flood"));
    bytes gone(FILTERS, 0x00);
    gone[INVALID_AT] = 0x11;  // no subscription existed
    c.expect(level == 5 ? request_ack(0xB0, 8, level, gone) : hex("B0 02 00 08"), 30000);
    c.expect_hex("D0 00");
    for (size_t i : {size_t{0}, FILTERS / 2, FILTERS - 1}) {
      ASSERT_EQ(mqtt_publish(("s/" + std::to_string(i) + "/x").c_str(), "m", 0, 0), 0);
    }
    c.ping();
    EXPECT_TRUE(c.silent_for(100));
  }
}

// A client that hangs up mid-request is freed once its request is through
// (its socket is not read meanwhile); one taken over mid-request is freed at
// once, its progress with it. The broker carries on, and the ASan build
// shows nothing leaks or dangles.
TEST_F(SlicedRequests, AClientThatGoesMidRequestLeavesNothingBehind) {
  {
    test_client c(port_);
    c.handshake(opts("goes", 5));
    c.send(subscribe_packet(1, request(), 5));
    c.close();
  }
  test_client first(port_);
  first.handshake(opts("taken", 5));
  first.send(subscribe_packet(2, request(), 5));
  ASSERT_TRUE(wait_request_open("taken"));
  test_client second(port_);
  second.handshake(opts("taken", 5));
  second.ping();
  EXPECT_FALSE(request_open("taken"));
  ASSERT_EQ(mqtt_publish("s/1/x", "m", 0, 0), 0);
  EXPECT_TRUE(second.silent_for(100));
}

}  // namespace
