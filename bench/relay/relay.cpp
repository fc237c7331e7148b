// The relay's loop: accept, read, answer and forward, then one write per
// connection that has something to send. See relay.h for what it is not.
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace bvm::bench::relay {

namespace {

// Each readiness event gets one read of at most this much into the shared rbuf_. Sockets are
// registered without EPOLLET, so data left in a socket is reported again by the next epoll_wait.
constexpr size_t READ_CHUNK = 256 * 1024;
constexpr size_t MAX_HTTP_HEAD = 16 * 1024;
// Checked against the declared payload length before waiting for the payload, so a huge declared
// length cannot make c.in grow without end.
constexpr uint64_t MAX_WS_FRAME = 64ull << 20;
// A subscriber this far behind is not keeping up with a closed-loop load;
// dropping it shows as a lost connection in the load generator instead of
// the relay growing until the machine swaps.
constexpr size_t MAX_BACKLOG = 512ull << 20;
// There is one delivery per nonzero 16-bit packet id, so ids_used has a free bit while inflight is
// below this.
constexpr uint32_t MAX_INFLIGHT = 65535;

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Skips an MQTT 5 property section at body[*pos]; false when malformed.
bool skip_properties(const uint8_t* body, size_t len, size_t* pos) {
  // The length is an MQTT variable byte integer: seven bits per byte, least significant first,
  // with 0x80 meaning another byte follows, and at most four bytes. Bytes 0x80 0x01 give 0 | 1 <<
  // 7 = 128.
  size_t plen = 0;
  size_t shift = 0;
  for (int i = 0;; ++i) {
    if (i == 4 || *pos >= len) return false;
    uint8_t b = body[(*pos)++];
    plen |= static_cast<size_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  // Written as a subtraction from len so a huge plen cannot wrap the sum; *pos <= len holds here.
  if (plen > len - *pos) return false;
  *pos += plen;
  return true;
}

// The value of a header in a lower-cased HTTP head, trimmed; empty if absent.
std::string header_value(const std::string& lower_head, const std::string& original,
                         std::string_view name) {
  // "\r\nname:" matches only at the start of a header line, never the request line. Positions
  // found in lower_head also index original because lower-casing keeps the length, and the value
  // is cut from original to keep its case.
  std::string key = "\r\n" + std::string(name) + ":";
  size_t at = lower_head.find(key);
  if (at == std::string::npos) return {};
  size_t v = at + key.size();
  // on_http passes a head that ends in "\r\n", so even the last header has an end to find.
  size_t e = original.find("\r\n", v);
  std::string value = original.substr(v, e - v);
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// Server frames have FIN set and no mask. The length is 7 bits, or 126 plus 16 bits, or 127 plus
// 64 bits, big-endian. For a binary frame, n = 300 gives 0x82 0x7E 0x01 0x2C.
void put_ws_header(bytes& out, uint8_t opcode, size_t n) {
  out.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((uint64_t{n} >> (8 * i))));
  }
}

}  // namespace

struct relay::conn {
  int fd = -1;
  bool ws = false;
  bool upgraded = false;   // WebSocket handshake answered
  bool connected = false;  // CONNECT answered
  // Set by drop(). The conn keeps its slot and open socket until close_dropped() at the end of the
  // iteration, so its fd number cannot be reused meanwhile.
  bool dropping = false;
  // True while fd is in dirty_, so each connection is flushed at most once per iteration.
  bool dirty = false;
  int level = 4;
  uint32_t interest = EPOLLIN;
  bytes in;       // received, not yet consumed: MQTT (TCP), or HTTP head / frames (WebSocket)
  bytes mq;       // WebSocket: unmasked MQTT bytes not yet consumed
  bytes pending;  // WebSocket: MQTT bytes for the next data frame
  bytes out;      // bytes for the socket, from out_off on
  size_t out_off = 0;
  std::vector<std::string> topics;  // subscribed, to undo them on close
  // Sized to 1024 words, or 65536 bits, on the first QoS 1 delivery.
  std::vector<uint64_t> ids_used;   // QoS 1 deliveries not yet acknowledged, a bit per id
  uint16_t next_id = 0;
  uint32_t inflight = 0;

  ~conn() {
    if (fd >= 0) ::close(fd);
  }
  size_t backlog() const { return out.size() - out_off + pending.size(); }
};

// Stops at the first failure, with error_ set. The WebSocket listener is only tried when the TCP
// one opened.
relay::relay(const relay_config& cfg) : cfg_(cfg), rbuf_(READ_CHUNK) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    error_ = std::string("epoll_create1: ") + std::strerror(errno);
    return;
  }
  lfd_ = listen_on(cfg_.host, cfg_.port, &port_);
  if (lfd_ >= 0 && cfg_.ws_port > 0) ws_lfd_ = listen_on(cfg_.host, cfg_.ws_port, &ws_port_);
}

