// The metrics reports: cumulative counters of deliveries and of connections
// by how they began and ended, and the retained store with exact payloads.
#include <string>

#include <rapidjson/document.h>

#include "brelvane_mqtt.h"
#include "codec/base64.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// Returns the document even after a parse error: the EXPECT only records a non-fatal failure that
// names the offending text, and the caller goes on reading.
rapidjson::Document parse(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// Parses a fresh report on every call, so two calls give the value at two moments. With inner set
// it reads a nested member, e.g. counter("disconnections", "clean") reads
// d["disconnections"]["clean"]. The counters are cumulative, so tests compare differences from
// values read before they act.
int64_t counter(const char* key, const char* inner = nullptr) {
  rapidjson::Document d = parse(brelvane_counters_json());
  const rapidjson::Value& v = inner == nullptr ? d[key] : d[key][inner];
  return v.GetInt64();
}

class Counters : public broker_test {};

}  // namespace

// Expected total 3: the retained m/kept copy to a (1), m/x to both a and b (2), and nobody/here to
// no one (0).
TEST_F(Counters, DeliveriesCountEveryCopyHandedToAConnection) {
  int64_t before = counter("messages_delivered");
  ASSERT_EQ(mqtt_publish("m/kept", "r", 0, 1), 0);
  test_client a(port_), b(port_);
  a.handshake(opts("a"));
  b.handshake(opts("b"));
  // Subscribing to m/# hands a the retained m/kept at once, flagged as retained.
  a.subscribe_to("m/#", 1);  // the retained copy: one delivery
  a.expect_publish("m/kept", "r", 0, 0, true);
  b.subscribe_to("m/x", 0);
  // A QoS 1 publish reaches a, subscribed at QoS 1, as QoS 1 with packet id 1, and reaches b,
  // subscribed at QoS 0, as QoS 0.
  ASSERT_EQ(mqtt_publish("m/x", "p", 1, 0), 0);  // two copies
  a.expect_publish("m/x", "p", 1, 1);
  b.expect_publish("m/x", "p");
  ASSERT_EQ(mqtt_publish("nobody/here", "p", 0, 0), 0);  // no subscriber, no delivery
  // The ping waits for b's reply before the count is read.
  b.ping();
  EXPECT_EQ(counter("messages_delivered") - before, 3);
}

// Five connections are accepted: leaves, both twins, admin and gone. The level-2 connect is
// refused and is not among them. Each end reason is produced once: DISCONNECT gives clean, the
// second twin gives taken_over, brelvane_disconnect_client gives host, and gone's socket closing
// with its scope gives connection_lost.
TEST_F(Counters, ConnectionsAreCountedByHowTheyBeganAndEnded) {
  int64_t accepted = counter("connections_accepted");
  int64_t clean = counter("disconnections", "clean");
  int64_t taken = counter("disconnections", "taken_over");
  int64_t host = counter("disconnections", "host");
  int64_t lost = counter("disconnections", "connection_lost");
  int64_t protocol = counter("connections_refused", "unsupported_protocol");
  {
    test_client c(port_);
    c.handshake(opts("leaves"));
    c.send_hex("e0 00");  // DISCONNECT
    EXPECT_TRUE(c.closed_within(3000));
  }
  test_client first(port_), second(port_);
  first.handshake(opts("twin"));
  second.handshake(opts("twin"));
  EXPECT_TRUE(first.closed_within(3000));
  test_client admin(port_);
  admin.handshake(opts("admin"));
  ASSERT_EQ(brelvane_disconnect_client("admin"), 0);
  EXPECT_TRUE(admin.closed_within(3000));
  {
    test_client gone(port_);
    gone.handshake(opts("gone"));
  }
  test_client old(port_);
  connect_opts o = opts("old");
  o.level = 2;  // a protocol level the broker does not serve
  old.send(connect_packet(o));
  EXPECT_TRUE(old.closed_within(3000));

  // The other endings were already awaited through closed_within; gone's close is only seen by the
  // broker later, so this counter is polled until it moves.
  EXPECT_TRUE(eventually([&] { return counter("disconnections", "connection_lost") - lost == 1; }));
  EXPECT_EQ(counter("connections_accepted") - accepted, 5);
  EXPECT_EQ(counter("disconnections", "clean") - clean, 1);
  EXPECT_EQ(counter("disconnections", "taken_over") - taken, 1);
  EXPECT_EQ(counter("disconnections", "host") - host, 1);
  EXPECT_EQ(counter("connections_refused", "unsupported_protocol") - protocol, 1);
}

// Sizes: the binary payload is 6 bytes, and "héllo" is 6 bytes in UTF-8 because é takes two. That
// gives 12 in the store, and 6 once r/bin is deleted.
TEST_F(Counters, RetainedReportKeepsEveryByteAndCountsTheStore) {
  const std::string binary("\x00\xff bin", 6);
  ASSERT_EQ(brelvane_publish("r/bin", 5, binary.data(), binary.size(), 1, 1), 0);
  ASSERT_EQ(mqtt_publish("r/text", "héllo", 0, 1), 0);
  rapidjson::Document d = parse(brelvane_retained_json());
  ASSERT_EQ(d.Size(), 2u);
  // Newest first.
  EXPECT_STREQ(d[0]["topic"].GetString(), "r/text");
  EXPECT_STREQ(d[0]["payload"].GetString(), "héllo");
  EXPECT_EQ(d[0]["bytes"].GetInt(), 6);
  EXPECT_STREQ(d[1]["topic"].GetString(), "r/bin");
  // A payload that is not valid text, here holding 0x00 and 0xff, is reported only as base64 under
  // payload_b64.
  EXPECT_FALSE(d[1].HasMember("payload"));
  EXPECT_EQ(d[1]["payload_b64"].GetString(),
            bvm::bv_base64_string(reinterpret_cast<const uint8_t*>(binary.data()), binary.size()));
  EXPECT_EQ(d[1]["qos"].GetInt(), 1);
  EXPECT_EQ(counter("retained_messages"), 2);
  EXPECT_EQ(counter("retained_bytes"), 12);
  ASSERT_EQ(brelvane_delete_retained("r/bin"), 0);
  EXPECT_EQ(counter("retained_bytes"), 6);
}
