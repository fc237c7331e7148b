// Events pushed to the host, with real clients over loopback: a burst taken
// whole through the descriptor, an honest count of what a slow host lost,
// host filters matched as MQTT matches them, binary payloads, every broker
// event kind and disconnect reason, and the callback thread calling back
// into the library.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"
#include "os/clock.h"

using namespace bvt;
namespace fs = std::filesystem;

namespace {

// An event copied out of the library's slot.
struct taken {
  int kind = 0;
  uint64_t dropped = 0;
  int64_t timestamp_ms = 0;
  int64_t message_id = 0;
  // The strings are held by value, so a taken stays usable after further events are taken and
  // after the callback that produced it returns.
  std::string topic;
  std::string payload;
  int qos = 0;
  int retain = 0;
  std::string client_id;
  std::string username;
  std::string address;
  int port = 0;
  std::string transport;
  int protocol_level = 0;
  std::string reason;
};

// The topic, payload and client id are copied with their explicit lengths, so embedded zero bytes
// survive; the binary payload test depends on this. The username, address, transport and reason
// are read as terminated C strings, up to their first zero byte.
taken copy_of(const brelvane_event& e) {
  taken t;
  t.kind = e.kind;
  t.dropped = e.dropped;
  t.timestamp_ms = e.timestamp_ms;
  t.message_id = e.message_id;
  t.topic.assign(e.topic, e.topic_len);
  // The payload arrives as an untyped pointer, so it is cast to char before being copied byte for
  // byte.
  t.payload.assign(static_cast<const char*>(e.payload), e.payload_len);
  t.qos = e.qos;
  t.retain = e.retain;
  t.client_id.assign(e.client_id, e.client_id_len);
  t.username = e.username;
  t.address = e.address;
  t.port = e.port;
  t.transport = e.transport;
  t.protocol_level = e.protocol_level;
  t.reason = e.reason;
  return t;
}

// "kind:client_id:topic:reason" per event, for failure messages.
std::string describe(const std::vector<taken>& events) {
  std::string out;
  for (const taken& t : events) {
    // An event of kind k from client "alice" with an empty topic and the reason "clean" appears as
    // "k:alice::clean ", followed by a space before the next event.
    out += std::to_string(t.kind) + ":" + t.client_id + ":" + t.topic + ":" + t.reason + " ";
  }
  return out;
}

// With the default timeout of 0 this is an instant check. It returns true only when poll reports
// one ready descriptor with POLLIN set. A poll error, a timeout, or POLLERR or POLLHUP without
// POLLIN all give false.
bool readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Every event pending now.
std::vector<taken> take_pending() {
  // The loop drains until brelvane_events_next stops returning 1. The descriptor tests show that
  // it returns 0 once the queue is empty.
  std::vector<taken> out;
  brelvane_event e;
  while (brelvane_events_next(&e) == 1) out.push_back(copy_of(e));
  return out;
}

// Waits on the descriptor for the first event that satisfies pred; the
// events before it are appended to *before when given.
bool wait_event(const std::function<bool(const taken&)>& pred, taken* found,
                std::vector<taken>* before = nullptr, int timeout_ms = 5000) {
  // The descriptor is polled in 20 ms slices, so the timeout is checked at least that often. Each
  // wakeup drains the whole queue in order. On a match, any events queued after the match stay
  // queued for the next caller. On a timeout, *before holds every event seen.
  int fd = brelvane_events_fd();
  auto t0 = std::chrono::steady_clock::now();
  while (ms_since(t0) < timeout_ms) {
    // A poll that finds nothing loops back so that the elapsed time is checked again.
    if (!readable(fd, 20)) continue;
    brelvane_event e;
    while (brelvane_events_next(&e) == 1) {
      taken t = copy_of(e);
      if (pred(t)) {
        *found = t;
        return true;
      }
      if (before != nullptr) before->push_back(t);
    }
  }
  return false;
}

bool wait_kind(int kind, const std::string& client_id, taken* found,
               std::vector<taken>* before = nullptr, int timeout_ms = 5000) {
  // The lambda captures kind and client_id by reference. It is used only inside this synchronous
  // call.
  return wait_event([&](const taken& t) { return t.kind == kind && t.client_id == client_id; },
                    found, before, timeout_ms);
}

// For example, i = 258 gives the bytes 00 00 01 02, and index_of turns them back into 258.
std::string index_payload(uint32_t i) {
  // Four bytes, big-endian: early indexes carry zero bytes.
  char b[4] = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
               static_cast<char>(i)};
  return std::string(b, 4);
}

