/*
 * Gives the integration tests a blocking loopback TCP client, raw MQTT packet encoders and the
 * broker fixture. test_client keeps a pending_ buffer: fill appends whatever one recv returns, and
 * read_n and read_packet take bytes from its front. expect compares the bytes it takes with what
 * should arrive, as hex. Bytes left over from one read are seen by the next. broker_test starts
 * the broker on a free port in SetUp. Its TearDown checks that stopping is quick and leaves the
 * broker stopped.
 */
#include "integration/support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "brelvane_mqtt.h"
#include "integration/support/mqtt5.h"
#include "net/client.h"
#include "routing/membership.h"
#include "state/state.h"

namespace bvt {

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool raise_descriptor_limit(unsigned long want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // Nothing changes when the soft limit already suffices; a hard limit below want can't be
  // exceeded, so that gives false.
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

bytes mqtt_str(const std::string& s) {
  // MQTT strings carry a two-byte big-endian length before their bytes.
  bytes out{static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size() & 0xFF)};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: 321 becomes C1
// 02.
bytes varlen(uint32_t v) {
  bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

bytes packet(uint8_t type_and_flags, const bytes& body) {
  return concat({{type_and_flags}, varlen(static_cast<uint32_t>(body.size())), body});
}

bool read_varlen(const uint8_t* p, size_t n, uint32_t* value, size_t* used) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < n; ++i) {
    // At most four bytes are read; a fourth with its top bit set, or input ending before a byte
    // without it, gives false.
    v |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      *value = v;
      *used = i + 1;
      return true;
    }
  }
  return false;
}

bool read_fixed_header(const uint8_t* p, size_t n, size_t* header_len, uint32_t* remaining) {
  size_t used = 0;
  // The first byte is the packet type and flags, so the length starts at p + 1 and header_len
  // counts that byte too.
  if (n < 2 || !read_varlen(p + 1, n - 1, remaining, &used)) return false;
  *header_len = 1 + used;
  return true;
}

bool read_packet_from(const std::function<bytes(size_t)>& read_n, bytes* out) {
  *out = read_n(2);
  if (out->size() < 2) return false;
  size_t header_len = 0;
  uint32_t remaining = 0;
  while (!read_fixed_header(out->data(), out->size(), &header_len, &remaining)) {
    // The type byte plus four length bytes with no end yet means the length can't be read.
    if (out->size() == 5) return false;  // a fifth length byte
    bytes more = read_n(1);
    if (more.empty()) return false;
    out->push_back(more[0]);
  }
  bytes body = read_n(remaining);
  out->insert(out->end(), body.begin(), body.end());
  // A short body still leaves what did arrive in out, and the result is false.
  return body.size() == remaining;
}

bytes connect_packet(const connect_opts& o) {
  uint8_t flags = 0;
  if (o.clean) flags |= 0x02;
  // Will is 0x04, Will QoS sits in bits 3-4 and Will Retain is 0x20; clean session is 0x02.
  if (o.will) flags |= static_cast<uint8_t>(0x04 | (o.will_qos << 3) | (o.will_retain ? 0x20 : 0));
  if (o.has_pass) flags |= 0x40;
  if (o.has_user) flags |= 0x80;
  bytes body =
      concat({mqtt_str("MQTT"),
              {static_cast<uint8_t>(o.level), flags, static_cast<uint8_t>(o.keep_alive >> 8),
               static_cast<uint8_t>(o.keep_alive & 0xFF)}});
  // Level 5 puts an empty property section after keep alive, and another before the will topic.
  if (o.level == 5) body.push_back(0);  // no properties
  body = concat({body, mqtt_str(o.client_id)});
  if (o.will) {
    if (o.level == 5) body.push_back(0);
    body = concat({body, mqtt_str(o.will_topic), mqtt_str(o.will_payload)});
  }
  if (o.has_user) body = concat({body, mqtt_str(o.user)});
  if (o.has_pass) body = concat({body, mqtt_str(o.pass)});
  return packet(0x10, body);
}

connect_opts opts(const std::string& client_id, int level) {
  connect_opts o;
  o.client_id = client_id;
  o.level = level;
  return o;
}

bytes request_ack(uint8_t first, uint16_t id, int level, const bytes& codes) {
  bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  // At level 5 an empty property section sits between the identifier and the codes.
  if (level == 5) body.push_back(0x00);
  return packet(first, concat({body, codes}));
}

bytes subscribe_packet(uint16_t id, const std::vector<std::pair<std::string, int>>& filters,
                       int level) {
  bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  if (level == 5) body.push_back(0);
  for (auto& [f, q] : filters) {
    body = concat({body, mqtt_str(f), {static_cast<uint8_t>(q)}});
  }
  return packet(0x82, body);
}

bytes publish_packet(const std::string& topic, const std::string& payload, int qos, uint16_t id,
                     bool retain, int level) {
  bytes body = mqtt_str(topic);
  if (qos > 0) {
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id & 0xFF));
  }
  // At level 5 an empty property section sits between the topic (and identifier) and the payload.
  if (level == 5) body.push_back(0);
  body.insert(body.end(), payload.begin(), payload.end());
  return packet(static_cast<uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}

