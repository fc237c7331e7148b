// Bridges seen from both ends: the "bridges" configuration key, and the
// exact packets a bridge exchanges with an upstream played by the test (a
// loopback listener), including the DUP re-send after a lost connection and
// a message from upstream that must not go back up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

class bridge_test : public broker_test {
 protected:
  // Each test calls start() itself, after brelvane_configure, so the bridges exist before the
  // broker runs.
  bridge_test() { auto_start_ = false; }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

// The upstream's end: a listener and the one connection it takes at a time.
class fake_upstream {
 public:
  // The value-initialised address leaves sin_port at 0, so bind takes any free loopback port.
  // getsockname then reads that port back for the bridge configuration.
  fake_upstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~fake_upstream() {
    drop();
    ::close(listener_);
  }
  // Copying is deleted because the object owns two descriptors, and a copy would close them a
  // second time.
  fake_upstream(const fake_upstream&) = delete;
  fake_upstream& operator=(const fake_upstream&) = delete;

  int port() const { return port_; }
  // Returns false on timeout or poll failure. After a true result, the accepted socket in conn_ is
  // what send and read_packet use.
  bool accept_within(int ms) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    conn_ = ::accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // Closing the accepted socket is how the tests play a lost connection. Resetting to -1 makes a
  // later drop, including the destructor's, do nothing.
  void drop() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // The whole buffer must go in one call; a short write fails the test.
  void send(const bytes& b) { ASSERT_EQ(::send(conn_, b.data(), b.size(), 0), ssize_t(b.size())); }
  // One whole packet, or empty after ms without one.
  bytes read_packet(int ms = 3000) {
    bytes p;
    // The ms timeout applies to each poll inside read_n, not to the packet as a whole.
    if (!read_packet_from([&](size_t n) { return read_n(n, ms); }, &p)) return {};
    return p;
  }