relay::~relay() {
  conns_.clear();
  if (lfd_ >= 0) ::close(lfd_);
  if (ws_lfd_ >= 0) ::close(ws_lfd_);
  if (ep_ >= 0) ::close(ep_);
}

// Returns a non-blocking listening socket registered for EPOLLIN, or -1 with error_ set.
// getsockname() reports the real port, which matters when port is 0.
int relay::listen_on(const std::string& host, int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    error_ = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

void relay::serve(const volatile int* stop) {
  std::vector<epoll_event> evs(512);
  while (*stop == 0) {
    // The 200 ms timeout bounds how long a stop request waits without traffic. On EINTR, n is
    // negative and the event loop below does nothing.
    int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 200);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "bench-relay: epoll_wait: %s\n", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = evs[static_cast<size_t>(i)].data.fd;
      uint32_t e = evs[static_cast<size_t>(i)].events;
      if (fd == lfd_ || fd == ws_lfd_) {
        accept_all(fd, fd == ws_lfd_);
        continue;
      }
      conn* c =
          static_cast<size_t>(fd) < conns_.size() ? conns_[static_cast<size_t>(fd)].get() : nullptr;
      // Events for a dropped conn are ignored; it stays in its slot until close_dropped().
      if (c == nullptr || c->dropping) continue;
      // EPOLLOUT is only requested after a partial send; queuing the conn gets the remainder sent
      // in the batch below.
      if ((e & EPOLLOUT) != 0) mark_dirty(*c);
      // Hang-ups and errors go through read(), which returns 0 or fails and so drops the
      // connection.
      if ((e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) on_readable(*c);
    }
    // The batch: whatever this iteration's reads produced for a connection
    // goes out in one write.
    for (int fd : dirty_) {
      conn& c = *conns_[static_cast<size_t>(fd)];
      c.dirty = false;
      // Dropped conns are skipped here; close_dropped() makes its own single send attempt for what
      // they still hold.
      if (!c.dropping) flush(c);
    }
    dirty_.clear();
    // Runs after the flushes, so no fd in dirty_ can name a freed conn.
    close_dropped();
  }
}

// Accepts until the queue is empty. EINTR and ECONNABORTED retry. Any other failure except EAGAIN
// is printed, and accepting stops until the listener is reported again.
void relay::accept_all(int lfd, bool ws) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::fprintf(stderr, "bench-relay: accept: %s\n", std::strerror(errno));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    // Nagle is off so each iteration's single write leaves at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // conns_ is indexed by descriptor number and grows to fd + 1.
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 1);
    auto c = std::make_unique<conn>();
    c->fd = fd;
    c->ws = ws;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_[static_cast<size_t>(fd)] = std::move(c);
  }
}

void relay::on_readable(conn& c) {
  ssize_t n = ::read(c.fd, rbuf_.data(), rbuf_.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    drop(c, nullptr);
    return;
  }
  if (n == 0) {
    drop(c, nullptr);
    return;
  }
  append(c.in, rbuf_.data(), static_cast<size_t>(n));
  if (!c.ws) {
    on_mqtt_bytes(c);
  } else if (!c.upgraded) {
    on_http(c);
  } else {
    on_ws_bytes(c);
  }
}