uint32_t index_of(const std::string& payload) {
  // A payload that is not 4 bytes maps to UINT32_MAX. No index below N equals this value, so a
  // foreign payload shows up as out of order or fails the index check.
  if (payload.size() != 4) return UINT32_MAX;
  // Each byte goes through uint8_t before it is widened, so a byte of 0xff adds 255. If char is
  // signed, widening it directly would sign-extend to 0xffffffff and corrupt the index.
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// n QoS 0 PUBLISH packets on topic, payloads index_payload(0..n-1), in one buffer.
bytes publish_burst(const std::string& topic, uint32_t n) {
  // All n packets are concatenated so that a single send delivers them back to back, and the
  // broker routes them as one burst.
  bytes all;
  for (uint32_t i = 0; i < n; ++i) {
    bytes p = publish_packet(topic, index_payload(i));
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// The library's status is returned unchanged. The tests treat 0 as success.
int host_publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retain = false) {
  return brelvane_publish(topic.data(), topic.size(), payload.data(), payload.size(), qos,
                          retain ? 1 : 0);
}

// Leaves the event state as a fresh library has it, for the next test in the
// same process.
class Events : public broker_test {
 protected:
  // Resetting before the broker starts means that filters, selections, limits or queued events
  // left by an earlier test cannot leak into this one's events.
  void SetUp() override {
    reset();
    broker_test::SetUp();
  }
  // Resetting again after the broker stops drains the events that the stop itself produced, such
  // as broker_stop disconnects.
  void TearDown() override {
    broker_test::TearDown();
    reset();
  }
  // The filter is recorded only once the subscribe succeeds. Because ASSERT_EQ in a void helper
  // returns only from the helper, a failure marks the test failed but lets its body continue.
  void filter(const char* f) {
    ASSERT_EQ(brelvane_events_subscribe(f), 0) << f;
    filters_.emplace_back(f);
  }
  void reset() {
    // Clearing the callback first sends any further events back to the queue, where the
    // take_pending below can drain them.
    EXPECT_EQ(brelvane_events_set_callback(nullptr, nullptr), 0);
    // Errors are ignored here, because a test may already have removed its own filters.
    for (const std::string& f : filters_) brelvane_events_unsubscribe(f.c_str());
    filters_.clear();
    // Selecting 0 stops every broker event kind. Message events still follow the host filters, as
    // the descriptor test shows when it selects 0 and then adds a filter.
    brelvane_events_select(0);
    // These are the default bounds restored after each test: 65536 events and 64 MiB.
    brelvane_events_set_limits(65536, size_t{64} * 1024 * 1024);
    take_pending();
  }
  std::vector<std::string> filters_;
};

// Only the broker event kinds are included in this mask. Message events are left out because they
// follow the host filters.
constexpr unsigned ALL_BROKER_KINDS =
    BRELVANE_EVENT_CONNECTED | BRELVANE_EVENT_DISCONNECTED | BRELVANE_EVENT_SUBSCRIBED |
    BRELVANE_EVENT_UNSUBSCRIBED | BRELVANE_EVENT_CONNECT_REFUSED | BRELVANE_EVENT_STORAGE_WARNING;

}  // namespace

// ---- the descriptor and the queue -----------------------------------------

TEST_F(Events, DescriptorIsReadableExactlyWhileEventsArePending) {
  // The descriptor is a fixed one: a second call returns the same number.
  int fd = brelvane_events_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(brelvane_events_fd(), fd);
  // Nothing is queued while the host wants nothing.
  ASSERT_EQ(host_publish("t", "unseen"), 0);
  brelvane_events_select(0);
  EXPECT_FALSE(readable(fd));
  filter("t");
  EXPECT_FALSE(readable(fd));
  ASSERT_EQ(host_publish("t", "one"), 0);
  ASSERT_EQ(host_publish("t", "two"), 0);
  EXPECT_TRUE(readable(fd));
  brelvane_event e;
  // Taking "one" leaves "two" queued. The descriptor stays readable for as long as the queue is
  // non-empty, not just until the first read.
  ASSERT_EQ(brelvane_events_next(&e), 1);
  EXPECT_TRUE(readable(fd)) << "one event still pending";
  ASSERT_EQ(brelvane_events_next(&e), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(e.payload), e.payload_len), "two");
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(brelvane_events_next(&e), 0);
  // A null output pointer is answered with 0, as for an empty queue.
  EXPECT_EQ(brelvane_events_next(nullptr), 0);
  // The last filter removed: nothing is queued any more.
  ASSERT_EQ(brelvane_events_unsubscribe("t"), 0);
  // Clearing filters_ stops reset() from unsubscribing "t" a second time.
  filters_.clear();
  ASSERT_EQ(host_publish("t", "after"), 0);
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(brelvane_events_unsubscribe("t"), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such filter");
  // This pair of bounds is refused, and the call sets the error text.
  EXPECT_EQ(brelvane_events_set_limits(200'000'000, 0), -1);
  EXPECT_STREQ(mqtt_last_error(), "Invalid queue limits");
  EXPECT_EQ(brelvane_events_select(1024), -1);  // the first kind not defined
}

TEST_F(Events, BurstOf100000FromAClientArrivesWholeThroughTheDescriptor) {
  constexpr uint32_t N = 100'000;
  filter("burst/#");
  // The counters are atomics because the host thread updates them while the main thread reads them
  // after join.
  std::atomic<uint32_t> received{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint32_t> out_of_order{0};
  std::thread host([&] {
    int fd = brelvane_events_fd();
    auto t0 = std::chrono::steady_clock::now();
    uint32_t next = 0;
    // The loop stops once all N events are in or after 60 s, whichever comes first.
    while (received.load() < N && ms_since(t0) < 60000) {
      if (!readable(fd, 50)) continue;
      brelvane_event e;
      while (brelvane_events_next(&e) == 1) {
        dropped += e.dropped;
        std::string p(static_cast<const char*>(e.payload), e.payload_len);
        // Any gap or reordering counts once. The next line resyncs to the received index plus one,
        // so a single gap is not counted again for every later event.
        if (index_of(p) != next) out_of_order += 1;
        next = index_of(p) + 1;
        received += 1;
      }
    }
  });
  test_client pub(port_);
  pub.handshake(opts("pub"));
  pub.send(publish_burst("burst/t", N));
  // Under a sanitizer the burst takes seconds: the host waits for all of it.
  pub.send_hex("c0 00");
  // The PINGRESP arrives only after every earlier PUBLISH has been routed, so the host thread can
  // finish receiving.
  pub.expect_hex("d0 00", 60000);
  host.join();
  EXPECT_EQ(received.load(), N);
  EXPECT_EQ(dropped.load(), 0u);
  EXPECT_EQ(out_of_order.load(), 0u);
  // After the whole burst has been taken, the queue is empty.
  EXPECT_FALSE(readable(brelvane_events_fd()));
}

struct bound_case {
  const char* name;
  size_t max_events;
  size_t max_bytes;
};

class EventsBound : public Events, public ::testing::WithParamInterface<bound_case> {};

TEST_P(EventsBound, SlowHostCountsExactlyWhatItLost) {
  constexpr uint32_t N = 3000;
  // In each instantiated case one of the two bounds is 0 and the other constrains the queue.
  ASSERT_EQ(brelvane_events_set_limits(GetParam().max_events, GetParam().max_bytes), 0);
  filter("slow/#");
  std::vector<taken> got;
  std::mutex got_mutex;
  std::atomic<bool> sent{false};
  std::thread host([&] {
    int fd = brelvane_events_fd();
    for (;;) {
      // sent is read before polling. If done is true, the poll that follows began after every
      // message was routed, so an empty poll proves nothing more is coming. Reading sent after the
      // poll could let an early, empty poll end the loop while events were still arriving.
      bool done = sent.load();
      if (readable(fd, 10)) {
        brelvane_event e;
        // Only one event is taken per wakeup, and the thread then sleeps. This keeps the consumer
        // slower than the burst, so the bound has to drop events.
        if (brelvane_events_next(&e) == 1) {
          std::lock_guard lock(got_mutex);
          got.push_back(copy_of(e));
        }
        // A host that takes one event per millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (done) {
        return;
      }
    }
  });
  test_client pub(port_);
  pub.handshake(opts("pub"));
  pub.send(publish_burst("slow/t", N));
  // Every PUBLISH before the PINGREQ has been routed once PINGRESP is back.
  pub.send_hex("c0 00");
  pub.expect_hex("d0 00", 60000);
  sent = true;
  host.join();
  uint64_t dropped = 0;
  int64_t expected = 0;
  // Each event carries the number of losses since the previous one. For example, after indexes 0
  // to 99, an event with dropped = 50 must carry index 150.
  for (const taken& t : got) {
    dropped += t.dropped;
    // Each event says how many were lost right before it.
    expected += static_cast<int64_t>(t.dropped);
    ASSERT_EQ(static_cast<int64_t>(index_of(t.payload)), expected);
    expected += 1;
  }
  // Every message is either received or counted as dropped, and none is counted twice.
  EXPECT_EQ(got.size() + dropped, N);
  // This proves the bound was actually reached, so the accounting above was exercised.
  EXPECT_GT(dropped, 0u);
}

// The case name becomes the test's suffix. At 10 bytes an event, the 1000-byte bound holds about
// as many events as the 100-event bound.
INSTANTIATE_TEST_SUITE_P(Bounds, EventsBound,
                         ::testing::Values(bound_case{"events", 100, 0},
                                           // "slow/t" and four payload bytes: 10 bytes an event.
                                           bound_case{"bytes", 0, 1000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Events, AnEventLargerThanTheByteBoundIsStillDelivered) {
  // With a 16-byte bound, the 1000-byte event cannot fit even alone. The test expects it to be
  // queued anyway and the earlier "small" event to be dropped, which is reported as dropped = 1.
  ASSERT_EQ(brelvane_events_set_limits(0, 16), 0);
  filter("big");
  ASSERT_EQ(host_publish("big", "small"), 0);
  ASSERT_EQ(host_publish("big", std::string(1000, 'x')), 0);
  std::vector<taken> got = take_pending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 1000u);
  EXPECT_EQ(got[0].dropped, 1u);
}

// ---- host filters -----------------------------------------------------------

struct match_case {
  const char* filter;
  const char* topic;
  bool matches;
};

class EventsFilter : public Events, public ::testing::WithParamInterface<match_case> {};

// The event carries the topic it was published on, not the filter that matched it.
TEST_P(EventsFilter, MatchesAsClientSubscriptionsDo) {
  const match_case& c = GetParam();
  filter(c.filter);
  ASSERT_EQ(host_publish(c.topic, "p"), 0);
  std::vector<taken> got = take_pending();
  ASSERT_EQ(got.size(), c.matches ? 1u : 0u) << c.filter << " vs " << c.topic;
  if (c.matches) {
    EXPECT_EQ(got[0].topic, c.topic);
  }
}

// Leading wildcards do not match topics that start with '$'. "a/#" matches its parent "a", and "+"
// covers one level only, so "/a", which has two levels, is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventsFilter,
    ::testing::Values(match_case{"#", "a/b", true}, match_case{"#", "$SYS/x", false},
                      match_case{"+/x", "$SYS/x", false}, match_case{"$SYS/#", "$SYS/x", true},
                      match_case{"a/+", "a/b", true}, match_case{"a/+", "a/b/c", false},
                      match_case{"a/+", "a/", true}, match_case{"a/#", "a", true},
                      match_case{"a/+/c", "a//c", true}, match_case{"a/b", "a/b", true},
                      match_case{"a/b", "a/bc", false}, match_case{"+", "/a", false}));

// All three filters match "o/x", and the repeated "o/x" is stored once. The single event shows
// that a message is queued once however many filters match.
TEST_F(Events, OverlappingFiltersQueueAMessageOnceAndBadFiltersAreRefused) {
  filter("o/#");
  filter("o/+");
  filter("o/x");
  filter("o/x");  // twice: still one filter
  ASSERT_EQ(host_publish("o/x", "once"), 0);
  EXPECT_EQ(take_pending().size(), 1u);
  // The bad filters are: an empty filter, '#' followed by more levels, and '+' or '#' sharing a
  // level with other characters.
  for (const char* bad : {"", "a/#/b", "a+", "a/#b", "+a"}) {
    EXPECT_EQ(brelvane_events_subscribe(bad), -1) << bad;
    EXPECT_STREQ(mqtt_last_error(), "Invalid topic filter");
  }
  EXPECT_EQ(brelvane_events_subscribe(nullptr), -1);
  // One unsubscribe removes the filter given twice.
  ASSERT_EQ(brelvane_events_unsubscribe("o/x"), 0);
  EXPECT_EQ(brelvane_events_unsubscribe("o/x"), -1);
}

// ---- messages -----------------------------------------------------------------

TEST_F(Events, MessagesKeepEveryByteAndTheirFieldsRunningOrNot) {
  // The length is given explicitly, so the zero bytes inside the literal are kept.
  const std::string binary("\x00head\x00\xff\xfe tail\x00", 13);
  filter("bin/#");
  test_client pub(port_);
  pub.handshake(opts("publisher"));
  // The packet has QoS 1, packet id 7, and retain set.
  pub.send(publish_packet("bin/client", binary, 1, 7, true));
  // Waiting for the PUBACK for id 7 makes sure the client's message is routed before the host
  // publishes. This fixes the order of before[0] and before[1].
  pub.expect_hex("40 02 00 07");
  ASSERT_EQ(host_publish("bin/host", binary, 1, true), 0);
  // A will is routed too.
  connect_opts w = opts("dying");
  w.will = true;
  w.will_topic = "bin/will";
  w.will_payload = "gone";
  test_client dying(port_);
  dying.handshake(w);
  // The connection closes without a DISCONNECT, which makes the broker publish the will.
  dying.close();
  taken will;
  std::vector<taken> before;
  ASSERT_TRUE(wait_event([](const taken& t) { return t.topic == "bin/will"; }, &will, &before));
  ASSERT_EQ(before.size(), 2u);
  const taken& c = before[0];
  EXPECT_EQ(c.kind, BRELVANE_EVENT_MESSAGE);
  EXPECT_EQ(c.topic, "bin/client");
  EXPECT_EQ(c.payload, binary);
  EXPECT_EQ(c.client_id, "publisher");
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.retain, 1);
  // The client message, the host message and the will take consecutive ids from one sequence. The
  // following checks expect +1 and +2.
  EXPECT_GT(c.message_id, 0);
  EXPECT_NEAR(static_cast<double>(c.timestamp_ms), static_cast<double>(bvm::os::wall_millis()),
              10000.0);
  const taken& h = before[1];
  EXPECT_EQ(h.topic, "bin/host");
  EXPECT_EQ(h.payload, binary);
  // Host publishes are reported under the client id "broker".
  EXPECT_EQ(h.client_id, "broker");
  EXPECT_EQ(h.message_id, c.message_id + 1);
  EXPECT_EQ(will.client_id, "dying");
  EXPECT_EQ(will.payload, "gone");
  EXPECT_EQ(will.message_id, c.message_id + 2);
  // The ids are the history's.
  std::string history = brelvane_history_since(c.message_id - 1, 1);
  EXPECT_NE(history.find("\"id\":" + std::to_string(c.message_id)), std::string::npos) << history;
  // Host publishes are routed while the broker is stopped as well.
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(mqtt_publish("bin/stopped", "text", 0, 0), 0);
  std::vector<taken> got = take_pending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "text");
}

