// Topics and filters longer than 255 bytes. Full protocol mode keeps them
// whole everywhere: matching, the retained store, unsubscribing, and the
// snapshots a restart loads. The default mode cuts them at 255 bytes.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

// Two topics 292 bytes long that share their first 290 bytes.
const std::string LONG_PREFIX(290, 'L');
const std::string TOPIC_A = LONG_PREFIX + "/a";
const std::string TOPIC_B = LONG_PREFIX + "/b";

bytes unsubscribe_one(uint16_t id, const std::string& filter) {
  return packet(0xA2, concat({bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)},
                              mqtt_str(filter)}));
}

bytes unsuback(uint16_t id) {
  return bytes{0xB0, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

connect_opts keeping_session(const std::string& id) {
  connect_opts o = opts(id);
  o.clean = false;
  return o;
}

class LongTopics;

struct long_topic_case {
  const char* name;
  bool full_protocol;
  void (*run)(LongTopics& t);
};

// A broker with storage in a fresh folder, started in the case's mode; a
// case restarts it to load its snapshots.
class LongTopics : public ::testing::TestWithParam<long_topic_case> {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  void start() {
    port_ = free_port();
    ASSERT_EQ(mqtt_broker_start(port_, 0, nullptr), 0) << mqtt_last_error();
  }
  void restart() {
    ASSERT_EQ(mqtt_broker_stop(), 0);
    ASSERT_EQ(mqtt_reset_state(), 0);
    start();
  }
  std::string dir_;
  int port_ = 0;
};

void LongTopics::SetUp() {
  std::string base = (std::filesystem::temp_directory_path() / "bvm-long-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  dir_ = base;
  ASSERT_EQ(brelvane_configure(GetParam().full_protocol ? "{\"full_protocol\":true}" : nullptr), 0);
  ASSERT_EQ(mqtt_set_storage_dir(dir_.c_str()), 0);
  start();
}

void LongTopics::TearDown() {
  if (mqtt_broker_status() != 0) mqtt_broker_stop();
  mqtt_set_storage_dir(nullptr);
  mqtt_reset_state();
  brelvane_configure(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A subscriber to one long topic gets that topic, whole, and nothing
// published to a topic that differs past byte 255.
void exact_match(LongTopics& t) {
  test_client sub(t.port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to(TOPIC_A);
  test_client pub(t.port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet(TOPIC_B, "b"));
  pub.send(publish_packet(TOPIC_A, "a"));
  sub.expect_publish(TOPIC_A, "a");
  sub.ping();
}

// Two long retained topics are two entries, each sent under its own topic.
void retained_apart(LongTopics& t) {
  test_client pub(t.port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet(TOPIC_A, "ra", 0, 0, true));
  pub.send(publish_packet(TOPIC_B, "rb", 0, 0, true));
  pub.ping();
  test_client sub(t.port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to(TOPIC_A);
  sub.expect_publish(TOPIC_A, "ra", 0, 0, true);
  sub.subscribe_to(TOPIC_B);
  sub.expect_publish(TOPIC_B, "rb", 0, 0, true);
  sub.ping();
}

// Unsubscribing one long filter leaves the other.
void unsubscribe_one_of_two(LongTopics& t) {
  test_client sub(t.port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to(TOPIC_A);
  sub.subscribe_to(TOPIC_B);
  sub.send(unsubscribe_one(2, TOPIC_A));
  sub.expect(unsuback(2));
  ASSERT_EQ(mqtt_publish(TOPIC_A.c_str(), "gone", 0, 0), 0);
  ASSERT_EQ(mqtt_publish(TOPIC_B.c_str(), "kept", 0, 0), 0);
  sub.expect_publish(TOPIC_B, "kept");
  sub.ping();
}

// A stored session's long filters, its queued message and the long
// retained topics come back whole from the snapshots.
void restart_keeps_them_whole(LongTopics& t) {
  {
    test_client sub(t.port_);
    sub.handshake(keeping_session("sub"));
    sub.subscribe_to(TOPIC_A, 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_publish(TOPIC_A.c_str(), "queued", 1, 0), 0);
  ASSERT_EQ(mqtt_publish(TOPIC_A.c_str(), "ra", 0, 1), 0);
  ASSERT_EQ(mqtt_publish(TOPIC_B.c_str(), "rb", 0, 1), 0);
  t.restart();
  // What a loader that keeps 255 bytes reads is there too, beside the whole text.
  const std::string sessions = read_file(t.dir_ + "/sessions.json");
  EXPECT_NE(sessions.find("\"filter\":\"" + TOPIC_A.substr(0, 255) + "\""), std::string::npos);
  EXPECT_NE(sessions.find("\"filter_whole\":\"" + TOPIC_A + "\""), std::string::npos);
  test_client sub(t.port_);
  sub.handshake(keeping_session("sub"), /*session_present=*/true);
  const v5::publish5 queued = v5::parse_publish(sub.read_packet(), 4);
  EXPECT_EQ(queued.topic, TOPIC_A);
  EXPECT_EQ(queued.payload, "queued");
  EXPECT_EQ(queued.qos, 1);
  sub.send(puback_packet(queued.id));
  ASSERT_EQ(mqtt_publish(TOPIC_B.c_str(), "b", 0, 0), 0);
  ASSERT_EQ(mqtt_publish(TOPIC_A.c_str(), "a", 0, 0), 0);
  sub.expect_publish(TOPIC_A, "a");
  test_client late(t.port_);
  late.handshake(opts("late"));
  late.subscribe_to(TOPIC_B);
  late.expect_publish(TOPIC_B, "rb", 0, 0, true);
  late.ping();
  sub.ping();
}

// The default mode cuts a client's topics and filters at 255 bytes, so two
// topics that differ past that byte are one topic.
void default_mode_cuts(LongTopics& t) {
  const std::string stored = TOPIC_A.substr(0, 255);
  test_client sub(t.port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to(TOPIC_A);
  test_client pub(t.port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet(TOPIC_B, "b"));
  sub.expect_publish(stored, "b");
  sub.ping();
}

TEST_P(LongTopics, AsTheModeKeepsThem) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LongTopics,
    ::testing::Values(long_topic_case{"ExactMatch", true, exact_match},
                      long_topic_case{"RetainedApart", true, retained_apart},
                      long_topic_case{"UnsubscribeOneOfTwo", true, unsubscribe_one_of_two},
                      long_topic_case{"RestartKeepsThemWhole", true, restart_keeps_them_whole},
                      long_topic_case{"DefaultModeCuts", false, default_mode_cuts}),
    [](const ::testing::TestParamInfo<long_topic_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bvt