bytes puback_packet(uint16_t id) {
  return bytes{0x40, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
}

test_client::~test_client() { close(); }

void test_client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool test_client::connect(int port, int rcvbuf) {
  // Reconnecting drops the old socket and any unread bytes, so they are not taken for the new
  // connection's.
  close();
  pending_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
    close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool test_client::connect_to(const std::string& address, int port) {
  close();
  pending_.clear();
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The address is tried as IPv4 first, then IPv6; the socket's family follows whichever one
  // parsed.
  if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    ADD_FAILURE() << "not an address: " << address;
    return false;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close();
    return false;
  }
  return true;
}

void test_client::send(const bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE;
    // partial sends loop until every byte is out, retrying on EINTR.
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Waits for more bytes; false on time-out, closure or error (fd_ stays open).
bool test_client::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.insert(pending_.end(), buf, buf + n);
  return true;
}

bytes test_client::read_n(size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline spans all fills, so several partial arrivals share one timeout_ms; on failure
  // whatever arrived is returned and pending_ emptied, so a later read starts clean.
  while (pending_.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || !fill(left)) {
      ADD_FAILURE() << "expected " << n << " bytes, got " << pending_.size() << ": "
                    << to_hex(pending_);
      bytes got = pending_;
      pending_.clear();
      return got;
    }
  }
  bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  return out;
}

bytes test_client::read_packet(int timeout_ms) {
  bytes p;
  read_packet_from([&](size_t n) { return read_n(n, timeout_ms); }, &p);
  return p;
}

void test_client::expect(const bytes& b, int timeout_ms) {
  bytes got = read_n(b.size(), timeout_ms);
  // Comparing hex strings makes a mismatch show both packets readably.
  EXPECT_EQ(to_hex(got), to_hex(b));
}

bool test_client::silent_for(int timeout_ms) {
  // Bytes already buffered count as not silent; poll also reports a closed connection as readable,
  // so that is not silent either.
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 0;
}

void test_client::expect_close_after(const std::string& sent_hex, int timeout_ms) {
  bytes before;
  EXPECT_TRUE(closed_within(timeout_ms, &before));
  EXPECT_EQ(to_hex(before), sent_hex);
}

bool test_client::closed_within(int timeout_ms, bytes* before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // On time-out or a poll error the result is false and the received bytes stay in pending_.
    if (::poll(&p, 1, left) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 (an orderly close) or an error counts as closed, and everything received
    // meanwhile goes to before.
    if (n <= 0) {
      if (before) *before = pending_;
      pending_.clear();
      return true;
    }
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

void test_client::handshake(const connect_opts& o, bool session_present) {
  send(connect_packet(o));
  // The mode is read from the configuration report on each call, so the same helper serves both
  // modes.
  const bool full =
      std::string(brelvane_config_json()).find("\"full_protocol\":true") != std::string::npos;
  if (o.level == 5 && full) {
    // Full protocol mode tells a level 5 client what the broker offers.
    expect(v5::full_connack(false));
  } else if (o.level == 5) {
    // Level 5 in the default mode gets a CONNACK with an empty property section and no session
    // present; session_present only shapes the reply below level 5.
    expect_hex("20 03 00 00 00");
  } else {
    expect(bytes{0x20, 0x02, static_cast<uint8_t>(session_present ? 1 : 0), 0x00});
  }
}

void test_client::expect_publish(const std::string& topic, const std::string& payload, int qos,
                                 uint16_t id, bool retain, int level, bool dup) {
  bytes p = publish_packet(topic, payload, qos, id, retain, level);
  // DUP is bit 3 of the first byte.
  if (dup) p[0] |= 0x08;
  bytes got = read_packet();
  EXPECT_EQ(to_hex(got), to_hex(p)) << "expected PUBLISH " << topic;
}

void test_client::subscribe_to(const std::string& filter, int qos, int level) {
  send(subscribe_packet(1, {{filter, qos}}, level));
  // Grants are capped at 1, so asking for QoS 2 expects a SUBACK granting 1.
  uint8_t granted = static_cast<uint8_t>(qos >= 1 ? 1 : 0);
  if (level == 5) {
    expect(bytes{0x90, 0x04, 0x00, 0x01, 0x00, granted});
  } else {
    expect(bytes{0x90, 0x03, 0x00, 0x01, granted});
  }
}

void test_client::ping() {
  send_hex("C0 00");
  expect_hex("D0 00");
}

void expect_only_marker(test_client& watcher, const std::string& topic) {
  ASSERT_EQ(mqtt_publish(topic.c_str(), "marker", 0, 0), 0);
  watcher.expect_publish(topic, "marker");
}

int broker_client_count() {
  // client_count is called while holding bvm::s_mutex.
  bvm::lock_guard lock(bvm::s_mutex);
  return bvm::client_count();
}

std::string broker_last_error() {
  { bvm::lock_guard lock(bvm::s_mutex); }
  return mqtt_last_error();
}

void broker_test::SetUp() {
  // With auto_start_ false the test starts the broker itself.
  if (auto_start_) {
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }
}

int broker_test::start(const char* auth_json, bool with_ws) {
  port_ = free_port();
  // A WebSocket port is only chosen when asked for; otherwise 0 is passed.
  ws_port_ = with_ws ? free_port() : 0;
  return mqtt_broker_start(port_, ws_port_, auth_json);
}

void broker_test::TearDown() {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mqtt_broker_stop(), 0);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Stopping has to finish within 2.5 seconds and leave the status at 0.
  EXPECT_LT(ms, 2500) << "stop took too long";
  EXPECT_EQ(mqtt_broker_status(), 0);
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check after the deadline lets a condition that turned true during the final sleep still
  // count.
  return cond();
}

std::string read_file(const std::string& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace bvt