// ---- broker events -----------------------------------------------------------

TEST_F(Events, ConnectionsSubscriptionsAndRefusalsCarryTheirFields) {
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // Restarting with one credential pair lets the broker check logins and produce a bad_credentials
  // refusal.
  ASSERT_EQ(start(R"([{"username":"u","password":"p"}])", true), 0) << mqtt_last_error();
  // No filter is added, so only broker events reach the queue here.
  ASSERT_EQ(brelvane_events_select(ALL_BROKER_KINDS), 0);
  connect_opts o = opts("alice", 5);
  o.login("u", "p");
  test_client c(port_);
  c.handshake(o);
  // The SUBSCRIBE carries a valid filter asking for QoS 2 and an invalid one. Only the valid one
  // should produce an event.
  c.send(subscribe_packet(1, {{"a/+", 2}, {"a/#/bad", 0}}, 5));
  c.read_packet();
  // This is a hand-built UNSUBSCRIBE: packet id 2, a zero property length (as level 5 requires),
  // "a/+", and a filter that was never subscribed.
  c.send(packet(0xA2, concat({{0x00, 0x02, 0x00}, mqtt_str("a/+"), mqtt_str("never")})));
  c.read_packet();
  c.send_hex("e0 00");
  taken gone;
  std::vector<taken> seen;
  // The three events seen before the DISCONNECTED event should be connected, subscribed and
  // unsubscribed.
  ASSERT_TRUE(wait_kind(BRELVANE_EVENT_DISCONNECTED, "alice", &gone, &seen)) << describe(seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, BRELVANE_EVENT_CONNECTED);
  EXPECT_EQ(seen[0].client_id, "alice");
  EXPECT_EQ(seen[0].username, "u");
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_GT(seen[0].port, 0);
  EXPECT_EQ(seen[0].transport, "tcp");
  EXPECT_EQ(seen[0].protocol_level, 5);
  EXPECT_EQ(seen[0].reason, "");
  // Only the granted filter; QoS 2 granted as 1.
  EXPECT_EQ(seen[1].kind, BRELVANE_EVENT_SUBSCRIBED);
  EXPECT_EQ(seen[1].topic, "a/+");
  EXPECT_EQ(seen[1].qos, 1);
  // Only the filter that existed.
  EXPECT_EQ(seen[2].kind, BRELVANE_EVENT_UNSUBSCRIBED);
  EXPECT_EQ(seen[2].topic, "a/+");
  EXPECT_EQ(gone.reason, "clean");

  struct refusal {
    connect_opts o;
    const char* reason;
  };
  connect_opts wrong = opts("mallory");
  wrong.login("u", "nope");
  connect_opts no_id = opts("");
  // An empty client id with clean cleared is refused as bad_client_id.
  no_id.clean = false;
  connect_opts old = opts("ancient");
  old.level = 3;
  for (const refusal& r : {refusal{wrong, "bad_credentials"}, refusal{no_id, "bad_client_id"},
                           refusal{old, "unsupported_protocol"}}) {
    test_client x(port_);
    x.send(connect_packet(r.o));
    EXPECT_TRUE(x.closed_within(3000));
    taken t;
    ASSERT_TRUE(
        wait_event([](const taken& e) { return e.kind == BRELVANE_EVENT_CONNECT_REFUSED; }, &t))
        << r.reason;
    EXPECT_EQ(t.reason, r.reason);
    EXPECT_EQ(t.address, "127.0.0.1");
    EXPECT_GT(t.port, 0);
    // The refusal reports the level the CONNECT asked for, for example 3 for the unsupported case.
    EXPECT_EQ(t.protocol_level, r.o.level);
  }

  // Over WebSocket.
  test_client ws(ws_port_);
  // The key is any base64 value the handshake accepts. Its content plays no part in the test.
  std::string req =
      "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ws.send(bytes(req.begin(), req.end()));
  bytes cp = connect_packet(o);
  // The first byte is 0x82: FIN plus the binary opcode. The second byte sets the mask bit over a
  // 7-bit length, which holds only while the CONNECT is under 126 bytes. An all-zero mask XORs
  // nothing, so the packet bytes go out unchanged.
  bytes frame{0x82, static_cast<uint8_t>(0x80 | cp.size()), 0, 0, 0, 0};  // zero mask
  frame.insert(frame.end(), cp.begin(), cp.end());
  ws.send(frame);
  taken t;
  // The same login options are reused, so "alice" connects again and the event names the WebSocket
  // transport.
  ASSERT_TRUE(wait_kind(BRELVANE_EVENT_CONNECTED, "alice", &t));
  EXPECT_EQ(t.transport, "ws");
}

