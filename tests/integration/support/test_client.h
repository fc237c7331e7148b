// A raw MQTT test peer: connects over loopback, sends exact bytes and
// expects exact bytes within a time-out. Plus a broker fixture that starts
// the broker on free ports and checks that a stop ends every thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "support/hex.h"

namespace bvt {

bytes concat(std::initializer_list<bytes> parts);

// A port that was free a moment ago (bound to port 0, read, closed).
int free_port();
// Raises this process's limit of open descriptors to want (within the hard
// limit), for tests that hold a thousand clients; false when it cannot.
bool raise_descriptor_limit(unsigned long want);
// Milliseconds since t0 on the monotonic clock.
inline long long ms_since(std::chrono::steady_clock::time_point t0) {
  using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::steady_clock;
  return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

// Packet builders.
bytes mqtt_str(const std::string& s);
bytes varlen(uint32_t v);
bytes packet(uint8_t type_and_flags, const bytes& body);
struct connect_opts {
  std::string client_id = "c";
  int level = 4;
  bool clean = true;
  uint16_t keep_alive = 0;
  bool will = false;
  std::string will_topic;
  std::string will_payload;
  int will_qos = 0;
  bool will_retain = false;
  bool has_user = false;
  std::string user;
  bool has_pass = false;
  std::string pass;
  // Sends this user name and password.
  void login(std::string u, std::string p) {
    has_user = has_pass = true;
    user = std::move(u);
    pass = std::move(p);
  }
};
bytes connect_packet(const connect_opts& o);
// Default options with this client identifier.
connect_opts opts(const std::string& client_id, int level = 4);
bytes subscribe_packet(uint16_t id, const std::vector<std::pair<std::string, int>>& filters,
                       int level = 4);
bytes publish_packet(const std::string& topic, const std::string& payload, int qos = 0,
                     uint16_t id = 0, bool retain = false, int level = 4);
bytes puback_packet(uint16_t id);
// A SUBACK or UNSUBACK (first byte 0x90 or 0xB0): identifier, at level 5 an
// empty property section, the codes.
bytes request_ack(uint8_t first, uint16_t id, int level, const bytes& codes);

// Packet readers: the only decoder of variable byte integers in the tests,
// written apart from the broker's own so that it checks the broker.
//
// The integer at p (n bytes available): its value and its size. False when
// the bytes end inside it, or its fourth byte announces a fifth.
bool read_varlen(const uint8_t* p, size_t n, uint32_t* value, size_t* used);
// The fixed header at the front of a packet (n bytes available): its size
// (the first byte and the Remaining Length's) and the Remaining Length.
bool read_fixed_header(const uint8_t* p, size_t n, size_t* header_len, uint32_t* remaining);
// One whole packet, fixed header included, from a stream read through
// read_n(k), which gives k bytes or, when the stream fails, fewer. False
// when the stream failed; *out then holds what had arrived.
bool read_packet_from(const std::function<bytes(size_t)>& read_n, bytes* out);

class test_client {
 public:
  test_client() = default;
  explicit test_client(int port) { connect(port); }
  ~test_client();
  test_client(test_client&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
  }
  test_client(const test_client&) = delete;
  test_client& operator=(const test_client&) = delete;

  // With rcvbuf > 0 the socket's receive buffer is shrunk before connecting
  // (a peer that reads slowly or never fills up quickly).
  bool connect(int port, int rcvbuf = 0);
  // Connects to a numeric IPv4 or IPv6 address; false (no test failure)
  // when the connection is refused.
  bool connect_to(const std::string& address, int port);
  void send(const bytes& b);
  void send_hex(const std::string& h) { send(hex(h)); }
  // Reads exactly n bytes or fails the test after the time-out.
  bytes read_n(size_t n, int timeout_ms = 3000);
  // Reads one complete MQTT packet.
  bytes read_packet(int timeout_ms = 3000);
  // Expects exactly these bytes next.
  void expect(const bytes& b, int timeout_ms = 3000);
  void expect_hex(const std::string& h, int timeout_ms = 3000) { expect(hex(h), timeout_ms); }
  // True when nothing arrives within timeout_ms (the connection stays open).
  bool silent_for(int timeout_ms);
  // True when the broker closes the connection within timeout_ms; bytes
  // that arrive first are collected into *before when given.
  bool closed_within(int timeout_ms, bytes* before = nullptr);
  // Expects the broker to close the connection within timeout_ms after
  // sending exactly these bytes (as to_hex writes them; "" for none).
  void expect_close_after(const std::string& sent_hex, int timeout_ms = 2000);
  // CONNECT, then expect the accepting CONNACK.
  void handshake(const connect_opts& o, bool session_present = false);
  // Expects the PUBLISH the broker sends for these fields next.
  void expect_publish(const std::string& topic, const std::string& payload, int qos = 0,
                      uint16_t id = 0, bool retain = false, int level = 4, bool dup = false);
  // SUBSCRIBE (identifier 1) to one filter, expecting SUBACK with the granted QoS.
  void subscribe_to(const std::string& filter, int qos = 0, int level = 4);
  // PINGREQ, expecting PINGRESP as the very next packet: proves the connection
  // is open and that nothing else was sent before it.
  void ping();
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
  bytes pending_;
  bool fill(int timeout_ms);
};

// Starts the broker on fresh ports in SetUp; TearDown stops it and checks
// that the stop returned promptly.
class broker_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts with the given user list (the fixture's default start uses none).
  int start(const char* auth_json = nullptr, bool with_ws = false);
  int port_ = 0;
  int ws_port_ = 0;
  bool auto_start_ = true;
};

// A broker the test configures, then starts on fresh ports; the default
// configuration again after.
class configured_broker_test : public broker_test {
 protected:
  configured_broker_test() { auto_start_ = false; }
  void configure_and_start(const std::string& doc) {
    ASSERT_EQ(brelvane_configure(doc.c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

// Whole-file helpers for tests that look at what storage wrote.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Polls cond every 5 ms until it holds or timeout_ms pass.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 3000);

// The host publishes payload "marker" to topic; watcher (subscribed to it at
// QoS 0) must receive it as its very next packet. Whatever the broker would
// have sent the watcher before (a will, a stray copy) then shows up instead.
void expect_only_marker(test_client& watcher, const std::string& topic = "marker");

// Number of client records the broker holds (read under the broker lock).
int broker_client_count();

// mqtt_last_error() as a copy, read after taking the broker lock once: an
// error the network thread wrote while handling a packet (under that lock)
// is then ordered before the read. The text itself has no reader lock.
std::string broker_last_error();

}  // namespace bvt
