// The run: every client on one epoll set in one thread.
//
// A run sets all its clients up (TCP connect, WebSocket upgrade, CONNECT,
// SUBSCRIBE), then publishes for warm-up plus duration, then waits a bounded
// time for what is still in flight, then disconnects. Each payload starts
// with the publisher's number, its sequence number and the time it was meant
// to be sent, so every delivery is checked for order, gaps and duplicates
// per publisher, and its latency is known.
//
// Closed loop: a publisher keeps at most `window` messages that have not yet
// reached all their subscribers (and, at QoS 1 and 2, at most `inflight`
// without a PUBACK or PUBCOMP); the run measures how fast the broker turns
// that window over. At QoS 2 both sides do the whole exchange: the
// publisher answers PUBREC with PUBREL, the subscriber answers a PUBLISH
// with PUBREC and the PUBREL with PUBCOMP, and each checks that every step
// answers one it is waiting for; a QoS 2 message reaches a subscriber, for
// the window, when its PUBREL does.
//
// With TLS each connection does its handshake on the non-blocking socket
// inside the same loop; it counts into the connection's set-up time.
// Open loop: messages are due at a fixed total rate whatever the broker
// does, and latency counts from the time a message was due, so a broker that
// falls behind shows it in the tail instead of slowing the load down.
#include "engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bystanders.h"
#include "stats.h"
#include "tls.h"
#include "wire.h"

namespace bvm::bench {

const char* scenario_name(scenario s) {
  switch (s) {
    case scenario::fan_in:
      return "fan-in";
    case scenario::fan_out:
      return "fan-out";
    case scenario::p2p:
      return "p2p";
    case scenario::storm:
      return "storm";
  }
  return "?";
}

const char* transport_name(transport t) {
  switch (t) {
    case transport::tcp:
      return "tcp";
    case transport::ws:
      return "ws";
    case transport::wsd:
      return "ws-deflate";
  }
  return "?";
}

namespace {

constexpr uint64_t NS = 1000000000ull;

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

constexpr size_t PAYLOAD_HEADER = 16;  // publisher (4), sequence (4), due time (8)
constexpr size_t RECV_CHUNK = 256 * 1024;
constexpr int RECV_ROUNDS = 4;  // reads per readiness event, for fairness between clients
constexpr size_t OUT_HIGH_WATER = 256 * 1024;  // a publisher waits while this much is unsent
constexpr int MAX_EVENTS = 1024;
constexpr uint16_t SUBSCRIBE_ID = 1;
// Plaintext bytes taken from a TLS session per readiness event, for
// fairness between clients; what is left stays readable on the socket.
constexpr size_t TLS_READ_BUDGET = RECV_CHUNK * RECV_ROUNDS;

// The state of one outstanding PUBLISH of a publisher (ack_flags).
constexpr uint8_t ACK_WAITING = 0;
constexpr uint8_t ACK_DONE = 1;      // PUBACK, or PUBCOMP at QoS 2
constexpr uint8_t ACK_RECEIVED = 2;  // QoS 2: PUBREC came and PUBREL went
constexpr uint64_t NO_COMPLETION = UINT64_MAX;

enum class io_step : uint8_t { progress, blocked, failed };

enum class phase : uint8_t {
  waiting,
  connecting,
  handshaking,  // TLS
  upgrading,
  connack,
  suback,
  ready,
  closed
};

struct conn {
  int fd = -1;
  phase ph = phase::waiting;
  int pub = -1;             // index into publishers, or -1
  int sub = -1;             // index into subscribers, or -1
  int bystander = -1;       // index among the bystanders, or -1
  int subacks_pending = 0;  // bystander: SUBSCRIBEs not yet answered
  std::string client_id;
  bytes in;  // raw bytes not yet consumed (TCP: MQTT; WebSocket: handshake or frames)
  size_t in_off = 0;
  bytes mq;  // WebSocket: MQTT bytes unwrapped from frames, not yet consumed
  size_t mq_off = 0;
  bytes msg;  // WebSocket: a fragmented message being reassembled
  bool msg_compressed = false;
  bool in_message = false;
  bytes out;
  size_t out_off = 0;
  bool flush_listed = false;
  uint32_t interest = 0;
  bool deflate = false;
  bool reset_each = false;  // client_no_context_takeover was asked for
  std::unique_ptr<ws_deflate> z;
  std::string ws_key;
  uint64_t t_begin = 0;
  uint64_t t_ready = 0;
  bool was_ready = false;
  ssl_ptr tls;
  // QoS 2 subscriber: packet identifiers PUBRECed and not yet released,
  // each with the message (publisher << 32 | sequence) whose release
  // completes it for the closed loop, or NO_COMPLETION.
  std::unordered_map<uint16_t, uint64_t> awaiting_release;
};

struct publisher {
  int conn = -1;
  uint32_t id = 0;
  std::string topic;
  uint32_t subs_per_msg = 1;
  uint32_t sent = 0;
  uint32_t acked = 0;                // QoS 1 and 2: every sequence below is acknowledged
  uint32_t completed = 0;            // every sequence below reached all its subscribers
  std::vector<uint8_t> ack_flags;    // ring over [acked, sent)
  std::vector<uint32_t> deliveries;  // ring over [completed, sent)
  std::deque<uint64_t> backlog;      // open loop: due times not yet sent
  bool dirty = false;
  bytes payload;
};

struct subscriber {
  int conn = -1;
  std::string filter;
  uint32_t first_pub = 0;
  uint32_t num_pubs = 0;
  std::vector<uint32_t> next_seq;  // per publisher it hears
};

class runner {
 public:
  runner(const run_config& cfg, run_result& res) : cfg_(cfg), res_(res) {}
  ~runner() {
    for (conn& c : conns_) {
      c.tls.reset();
      if (c.fd >= 0) ::close(c.fd);
    }
    if (ep_ >= 0) ::close(ep_);
  }
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  void run() {
    if (!init()) return;
    if (cfg_.kind == scenario::storm) {
      run_storm();
    } else {
      run_traffic();
    }
  }