struct reason_case {
  const char* reason;
  // Ends the connection of `c`, connected as "victim" (keep-alive 1 s).
  std::function<void(test_client& c, int port)> end;
};

class EventsReason : public Events, public ::testing::WithParamInterface<reason_case> {};

TEST_P(EventsReason, DisconnectSaysWhy) {
  // Only disconnects are selected, so wait_kind sees no connection or message events.
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_DISCONNECTED), 0);
  connect_opts o = opts("victim");
  o.keep_alive = 1;
  test_client c;
  // A small receive buffer, so a client that stops reading backs up soon.
  ASSERT_TRUE(c.connect(port_, 4096));
  c.handshake(o);
  GetParam().end(c, port_);
  taken t;
  ASSERT_TRUE(wait_kind(BRELVANE_EVENT_DISCONNECTED, "victim", &t, nullptr, 10000));
  EXPECT_EQ(t.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, EventsReason,
    ::testing::Values(
        reason_case{"clean", [](test_client& c, int) { c.send_hex("e0 00"); }},
        reason_case{"keep_alive",
                    [](test_client&, int) {
                      // Silent past 1.5 s as the broker's clock sees it.
                      bvm::os::test_shift_mono_clock(2);
                      ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
                      // The clock is shifted back so that later tests see it unshifted.
                      bvm::os::test_shift_mono_clock(-2);
                    }},
        reason_case{"protocol_error",
                    [](test_client& c, int) { c.send(connect_packet(opts("victim"))); }},
        reason_case{"slow_consumer",
                    [](test_client& c, int) {
                      // The victim subscribes but never reads, so its receive buffer and the
                      // broker's output back up.
                      c.subscribe_to("big/#");
                      const std::string mib(size_t{1} << 20, 'b');
                      // Publishing stops as soon as the broker drops the client, with at most 40
                      // MiB sent.
                      for (int i = 0; i < 40 && broker_client_count() > 0; ++i) {
                        ASSERT_EQ(host_publish("big/x", mib), 0);
                      }
                    }},
        reason_case{"taken_over",
                    [](test_client&, int port) {
                      test_client again(port);
                      again.handshake(opts("victim"));
                      // The ping confirms the new connection is fully established, which means the
                      // takeover of "victim" has happened.
                      again.ping();
                    }},
        reason_case{"connection_lost", [](test_client& c, int) { c.close(); }},
        reason_case{"host",
                    [](test_client&, int) { ASSERT_EQ(brelvane_disconnect_client("victim"), 0); }},
        reason_case{"broker_stop", [](test_client&, int) { ASSERT_EQ(mqtt_broker_stop(), 0); }}),
    [](const auto& param_info) { return std::string(param_info.param.reason); });