void relay::on_http(conn& c) {
  std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
  // Nothing is answered until the whole head up to the blank line has arrived. A head still
  // incomplete past 16 KiB drops the connection.
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (c.in.size() > MAX_HTTP_HEAD) drop(c, "HTTP head too long");
    return;
  }
  // end + 2 keeps the last header's "\r\n" so header_value() can find where its value ends.
  std::string head(text.substr(0, end + 2));
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string key = header_value(lower, head, "sec-websocket-key");
  std::string reply;
  // rfind at position 0 is a prefix test. The 400 reply is queued before drop() so close_dropped()
  // can try to send it.
  if (key.empty() || lower.rfind("get ", 0) != 0) {
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    append(c.out, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    drop(c, "not a WebSocket upgrade");
    return;
  }
  // No extensions are accepted: permessage-deflate runs have no relay figure.
  reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws_accept_for(key) + "\r\n";
  // Read from the lower-cased head, so any offered protocol list containing "mqtt" is answered
  // with mqtt. With no such offer, the header is left out.
  std::string proto = header_value(lower, lower, "sec-websocket-protocol");
  if (proto.find("mqtt") != std::string::npos) reply += "Sec-WebSocket-Protocol: mqtt\r\n";
  reply += "\r\n";
  append(c.out, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  // Queued in c.out rather than pending, so the 101 response is written raw and not inside a
  // WebSocket frame.
  mark_dirty(c);
  c.upgraded = true;
  // Frames the client sent right behind the head are already in c.in. No new readiness event will
  // report them, so they are parsed now.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(end + 4));
  if (!c.in.empty()) on_ws_bytes(c);
}

// Client frames are masked; their data continues one MQTT byte stream, so
// packets may span frames or share one.
void relay::on_ws_bytes(conn& c) {
  size_t at = 0;
  const uint8_t* p = c.in.data();
  size_t n = c.in.size();
  while (!c.dropping && n - at >= 2) {
    const uint8_t* f = p + at;
    uint8_t opcode = f[0] & 0x0F;
    // Client frames must set the mask bit (0x80 in the second byte). With no extension agreed,
    // they must also leave the RSV bits 0x70 clear.
    if ((f[1] & 0x80) == 0 || (f[0] & 0x70) != 0) {
      drop(c, "unmasked or extended WebSocket frame");
      return;
    }
    uint64_t len = f[1] & 0x7F;
    size_t header = 2;
    // For example, a second byte of 0xFE means masked, and its low 126 means a 16-bit length
    // follows in the next two bytes.
    if (len == 126) {
      if (n - at < 4) break;
      len = get_u16(f + 2);
      header = 4;
    } else if (len == 127) {
      if (n - at < 10) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | f[i];
      header = 10;
    }
    if (len > MAX_WS_FRAME) {
      drop(c, "WebSocket frame too large");
      return;
    }
    // A frame is complete with its header, 4 mask bytes and payload, otherwise it stays in c.in.
    // len is at most 64 MiB here, so the sum cannot overflow.
    if (n - at < header + 4 + len) break;
    const uint8_t* mask = f + header;
    const uint8_t* data = mask + 4;
    size_t m = static_cast<size_t>(len);
    at += header + 4 + m;
    switch (opcode) {
      // Continuation and binary frames both add their payload to mq. FIN is not tracked, because
      // mq is one stream. Text frames (0x1) fall to default and drop.
      case 0x0:
      case 0x2: {
        size_t base = c.mq.size();
        c.mq.resize(base + m);
        // Payload byte k is XORed with mask byte k mod 4.
        for (size_t k = 0; k < m; ++k) c.mq[base + k] = data[k] ^ mask[k & 3];
        break;
      }
      case 0x8: {
        // 0x88 is FIN plus the close opcode, with an empty body; close_dropped() attempts to send
        // it.
        uint8_t close_frame[2] = {0x88, 0x00};
        append(c.out, close_frame, sizeof close_frame);
        drop(c, nullptr);
        return;
      }
      case 0x9: {
        // The pong echoes the ping's unmasked payload in an unmasked frame. Because it goes to
        // c.out, it is written ahead of the frame flush() builds from pending.
        bytes pong;
        put_ws_header(pong, 0xA, m);
        size_t base = pong.size();
        pong.resize(base + m);
        for (size_t k = 0; k < m; ++k) pong[base + k] = data[k] ^ mask[k & 3];
        append(c.out, pong.data(), pong.size());
        mark_dirty(c);
        break;
      }
      case 0xA:
        break;
      default:
        drop(c, "unexpected WebSocket opcode");
        return;
    }
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
  if (!c.dropping && !c.mq.empty()) on_mqtt_bytes(c);
}

void relay::on_mqtt_bytes(conn& c) {
  // Over TCP the socket bytes are the MQTT stream; over WebSocket, the unmasked bytes in mq are.
  bytes& buf = c.ws ? c.mq : c.in;
  size_t at = 0;
  while (!c.dropping && at < buf.size()) {
    mqtt_packet pk;
    size_t used = 0;
    cut_result r = mqtt_cut(buf.data() + at, buf.size() - at, &pk, &used);
    if (r == cut_result::incomplete) break;
    if (r == cut_result::malformed) {
      drop(c, "malformed MQTT packet");
      return;
    }
    at += used;
    on_packet(c, pk);
  }
  // Consumed packets are erased once, after the loop, and a trailing partial packet waits for more
  // bytes. After a drop the buffer is left as is, since the conn is freed.
  if (!c.dropping) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
}

void relay::on_packet(conn& c, const mqtt_packet& pk) {
  // Packet types: 1 CONNECT, 3 PUBLISH, 4 PUBACK, 8 SUBSCRIBE, 10 UNSUBSCRIBE, 12 PINGREQ, 14
  // DISCONNECT.
  uint8_t type = pk.type();
  if (!c.connected && type != 1) {
    drop(c, "packet before CONNECT");
    return;
  }
  switch (type) {
    case 1:
      on_connect(c, pk);
      return;
    case 3:
      on_publish(c, pk);
      return;
    case 4:
      on_puback(c, pk);
      return;
    case 8:
      on_subscribe(c, pk, false);
      return;
    case 10:
      on_subscribe(c, pk, true);
      return;
    case 12: {
      // Goes through mqtt_out so a WebSocket client gets it inside a binary frame.
      uint8_t pingresp[2] = {0xD0, 0x00};
      append(mqtt_out(c), pingresp, sizeof pingresp);
      mark_dirty(c);
      return;
    }
    case 14:
      drop(c, nullptr);
      return;
    default:
      drop(c, "packet type the relay does not handle (QoS 2?)");
      return;
  }
}

void relay::on_connect(conn& c, const mqtt_packet& pk) {
  // Only the protocol name and the level byte after it are read. A 3.1.1 body starting 00 04 M Q T
  // T 04 gives name_len 4 and level body[6] = 4. The client id, flags and keep-alive are not
  // looked at.
  if (c.connected || pk.len < 3) {
    drop(c, "second or short CONNECT");
    return;
  }
  size_t name_len = get_u16(pk.body);
  if (2 + name_len >= pk.len) {
    drop(c, "malformed CONNECT");
    return;
  }
  c.level = pk.body[2 + name_len];
  c.connected = true;
  // Session present 0, accepted; MQTT 5 adds an empty property section.
  static const uint8_t connack4[] = {0x20, 0x02, 0x00, 0x00};
  static const uint8_t connack5[] = {0x20, 0x03, 0x00, 0x00, 0x00};
  if (c.level == 5) {
    append(mqtt_out(c), connack5, sizeof connack5);
  } else {
    append(mqtt_out(c), connack4, sizeof connack4);
  }
  mark_dirty(c);
}

void relay::on_publish(conn& c, const mqtt_packet& pk) {
  // QoS is bits 1-2 of the first byte: 0x32 gives 1.
  int qos = (pk.first >> 1) & 3;
  if (qos > 1) {
    drop(c, "QoS 2 is not relayed");
    return;
  }
  if (pk.len < 2) {
    drop(c, "malformed PUBLISH");
    return;
  }
  // This is the offset just past the topic name. For QoS 1 the packet id follows, and in MQTT 5
  // the properties follow; properties are forwarded unparsed.
  size_t topic_end = 2 + size_t{get_u16(pk.body)};
  if (topic_end + (qos == 1 ? 2 : 0) > pk.len) {
    drop(c, "malformed PUBLISH");
    return;
  }
  if (qos == 1) {
    // Acknowledged on arrival: the relay keeps nothing it could lose later.
    uint8_t puback[4] = {0x40, 0x02, pk.body[topic_end], pk.body[topic_end + 1]};
    append(mqtt_out(c), puback, sizeof puback);
    mark_dirty(c);
  }
  key_.assign(reinterpret_cast<const char*>(pk.body + 2), topic_end - 2);
  auto it = topics_.find(key_);
  if (it == topics_.end()) return;
  // deliver() may drop a subscriber but does not edit topics_, so the vector iterated here stays
  // valid. A publisher subscribed to its own topic receives its messages too.
  for (const subscriber& s : it->second) {
    conn* to = conns_[static_cast<size_t>(s.fd)].get();
    if (to != nullptr && !to->dropping) deliver(*to, s.qos, pk, topic_end, qos);
  }
}

void relay::deliver(conn& to, int sub_qos, const mqtt_packet& pk, size_t topic_end, int pub_qos) {
  int qos = std::min(sub_qos, pub_qos);
  // Checked before appending, so a slow subscriber is dropped rather than buffered past 512 MiB.
  if (to.backlog() > MAX_BACKLOG) {
    drop(to, "subscriber too far behind");
    return;
  }
  bytes& out = mqtt_out(to);
  // Equal when the subscription allows the publish's QoS, or for a QoS 0 publish to any
  // subscription.
  if (qos == pub_qos) {
    // The frame whole; DUP and RETAIN describe the publisher's send, not this one.
    out.push_back(static_cast<uint8_t>(pk.first & ~0x09));
    put_varlen(out, pk.len);
    append(out, pk.body, pk.len);
  } else {
    // QoS 1 published to a QoS 0 subscription: the same without the packet id.
    out.push_back(0x30);
    put_varlen(out, pk.len - 2);
    append(out, pk.body, topic_end);
    append(out, pk.body + topic_end + 2, pk.len - topic_end - 2);
  }
  // Reached only for a QoS 1 publish to a QoS 1 subscription. The whole frame was copied, so its
  // packet id sits topic_end bytes into the last pk.len bytes of out.
  if (qos == 1) {
    if (to.inflight >= MAX_INFLIGHT) {
      drop(to, "65535 QoS 1 deliveries unacknowledged");
      return;
    }
    if (to.ids_used.empty()) to.ids_used.assign(65536 / 64, 0);
    // Takes the next id after the last, wraps 65535 to 1 and skips ids still unacknowledged. With
    // inflight below 65535, a free one exists among the 65535 nonzero ids.
    do {
      ++to.next_id;
      if (to.next_id == 0) to.next_id = 1;
    } while ((to.ids_used[to.next_id >> 6] >> (to.next_id & 63)) & 1);
    to.ids_used[to.next_id >> 6] |= uint64_t{1} << (to.next_id & 63);
    ++to.inflight;
    uint8_t* id = out.data() + out.size() - pk.len + topic_end;
    id[0] = static_cast<uint8_t>(to.next_id >> 8);
    id[1] = static_cast<uint8_t>(to.next_id & 0xFF);
  }
  mark_dirty(to);
}

void relay::on_puback(conn& c, const mqtt_packet& pk) {
  if (pk.len < 2) {
    drop(c, "malformed PUBACK");
    return;
  }
  uint16_t id = get_u16(pk.body);
  // Id 0 is never issued. An id whose bit is not set, whether unknown or already acknowledged, is
  // ignored, so inflight cannot go below zero.
  if (id == 0 || c.ids_used.empty()) return;
  uint64_t bit = uint64_t{1} << (id & 63);
  if ((c.ids_used[id >> 6] & bit) != 0) {
    c.ids_used[id >> 6] &= ~bit;
    --c.inflight;
  }
}

void relay::on_subscribe(conn& c, const mqtt_packet& pk, bool unsubscribe) {
  // Body layout: a 2-byte packet id, then properties in MQTT 5, then for each entry a 2-byte topic
  // length, the topic, and for SUBSCRIBE an options byte.
  const uint8_t* d = pk.body;
  size_t len = pk.len;
  size_t pos = 2;
  if (len < 2 || (c.level == 5 && !skip_properties(d, len, &pos))) {
    drop(c, "malformed SUBSCRIBE");
    return;
  }
  bytes codes;
  while (pos < len) {
    if (len - pos < 2) {
      drop(c, "malformed SUBSCRIBE");
      return;
    }
    size_t tl = get_u16(d + pos);
    if (len - pos - 2 < tl + (unsubscribe ? 0 : 1)) {
      drop(c, "malformed SUBSCRIBE");
      return;
    }
    std::string topic(reinterpret_cast<const char*>(d + pos + 2), tl);
    pos += 2 + tl;
    // operator[] creates an entry even when unsubscribing from an unknown topic; it is erased
    // again below when empty.
    std::vector<subscriber>& subs = topics_[topic];
    auto mine =
        std::find_if(subs.begin(), subs.end(), [&](const subscriber& s) { return s.fd == c.fd; });
    if (unsubscribe) {
      if (mine != subs.end()) subs.erase(mine);
      // c.topics still lists the topic; close_dropped() skips topics it no longer finds.
      if (subs.empty()) topics_.erase(topic);
      codes.push_back(0x00);
      continue;
    }
    // Takes the low two bits of the options. A QoS 2 request is granted 1, and the granted value
    // becomes the SUBACK code.
    int qos = std::min(d[pos++] & 3, 1);
    // Subscribing again to a topic only updates its QoS, so a connection appears at most once per
    // topic.
    if (mine != subs.end()) {
      mine->qos = qos;
    } else {
      subs.push_back({c.fd, qos});
      c.topics.push_back(topic);
    }
    codes.push_back(static_cast<uint8_t>(qos));
  }
  if (codes.empty()) {
    drop(c, "SUBSCRIBE without a topic");
    return;
  }
  bytes& out = mqtt_out(c);
  bool v5 = c.level == 5;
  if (unsubscribe && !v5) codes.clear();  // 3.1.1 UNSUBACK: the packet id only
  out.push_back(unsubscribe ? 0xB0 : 0x90);
  // Counts the packet id, the MQTT 5 property length byte and one code per entry: three entries in
  // MQTT 5 give 2 + 1 + 3 = 6.
  put_varlen(out, 2 + (v5 ? 1 : 0) + codes.size());
  append(out, d, 2);
  if (v5) out.push_back(0x00);
  append(out, codes.data(), codes.size());
  mark_dirty(c);
}

bytes& relay::mqtt_out(conn& c) { return c.ws ? c.pending : c.out; }

void relay::mark_dirty(conn& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(c.fd);
}

// Makes one send attempt per call. The rest waits in out with EPOLLOUT requested, and the next
// writable event queues the conn again.
void relay::flush(conn& c) {
  if (!c.pending.empty()) {
    // Everything this iteration produced for a WebSocket client: one frame.
    put_ws_header(c.out, 0x2, c.pending.size());
    append(c.out, c.pending.data(), c.pending.size());
    c.pending.clear();
  }
  if (c.out_off < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop(c, nullptr);
        return;
      }
    } else {
      c.out_off += static_cast<size_t>(n);
    }
  }
  // Everything is written, so the buffer is reset and EPOLLOUT removed; otherwise a writable
  // socket would wake every wait.
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
    set_interest(c, EPOLLIN);
  } else {
    // Compacts only when over 1 MiB and more than half of out is sent. With out at 3 MiB, 2 MiB
    // sent is compacted, but 1.2 MiB sent is not.
    if (c.out_off > (1u << 20) && c.out_off > c.out.size() / 2) {
      c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_off));
      c.out_off = 0;
    }
    set_interest(c, EPOLLIN | EPOLLOUT);
  }
}

