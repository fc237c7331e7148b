// Limits that refuse visibly: a persistent session past max_sessions with
// eviction off, and a retained message the store has no room for. Each
// refusal reaches the client where the protocol can carry it and is
// counted in the counters report; nothing already stored is dropped.
#include <gtest/gtest.h>

#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

class quotas_test : public configured_broker_test {
 protected:
  void TearDown() override {
    configured_broker_test::TearDown();
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
};

// A number in the counters report, under "connections_refused" when nested.
long long counter(const std::string& key) {
  const std::string s = brelvane_counters_json();
  const size_t at = s.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoll(s.substr(at + key.size() + 3));
}

v5::connect5 level5(const std::string& id) {
  v5::connect5 o;
  o.client_id = id;
  return o;
}

v5::connect5 expiring(const std::string& id) {
  v5::connect5 o;
  o.client_id = id;
  o.clean = false;
  o.props = v5::section({v5::u32_prop(v5::SESSION_EXPIRY, 600)});
  return o;
}

TEST_F(quotas_test, SessionPastTheLimitIsRefusedAndNoStoredSessionIsEvicted) {
  configure_and_start(
      R"({"full_protocol":true,"max_sessions":2,"evict_sessions":false,"max_queued_messages":5})");
  for (const char* id : {"s1", "s2"}) {
    test_client c(port_);
    c.handshake(persistent(id));
    c.subscribe_to("q", 1);
    c.send_hex("E0 00");
    EXPECT_TRUE(c.closed_within(2000));
  }
  ASSERT_EQ(mqtt_publish("q", "kept", 1, 0), 0);

  struct row {
    const char* what;
    bytes connect;
    const char* connack;  // "" when the client gets in
  };
  const row rows[] = {
      {"level 4, a new session", connect_packet(persistent("s3")), "20 02 00 03"},
      {"level 5, a new session", v5::connect_packet(expiring("s3")), "20 03 00 97 00"},
      {"level 4, no session", connect_packet(opts("s3")), ""},
      {"level 5, no expiry", v5::connect_packet(level5("s3")), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    test_client c(port_);
    c.send(r.connect);
    const bytes connack = c.read_packet();
    if (*r.connack != '\0') {
      EXPECT_EQ(to_hex(connack), r.connack);
      EXPECT_TRUE(c.closed_within(2000));
    } else {
      EXPECT_EQ(connack[3], 0x00) << to_hex(connack);
    }
  }
  EXPECT_EQ(counter("session_limit"), 2);
  // Both stored sessions are still there with their message.
  for (const char* id : {"s1", "s2"}) {
    test_client c(port_);
    c.send(connect_packet(persistent(id)));
    c.expect_hex("20 02 01 00");
    const std::string kept = to_hex(c.read_packet());
    EXPECT_EQ(kept.substr(0, 2), "32") << kept;
    EXPECT_EQ(kept.substr(kept.size() - 11), "6b 65 70 74") << kept;  // "kept"
  }
}

TEST_F(quotas_test, RetainedMessageWithoutRoomIsRefusedAtLevel5AndCounted) {
  configure_and_start(R"({"full_protocol":true,"max_retained_messages":1})");
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("r/#");
  sub.subscribe_to("marker");
  test_client pub5(port_);
  pub5.send(v5::connect_packet(level5("pub5")));
  pub5.expect(v5::full_connack(false));

  // The first topic fits; a replacement of it always does.
  pub5.send(v5::publish_packet("r/a", "1", 1, 1, {0x00}, true));
  pub5.expect_hex("40 02 00 01");
  sub.expect_publish("r/a", "1");
  pub5.send(v5::publish_packet("r/a", "2", 1, 2, {0x00}, true));
  pub5.expect_hex("40 02 00 02");
  sub.expect_publish("r/a", "2");

  // A second topic: refused with Quota exceeded at QoS 1 and 2, not routed.
  for (const int qos : {1, 2}) {
    SCOPED_TRACE(qos);
    pub5.send(v5::publish_packet("r/b", "x", qos, 3, {0x00}, true));
    const bytes ack = pub5.read_packet();
    ASSERT_GE(ack.size(), 5u) << to_hex(ack);
    EXPECT_EQ(ack[0], qos == 1 ? 0x40 : 0x50);
    EXPECT_EQ(ack[4], 0x97);
  }
  // At level 4 there is no code to tell it with: routed, not stored.
  test_client pub4(port_);
  pub4.handshake(opts("pub4"));
  pub4.send(publish_packet("r/c", "y", 1, 4, true));
  pub4.expect_hex("40 02 00 04");
  sub.expect_publish("r/c", "y");
  expect_only_marker(sub);
  EXPECT_EQ(counter("retained_refused"), 3);
  EXPECT_EQ(counter("retained_messages"), 1);
}

}  // namespace