TEST_F(Events, ServerFullIsARefusal) {
  // Both ends of more than 1020 loopback sockets live in this process, so more descriptors than
  // the usual default are needed.
  ASSERT_TRUE(raise_descriptor_limit(4096)) << "cannot raise RLIMIT_NOFILE";
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECT_REFUSED | BRELVANE_EVENT_DISCONNECTED),
            0);
  std::vector<test_client> clients;
  clients.reserve(1020);
  while (clients.size() < 1020) {
    // Clients connect in batches of 60. Each batch must be counted by the broker before the next
    // is opened, so the count reaches exactly 1020.
    for (int i = 0; i < 60 && clients.size() < 1020; ++i) clients.emplace_back(port_);
    size_t n = clients.size();
    ASSERT_TRUE(eventually([n] { return broker_client_count() == static_cast<int>(n); }, 10000));
  }
  test_client refused(port_);
  // With the broker holding 1020 connections, the next one is closed and reported as a server_full
  // refusal.
  EXPECT_TRUE(refused.closed_within(2000));
  taken t;
  ASSERT_TRUE(
      wait_event([](const taken& e) { return e.kind == BRELVANE_EVENT_CONNECT_REFUSED; }, &t));
  EXPECT_EQ(t.reason, "server_full");
  EXPECT_EQ(t.transport, "tcp");
  EXPECT_EQ(t.address, "127.0.0.1");
  // Sockets that never sent CONNECT end without a disconnect event.
  clients.clear();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }, 10000));
  EXPECT_TRUE(take_pending().empty());
}

