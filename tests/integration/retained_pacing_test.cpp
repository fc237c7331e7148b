// Retained delivery after SUBSCRIBE follows the subscriber's socket: far
// more retained data than the output bound reaches a subscriber that reads,
// in store order and ahead of whatever is published meanwhile, while a
// subscriber that stops reading is still cut off once new messages pile up
// behind its retained ones.
#include <gtest/gtest.h>

#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"
#include "net/client.h"
#include "routing/retained.h"
#include "state/state.h"

using namespace bvt;

namespace {

constexpr size_t MIB = size_t{1} << 20;

// A 1 MiB payload that names its message.
std::string big_payload(const std::string& name) {
  std::string p = name + ":";
  p.resize(MIB, 'r');
  return p;
}

std::string retained_topic(int i) { return "r/" + std::to_string(i); }

class RetainedPacing : public broker_test {
 protected:
  void SetUp() override {
    broker_test::SetUp();
    clear_store();  // the store outlives a stop within one process
  }
  void TearDown() override {
    clear_store();
    broker_test::TearDown();
  }
  static void clear_store() {
    bvm::lock_guard lock(bvm::s_mutex);
    bvm::retained_clear_all();
  }
  // Retains n messages of 1 MiB each on r/0 .. r/(n-1), at QoS 1.
  static void retain_megabytes(int n) {
    for (int i = 0; i < n; ++i) {
      std::string t = retained_topic(i);
      ASSERT_EQ(mqtt_publish(t.c_str(), big_payload(t).c_str(), 1, 1), 0);
    }
  }
};

// 40 MiB retained, five times the output bound, to a subscriber of "#" that
// reads as fast as it can: every message arrives, newest first as the store
// keeps them, with identifiers drawn at SUBSCRIBE; messages published right
// after the SUBACK follow the retained ones; the client stays connected.
TEST_F(RetainedPacing, FortyMegabytesReachAReadingSubscriberInOrder) {
  const int retained = 40;
  retain_megabytes(retained);
  test_client sub(port_);
  sub.handshake(opts("all"));
  sub.send(subscribe_packet(1, {{"#", 1}}));
  sub.expect_hex("90 03 00 01 01");
  const int live = 3;
  for (int k = 0; k < live; ++k) {
    std::string t = "live/" + std::to_string(k);
    ASSERT_EQ(mqtt_publish(t.c_str(), ("live " + std::to_string(k)).c_str(), 1, 0), 0);
  }
  uint16_t first_id = 0;
  for (int n = 0; n < retained; ++n) {
    std::string t = retained_topic(retained - 1 - n);
    bytes got = sub.read_packet(10000);
    ASSERT_GT(got.size(), 10u) << t;
    if (n == 0)
      first_id = static_cast<uint16_t>(got[4 + 2 + t.size()] << 8 | got[5 + 2 + t.size()]);
    auto id = static_cast<uint16_t>(first_id + n);
    ASSERT_TRUE(got == publish_packet(t, big_payload(t), 1, id, true))
        << "expected " << t << " with identifier " << id << ", got " << got.size() << " bytes";
  }
  for (int k = 0; k < live; ++k) {
    std::string t = "live/" + std::to_string(k);
    auto id = static_cast<uint16_t>(first_id + retained + k);
    EXPECT_EQ(to_hex(sub.read_packet()),
              to_hex(publish_packet(t, "live " + std::to_string(k), 1, id)));
  }
  sub.ping();
}

// A subscriber that stops reading with retained messages still to come is
// not cut off by them, but packets published to it meanwhile wait behind
// them and count: once they pass the bound it is closed as a broken
// connection and its will is published.
TEST_F(RetainedPacing, NonReaderIsCutOffByWhatPilesUpBehindItsRetained) {
  retain_megabytes(16);
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("will/#");
  test_client slow;
  ASSERT_TRUE(slow.connect(port_, 4096));
  connect_opts o = opts("slow");
  o.will = true;
  o.will_topic = "will/slow";
  o.will_payload = "gone";
  slow.handshake(o);
  slow.send(subscribe_packet(1, {{"#", 0}}));
  // From here on "slow" reads nothing. The live messages must come after its
  // subscription exists, which the clients report shows without reading.
  ASSERT_TRUE(eventually([] {
    return std::string(brelvane_clients_json()).find("\"filter\":\"#\"") != std::string::npos;
  }));
  const std::string payload(MIB, 'x');
  for (int k = 0; k < 6; ++k) ASSERT_EQ(mqtt_publish("live/x", payload.c_str(), 0, 0), 0);
  EXPECT_TRUE(watcher.silent_for(300)) << "cut off below the bound";
  EXPECT_EQ(broker_client_count(), 2);
  for (int k = 0; k < 6; ++k) ASSERT_EQ(mqtt_publish("live/x", payload.c_str(), 0, 0), 0);
  watcher.expect_publish("will/slow", "gone", 0, 0, false);
  EXPECT_TRUE(eventually([] { return broker_client_count() == 1; }));
  watcher.ping();
}

// A small retained set goes out exactly as before: right behind the SUBACK,
// in one go, identifiers in store order, and a PINGREQ sent with the
// SUBSCRIBE is answered after them.
TEST_F(RetainedPacing, SmallSetFollowsTheSubackAtOnce) {
  ASSERT_EQ(mqtt_publish("s/a", "one", 1, 1), 0);
  ASSERT_EQ(mqtt_publish("s/b", "two", 0, 1), 0);
  ASSERT_EQ(mqtt_publish("s/c", "three", 1, 1), 0);
  test_client sub(port_);
  sub.handshake(opts("small"));
  sub.send(concat({subscribe_packet(1, {{"s/#", 1}}), hex("c0 00")}));
  sub.expect_hex("90 03 00 01 01");
  bytes first = sub.read_packet();
  ASSERT_GE(first.size(), 9u);
  auto id = static_cast<uint16_t>(first[7] << 8 | first[8]);
  EXPECT_EQ(to_hex(first), to_hex(publish_packet("s/c", "three", 1, id, true)));
  EXPECT_EQ(to_hex(sub.read_packet()), to_hex(publish_packet("s/b", "two", 0, 0, true)));
  EXPECT_EQ(to_hex(sub.read_packet()),
            to_hex(publish_packet("s/a", "one", 1, static_cast<uint16_t>(id + 1), true)));
  sub.expect_hex("d0 00");
}

}  // namespace