 private:
  // Asking recv only for the bytes still missing leaves any following packet in the socket for the
  // next read. A timeout, error or peer close returns empty and discards what was already read.
  bytes read_n(size_t n, int ms) {
    bytes out;
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return {};
      uint8_t buf[4096];
      ssize_t r = ::recv(conn_, buf, n - out.size(), 0);
      if (r <= 0) return {};
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// Copies the report text into a string, so tests can search it.
std::string bridges_report() { return brelvane_bridges_json(); }

TEST_F(bridge_test, TheKeyIsCheckedWholeAndReportedByName) {
  const char* good =
      "{\"bridges\":[{\"name\":\"plant\",\"addresses\":[\"127.0.0.1:1\"],"
      "\"rules\":[{\"direction\":\"out\",\"filter\":\"a/#\"}]}]}";
  // Configured but not started, so the configuration report below shows the bridge by name with
  // running false.
  ASSERT_EQ(brelvane_configure(good), 0) << mqtt_last_error();
  std::string report = brelvane_config_json();
  EXPECT_NE(report.find(",\"bridges\":[\"plant\"],\"running\":false"), std::string::npos) << report;
  const struct {
    const char* doc;
    const char* error;
  } refused[] = {
      {"{\"bridges\":{}}", "Invalid configuration: bridges: must be an array"},
      {"{\"bridges\":[{\"name\":\"x\",\"addresses\":[\"127.0.0.1:1\"],"
       "\"rules\":[{\"direction\":\"out\",\"filter\":\"a/#\",\"qos\":3}]}]}",
       "Invalid configuration: bridges[0].rules[0].qos: must be 0, 1 or 2"},
      // The files of a TLS bridge are read when the host configures.
      {"{\"bridges\":[{\"name\":\"x\",\"addresses\":[\"127.0.0.1:1\"],"
       "\"tls\":{\"ca\":\"/nonexistent/ca.pem\"},"
       "\"rules\":[{\"direction\":\"out\",\"filter\":\"a/#\"}]}]}",
       "Invalid configuration: bridges[0].tls.ca: cannot read /nonexistent/ca.pem: No such file or "
       "directory"},
      {"{\"bridges\":[{\"name\":\"x\",\"addresses\":[\"127.0.0.1:1\"],\"session_expiry\":60,"
       "\"rules\":[{\"direction\":\"out\",\"filter\":\"a/#\"}]}]}",
       "Invalid configuration: bridges[0].session_expiry: needs protocol_level 5"},
  };
  for (const auto& c : refused) {
    // Each refusal must return -1 and set the exact error, which names the path of the offending
    // field. The configuration report must stay as the good document left it.
    EXPECT_EQ(brelvane_configure(c.doc), -1) << c.doc;
    EXPECT_STREQ(mqtt_last_error(), c.error);
    EXPECT_EQ(std::string(brelvane_config_json()), report) << "a refusal changed the configuration";
  }
  // A configured bridge does not appear in the bridges report while the broker has not been
  // started.
  EXPECT_EQ(bridges_report(), "[]");
}

TEST_F(bridge_test, PacketsBothWaysDupAfterALostConnectionAndNoWayBack) {
  fake_upstream up;
  std::string config =
      "{\"bridges\":[{\"name\":\"plant\",\"addresses\":[\"127.0.0.1:" + std::to_string(up.port()) +
      "\"],\"client_id\":\"edge-7\",\"username\":\"u\",\"password\":\"p\",\"keep_alive\":30,"
      "\"rules\":[{\"direction\":\"out\",\"filter\":\"s/#\",\"qos\":1,\"remote_prefix\":\"up/\"},"
      "{\"direction\":\"both\",\"filter\":\"cmd/#\",\"qos\":1,\"remote_prefix\":\"up/\"}]}]}";
  ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
  ASSERT_EQ(start(), 0) << mqtt_last_error();

  // This is the CONNECT the bridge must send: its client_id, a session that is not clean,
  // keep-alive 30 and the credentials. It is built with the same helper the comparison uses.
  connect_opts want = opts("edge-7");
  want.clean = false;
  want.keep_alive = 30;
  want.login("u", "p");
  // A CONNACK with session present 0 and return code 0, which means accepted.
  const bytes connack = {0x20, 0x02, 0x00, 0x00};
  // Only the "both" rule subscribes upstream, with remote_prefix prepended: "cmd/#" becomes
  // "up/cmd/#" at QoS 1. The out-only "s/#" rule sends no subscription.
  const bytes subscribe = subscribe_packet(1, {{"up/cmd/#", 1}});
  // Runs once per upstream connection, first and after the drop. An ASSERT failing inside it
  // leaves only the lambda.
  auto session_start = [&] {
    ASSERT_TRUE(up.accept_within(5000));
    EXPECT_EQ(up.read_packet(), connect_packet(want));
    up.send(connack);
    EXPECT_EQ(up.read_packet(), subscribe);
    // A SUBACK for packet id 1 granting QoS 1.
    up.send({0x90, 0x03, 0x00, 0x01, 0x01});
  };
  session_start();
  ASSERT_TRUE(
      eventually([] { return bridges_report().find("\"connected\":true") != std::string::npos; }));

  test_client local(port_);
  local.handshake(opts("local"));
  local.subscribe_to("cmd/#", 1);
  // The local packet id 9 is answered locally. Upstream, the out rule renames the topic to
  // "up/s/x" and the bridge uses its own id, 1.
  local.send(publish_packet("s/x", "v", 1, 9));
  local.expect(puback_packet(9));
  EXPECT_EQ(up.read_packet(), publish_packet("up/s/x", "v", 1, 1));

  // Lost before its PUBACK: sent again, marked DUP, on the next connection.
  up.drop();
  session_start();
  bytes dup = publish_packet("up/s/x", "v", 1, 1);
  // 0x08 is the DUP bit of the fixed header; the packet id stays 1.
  dup[0] |= 0x08;
  EXPECT_EQ(up.read_packet(), dup);
  up.send(puback_packet(1));
  // After the re-send is acknowledged: one message out, nothing queued and one reconnect.
  ASSERT_TRUE(eventually([] {
    std::string r = bridges_report();
    return r.find("\"messages_out\":1,") != std::string::npos &&
           r.find("\"queued_messages\":0,") != std::string::npos &&
           r.find("\"reconnects\":1,") != std::string::npos;
  })) << bridges_report();

  // From upstream: published here under the local name and acknowledged,
  // and never sent back up although a both rule covers it.
  up.send(publish_packet("up/cmd/go", "now", 1, 7));
  // The upstream's id 7 is acknowledged by the bridge itself. The local copy carries "cmd/go",
  // with the prefix taken off.
  EXPECT_EQ(up.read_packet(), puback_packet(7));
  bytes got = local.read_packet();
  ASSERT_FALSE(got.empty());
  // The mask 0xF6 clears DUP and RETAIN, leaving packet type 3 with QoS bits 01.
  EXPECT_EQ(got[0] & 0xF6, 0x32);  // a QoS 1 PUBLISH
  EXPECT_NE(std::string(got.begin(), got.end()).find("cmd/go"), std::string::npos);
  // Half a second of silence shows the "both" rule did not echo the message upstream.
  EXPECT_TRUE(up.read_packet(500).empty()) << "the message went back upstream";
}

TEST_F(bridge_test, AnAddressThatRefusesGivesWayToTheNextAtOnce) {
  fake_upstream refusing;
  fake_upstream accepting;
  std::string config = "{\"bridges\":[{\"name\":\"plant\",\"addresses\":[\"127.0.0.1:" +
                       std::to_string(refusing.port()) +
                       "\",\"127.0.0.1:" + std::to_string(accepting.port()) +
                       "\"],\"rules\":[{\"direction\":\"in\",\"filter\":\"a/#\"}]}]}";
  ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  ASSERT_TRUE(refusing.accept_within(5000));
  // Reads the CONNECT, whatever it holds, before answering it.
  ASSERT_FALSE(refusing.read_packet().empty());  // CONNECT
  // The refusal and a packet behind it in one segment: the bridge must drop
  // what follows the refusal along with the connection.
  refusing.send({0x20, 0x02, 0x00, 0x05, 0x30, 0x03, 0x00, 0x01, 'a'});
  // Two seconds is short enough to show the next address is tried without a long back-off.
  ASSERT_TRUE(accepting.accept_within(2000)) << "the second address was not tried";
  ASSERT_FALSE(accepting.read_packet().empty());  // CONNECT
  accepting.send({0x20, 0x02, 0x00, 0x00});
  // The "in" rule has no qos and no remote_prefix, so the filter goes up unchanged at QoS 0 with
  // packet id 1.
  EXPECT_EQ(accepting.read_packet(), subscribe_packet(1, {{"a/#", 0}}));
  ASSERT_TRUE(eventually([] {
    return bridges_report().find("\"connected\":true") != std::string::npos;
  })) << bridges_report();
}

TEST_F(bridge_test, UpAndDownAreEventsNamingTheBridgeTheUpstreamAndWhy) {
  fake_upstream up;
  // Only the two bridge event kinds are selected for this test.
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_BRIDGE_UP | BRELVANE_EVENT_BRIDGE_DOWN), 0);
  std::string config =
      "{\"bridges\":[{\"name\":\"plant\",\"addresses\":[\"127.0.0.1:" + std::to_string(up.port()) +
      "\"],\"rules\":[{\"direction\":\"out\",\"filter\":\"a/#\"}]}]}";
  ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  ASSERT_TRUE(up.accept_within(5000));
  ASSERT_FALSE(up.read_packet().empty());  // CONNECT
  up.send({0x20, 0x02, 0x00, 0x00});
  // Polls until one event is ready or the helper's wait runs out.
  auto next_event = [](brelvane_event* e) {
    return eventually([e] { return brelvane_events_next(e) == 1; });
  };
  brelvane_event e{};
  ASSERT_TRUE(next_event(&e));
  EXPECT_EQ(e.kind, BRELVANE_EVENT_BRIDGE_UP);
  // Bridge events carry the bridge name in client_id and the upstream's host:port in address.
  EXPECT_STREQ(e.client_id, "plant");
  EXPECT_EQ(std::string(e.address), "127.0.0.1:" + std::to_string(up.port()));
  up.drop();
  ASSERT_TRUE(next_event(&e));
  EXPECT_EQ(e.kind, BRELVANE_EVENT_BRIDGE_DOWN);
  EXPECT_STREQ(e.client_id, "plant");
  // The reason arrives as payload bytes with a length, so the string is built from both.
  std::string why(static_cast<const char*>(e.payload), e.payload_len);
  EXPECT_NE(why.find("connection closed by the upstream"), std::string::npos) << why;
  // Clears the selection set at the start of the test.
  EXPECT_EQ(brelvane_events_select(0), 0);
}

TEST_F(bridge_test, Level5UpstreamLimitsReasonCodesAndNoLocal) {
  fake_upstream up;
  std::string config =
      "{\"bridges\":[{\"name\":\"plant\",\"addresses\":[\"127.0.0.1:" + std::to_string(up.port()) +
      "\"],\"client_id\":\"edge-5\",\"keep_alive\":30,\"protocol_level\":5,"
      "\"rules\":[{\"direction\":\"out\",\"filter\":\"s/#\",\"qos\":1,\"remote_prefix\":\"up/\"},"
      "{\"direction\":\"both\",\"filter\":\"cmd/#\",\"qos\":1,\"remote_prefix\":\"up/\"}]}]}";
  ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  ASSERT_TRUE(up.accept_within(5000));
  // Level 5, a persistent session: Session Expiry Interval 0xFFFFFFFF.
  EXPECT_EQ(to_hex(up.read_packet()),
            to_hex(hex("10 18 0004 4d515454 05 00 001e 05 11ffffffff 0006 656467652d35")));
  // Receive Maximum 2, Maximum Packet Size 64.
  up.send(hex("20 0b 00 00 08 21 0002 27 00000040"));
  // No Local on the upstream subscription.
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("82 0e 0001 00 0008 75702f636d642f23 05")));
  up.send(hex("90 04 0001 00 01"));
  ASSERT_TRUE(eventually([] {
    return bridges_report().find("\"connected\":true") != std::string::npos;
  })) << bridges_report();
  // Once connected, the report shows the configured level and that TLS is off.
  EXPECT_NE(bridges_report().find("\"protocol_level\":5,\"tls\":false,"), std::string::npos);

  test_client local(port_);
  local.handshake(opts("local"));
  local.subscribe_to("cmd/#", 1);
  // Reusing id 9 locally is fine because each PUBLISH is acknowledged before the next is sent.
  const uint8_t id = 9;
  for (const char* t : {"s/a", "s/b", "s/c"}) {
    local.send(publish_packet(t, "v", 1, id));
    local.expect(puback_packet(id));
  }
  // Two in flight, as the upstream allows; the third waits for a PUBACK.
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("32 0c 0006 75702f732f61 0001 00 76")));
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("32 0c 0006 75702f732f62 0002 00 76")));
  EXPECT_TRUE(up.read_packet(500).empty()) << "more in flight than Receive Maximum";
  // Refused (not authorized): dropped and counted, never sent again.
  up.send(hex("40 03 0001 87"));
  // The refusal of id 1 frees a slot, so the third message goes out with id 3.
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("32 0c 0006 75702f732f63 0003 00 76")));
  // Two PUBACK forms are sent: one with no reason code, and one with reason 0 and an empty
  // property length. Both count as success.
  up.send(hex("40 02 0002"));
  up.send(hex("40 04 0003 00 00"));
  // Too large for the upstream's 64 bytes: dropped and counted, not sent;
  // the next one goes.
  local.send(publish_packet("s/big", std::string(80, 'x'), 1, id));
  local.expect(puback_packet(id));
  local.send(publish_packet("s/d", "v", 1, id));
  local.expect(puback_packet(id));
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("32 0c 0006 75702f732f64 0005 00 76")));
  up.send(hex("40 02 0005"));
  // messages_out 3 counts s/b, s/c and s/d. dropped 2 counts s/a, which was refused, and s/big,
  // which was too large.
  ASSERT_TRUE(eventually([] {
    std::string r = bridges_report();
    return r.find("\"messages_out\":3,") != std::string::npos &&
           r.find("\"queued_messages\":0,") != std::string::npos &&
           r.find("\"dropped\":2,") != std::string::npos;
  })) << bridges_report();

  // From upstream with a User Property: published here and acknowledged,
  // not sent back up.
  up.send(hex("32 18 0009 75702f636d642f676f 0007 07 2600016b000176 6e6f77"));
  // The short PUBACK form for id 7, with no reason code.
  EXPECT_EQ(to_hex(up.read_packet()), to_hex(hex("40 02 0007")));
  bytes got = local.read_packet();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::string(got.begin(), got.end()).find("cmd/go"), std::string::npos);
  EXPECT_TRUE(up.read_packet(500).empty()) << "the message went back upstream";

  // The upstream's DISCONNECT reason is the last error.
  up.send(hex("e0 02 8e 00"));
  // The reason code 0x8E appears in the report's last error together with its text.
  ASSERT_TRUE(eventually([] {
    return bridges_report().find(
               "the upstream disconnected: session taken over (DISCONNECT "
               "0x8E)") != std::string::npos;
  })) << bridges_report();
}

}  // namespace