TEST_F(Events, StorageWarningCarriesItsText) {
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_STORAGE_WARNING), 0);
  // The process id in the name keeps parallel test processes from sharing the file.
  fs::path file = fs::temp_directory_path() / ("bv-events-" + std::to_string(::getpid()));
  write_file(file.string(), "not a directory");
  // A directory cannot be created under a regular file, so enabling storage fails at start.
  std::string dir = (file / "sub").string();
  ASSERT_EQ(mqtt_set_storage_dir(dir.c_str()), 0);
  ASSERT_EQ(start(), 0);
  // The warning is produced during start(), so it is already queued when start() returns.
  std::vector<taken> got = take_pending();
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // The storage directory is reset before the file is removed, so later tests do not inherit it.
  EXPECT_EQ(mqtt_set_storage_dir(""), 0);
  fs::remove(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, BRELVANE_EVENT_STORAGE_WARNING);
  EXPECT_EQ(got[0].payload, "storage disabled: cannot create directory '" + dir + "'");
}

// ---- the callback -------------------------------------------------------------

namespace {

struct recorder {
  std::mutex m;
  std::vector<taken> events;
  // count is incremented after the event is stored, so a count of 3 means events holds at least
  // three entries when the test locks m.
  std::atomic<int> count{0};
  std::function<void(const taken&)> also;