void relay::set_interest(conn& c, uint32_t events) {
  if (c.interest == events) return;
  c.interest = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void relay::drop(conn& c, const char* why) {
  // Idempotent and deferred: the conn is only marked and queued, so references that callers hold
  // stay valid until close_dropped(). A null why closes without a log line.
  if (c.dropping) return;
  c.dropping = true;
  if (why != nullptr) std::fprintf(stderr, "bench-relay: closing connection: %s\n", why);
  dropped_.push_back(c.fd);
}

void relay::close_dropped() {
  for (int fd : dropped_) {
    std::unique_ptr<conn>& slot = conns_[static_cast<size_t>(fd)];
    conn& c = *slot;
    // Removes this fd from each topic in c.topics and erases topics left empty.
    for (const std::string& topic : c.topics) {
      auto it = topics_.find(topic);
      if (it == topics_.end()) continue;
      std::erase_if(it->second, [fd](const subscriber& s) { return s.fd == fd; });
      if (it->second.empty()) topics_.erase(it);
    }
    // A last answer (an HTTP refusal, a WebSocket close) goes out if the
    // socket takes it at once; nothing waits for it.
    if (c.out_off < c.out.size()) {
      [[maybe_unused]] ssize_t n =
          ::send(fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    }
    // Resetting the slot frees the conn, whose destructor closes the socket. The null slot makes
    // later events for this fd get skipped.
    slot.reset();
  }
  dropped_.clear();
}

}  // namespace bvm::bench::relay