 private:
  // The epoll set, the broker's address and the TLS context; false with
  // res_.error set when any cannot be had.
  bool init() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      res_.error = "epoll_create1 failed";
      return false;
    }
    scratch_.resize(RECV_CHUNK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cfg_.port));
    if (inet_pton(AF_INET, cfg_.host.c_str(), &a.sin_addr) != 1) {
      res_.error = "bad host address";
      return false;
    }
    addr_ = a;
    if (cfg_.tls.on) {
      tls_ctx_ = tls_client_context(cfg_.tls, &res_.error);
      if (!tls_ctx_) return false;
    }
    prefix_ = cfg_.topic_prefix.empty() ? "bench/" + std::to_string(getpid()) : cfg_.topic_prefix;
    return true;
  }

  // --- set-up ----------------------------------------------------------------

  int add_conn(const std::string& client_id) {
    conns_.emplace_back();
    conns_.back().client_id = client_id;
    return static_cast<int>(conns_.size()) - 1;
  }

  void build_traffic() {
    const std::string id = "lg" + std::to_string(getpid());
    int npub = 0;
    int nsub = 0;
    switch (cfg_.kind) {
      case scenario::fan_in:
        npub = cfg_.publishers;
        nsub = 1;
        break;
      case scenario::fan_out:
        npub = 1;
        nsub = cfg_.subscribers;
        break;
      case scenario::p2p:
        npub = cfg_.pairs;
        nsub = cfg_.pairs;
        break;
      case scenario::storm:
        break;
    }
    conns_.reserve(static_cast<size_t>(npub) + static_cast<size_t>(nsub) +
                   static_cast<size_t>(cfg_.bystanders));
    subs_.resize(static_cast<size_t>(nsub));
    pubs_.resize(static_cast<size_t>(npub));
    // Subscribers first: they must be subscribed before anything is published.
    for (int i = 0; i < nsub; ++i) {
      subscriber& s = subs_[static_cast<size_t>(i)];
      s.conn = add_conn(id + "-s" + std::to_string(i));
      conns_[static_cast<size_t>(s.conn)].sub = i;
      if (cfg_.kind == scenario::fan_in) {
        s.filter = prefix_ + "/fan-in";
        s.first_pub = 0;
        s.num_pubs = static_cast<uint32_t>(npub);
      } else if (cfg_.kind == scenario::fan_out) {
        s.filter = prefix_ + "/fan-out";
        s.first_pub = 0;
        s.num_pubs = 1;
      } else {
        s.filter = prefix_ + "/p2p/" + std::to_string(i);
        s.first_pub = static_cast<uint32_t>(i);
        s.num_pubs = 1;
      }
      s.next_seq.assign(s.num_pubs, 0);
    }
    for (int i = 0; i < npub; ++i) {
      publisher& p = pubs_[static_cast<size_t>(i)];
      p.conn = add_conn(id + "-p" + std::to_string(i));
      conns_[static_cast<size_t>(p.conn)].pub = i;
      p.id = static_cast<uint32_t>(i);
      if (cfg_.kind == scenario::fan_in) {
        p.topic = prefix_ + "/fan-in";
      } else if (cfg_.kind == scenario::fan_out) {
        p.topic = prefix_ + "/fan-out";
        p.subs_per_msg = static_cast<uint32_t>(nsub);
      } else {
        p.topic = prefix_ + "/p2p/" + std::to_string(i);
      }
      p.ack_flags.assign(static_cast<size_t>(cfg_.inflight), 0);
      p.deliveries.assign(static_cast<size_t>(cfg_.window), 0);
      p.payload.resize(cfg_.payload);
      // Readable filler: a compressing transport sees text, as with most
      // real payloads, not incompressible noise.
      static constexpr char FILL[] = "{\"sensor\":\"bench\",\"value\":12.5,\"unit\":\"C\"} ";
      for (size_t k = PAYLOAD_HEADER; k < p.payload.size(); ++k) {
        p.payload[k] = static_cast<uint8_t>(FILL[k % (sizeof FILL - 1)]);
      }
    }
    for (int i = 0; i < cfg_.bystanders; ++i) {
      int ci = add_conn(id + "-b" + std::to_string(i));
      conns_[static_cast<size_t>(ci)].bystander = i;
    }
  }

  // A bystander subscribes its filters one SUBSCRIBE each, all at once, and
  // is ready when every one has been granted.
  void subscribe_bystander(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    c.ph = phase::suback;
    std::vector<std::string> filters =
        bystander_filters(prefix_, c.bystander, cfg_.bystander_filters);
    c.subacks_pending = static_cast<int>(filters.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      auto packet_id = static_cast<uint16_t>(i % 65535 + 1);
      send_packet(ci, [&](bytes& b) { encode_subscribe(b, packet_id, filters[i], 0, cfg_.level); });
    }
  }

  void on_bystander_suback(int ci, uint8_t code) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (code >= 0x80) {
      fail(ci, "bystander subscription refused");
      return;
    }
    ++res_.bystander_subscriptions;
    if (--c.subacks_pending == 0) became_ready(ci);
  }

  void start_connect(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    c.t_begin = now_ns();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      fail(ci, std::string("socket: ") + std::strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!sources_.empty()) {
      // The port is chosen at connect, per source address and destination,
      // not reserved by the bind across all of them.
      setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const sockaddr_in& src = sources_[static_cast<size_t>(ci) % sources_.size()];
      if (bind(c.fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
        fail(ci, std::string("bind: ") + std::strerror(errno));
        return;
      }
    }
    int r = connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    if (r != 0 && errno != EINPROGRESS) {
      fail(ci, std::string("connect: ") + std::strerror(errno));
      return;
    }
    c.ph = phase::connecting;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(ci);
    c.interest = EPOLLOUT;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    ++opening_;
  }

  // Starts connections from the queue while fewer than the limit are being set up.
  void open_more() {
    while (open_next_ < open_queue_.size() && opening_ < own_concurrency_) {
      start_connect(open_queue_[open_next_++]);
    }
  }

  void on_connected(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail(ci, std::string("connect: ") + std::strerror(err));
      return;
    }
    set_interest(c, EPOLLIN);
    if (cfg_.tls.on) {
      std::string why;
      c.tls = tls_client_session(tls_ctx_.get(), c.fd, cfg_.host, &why);
      if (!c.tls) {
        fail(ci, why);
        return;
      }
      c.ph = phase::handshaking;
      continue_handshake(ci);
      return;
    }
    on_transport_ready(ci);
  }

  void continue_handshake(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    ERR_clear_error();
    int r = SSL_do_handshake(c.tls.get());
    if (r == 1) {
      if (res_.tls_version.empty()) {
        res_.tls_version = SSL_get_version(c.tls.get());
        res_.tls_cipher = SSL_get_cipher_name(c.tls.get());
      }
      set_interest(c, EPOLLIN);
      on_transport_ready(ci);
      return;
    }
    int err = SSL_get_error(c.tls.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
      set_interest(c, EPOLLIN);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      set_interest(c, EPOLLIN | EPOLLOUT);
    } else {
      long verify = SSL_get_verify_result(c.tls.get());
      std::string why = verify != X509_V_OK
                            ? std::string("certificate: ") + X509_verify_cert_error_string(verify)
                            : tls_error_text("closed during the handshake");
      fail(ci, "TLS handshake: " + why);
    }
  }

  // TCP connected, and the TLS handshake done when there is one.
  void on_transport_ready(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (cfg_.via == transport::tcp) {
      c.ph = phase::connack;
      send_connect(ci);
      return;
    }
    c.ws_key = ws_new_key();
    std::string req =
        "GET " + cfg_.ws_path + " HTTP/1.1\r\nHost: " + cfg_.host + ":" +
        std::to_string(cfg_.port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.ws_key +
        "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n";
    if (cfg_.via == transport::wsd) req += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    req += "\r\n";
    append(c.out, reinterpret_cast<const uint8_t*>(req.data()), req.size());
    list_flush(ci);
    c.ph = phase::upgrading;
  }

  void send_connect(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    auto keep_alive = static_cast<uint16_t>(cfg_.keep_alive);
    send_packet(ci, [&](bytes& b) { encode_connect(b, c.client_id, cfg_.level, keep_alive); });
  }

  void became_ready(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    c.ph = phase::ready;
    c.t_ready = now_ns();
    c.was_ready = true;
    ++ready_;
    --opening_;
    if (c.pub >= 0) mark_dirty(c.pub);
  }

  // Closes a connection that failed; counted as a set-up failure or, once it
  // had been ready, as a lost connection.
  void fail(int ci, const std::string& why) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (c.ph == phase::closed) return;
    c.tls.reset();
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    bool was_setting_up = c.ph != phase::ready && c.ph != phase::waiting;
    c.ph = phase::closed;
    if (c.was_ready) {
      if (!closing_all_) {
        ++res_.disconnects;
        note_error("connection lost: " + why);
      }
      --ready_;
    } else {
      ++res_.connect_failures;
      note_error("connection failed: " + why);
      if (was_setting_up) --opening_;
    }
  }

  void note_error(const std::string& why) {
    if (first_error_.empty()) first_error_ = why;
  }

  // --- output -----------------------------------------------------------------

  void set_interest(conn& c, uint32_t want) {
    if (c.fd < 0 || want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = want;
  }

  void list_flush(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (!c.flush_listed) {
      c.flush_listed = true;
      flush_list_.push_back(ci);
    }
  }

  // Encodes a packet with `encode` and queues it, framed for WebSocket.
  template <class Encode>
  void send_packet(int ci, Encode encode) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (cfg_.via == transport::tcp) {
      encode(c.out);
    } else {
      tmp_.clear();
      encode(tmp_);
      put_frame(c, WS_OP_BINARY, tmp_.data(), tmp_.size());
    }
    list_flush(ci);
  }

  void put_frame(conn& c, uint8_t opcode, const uint8_t* p, size_t n) {
    uint8_t key[4];
    masks_.next(key);
    if (c.deflate && opcode == WS_OP_BINARY && n > 0) {
      if (!c.z->compress(p, n, c.reset_each, ztmp_)) {
        ++res_.malformed;
        return;
      }
      ws_put_frame(c.out, opcode, true, ztmp_.data(), ztmp_.size(), key);
    } else {
      ws_put_frame(c.out, opcode, false, p, n, key);
    }
  }

  void flush(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    c.flush_listed = false;
    if (c.fd < 0) return;
    while (c.out_off < c.out.size()) {
      if (c.tls) {
        io_step st = tls_write(ci);
        if (st == io_step::failed) return;
        if (st == io_step::blocked) break;
        continue;
      }
      ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      fail(ci, std::string("send: ") + std::strerror(errno));
      return;
    }
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
      if (c.ph != phase::connecting) set_interest(c, EPOLLIN);
      if (c.pub >= 0) mark_dirty(c.pub);
    } else {
      if (c.out_off > (1u << 20)) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_off));
        c.out_off = 0;
      }
      set_interest(c, EPOLLIN | EPOLLOUT);
    }
  }

  // One SSL_write of what is queued. Partial writes are on: a record's
  // worth may go while the rest waits for the socket.
  io_step tls_write(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    size_t left = std::min<size_t>(c.out.size() - c.out_off, INT32_MAX);
    ERR_clear_error();
    int n = SSL_write(c.tls.get(), c.out.data() + c.out_off, static_cast<int>(left));
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      return io_step::progress;
    }
    int err = SSL_get_error(c.tls.get(), n);
    // Wanting to read: the socket's readiness for input is always watched.
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return io_step::blocked;
    fail(ci, "TLS write: " + tls_error_text(err == SSL_ERROR_SYSCALL ? errno_text().c_str()
                                                                     : "session failed"));
    return io_step::failed;
  }

  void flush_all() {
    // Flushing may list nothing new, but index by position: the list is
    // only appended to while handlers run.
    for (size_t i = 0; i < flush_list_.size(); ++i) flush(flush_list_[i]);
    flush_list_.clear();
  }

  // --- input ------------------------------------------------------------------

  void on_event(int ci, uint32_t events) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (c.ph == phase::closed || c.fd < 0) return;
    if (c.ph == phase::connecting) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) on_connected(ci);
      return;
    }
    if (c.ph == phase::handshaking) {
      continue_handshake(ci);
      return;
    }
    if ((events & EPOLLOUT) != 0) list_flush(ci);
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) read_input(ci);
  }

  void read_input(int ci) {
    if (conns_[static_cast<size_t>(ci)].tls) {
      read_tls(ci);
      return;
    }
    for (int round = 0; round < RECV_ROUNDS; ++round) {
      conn& c = conns_[static_cast<size_t>(ci)];
      if (c.fd < 0) return;
      ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        feed(ci, scratch_.data(), static_cast<size_t>(n));
        if (static_cast<size_t>(n) < scratch_.size()) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      fail(ci, n == 0 ? std::string("closed by the broker")
                      : std::string("recv: ") + std::strerror(errno));
      return;
    }
  }

  // SSL_read hands over at most a record at a time; reading stops at the
  // budget, and the socket, watched level-triggered, reports the rest. No
  // read-ahead is set, so nothing is left buffered inside the session.
  void read_tls(int ci) {
    size_t taken = 0;
    while (taken < TLS_READ_BUDGET) {
      conn& c = conns_[static_cast<size_t>(ci)];
      if (!c.tls) return;
      ERR_clear_error();
      int n = SSL_read(c.tls.get(), scratch_.data(), static_cast<int>(scratch_.size()));
      if (n > 0) {
        taken += static_cast<size_t>(n);
        feed(ci, scratch_.data(), static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(c.tls.get(), n);
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_WANT_WRITE) {
        set_interest(c, EPOLLIN | EPOLLOUT);
        return;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        fail(ci, "closed by the broker (TLS close_notify)");
      } else if (err == SSL_ERROR_SYSCALL && n == 0 && ERR_peek_error() == 0) {
        fail(ci, "closed by the broker");
      } else {
        fail(ci, "TLS read: " + tls_error_text(err == SSL_ERROR_SYSCALL ? errno_text().c_str()
                                                                        : "session failed"));
      }
      return;
    }
  }

  // Runs `consume` over the buffered bytes of a stream plus the new ones.
  // When nothing is buffered the new bytes are consumed where they are, and
  // only an incomplete tail is copied. `consume` returns what it used.
  template <class Consume>
  void stream_feed(int ci, bytes conn::*buf, size_t conn::*off, const uint8_t* p, size_t n,
                   Consume consume) {
    conn& c = conns_[static_cast<size_t>(ci)];
    bytes& b = c.*buf;
    size_t& o = c.*off;
    if (o == b.size()) {
      b.clear();
      o = 0;
      size_t used = consume(p, n);
      conn& again = conns_[static_cast<size_t>(ci)];
      if (again.ph == phase::closed) return;
      append(again.*buf, p + used, n - used);
      return;
    }
    append(b, p, n);
    size_t used = consume(b.data() + o, b.size() - o);
    if (c.ph == phase::closed) return;
    o += used;
    if (o == b.size()) {
      b.clear();
      o = 0;
    } else if (o > 65536 && o > b.size() / 2) {
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(o));
      o = 0;
    }
  }

  void feed(int ci, const uint8_t* p, size_t n) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (cfg_.via == transport::tcp) {
      stream_feed(ci, &conn::in, &conn::in_off, p, n,
                  [&](const uint8_t* q, size_t m) { return consume_mqtt(ci, q, m); });
      return;
    }
    if (c.ph == phase::upgrading) {
      append(c.in, p, n);
      finish_upgrade(ci);
      return;
    }
    stream_feed(ci, &conn::in, &conn::in_off, p, n,
                [&](const uint8_t* q, size_t m) { return consume_frames(ci, q, m); });
  }

  static std::string header_value(const std::string& lower_head, const char* name) {
    std::string key = std::string("\r\n") + name + ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return {};
    size_t v = at + key.size();
    size_t end = lower_head.find("\r\n", v);
    std::string value = lower_head.substr(v, end - v);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    if (first == std::string::npos) return {};
    return value.substr(first, last - first + 1);
  }

  void finish_upgrade(int ci) {
    conn& c = conns_[static_cast<size_t>(ci)];
    std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (c.in.size() > 16384) fail(ci, "no end of the HTTP response head");
      return;
    }
    std::string head(text.substr(0, end + 2));
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      fail(ci, "upgrade refused: " + head.substr(0, head.find("\r\n")));
      return;
    }
    // The accept value is Base64 and compared as sent; only the header
    // names are case-insensitive.
    std::string accept;
    size_t at = lower.find("\r\nsec-websocket-accept:");
    if (at != std::string::npos) {
      size_t v = at + 23;
      size_t e = head.find("\r\n", v);
      accept = head.substr(v, e - v);
      accept.erase(0, accept.find_first_not_of(" \t"));
      accept.erase(accept.find_last_not_of(" \t") + 1);
    }
    if (accept != ws_accept_for(c.ws_key)) {
      fail(ci, "wrong Sec-WebSocket-Accept");
      return;
    }
    std::string ext = header_value(lower, "sec-websocket-extensions");
    c.deflate = ext.find("permessage-deflate") != std::string::npos;
    c.reset_each = ext.find("client_no_context_takeover") != std::string::npos;
    if (cfg_.via == transport::wsd && !c.deflate) {
      fail(ci, "the broker did not accept permessage-deflate");
      return;
    }
    if (cfg_.via == transport::ws && c.deflate) {
      fail(ci, "the broker answered an extension that was not offered");
      return;
    }
    if (c.deflate) {
      c.z = std::make_unique<ws_deflate>(cfg_.deflate_level);
      if (!c.z->ok()) {
        fail(ci, "zlib failed to start");
        return;
      }
    }
    bytes rest(c.in.begin() + static_cast<std::ptrdiff_t>(end + 4), c.in.end());
    c.in.clear();
    c.in_off = 0;
    c.ph = phase::connack;
    send_connect(ci);
    if (!rest.empty()) feed(ci, rest.data(), rest.size());
  }

  // Consumes complete frames; returns the bytes used.
  size_t consume_frames(int ci, const uint8_t* p, size_t n) {
    size_t used_total = 0;
    while (used_total < n) {
      ws_frame_view f;
      size_t used = 0;
      cut_result r = ws_cut_frame(p + used_total, n - used_total, &f, &used);
      if (r == cut_result::incomplete) break;
      if (r == cut_result::malformed) {
        ++res_.malformed;
        fail(ci, "malformed WebSocket frame");
        return used_total;
      }
      used_total += used;
      if (!on_frame(ci, f)) return used_total;
    }
    return used_total;
  }

  // False when the connection ended.
  bool on_frame(int ci, const ws_frame_view& f) {
    conn& c = conns_[static_cast<size_t>(ci)];
    switch (f.opcode) {
      case WS_OP_BINARY:
      case WS_OP_CONTINUATION: {
        if (f.opcode == WS_OP_BINARY) {
          c.in_message = true;
          c.msg_compressed = f.rsv1;
          c.msg.clear();
        } else if (!c.in_message) {
          ++res_.malformed;
          fail(ci, "continuation frame without a message");
          return false;
        }
        if (f.fin && c.msg.empty()) {
          c.in_message = false;
          return take_message(ci, f.payload, f.len);
        }
        append(c.msg, f.payload, f.len);
        if (!f.fin) return true;
        c.in_message = false;
        bytes whole;
        whole.swap(c.msg);
        bool alive = take_message(ci, whole.data(), whole.size());
        if (alive) {
          whole.clear();
          conns_[static_cast<size_t>(ci)].msg.swap(whole);
        }
        return alive;
      }
      case WS_OP_CLOSE:
        fail(ci, "WebSocket close from the broker");
        return false;
      case WS_OP_PING: {
        put_frame(c, WS_OP_PONG, f.payload, f.len);
        list_flush(ci);
        return true;
      }
      case WS_OP_PONG:
        return true;
      default:
        ++res_.malformed;
        fail(ci, "unexpected WebSocket opcode");
        return false;
    }
  }

  // A complete data message: its (inflated) bytes continue the MQTT stream.
  bool take_message(int ci, const uint8_t* p, size_t n) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (c.msg_compressed) {
      if (!c.deflate) {
        ++res_.malformed;
        fail(ci, "compressed frame without permessage-deflate");
        return false;
      }
      // Only this path writes inflated_, and the MQTT packets it feeds
      // never inflate, so the bytes stay put while they are consumed.
      size_t plain = 0;
      if (!c.z->decompress(p, n, inflated_, &plain)) {
        ++res_.malformed;
        fail(ci, "inflate failed");
        return false;
      }
      stream_feed(ci, &conn::mq, &conn::mq_off, inflated_.data(), plain,
                  [&](const uint8_t* q, size_t m) { return consume_mqtt(ci, q, m); });
    } else {
      stream_feed(ci, &conn::mq, &conn::mq_off, p, n,
                  [&](const uint8_t* q, size_t m) { return consume_mqtt(ci, q, m); });
    }
    return conns_[static_cast<size_t>(ci)].ph != phase::closed;
  }

  size_t consume_mqtt(int ci, const uint8_t* p, size_t n) {
    size_t used_total = 0;
    while (used_total < n) {
      mqtt_packet pk;
      size_t used = 0;
      cut_result r = mqtt_cut(p + used_total, n - used_total, &pk, &used);
      if (r == cut_result::incomplete) break;
      if (r == cut_result::malformed) {
        ++res_.malformed;
        fail(ci, "malformed MQTT packet");
        return used_total;
      }
      used_total += used;
      on_packet(ci, pk);
      if (conns_[static_cast<size_t>(ci)].ph == phase::closed) return used_total;
    }
    return used_total;
  }

  void on_packet(int ci, const mqtt_packet& pk) {
    conn& c = conns_[static_cast<size_t>(ci)];
    switch (pk.type()) {
      case 2: {  // CONNACK
        if (c.ph != phase::connack || pk.len < 2) {
          ++res_.malformed;
          fail(ci, "unexpected CONNACK");
          return;
        }
        if (pk.body[1] != 0) {
          fail(ci, "CONNACK refused with code " + std::to_string(pk.body[1]));
          return;
        }
        if (c.bystander >= 0) {
          subscribe_bystander(ci);
        } else if (c.sub >= 0) {
          c.ph = phase::suback;
          const std::string& filter = subs_[static_cast<size_t>(c.sub)].filter;
          send_packet(ci, [&](bytes& b) {
            encode_subscribe(b, SUBSCRIBE_ID, filter, cfg_.qos, cfg_.level);
          });
        } else {
          became_ready(ci);
        }
        return;
      }
      case 9: {  // SUBACK
        size_t at = 2;
        if (cfg_.level == 5 && pk.len > 2) {
          // Skip the property section (its length is one byte for the
          // empty or short sections brokers answer here).
          at = 3 + pk.body[2];
        }
        if (c.ph != phase::suback || pk.len <= at) {
          ++res_.malformed;
          fail(ci, "unexpected SUBACK");
          return;
        }
        uint8_t code = pk.body[at];
        if (c.bystander >= 0) {
          on_bystander_suback(ci, code);
          return;
        }
        if (code >= 0x80) {
          fail(ci, "subscription refused");
          return;
        }
        if (code != cfg_.qos) note_error("the broker granted QoS " + std::to_string(code));
        became_ready(ci);
        return;
      }
      case 3:
        on_publish(ci, pk);
        return;
      case 4:
        on_puback(ci, pk);
        return;
      case 5:
        on_pubrec(ci, pk);
        return;
      case 6:
        on_pubrel(ci, pk);
        return;
      case 7:
        on_pubcomp(ci, pk);
        return;
      case 13:  // PINGRESP
        return;
      case 14:
        fail(ci, "DISCONNECT from the broker");
        return;
      default:
        ++res_.malformed;
        return;
    }
  }

  // --- the traffic checks -----------------------------------------------------

  void on_publish(int ci, const mqtt_packet& pk) {
    conn& c = conns_[static_cast<size_t>(ci)];
    publish_view v;
    if (!parse_publish(pk, cfg_.level, &v)) {
      ++res_.malformed;
      return;
    }
    if (v.qos == 1) {
      uint16_t id = v.packet_id;
      send_packet(ci, [&](bytes& b) { encode_puback(b, id); });
    }
    // A QoS 2 message is the subscriber's once its PUBREL has come: only
    // then does it count towards the closed loop's window, so a broker
    // cannot run ahead by leaving the exchanges with its subscribers open.
    bool completes_on_release = false;
    if (v.qos == 2) {
      uint16_t id = v.packet_id;
      completes_on_release = c.awaiting_release.emplace(id, NO_COMPLETION).second;
      if (completes_on_release) ++awaiting_total_;
      send_packet(ci, [&](bytes& b) { encode_ack(b, PUBREC_BYTE, id); });
    }
    if (v.dup) ++res_.dup_flags;
    if (c.bystander >= 0) {
      ++res_.foreign;
      note_error("a bystander received a PUBLISH");
      return;
    }
    if (c.sub < 0 || v.payload_len != cfg_.payload) {
      ++res_.malformed;
      return;
    }
    uint32_t pub_id;
    uint32_t seq;
    uint64_t due;
    std::memcpy(&pub_id, v.payload, 4);
    std::memcpy(&seq, v.payload + 4, 4);
    std::memcpy(&due, v.payload + 8, 8);
    ++res_.received;
    subscriber& s = subs_[static_cast<size_t>(c.sub)];
    uint32_t idx = pub_id - s.first_pub;
    if (pub_id < s.first_pub || idx >= s.num_pubs || pub_id >= pubs_.size()) {
      ++res_.foreign;
      return;
    }
    uint32_t& expect = s.next_seq[idx];
    bool fresh = true;
    if (seq == expect) {
      ++expect;
    } else if (seq > expect) {
      ++res_.gaps;
      gap_ranges_[stream_key(c.sub, idx)].emplace_back(expect, seq);
      expect = seq + 1;
    } else if (fill_gap(stream_key(c.sub, idx), seq)) {
      ++res_.reordered;
    } else {
      ++res_.duplicates;
      fresh = false;
    }
    if (fresh) {
      ++distinct_;
      if (completes_on_release) {
        c.awaiting_release[v.packet_id] = (uint64_t{pub_id} << 32) | seq;
      } else if (cfg_.mode == load_mode::closed) {
        complete(pub_id, seq);
      }
    }
    if (now_ >= t_measure_begin_ && now_ < t_measure_end_) {
      ++res_.window_received;
      latency_.record(now_ > due ? now_ - due : 0);
    }
  }

  static uint64_t stream_key(int sub, uint32_t idx) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(sub)) << 32) | idx;
  }

  // True when seq lay in a recorded gap of the stream (it arrived late).
  bool fill_gap(uint64_t key, uint32_t seq) {
    auto it = gap_ranges_.find(key);
    if (it == gap_ranges_.end()) return false;
    for (auto& g : it->second) {
      if (seq < g.first || seq >= g.second) continue;
      // Split [first, second) around seq.
      uint32_t hi = g.second;
      g.second = seq;
      if (seq + 1 < hi) it->second.emplace_back(seq + 1, hi);
      return true;
    }
    return false;
  }

  // One more subscriber has message seq of publisher p.
  void complete(uint32_t pub_id, uint32_t seq) {
    publisher& p = pubs_[pub_id];
    if (seq < p.completed || seq - p.completed >= p.deliveries.size()) return;
    size_t w = p.deliveries.size();
    ++p.deliveries[seq % w];
    bool moved = false;
    while (p.completed < p.sent && p.deliveries[p.completed % w] >= p.subs_per_msg) {
      p.deliveries[p.completed % w] = 0;
      ++p.completed;
      moved = true;
    }
    if (moved) mark_dirty(static_cast<int>(pub_id));
  }

  // The packet identifier of an acknowledgement; 0 (never valid) when the
  // packet is too short.
  static uint16_t ack_id(const mqtt_packet& pk) {
    if (pk.len < 2) return 0;
    return static_cast<uint16_t>((pk.body[0] << 8) | pk.body[1]);
  }

  // The sequence of publisher p that packet identifier id stands for, or -1
  // when it names none outstanding. Identifiers are sequence % 65535 + 1;
  // the window is far smaller than 65535, so the sequence is the first one
  // at or after `acked` with it.
  static int64_t outstanding_seq(const publisher& p, uint16_t id) {
    if (id == 0) return -1;
    uint32_t base = p.acked;
    uint32_t delta = (id - 1u + 65535u - base % 65535u) % 65535u;
    uint32_t seq = base + delta;
    if (seq >= p.sent) return -1;
    return seq;
  }

  void settle(int pi, uint32_t seq) {
    publisher& p = pubs_[static_cast<size_t>(pi)];
    size_t w = p.ack_flags.size();
    p.ack_flags[seq % w] = ACK_DONE;
    bool moved = false;
    while (p.acked < p.sent && p.ack_flags[p.acked % w] == ACK_DONE) {
      p.ack_flags[p.acked % w] = ACK_WAITING;
      ++p.acked;
      moved = true;
    }
    if (moved) mark_dirty(pi);
  }

  // The step a publisher's PUBLISH is in, or nullptr with the packet counted
  // as stray when it answers nothing outstanding of this connection.
  uint8_t* ack_state(int ci, const mqtt_packet& pk, int qos, int64_t* seq) {
    conn& c = conns_[static_cast<size_t>(ci)];
    *seq = -1;
    if (c.pub < 0 || cfg_.qos != qos) {
      ++res_.bad_acks;
      return nullptr;
    }
    publisher& p = pubs_[static_cast<size_t>(c.pub)];
    *seq = outstanding_seq(p, ack_id(pk));
    if (*seq < 0) {
      ++res_.bad_acks;
      return nullptr;
    }
    return &p.ack_flags[static_cast<size_t>(*seq) % p.ack_flags.size()];
  }

  void on_puback(int ci, const mqtt_packet& pk) {
    int64_t seq = 0;
    uint8_t* state = ack_state(ci, pk, 1, &seq);
    if (state == nullptr) return;
    if (*state != ACK_WAITING) {
      ++res_.bad_acks;
      return;
    }
    settle(conns_[static_cast<size_t>(ci)].pub, static_cast<uint32_t>(seq));
  }

  // QoS 2, publisher: PUBREC takes the message over; PUBREL releases it.
  void on_pubrec(int ci, const mqtt_packet& pk) {
    int64_t seq = 0;
    uint8_t* state = ack_state(ci, pk, 2, &seq);
    if (state == nullptr) return;
    if (*state != ACK_WAITING) {
      ++res_.bad_acks;
      return;
    }
    // Level 5: a reason code of 0x80 or more refuses the message, and the
    // exchange ends there.
    if (pk.len >= 3 && pk.body[2] >= 0x80) {
      ++res_.refused;
      note_error("PUBREC with reason code " + std::to_string(pk.body[2]));
      settle(conns_[static_cast<size_t>(ci)].pub, static_cast<uint32_t>(seq));
      return;
    }
    *state = ACK_RECEIVED;
    uint16_t id = ack_id(pk);
    send_packet(ci, [&](bytes& b) { encode_ack(b, PUBREL_BYTE, id); });
  }

  void on_pubcomp(int ci, const mqtt_packet& pk) {
    int64_t seq = 0;
    uint8_t* state = ack_state(ci, pk, 2, &seq);
    if (state == nullptr) return;
    if (*state != ACK_RECEIVED) {
      ++res_.bad_acks;
      return;
    }
    settle(conns_[static_cast<size_t>(ci)].pub, static_cast<uint32_t>(seq));
  }

  // QoS 2, subscriber: PUBCOMP answers every PUBREL, as the protocol asks,
  // but one for an identifier not PUBRECed is counted as stray.
  void on_pubrel(int ci, const mqtt_packet& pk) {
    conn& c = conns_[static_cast<size_t>(ci)];
    if (pk.first != PUBREL_BYTE) {
      ++res_.malformed;
      fail(ci, "PUBREL with wrong flags");
      return;
    }
    uint16_t id = ack_id(pk);
    auto it = c.awaiting_release.find(id);
    if (c.sub < 0 || id == 0 || it == c.awaiting_release.end()) {
      ++res_.bad_acks;
    } else {
      uint64_t message = it->second;
      c.awaiting_release.erase(it);
      --awaiting_total_;
      if (message != NO_COMPLETION && cfg_.mode == load_mode::closed) {
        complete(static_cast<uint32_t>(message >> 32), static_cast<uint32_t>(message));
      }
    }
    if (id != 0) send_packet(ci, [&](bytes& b) { encode_ack(b, PUBCOMP_BYTE, id); });
  }

  // --- publishing -------------------------------------------------------------

  void mark_dirty(int pi) {
    publisher& p = pubs_[static_cast<size_t>(pi)];
    if (!p.dirty) {
      p.dirty = true;
      dirty_.push_back(pi);
    }
  }

  bool window_allows(const publisher& p) const {
    if (cfg_.count > 0 && p.sent >= cfg_.count) return false;
    if (cfg_.qos > 0 && p.sent - p.acked >= static_cast<uint32_t>(cfg_.inflight)) return false;
    if (cfg_.mode == load_mode::closed &&
        p.sent - p.completed >= static_cast<uint32_t>(cfg_.window)) {
      return false;
    }
    return true;
  }

  void send_one(publisher& p, uint64_t due) {
    uint32_t seq = p.sent;
    std::memcpy(p.payload.data(), &p.id, 4);
    std::memcpy(p.payload.data() + 4, &seq, 4);
    std::memcpy(p.payload.data() + 8, &due, 8);
    auto id = static_cast<uint16_t>(seq % 65535 + 1);
    send_packet(p.conn, [&](bytes& b) {
      encode_publish(b, p.topic, cfg_.qos, id, cfg_.level, p.payload.data(), p.payload.size());
    });
    ++p.sent;
    ++res_.sent;
    if (now_ >= t_measure_begin_ && now_ < t_measure_end_) ++res_.window_sent;
  }

  void publish_step() {
    if (publishing_ && cfg_.mode == load_mode::open) {
      // Every message due by now is queued to its publisher, round robin,
      // so the publishers' schedules interleave evenly.
      auto npub = static_cast<uint64_t>(pubs_.size());
      for (;;) {
        uint64_t due =
            t_open_ + static_cast<uint64_t>(static_cast<double>(open_j_) * 1e9 / cfg_.rate);
        if (due > now_) {
          next_due_ = due;
          break;
        }
        publisher& p = pubs_[open_j_ % npub];
        if (cfg_.count == 0 || p.sent + p.backlog.size() < cfg_.count) {
          p.backlog.push_back(due);
          mark_dirty(static_cast<int>(open_j_ % npub));
        }
        ++open_j_;
      }
    }
    std::vector<int> work;
    work.swap(dirty_);
    for (int pi : work) {
      publisher& p = pubs_[static_cast<size_t>(pi)];
      p.dirty = false;
      if (!publishing_) continue;
      conn& c = conns_[static_cast<size_t>(p.conn)];
      if (c.ph != phase::ready) continue;
      while (c.out.size() - c.out_off < OUT_HIGH_WATER && window_allows(p)) {
        if (cfg_.mode == load_mode::open) {
          if (p.backlog.empty()) break;
          uint64_t due = p.backlog.front();
          p.backlog.pop_front();
          send_one(p, due);
        } else {
          send_one(p, now_);
        }
      }
    }
    work.clear();
    if (dirty_.empty()) dirty_.swap(work);
  }

  // --- the loop ---------------------------------------------------------------

  // Waits at most wait_ns for events and handles them; then publishes and
  // writes what was queued.
  void step(uint64_t wait_ns) {
    epoll_event events[MAX_EVENTS];
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait_ns / NS);
    ts.tv_nsec = static_cast<long>(wait_ns % NS);
    int n = epoll_pwait2(ep_, events, MAX_EVENTS, &ts, nullptr);
    now_ = now_ns();
    for (int i = 0; i < n; ++i) on_event(static_cast<int>(events[i].data.u32), events[i].events);
    flush_all();
    open_more();
    publish_step();
    flush_all();
    ping_if_due();
  }

  void ping_if_due() {
    if (cfg_.keep_alive <= 0) return;
    uint64_t every = static_cast<uint64_t>(cfg_.keep_alive) * NS / 2;
    if (now_ - last_ping_ < every) return;
    last_ping_ = now_;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].ph != phase::ready) continue;
      send_packet(static_cast<int>(i), [](bytes& b) { encode_pingreq(b); });
    }
    flush_all();
  }

  bool setup(uint64_t deadline) {
    for (size_t i = 0; i < conns_.size(); ++i) open_queue_.push_back(static_cast<int>(i));
    now_ = now_ns();
    last_ping_ = now_;
    open_more();
    flush_all();
    while (ready_ + res_.connect_failures < static_cast<int>(conns_.size())) {
      if (now_ >= deadline) {
        note_error("set-up timed out with " + std::to_string(ready_) + " of " +
                   std::to_string(conns_.size()) + " clients ready");
        return false;
      }
      step(std::min<uint64_t>(deadline - now_, 10000000));
    }
    return res_.connect_failures == 0;
  }

  void close_all() {
    closing_all_ = true;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].ph != phase::ready) continue;
      send_packet(static_cast<int>(i), [](bytes& b) { encode_disconnect(b); });
    }
    flush_all();
    for (size_t i = 0; i < conns_.size(); ++i) {
      conn& c = conns_[i];
      c.tls.reset();
      if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
      }
      c.ph = phase::closed;
    }
  }

  bool all_delivered() const {
    if (distinct_ < expected_deliveries()) return false;
    if (cfg_.qos > 0) {
      for (const publisher& p : pubs_) {
        if (p.acked < p.sent) return false;
      }
    }
    return awaiting_total_ == 0;
  }

  uint64_t expected_deliveries() const {
    uint64_t n = 0;
    for (const publisher& p : pubs_) n += uint64_t{p.sent} * p.subs_per_msg;
    return n;
  }

  bool counts_done() const {
    if (cfg_.count == 0) return false;
    for (const publisher& p : pubs_) {
      if (p.sent < cfg_.count) return false;
    }
    return true;
  }

  void run_traffic() {
    build_traffic();
    if (cfg_.bystanders > 0) choose_sources(static_cast<int>(conns_.size()));
    uint64_t t0 = now_ns();
    res_.connections = static_cast<int>(conns_.size());
    if (!setup(t0 + static_cast<uint64_t>(cfg_.setup_timeout_s * 1e9))) {
      res_.error = first_error_.empty() ? "set-up failed" : first_error_;
      close_all();
      return;
    }
    res_.setup_s = static_cast<double>(now_ns() - t0) / 1e9;
    now_ = now_ns();
    uint64_t start = now_;
    t_measure_begin_ = start + static_cast<uint64_t>(cfg_.warmup_s * 1e9);
    t_measure_end_ = t_measure_begin_ + static_cast<uint64_t>(cfg_.duration_s * 1e9);
    t_open_ = start;
    publishing_ = true;
    for (size_t i = 0; i < pubs_.size(); ++i) mark_dirty(static_cast<int>(i));
    long long cpu_b0 = -1;
    long long cpu_s0 = -1;
    bool window_open = false;
    uint64_t window_opened_at = 0;
    uint64_t window_closed_at = 0;
    double cpu_wall_ns = 0;
    long long cpu_b1 = -1;
    long long cpu_s1 = -1;
    long long wait_b0 = -1;
    long long wait_s0 = -1;
    long long wait_b1 = -1;
    long long wait_s1 = -1;
    publish_step();
    flush_all();
    while (true) {
      if (!window_open && now_ >= t_measure_begin_) {
        window_open = true;
        window_opened_at = now_;
        cpu_b0 = cfg_.broker_pid > 0 ? process_cpu_ns(cfg_.broker_pid) : -1;
        cpu_s0 = self_cpu_ns();
        wait_b0 = cfg_.broker_pid > 0 ? process_wait_ns(cfg_.broker_pid) : -1;
        wait_s0 = process_wait_ns(getpid());
      }
      bool done = counts_done() && now_ >= t_measure_begin_;
      if (now_ >= t_measure_end_ || done || ready_ == 0) {
        if (done && now_ < t_measure_end_) t_measure_end_ = now_;
        break;
      }
      uint64_t until = now_ < t_measure_begin_ ? t_measure_begin_ : t_measure_end_;
      uint64_t wait = std::min<uint64_t>(until - now_, 10000000);
      if (cfg_.mode == load_mode::open && next_due_ > now_) {
        wait = std::min(wait, next_due_ - now_);
      } else if (cfg_.mode == load_mode::open) {
        wait = 0;
      }
      step(wait);
    }
    publishing_ = false;
    window_closed_at = now_;
    if (window_open) {
      cpu_b1 = cfg_.broker_pid > 0 ? process_cpu_ns(cfg_.broker_pid) : -1;
      cpu_s1 = self_cpu_ns();
      wait_b1 = cfg_.broker_pid > 0 ? process_wait_ns(cfg_.broker_pid) : -1;
      wait_s1 = process_wait_ns(getpid());
      // Rates count what happened inside [begin, end); the CPU figures span
      // the moments the counters were actually read.
      res_.measured_s = static_cast<double>(t_measure_end_ - t_measure_begin_) / 1e9;
      cpu_wall_ns = static_cast<double>(window_closed_at - window_opened_at);
    }
    if (cfg_.broker_pid > 0) res_.broker_rss_kib = process_rss_kib(cfg_.broker_pid);
    // Let what is in flight arrive: the end of the run is not a loss.
    uint64_t drain_end = now_ + static_cast<uint64_t>(cfg_.drain_s * 1e9);
    while (!all_delivered() && now_ < drain_end && ready_ > 0) {
      step(std::min<uint64_t>(drain_end - now_, 10000000));
    }
    close_all();

    res_.expected = expected_deliveries();
    res_.lost = res_.expected > distinct_ ? res_.expected - distinct_ : 0;
    for (const publisher& p : pubs_) res_.unacked += cfg_.qos > 0 ? p.sent - p.acked : 0;
    res_.unreleased = awaiting_total_;
    if (res_.measured_s > 0) {
      res_.pub_rate = static_cast<double>(res_.window_sent) / res_.measured_s;
      res_.deliver_rate = static_cast<double>(res_.window_received) / res_.measured_s;
      res_.mib_per_s = res_.deliver_rate * static_cast<double>(cfg_.payload) / 1048576.0;
      double wall = cpu_wall_ns > 0 ? cpu_wall_ns : res_.measured_s * 1e9;
      if (cpu_b0 >= 0 && cpu_b1 >= 0) {
        res_.broker_cpu_pct = 100.0 * static_cast<double>(cpu_b1 - cpu_b0) / wall;
        if (res_.window_received > 0) {
          res_.broker_cpu_us_per_msg = static_cast<double>(cpu_b1 - cpu_b0) / 1000.0 /
                                       static_cast<double>(res_.window_received);
        }
      }
      res_.loadgen_cpu_pct = 100.0 * static_cast<double>(cpu_s1 - cpu_s0) / wall;
      if (wait_b0 >= 0 && wait_b1 >= 0) {
        res_.broker_wait_pct = 100.0 * static_cast<double>(wait_b1 - wait_b0) / wall;
      }
      if (wait_s0 >= 0 && wait_s1 >= 0) {
        res_.loadgen_wait_pct = 100.0 * static_cast<double>(wait_s1 - wait_s0) / wall;
      }
    }
    res_.lat_p50_ns = latency_.quantile(0.50);
    res_.lat_p99_ns = latency_.quantile(0.99);
    res_.lat_p999_ns = latency_.quantile(0.999);
    res_.lat_max_ns = latency_.max();

    std::string problems;
    auto add = [&](uint64_t n, const char* what) {
      if (n == 0) return;
      if (!problems.empty()) problems += ", ";
      problems += std::to_string(n) + " " + what;
    };
    add(res_.lost, "lost");
    add(res_.duplicates, "duplicated");
    add(res_.reordered, "out of order");
    add(res_.foreign, "misrouted");
    add(res_.malformed, "malformed");
    add(res_.unacked, "never acknowledged");
    add(res_.unreleased, "never released (no PUBREL)");
    add(res_.refused, "refused (PUBREC reason code)");
    add(res_.bad_acks, cfg_.qos == 2 ? "stray PUBREC/PUBREL/PUBCOMPs" : "stray PUBACKs");
    add(res_.disconnects, "connections lost");
    if (!problems.empty()) {
      res_.error = problems;
      if (!first_error_.empty()) res_.error += " (" + first_error_ + ")";
    } else if (res_.measured_s <= 0) {
      res_.error = "no measurement window (the run ended during the warm-up)";
    } else {
      res_.ok = true;
    }
  }

  // --- connection storm -------------------------------------------------------

  // One loopback address holds about 28,000 ephemeral ports towards one
  // broker port: a larger storm spreads its connections over 127.0.0.2 on.
  static constexpr int CLIENTS_PER_SOURCE = 20000;

  void choose_sources(int connections) {
    int n = cfg_.source_addresses;
    if (n == 0 && connections > CLIENTS_PER_SOURCE) {
      n = (connections + CLIENTS_PER_SOURCE - 1) / CLIENTS_PER_SOURCE;
    }
    for (int i = 0; i < n; ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(i));
      sources_.push_back(a);
    }
    res_.source_addresses = n;
  }

  // One thread's share of a storm: the clients numbered first.., each set
  // up as a client of a run would be. The latencies of those that became
  // ready, and the latest moment one did, go to *lat and *last.
  void connect_share(int first, int count, uint64_t deadline, std::vector<uint64_t>* lat,
                     uint64_t* last) {
    const std::string id = "lg" + std::to_string(getpid()) + "-c";
    conns_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) add_conn(id + std::to_string(first + i));
    setup(deadline);
    for (const conn& c : conns_) {
      if (!c.was_ready) continue;
      lat->push_back(c.t_ready - c.t_begin);
      *last = std::max(*last, c.t_ready);
    }
  }

  // A storm set up by more than one thread (--connect-threads): the client's
  // side of a loopback TCP handshake runs in the connecting thread, and costs
  // more CPU than the broker's side, so one thread can be the limit of the
  // figure rather than the broker. Each further thread has a runner of its
  // own (its own epoll set and clients) and a share of the clients and of
  // the connections set up at once.
  struct storm_helper {
    run_config cfg;
    run_result res;
    std::unique_ptr<runner> r;
    std::vector<uint64_t> lat;
    uint64_t last = 0;
  };

  void run_storm() {
    choose_sources(cfg_.clients);
    const int threads = std::max(1, std::min(cfg_.connect_threads, cfg_.clients));
    const int share = cfg_.clients / threads;
    const int concurrency = std::max(1, cfg_.connect_concurrency / threads);
    std::vector<std::unique_ptr<storm_helper>> helpers;
    for (int t = 1; t < threads; ++t) {
      auto h = std::make_unique<storm_helper>();
      h->cfg = cfg_;
      h->cfg.connect_concurrency = concurrency;
      h->cfg.broker_pid = 0;
      h->r = std::make_unique<runner>(h->cfg, h->res);
      if (!h->r->init()) {
        res_.error = h->res.error;
        return;
      }
      h->r->sources_ = sources_;
      helpers.push_back(std::move(h));
    }
    own_concurrency_ = threads > 1 ? concurrency : cfg_.connect_concurrency;
    const int own = cfg_.clients - share * (threads - 1);
    res_.connections = cfg_.clients;
    if (cfg_.broker_pid > 0) res_.rss_before_kib = process_rss_kib(cfg_.broker_pid);
    long long broker_cpu0 = cfg_.broker_pid > 0 ? process_run_ns(cfg_.broker_pid) : -1;
    long long self_cpu0 = self_cpu_ns();
    uint64_t t0 = now_ns();
    uint64_t deadline = t0 + static_cast<uint64_t>(cfg_.setup_timeout_s * 1e9);
    std::vector<uint64_t> lat;
    uint64_t last = t0;
    {
      std::vector<std::jthread> running;
      for (size_t t = 0; t < helpers.size(); ++t) {
        storm_helper* h = helpers[t].get();
        int first = own + share * static_cast<int>(t);
        running.emplace_back([h, first, share, deadline] {
          h->r->connect_share(first, share, deadline, &h->lat, &h->last);
        });
      }
      connect_share(0, own, deadline, &lat, &last);
    }
    long long broker_cpu1 = cfg_.broker_pid > 0 ? process_run_ns(cfg_.broker_pid) : -1;
    long long self_cpu1 = self_cpu_ns();
    for (const auto& h : helpers) {
      lat.insert(lat.end(), h->lat.begin(), h->lat.end());
      last = std::max(last, h->last);
      res_.connect_failures += h->res.connect_failures;
    }
    res_.storm_connected = static_cast<int>(lat.size());
    if (last > t0) {
      res_.connect_rate = static_cast<double>(lat.size()) / (static_cast<double>(last - t0) / 1e9);
    }
    if (res_.storm_connected > 0) {
      const double n = res_.storm_connected;
      if (broker_cpu0 >= 0 && broker_cpu1 >= 0) {
        res_.broker_cpu_us_per_connect = static_cast<double>(broker_cpu1 - broker_cpu0) / 1e3 / n;
      }
      if (self_cpu0 >= 0 && self_cpu1 >= 0) {
        res_.loadgen_cpu_us_per_connect = static_cast<double>(self_cpu1 - self_cpu0) / 1e3 / n;
      }
    }
    std::sort(lat.begin(), lat.end());
    auto pick = [&](double q) {
      if (lat.empty()) return 0.0;
      size_t i = std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())));
      return static_cast<double>(lat[i]) / 1e6;
    };
    res_.connect_p50_ms = pick(0.50);
    res_.connect_p99_ms = pick(0.99);
    res_.connect_max_ms = lat.empty() ? 0 : static_cast<double>(lat.back()) / 1e6;
    // Idle: the broker settles (keeps nothing queued) before its RSS is read.
    // The helpers' clients are looked at once at the end, for any the broker
    // dropped meanwhile.
    uint64_t idle_begin = now_ns();
    uint64_t idle_end = idle_begin + static_cast<uint64_t>(cfg_.storm_idle_s * 1e9);
    long long cpu_before = cfg_.broker_pid > 0 ? process_cpu_ns(cfg_.broker_pid) : -1;
    now_ = now_ns();
    while (now_ < idle_end) step(std::min<uint64_t>(idle_end - now_, 10000000));
    if (cfg_.broker_pid > 0) {
      long long cpu_after = process_cpu_ns(cfg_.broker_pid);
      uint64_t idle_ns = now_ns() - idle_begin;
      if (cpu_before >= 0 && cpu_after >= 0 && idle_ns > 0) {
        res_.idle_cpu_pct =
            100.0 * static_cast<double>(cpu_after - cpu_before) / static_cast<double>(idle_ns);
      }
      res_.rss_after_kib = process_rss_kib(cfg_.broker_pid);
      if (res_.rss_before_kib >= 0 && res_.rss_after_kib >= 0 && res_.storm_connected > 0) {
        res_.rss_per_client_bytes = static_cast<double>(res_.rss_after_kib - res_.rss_before_kib) *
                                    1024.0 / res_.storm_connected;
      }
      res_.broker_rss_kib = res_.rss_after_kib;
    }
    int lost_while_idle = static_cast<int>(res_.disconnects);
    for (const auto& h : helpers) {
      h->r->step(0);
      lost_while_idle += static_cast<int>(h->res.disconnects);
      if (first_error_.empty()) first_error_ = h->r->first_error_;
      h->r->close_all();
    }
    close_all();
    if (res_.connect_failures > 0 || lost_while_idle > 0 || res_.storm_connected < cfg_.clients) {
      res_.error = std::to_string(cfg_.clients - res_.storm_connected) + " of " +
                   std::to_string(cfg_.clients) + " clients not connected";
      if (lost_while_idle > 0) {
        res_.error += ", " + std::to_string(lost_while_idle) + " lost while idle";
      }
      if (!first_error_.empty()) res_.error += " (" + first_error_ + ")";
    } else {
      res_.ok = true;
    }
  }

  const run_config& cfg_;
  run_result& res_;
  ssl_ctx_ptr tls_ctx_;  // declared before conns_: the sessions go first
  int ep_ = -1;
  sockaddr_in addr_{};
  std::string prefix_;
  std::vector<conn> conns_;
  std::vector<sockaddr_in> sources_;  // source addresses to bind, round robin (storm, bystanders)
  std::vector<publisher> pubs_;
  std::vector<subscriber> subs_;
  std::vector<int> open_queue_;
  size_t open_next_ = 0;
  int opening_ = 0;
  int own_concurrency_ = cfg_.connect_concurrency;  // this thread's share, in a storm
  int ready_ = 0;
  bool closing_all_ = false;
  std::vector<int> flush_list_;
  std::vector<int> dirty_;
  bytes scratch_;
  bytes tmp_;
  bytes ztmp_;
  bytes inflated_;  // the last inflated message, at the front
  mask_source masks_;
  latency_histogram latency_;
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> gap_ranges_;
  uint64_t distinct_ = 0;
  uint64_t awaiting_total_ = 0;  // QoS 2 deliveries PUBRECed, not yet released
  uint64_t now_ = 0;
  uint64_t last_ping_ = 0;
  bool publishing_ = false;
  uint64_t t_measure_begin_ = UINT64_MAX;
  uint64_t t_measure_end_ = UINT64_MAX;
  uint64_t t_open_ = 0;
  uint64_t open_j_ = 0;
  uint64_t next_due_ = 0;
  std::string first_error_;
};

}  // namespace

run_result run(const run_config& cfg) {
  run_result res;
  runner r(cfg, res);
  r.run();
  return res;
}

}  // namespace bvm::bench