  // The function is static to fit the C callback signature. The user pointer carries the recorder.
  static void call(const brelvane_event* e, void* user) {
    auto* r = static_cast<recorder*>(user);
    taken t = copy_of(*e);
    {
      std::lock_guard lock(r->m);
      r->events.push_back(t);
    }
    // also runs outside the lock, so it can call back into the library and cause more callbacks
    // without holding m.
    if (r->also) r->also(t);
    r->count += 1;
  }
};

}  // namespace

TEST_F(Events, CallbackMayCallTheLibraryAndPublishFromInside) {
  filter("cb/#");
  // The expected events are CONNECTED, then cb/in, then cb/out, published from inside the
  // callback.
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECTED), 0);
  recorder r;
  r.also = [](const taken& t) {
    // Any call, the ones that take the broker lock and produce events too.
    EXPECT_NE(std::strlen(mqtt_get_stats_json()), 0u);
    EXPECT_NE(std::strlen(brelvane_clients_json()), 0u);
    brelvane_event none;
    // While a callback is set, events go to the callback thread and the queue stays empty for
    // everyone else.
    EXPECT_EQ(brelvane_events_next(&none), 0) << "the callback thread takes the events";
    if (t.topic == "cb/in") {
      EXPECT_EQ(host_publish("cb/out", "echo"), 0);
    }
  };
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &r), 0);
  test_client c(port_);
  c.handshake(opts("cbclient"));
  c.send(publish_packet("cb/in", "hello"));
  ASSERT_TRUE(eventually([&] { return r.count.load() == 3; }));
  std::lock_guard lock(r.m);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].kind, BRELVANE_EVENT_CONNECTED);
  EXPECT_EQ(r.events[1].topic, "cb/in");
  EXPECT_EQ(r.events[2].topic, "cb/out");
  EXPECT_EQ(r.events[2].payload, "echo");
}

