/*
 * Speaks just enough MQTT 3.1.1 over one blocking loopback socket to time single request/reply
 * exchanges. connect opens the socket and completes the CONNECT/CONNACK handshake. subscribe and
 * round_trip then build packets with the helpers below, send them whole with send_all, and wait
 * for the matching reply with read_packet. read_packet keeps any bytes that arrive past one packet
 * in in_ for its next call, and next_id_ supplies the packet identifiers that subscribe and
 * round_trip share. disconnect or the destructor closes the socket.
 */
#include "probe_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bvm::bench {
namespace {

using clock_type = std::chrono::steady_clock;

// Writes n as the MQTT remaining length: seven bits per byte, low group first, with the high bit
// set while more groups follow. For example 300 becomes 0xAC 0x02, and 0 becomes a single 0x00
// byte.
void put_length(std::vector<uint8_t>* out, size_t n) {
  do {
    auto digit = static_cast<uint8_t>(n % 128);
    n /= 128;
    out->push_back(n > 0 ? static_cast<uint8_t>(digit | 0x80) : digit);
  } while (n > 0);
}

// Writes the MQTT string form: a two-byte big-endian length followed by the raw bytes.
void put_string(std::vector<uint8_t>* out, const std::string& s) {
  out->push_back(static_cast<uint8_t>(s.size() >> 8));
  out->push_back(static_cast<uint8_t>(s.size() & 0xFF));
  out->insert(out->end(), s.begin(), s.end());
}

// Lays out the fixed header byte, then the encoded body length, then the body.
std::vector<uint8_t> packet(uint8_t byte0, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p{byte0};
  put_length(&p, body.size());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Gives the milliseconds left for poll, clamped to 0..60000, where 0 means the deadline has
// passed. The 60 s cap only makes poll wake early so the caller's loop recomputes; 90 s left gives
// 60000, then 30000.
int remaining_ms(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

}  // namespace

probe_client::~probe_client() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a closed peer fail
// with an error instead of raising SIGPIPE.
bool probe_client::send_all(const std::vector<uint8_t>& bytes, std::string* error) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("send: ") + std::strerror(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool probe_client::read_packet(clock_type::time_point deadline, uint8_t* type,
                               std::vector<uint8_t>* body, std::string* error) {
  for (;;) {
    // A whole packet buffered already?
    if (in_.size() >= 2) {
      // Decodes the remaining length from at most four bytes after the type byte, in the encoding
      // put_length writes. If the length or the body has not fully arrived, control falls through
      // to read more.
      size_t len = 0;
      size_t shift = 0;
      size_t pos = 1;
      bool complete_length = false;
      while (pos < in_.size() && pos <= 4) {
        len |= static_cast<size_t>(in_[pos] & 0x7F) << shift;
        shift += 7;
        if ((in_[pos++] & 0x80) == 0) {
          complete_length = true;
          break;
        }
      }
      if (complete_length && in_.size() >= pos + len) {
        *type = in_[0];
        body->assign(in_.begin() + static_cast<std::ptrdiff_t>(pos),
                     in_.begin() + static_cast<std::ptrdiff_t>(pos + len));
        // Only the packet just returned is removed, so bytes of a following packet stay buffered
        // for the next call.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos + len));
        return true;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) {
      *error = "no reply before the deadline";
      return false;
    }
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (r == 0) continue;  // the deadline check above ends the wait
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n == 0 ? "the broker closed the connection" : std::strerror(errno);
      return false;
    }
    in_.insert(in_.end(), buf, buf + n);
  }
}

bool probe_client::connect(int port, const std::string& client_id,
                           std::chrono::milliseconds timeout, std::string* error,
                           bool clean_session) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // TCP_NODELAY lets small probes go out at once instead of waiting to be coalesced; a failure to
  // set it is ignored.
  int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  // Protocol level 4, no keep-alive: a stall of many seconds must not end
  // the connection.
  std::vector<uint8_t> body;
  put_string(&body, "MQTT");
  // The connect flags carry at most the clean-session bit, so no will, user name or password
  // follow the client id.
  body.insert(body.end(), {0x04, static_cast<uint8_t>(clean_session ? 0x02 : 0x00), 0x00, 0x00});
  put_string(&body, client_id);
  if (!send_all(packet(0x10, body), error)) return false;
  uint8_t type = 0;
  std::vector<uint8_t> reply;
  if (!read_packet(clock_type::now() + timeout, &type, &reply, error)) return false;
  // A CONNACK (0x20) has a two-byte body whose second byte is the return code; anything but 0
  // counts as a refusal.
  if (type != 0x20 || reply.size() != 2 || reply[1] != 0) {
    *error = "CONNECT refused";
    return false;
  }
  return true;
}

bool probe_client::subscribe(const std::string& filter, int qos, std::chrono::milliseconds timeout,
                             std::string* error) {
  uint16_t id = next_id_;
  // Identifiers wrap from 0xFFFF to 1, skipping 0, which MQTT does not allow as a packet
  // identifier.
  next_id_ = static_cast<uint16_t>(next_id_ == 0xFFFF ? 1 : next_id_ + 1);
  std::vector<uint8_t> body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  put_string(&body, filter);
  body.push_back(static_cast<uint8_t>(qos));
  if (!send_all(packet(0x82, body), error)) return false;
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    uint8_t type = 0;
    std::vector<uint8_t> reply;
    if (!read_packet(deadline, &type, &reply, error)) return false;
    // Other packets are skipped. reply[2] is the first return code after the two-byte identifier:
    // 0 to 2 is a granted QoS, and higher values are a refusal.
    if (type != 0x90 || reply.size() < 3) continue;
    if (reply[2] > 2) {
      *error = "SUBSCRIBE refused";
      return false;
    }
    return true;
  }
}

void probe_client::disconnect() {
  if (fd_ < 0) return;
  // DISCONNECT is best effort: a send error is dropped and the socket is closed anyway.
  std::string ignored;
  (void)send_all({0xE0, 0x00}, &ignored);
  ::close(fd_);
  fd_ = -1;
}

int64_t probe_client::round_trip(probe_kind kind, const std::string& topic, size_t payload_bytes,
                                 clock_type::time_point deadline, std::string* error) {
  std::vector<uint8_t> request;
  uint8_t want_type = 0;
  uint16_t id = 0;
  if (kind == probe_kind::ping) {
    request = {0xC0, 0x00};
    want_type = 0xD0;
  } else {
    id = next_id_;
    next_id_ = static_cast<uint16_t>(next_id_ == 0xFFFF ? 1 : next_id_ + 1);
    std::vector<uint8_t> body;
    put_string(&body, topic);
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id & 0xFF));
    body.insert(body.end(), payload_bytes, static_cast<uint8_t>('p'));
    // 0x32 is PUBLISH at QoS 1, so the broker answers with a PUBACK carrying the same identifier.
    request = packet(0x32, body);
    want_type = 0x40;
  }
  // The clock starts before sending, so the figure includes the time to write a large probe.
  auto start = clock_type::now();
  if (!send_all(request, error)) return -1;
  for (;;) {
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (!read_packet(deadline, &type, &body, error)) return -1;
    if (type != want_type) continue;  // nothing else is expected; skip it
    // Matching the PUBACK by identifier keeps a late acknowledgement of an earlier probe from
    // being taken as this one's.
    if (kind == probe_kind::publish &&
        (body.size() < 2 || ((body[0] << 8) | body[1]) != static_cast<int>(id))) {
      continue;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count();
  }
}

}  // namespace bvm::bench
