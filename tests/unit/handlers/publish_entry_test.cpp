// Where messages enter the broker: a message that cannot be allocated is
// refused there (counted, not routed, the publisher told where the protocol
// can carry it), and No Local holds for a level 5 PUBLISH whatever it
// carries. Clients are records on one end of a socket pair; the test reads
// the other end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "brelvane_mqtt.h"
#include "config/settings.h"
#include "events/counters.h"
#include "handlers/client_end.h"
#include "handlers/dispatch.h"
#include "message/history.h"
#include "net/client.h"
#include "routing/membership.h"
#include "routing/retained.h"
#include "session/outgoing.h"
#include "session/session.h"
#include "state/last_error.h"

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

void put_str(bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size() >> 8));
  b.push_back(static_cast<uint8_t>(s.size() & 0xFF));
  b.insert(b.end(), s.begin(), s.end());
}

bytes with_header(uint8_t type, const bytes& body) {
  bytes p{type, static_cast<uint8_t>(body.size())};  // bodies here are under 128 bytes
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

bytes connect_packet(int level, const std::string& id) {
  bytes b;
  put_str(b, "MQTT");
  b.push_back(static_cast<uint8_t>(level));
  b.push_back(0x02);  // clean
  b.push_back(0);
  b.push_back(0);
  if (level == 5) b.push_back(0);
  put_str(b, id);
  return with_header(0x10, b);
}

// options: the QoS and, at level 5, the subscription options bits.
bytes subscribe_packet(int level, const std::string& filter, uint8_t options) {
  bytes b{0x00, 0x09};
  if (level == 5) b.push_back(0);
  put_str(b, filter);
  b.push_back(options);
  return with_header(0x82, b);
}

// properties: the level 5 property section's content (ignored at level 4).
bytes publish_packet(int level, int qos, const std::string& topic, const bytes& properties = {}) {
  bytes b;
  put_str(b, topic);
  if (qos > 0) {
    b.push_back(0x00);
    b.push_back(0x07);
  }
  if (level == 5) {
    b.push_back(static_cast<uint8_t>(properties.size()));
    b.insert(b.end(), properties.begin(), properties.end());
  }
  b.push_back('p');
  return with_header(static_cast<uint8_t>(0x30 | (qos << 1)), b);
}

int64_t refused_no_memory() { return s_messages_refused_no_memory.load(std::memory_order_relaxed); }

class PublishEntry : public ::testing::Test {
 public:
  void TearDown() override {
    test_fail_nth_alloc(0);
    lock_guard lock(s_mutex);
    while (s_clients != nullptr) {
      mqtt_client* c = s_clients;
      client_list_unlink(c);
      free_client(c);
    }
    peers_.clear();
    session_clear_all();
    retained_clear_all();
    history_clear();
    s_out_pkt_id = 1;
    s_settings.full_protocol = false;
  }

  mqtt_client* connect(int level, const std::string& id) REQUIRES(s_mutex) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return nullptr;
    }
    mqtt_client* c = client_create(os::unique_fd(fds[0]), false);
    if (c == nullptr) {
      ADD_FAILURE() << "client_create";
      return nullptr;
    }
    client_list_insert(c);
    peers_[c] = os::unique_fd(fds[1]);
    feed(c, connect_packet(level, id));
    (void)read_peer(c);
    return c;
  }

  void feed(mqtt_client* c, const bytes& packet) REQUIRES(s_mutex) {
    size_t consumed = 0;
    EXPECT_GT(process_single_mqtt_packet(c, packet.data(), packet.size(), &consumed), 0);
    EXPECT_EQ(consumed, packet.size());
  }

  bytes read_peer(const mqtt_client* c) {
    bytes got;
    uint8_t buf[4096];
    for (;;) {
      long n = ::recv(peers_[c].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  std::map<const mqtt_client*, os::unique_fd> peers_;
};

// A PUBLISH whose message cannot be allocated: not routed, counted, the
// connection kept; a level 5 publisher (full protocol mode) at QoS 1 or 2 is
// told 0x83, any other gets no acknowledgement. A QoS 2 identifier is not
// kept, so the same PUBLISH sent again is routed.
TEST_F(PublishEntry, MessageWithoutMemoryIsRefusedWhereItEnters) {
  struct refusal_case {
    const char* name;
    bool full;
    int level;
    int qos;
    bytes answer;  // what the publisher gets
  };
  const refusal_case cases[] = {
      {"level 4 QoS 0", false, 4, 0, {}},
      {"level 4 QoS 1", false, 4, 1, {}},
      {"level 5 QoS 1, default mode", false, 5, 1, {}},
      {"level 5 QoS 0, full mode", true, 5, 0, {}},
      {"level 5 QoS 1, full mode", true, 5, 1, {0x40, 0x03, 0x00, 0x07, 0x83}},
      {"level 5 QoS 2, full mode", true, 5, 2, {0x50, 0x03, 0x00, 0x07, 0x83}},
      {"level 4 QoS 2, full mode", true, 4, 2, {}},
  };
  for (const refusal_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    lock_guard lock(s_mutex);
    s_settings.full_protocol = tc.full;
    mqtt_client* sub = connect(4, "sub");
    mqtt_client* pub = connect(tc.level, "pub");
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    feed(sub, subscribe_packet(4, "t", 1));
    (void)read_peer(sub);
    const int64_t before = refused_no_memory();
    test_fail_nth_alloc(1);
    feed(pub, publish_packet(tc.level, tc.qos, "t"));
    test_fail_nth_alloc(0);
    EXPECT_EQ(refused_no_memory() - before, 1);
    EXPECT_EQ(read_peer(pub), tc.answer);
    EXPECT_TRUE(read_peer(sub).empty());
    EXPECT_EQ(pub->closing, 0);
    // With memory the same PUBLISH goes through (at QoS 2: its identifier
    // was not kept awaiting a release).
    feed(pub, publish_packet(tc.level, tc.qos, "t"));
    EXPECT_FALSE(read_peer(sub).empty());
    for (mqtt_client* c : {pub, sub}) {
      client_list_unlink(c);
      free_client(c);
      peers_.erase(c);
    }
  }
}

// A subscription that cannot be stored: full protocol mode answers with a
// failure (0x83 at level 5, 0x80 at level 4) and nothing is delivered to it;
// the default mode answers with the granted QoS, as it always has.
TEST_F(PublishEntry, SubscriptionWithoutMemoryIsAnsweredAsRefusedInFullMode) {
  struct subscribe_case {
    const char* name;
    bool full;
    int level;
    uint8_t code;  // in the SUBACK
  };
  const subscribe_case cases[] = {
      {"default mode", false, 4, 0x01},
      {"full mode, level 4", true, 4, 0x80},
      {"full mode, level 5", true, 5, 0x83},
  };
  for (const subscribe_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    lock_guard lock(s_mutex);
    s_settings.full_protocol = tc.full;
    mqtt_client* sub = connect(tc.level, "sub");
    mqtt_client* pub = connect(4, "pub");
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(pub, nullptr);
    test_fail_nth_alloc(1);
    feed(sub, subscribe_packet(tc.level, "t", 1));
    test_fail_nth_alloc(0);
    bytes suback{0x90, 0x03, 0x00, 0x09, tc.code};
    if (tc.level == 5) suback = {0x90, 0x04, 0x00, 0x09, 0x00, tc.code};
    EXPECT_EQ(read_peer(sub), suback);
    feed(pub, publish_packet(4, 0, "t"));
    EXPECT_TRUE(read_peer(sub).empty());
    for (mqtt_client* c : {pub, sub}) {
      client_list_unlink(c);
      free_client(c);
      peers_.erase(c);
    }
  }
}

// The host's calls: brelvane_publish refuses with -1, mqtt_publish keeps
// its specified 0; neither routes anything, both count.
TEST_F(PublishEntry, HostPublishWithoutMemoryIsRefused) {
  const int64_t before = refused_no_memory();
  test_fail_nth_alloc(1);
  EXPECT_EQ(brelvane_publish("h", 1, "x", 1, 1, 1), -1);
  EXPECT_STREQ(mqtt_last_error(), "Out of memory");
  test_fail_nth_alloc(1);
  EXPECT_EQ(mqtt_publish("h", "x", 1, 1), 0);
  EXPECT_STREQ(mqtt_last_error(), "Out of memory: message not published");
  test_fail_nth_alloc(0);
  EXPECT_EQ(refused_no_memory() - before, 2);
  lock_guard lock(s_mutex);
  EXPECT_EQ(s_retained, nullptr);
}

// No Local leaves out the publisher's own message whether or not its
// PUBLISH carries properties.
TEST_F(PublishEntry, NoLocalHoldsForAPublishWithProperties) {
  const bytes user_property = {0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'};
  lock_guard lock(s_mutex);
  s_settings.full_protocol = true;
  mqtt_client* self = connect(5, "self");
  mqtt_client* other = connect(5, "other");
  ASSERT_NE(self, nullptr);
  ASSERT_NE(other, nullptr);
  feed(self, subscribe_packet(5, "n", 0x04));  // QoS 0, No Local
  feed(other, subscribe_packet(5, "n", 0x00));
  (void)read_peer(self);
  (void)read_peer(other);
  for (const bytes& properties : {bytes{}, user_property}) {
    SCOPED_TRACE(properties.empty() ? "without properties" : "with a user property");
    feed(self, publish_packet(5, 0, "n", properties));
    EXPECT_TRUE(read_peer(self).empty());
    EXPECT_FALSE(read_peer(other).empty());
  }
}

}  // namespace
}  // namespace bvm