TEST_F(Events, CallbackClearedFromInsideStopsWhenItReturns) {
  filter("n/#");
  recorder r;
  r.also = [](const taken&) {
    EXPECT_EQ(brelvane_events_set_callback(nullptr, nullptr), 0);
    // Takes effect when the callback returns: nothing waits for this thread.
    EXPECT_EQ(brelvane_events_set_callback(nullptr, nullptr), 0);
  };
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &r), 0);
  // Five events are queued, but the callback clears itself during the first one.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(host_publish("n/" + std::to_string(i), "x"), 0);
  ASSERT_TRUE(eventually([&] { return r.count.load() == 1; }));
  // The rest wait for the host.
  std::vector<taken> rest;
  // The four events the callback never saw stay queued and are drained from the test thread until
  // the total reaches 5.
  ASSERT_TRUE(eventually([&] {
    auto more = take_pending();
    rest.insert(rest.end(), more.begin(), more.end());
    return rest.size() + static_cast<size_t>(r.count.load()) == 5;
  }));
  EXPECT_EQ(r.count.load(), 1);
  // The events left in the queue keep their publish order, so the last one is n/4.
  EXPECT_EQ(rest.back().topic, "n/4");
  // And a new callback can be set afterwards from outside.
  recorder r2;
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &r2), 0);
  ASSERT_EQ(host_publish("n/again", "x"), 0);
  EXPECT_TRUE(eventually([&] { return r2.count.load() == 1; }));
}

TEST_F(Events, ReplacingFromAnotherThreadWaitsForTheCallbackInProgress) {
  filter("r/#");
  std::atomic<bool> in_first{false};
  std::atomic<bool> first_done{false};
  recorder first;
  first.also = [&](const taken&) {
    in_first = true;
    // The 300 ms sleep keeps the first callback running while the test thread tries to replace it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first_done = true;
  };
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &first), 0);
  ASSERT_EQ(host_publish("r/1", "x"), 0);
  ASSERT_TRUE(eventually([&] { return in_first.load(); }));
  recorder second;
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &second), 0);
  // The replacement must block until the running callback returns.
  EXPECT_TRUE(first_done.load()) << "the replacement returned while the old callback ran";
  ASSERT_EQ(host_publish("r/2", "x"), 0);
  ASSERT_TRUE(eventually([&] { return second.count.load() == 1; }));
  EXPECT_EQ(first.count.load(), 1);
}

TEST_F(Events, CallbackSurvivesStopsAndStartsAndMayStopTheBroker) {
  filter("s/#");
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_DISCONNECTED), 0);
  recorder r;
  r.also = [](const taken& t) {
    if (t.topic == "s/stop") {
      EXPECT_EQ(mqtt_broker_stop(), 0);
    }
  };
  ASSERT_EQ(brelvane_events_set_callback(recorder::call, &r), 0);
  // Each round produces three events: s/stopped (published while the broker is stopped), s/stop,
  // and the publisher's broker_stop disconnect. Three rounds give 9.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(mqtt_broker_stop(), 0);
    ASSERT_EQ(host_publish("s/stopped", "x"), 0);
    ASSERT_EQ(start(), 0);
    test_client c(port_);
    c.handshake(opts("round"));
    c.send(publish_packet("s/stop", "x"));
    // The callback stops the broker, which ends the publisher's connection.
    ASSERT_TRUE(eventually([] { return mqtt_broker_status() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return r.count.load() == 9; })) << describe(r.events);
  std::lock_guard lock(r.m);
  ASSERT_EQ(r.events.size(), 9u);
  // In round 0 the events are s/stopped, s/stop, then the disconnect, so the disconnect is at
  // index 2.
  EXPECT_EQ(r.events[2].kind, BRELVANE_EVENT_DISCONNECTED);
  EXPECT_EQ(r.events[2].reason, "broker_stop");
}
