/*
 * Runs one bridge to an upstream broker on a thread of its own. Routing calls offer() from other
 * threads; it keeps messages that match the local filters in a bounded handoff and wakes the
 * thread. run() loops: it resolves and connects to each configured address in turn and does TLS
 * and the CONNECT/CONNACK exchange. It moves the handoff into direct QoS 0 sends or outbox
 * appends, feeds outbox records up at QoS 1 within a window, and routes incoming PUBLISHes
 * locally. Every failure goes through fail(), which resets connection state and schedules the next
 * attempt; stats() returns the copy that each round republishes.
 */
#include "bridge/link.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "bridge/wire.h"
#include "events/counters.h"
#include "os/clock.h"
#include "protocol/properties.h"
#include "routing/route.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

// A connection attempt (TCP and CONNACK together) is given up after this.
constexpr int64_t CONNECT_TIMEOUT_MS = 10000;
// After every address has failed, the wait starts here and doubles each round up to the maximum;
// it returns to the start once the link comes up.
constexpr int BACKOFF_FIRST_MS = 500;
constexpr int BACKOFF_MAX_MS = 30000;
// The output kept for the upstream before the store stops feeding it and
// QoS 0 messages are dropped: a slow upstream must not grow memory.
constexpr size_t OUTPUT_HIGH = 1u << 20;
// Past this much unsent output, new QoS 0 messages are dropped rather than buffered.
constexpr size_t OUTPUT_QOS0_MAX = 4u << 20;
// How long a message sent up is remembered to recognise its echo.
constexpr int64_t ECHO_MEMORY_MS = 60000;
// Caps the echo memory at this many entries; the oldest entry is evicted first.
constexpr size_t ECHO_MEMORY_MAX = 100000;
constexpr size_t READ_CHUNK = size_t{64} * 1024;

// Hashes topic and payload with an xor-and-multiply step per byte; the extra step between the two
// parts means that splitting the same bytes differently between topic and payload mixes a
// different sequence.
uint64_t fingerprint(std::string_view topic, std::string_view payload) noexcept {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<uint8_t>(c);
      h *= 1099511628211ull;
    }
  };
  mix(topic);
  h ^= 0xFF;
  h *= 1099511628211ull;
  mix(payload);
  return h;
}

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(std::span<const uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Packet identifiers follow the record numbers, so a PUBACK names its record
// without a table; WINDOW is far below 65535, so they never collide.
uint16_t packet_id_for(uint64_t seq) noexcept {
  // Maps record numbers onto 1 to 65535 and skips zero: seq 1 gives 1, seq 65535 gives 65535, and
  // seq 65536 wraps to 1.
  return static_cast<uint16_t>((seq - 1) % 65535 + 1);
}

}  // namespace

bridge_link::bridge_link(bridge_config config, uint8_t index, std::unique_ptr<bridge_outbox> outbox,
                         bridge_state_fn on_state)
    : config_(std::move(config)),
      index_(index),
      on_state_(on_state),
      remote_subscriptions_(bridge_remote_subscriptions(config_.rules)),
      outbox_(std::move(outbox)) {
  // Only the filters are kept here. offer() tests each message against them, and the routing rules
  // are applied later on the link's thread.
  for (const bridge_subscription& s : bridge_local_subscriptions(config_.rules)) {
    local_filters_.push_back(s.filter);
  }
  stats_.name = config_.name;
  stats_.protocol_level = config_.protocol_level;
  stats_.tls = config_.has_tls;
  stats_.queue_on_disk = outbox_->on_disk();
  stats_.queued_messages = outbox_->size();
  stats_.queued_bytes = outbox_->bytes();
  // Sending resumes after the last record the outbox counts as consumed, so records kept from an
  // earlier run go up again.
  send_after_ = outbox_->consumed_seq();
  rng_state_ ^= static_cast<uint32_t>(os::mono_millis()) * 2654435761u + index;
  // The xorshift step in try_next_candidate keeps a zero state at zero for ever, so a zero seed is
  // replaced.
  if (rng_state_ == 0) rng_state_ = 1;
}

bridge_link::~bridge_link() { stop(); }

bool bridge_link::start() {
  // The poller must exist before the thread runs, because run() waits on it at once.
  if (!poller_.open()) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void bridge_link::stop() {
  if (!thread_.joinable()) return;
  // The flag is read at the top of each loop round; the wake makes a blocked wait return, so that
  // round comes soon.
  stopping_.store(true, std::memory_order_relaxed);
  poller_.wake();
  thread_.join();
  poller_.close();
}

void bridge_link::offer(const message_ref& msg) noexcept {
  // A message that came in over this bridge carries index plus one as its origin, so it is not
  // sent back up.
  if (msg->bridge_origin() == index_ + 1) return;  // it came over this bridge
  bool wanted = false;
  for (const std::string& f : local_filters_) {
    if (mqtt_topic_matches(f.c_str(), msg->topic_c()) != 0) {
      wanted = true;
      break;
    }
  }
  if (!wanted) return;
  bool wake = false;
  {
    std::lock_guard lock(handoff_mutex_);
    uint64_t size = msg->topic().size() + msg->payload_size();
    // Past either bound the message is dropped and counted, and that count enters the reported
    // dropped total.
    if (handoff_.size() >= HANDOFF_MAX_MESSAGES || handoff_bytes_ + size > HANDOFF_MAX_BYTES) {
      handoff_dropped_ += 1;
      return;
    }
    try {
      handoff_.push_back(msg);
    } catch (...) {
      handoff_dropped_ += 1;
      return;
    }
    handoff_bytes_ += size;
    // Only the change from empty wakes the thread: the thread takes the whole handoff at once, so
    // one wake covers later arrivals.
    wake = handoff_.size() == 1;
  }
  if (wake) poller_.wake();
}

bridge_stats bridge_link::stats() const {
  // Returns a copy taken under the lock, so a reader on another thread never sees a record that
  // publish_stats has half updated.
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

void bridge_link::publish_stats() {
  // The handoff count is read under its own lock, and that lock is released before the statistics
  // lock is taken, so the two are never held together.
  uint64_t handoff_dropped = 0;
  {
    std::lock_guard lock(handoff_mutex_);
    handoff_dropped = handoff_dropped_;
  }
  std::lock_guard lock(stats_mutex_);
  stats_.connected = phase_ == phase::up;
  stats_.upstream = phase_ == phase::up ? upstream_ : std::string();
  stats_.messages_out = messages_out_;
  stats_.bytes_out = bytes_out_;
  stats_.messages_in = messages_in_;
  stats_.bytes_in = bytes_in_;
  stats_.queued_messages = outbox_->size();
  stats_.queued_bytes = outbox_->bytes();
  // The reported dropped total adds handoff drops, QoS 0 drops, the outbox's own drops and
  // messages the upstream refused or could not take.
  stats_.dropped = handoff_dropped + dropped_qos0_ + outbox_->dropped() + refused_;
  stats_.reconnects = reconnects_;
  stats_.last_error = last_error_;
  stats_.tls_version = phase_ == phase::up && tls_ ? tls_->version() : std::string();
}

void bridge_link::set_error(const std::string& text) { last_error_ = text; }

void bridge_link::run() {
  std::vector<os::poll_event> events(4);
  // Each round starts an attempt when due and times out a stalled one. It then sets socket
  // interest, waits at most 100 ms, handles events, moves the handoff and the outbox, flushes
  // output and syncs the store.
  while (!stopping_.load(std::memory_order_relaxed)) {
    int64_t now = os::mono_millis();
    if (phase_ == phase::down && now >= next_attempt_ms_) begin_attempt(now);
    if ((phase_ == phase::connecting || phase_ == phase::tls_handshake ||
         phase_ == phase::awaiting_connack) &&
        now >= attempt_deadline_ms_) {
      fail("connection timed out", now);
    }
    update_interest();
    int n = poller_.wait(events.data(), static_cast<int>(events.size()), wait_timeout(now));
    now = os::mono_millis();
    for (int i = 0; i < n && sock_; ++i) {
      uint32_t ev = events[static_cast<size_t>(i)].events;
      // While connecting, any readiness means the non-blocking connect has finished, and its
      // outcome is read from the socket.
      if (phase_ == phase::connecting) {
        if ((ev & (os::POLL_OUT | os::POLL_ERR | os::POLL_IN)) != 0) {
          int err = os::connect_outcome(sock_.get());
          if (err == 0) {
            // A bridge configured for TLS never falls back to sending in
            // the clear, even without its context (start_tls refuses).
            if (config_.has_tls) {
              start_tls(now);
            } else {
              on_connected(now);
            }
          } else {
            set_error(upstream_ + ": " + os::error_text(err));
            try_next_candidate(now);
          }
        }
        // The connect step uses up the event, even if the event also announced input.
        continue;
      }
      if (phase_ == phase::tls_handshake) {
        continue_tls(now);
        continue;
      }
      // Input is read when the socket is readable or in error. It is also read when it is writable
      // and TLS needs to write to make progress on a read.
      if ((ev & (os::POLL_IN | os::POLL_ERR)) != 0 ||
          (tls_wants_write_ && (ev & os::POLL_OUT) != 0)) {
        read_socket(now);
      }
      // sock_ is checked again because the read may have failed and closed the socket.
      if (sock_ && (ev & os::POLL_OUT) != 0) flush_output(now);
    }
    // TLS may hold decrypted bytes of a record already read off the socket,
    // which the socket's readiness does not announce.
    if (sock_ && tls_ && phase_ != phase::tls_handshake && tls_->has_buffered()) read_socket(now);
    take_handoff();
    if (phase_ == phase::up) {
      pump_outbox();
      keep_alive(now);
    }
    // Output queued this round by the handoff, the outbox or a ping is flushed now rather than
    // waiting for a writable event.
    if (sock_ && phase_ != phase::connecting) flush_output(now);
    outbox_->sync_if_due();
    publish_stats();
  }
  // Stopping: a clean goodbye when up, what the store holds stays for the
  // next start.
  if (phase_ == phase::up) {
    bridge_wire::encode_disconnect(&out_);
    flush_output(os::mono_millis());
  }
  // Messages still in the handoff are taken once more, so those routed at QoS 1 are appended to
  // the outbox.
  take_handoff();
  if (phase_ == phase::up) {
    phase_ = phase::down;
    if (on_state_ != nullptr) on_state_(config_.name, false, "stopped");
  }
  close_socket();
  phase_ = phase::down;
  publish_stats();
  // The poller stays open: stop() may still be waking it. It is closed
  // once the thread has been joined.
}

int bridge_link::wait_timeout(int64_t now) const {
  int64_t due = now + 1000;
  // Example: with the next attempt 2500 ms away, due is capped at now plus 1000, and the 100 ms
  // cap below then gives a wait of 100.
  if (phase_ == phase::down) due = std::min(due, next_attempt_ms_);
  if (phase_ == phase::connecting || phase_ == phase::tls_handshake ||
      phase_ == phase::awaiting_connack) {
    due = std::min(due, attempt_deadline_ms_);
  }
  int64_t wait = due - now;
  if (wait < 0) wait = 0;
  // The store's unsynced appends are synced within its interval.
  return static_cast<int>(std::min<int64_t>(wait, 100));
}

void bridge_link::update_interest() {
  if (!sock_) return;
  uint32_t want = os::POLL_IN;
  // Writability is watched while a connect is pending, while output is unsent, or while TLS needs
  // to write.
  if (phase_ == phase::connecting || out_sent_ < out_.size() || tls_wants_write_) {
    want |= os::POLL_OUT;
  }
  poller_.modify(sock_.get(), want, this);
}

void bridge_link::begin_attempt(int64_t now) {
  candidates_.clear();
  candidate_hosts_.clear();
  candidate_ = 0;
  std::string resolve_error;
  for (const bridge_address& a : config_.addresses) {
    std::string error;
    // Every resolved address of every configured host is tried in order; only the last resolution
    // error is kept for the message.
    std::vector<os::resolved_address> found = os::resolve_stream(a.host, a.port, &error);
    if (found.empty()) resolve_error = error;
    for (os::resolved_address& r : found) {
      candidates_.push_back(std::move(r));
      candidate_hosts_.push_back(a.host);
    }
  }
  if (candidates_.empty()) {
    candidate_ = 0;
    fail(resolve_error.empty() ? "no address to connect to" : resolve_error, now);
    return;
  }
  // Set to the largest value, so the first increment in try_next_candidate wraps it to zero.
  candidate_ = static_cast<size_t>(-1);
  try_next_candidate(now);
}

void bridge_link::try_next_candidate(int64_t now) {
  // Each attempt starts from a closed socket and the down phase, so a failed candidate leaves
  // nothing behind.
  close_socket();
  phase_ = phase::down;
  for (;;) {
    candidate_ += 1;
    if (candidate_ >= candidates_.size()) {
      // Every address failed: wait, doubling the wait, with jitter so that
      // many edges do not come back at the same instant.
      uint32_t x = rng_state_;
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      rng_state_ = x;
      int half = backoff_ms_ / 2;
      // The wait falls between half the back-off and the whole of it: at 500 ms it is 250 to 500
      // ms, and the next round uses 1000 ms, up to 30000.
      next_attempt_ms_ = now + half + static_cast<int64_t>(x % static_cast<uint32_t>(half + 1));
      backoff_ms_ = std::min(backoff_ms_ * 2, BACKOFF_MAX_MS);
      publish_stats();
      return;
    }
    const os::resolved_address& a = candidates_[candidate_];
    upstream_ = a.text;
    int err = 0;
    os::unique_fd fd = os::connect_start(a, &err);
    if (!fd) {
      set_error(upstream_ + ": " + os::error_text(err));
      // A candidate whose connect cannot start is skipped at once, without waiting for a timeout.
      continue;
    }
    if (!poller_.add(fd.get(), os::POLL_OUT, this)) {
      set_error(upstream_ + ": cannot watch the socket");
      continue;
    }
    sock_ = std::move(fd);
    phase_ = phase::connecting;
    // The deadline covers TCP, TLS and the CONNACK together, and run() checks it each round.
    attempt_deadline_ms_ = now + CONNECT_TIMEOUT_MS;
    return;
  }
}

void bridge_link::close_socket() {
  tls_.reset();
  tls_wants_write_ = false;
  if (sock_) {
    poller_.remove(sock_.get());
    sock_.reset();
  }
}

void bridge_link::start_tls(int64_t now) {
  phase_ = phase::tls_handshake;
  tls_ = std::make_unique<bridge_tls_stream>();
  if (!config_.tls.context) {
    fail("TLS: the bridge's TLS settings were not loaded", now);
    return;
  }
  // The configured host name, not the resolved address, is passed to open(); it comes from the
  // candidate's parallel entry in candidate_hosts_.
  if (!tls_->open(*config_.tls.context, sock_.get(), candidate_hosts_[candidate_])) {
    fail(tls_->error(), now);
    return;
  }
  continue_tls(now);
}

void bridge_link::continue_tls(int64_t now) {
  // On want_read the handshake waits for the next readable event, and on want_write
  // update_interest asks for writability. Any event in this phase calls back here.
  switch (tls_->handshake()) {
    case bridge_tls_stream::step::done:
      tls_wants_write_ = false;
      on_connected(now);
      return;
    case bridge_tls_stream::step::want_read:
      tls_wants_write_ = false;
      return;
    case bridge_tls_stream::step::want_write:
      tls_wants_write_ = true;
      return;
    case bridge_tls_stream::step::failed:
      fail(tls_->error(), now);
      return;
  }
}

long bridge_link::receive(uint8_t* buf, size_t n) {
  // read_socket reads the result as would-block, as a close at zero, or as a failure when
  // negative.
  if (!tls_) return os::recv_some(sock_.get(), buf, n);
  long r = tls_->read(buf, n);
  // A TLS read may need to write first; the flag keeps writability watched until it can.
  tls_wants_write_ = tls_->wants_write();
  return r;
}

long bridge_link::send(const uint8_t* bytes, size_t n) {
  if (!tls_) return os::send_some(sock_.get(), bytes, n);
  long w = tls_->write(bytes, n);
  tls_wants_write_ = tls_->wants_write();
  return w;
}

void bridge_link::on_connected(int64_t now) {
  phase_ = phase::awaiting_connack;
  // A new connection starts with empty buffers, so nothing from a previous socket is sent or
  // parsed.
  in_.clear();
  out_.clear();
  out_sent_ = 0;
  bridge_wire::connect_fields c;
  c.client_id = config_.client_id;
  c.username = config_.username;
  c.password = config_.password;
  c.has_username = config_.has_username;
  c.has_password = config_.has_password;
  c.clean_session = config_.clean_session;
  c.keep_alive = config_.keep_alive;
  c.level = config_.protocol_level;
  c.session_expiry = config_.session_expiry;
  bridge_wire::encode_connect(c, &out_);
  // The silence that keep_alive measures is counted from the CONNECT.
  last_heard_ms_ = now;
  flush_output(now);
}

void bridge_link::fail(const std::string& why, int64_t now) {
  bool was_up = phase_ == phase::up;
  // Bumping connection_ tells read_socket that the connection it was reading has ended.
  connection_ += 1;
  set_error(upstream_.empty() ? why : upstream_ + ": " + why);
  close_socket();
  phase_ = phase::down;
  // Unacknowledged records are forgotten and sending restarts after the outbox's consumed point,
  // so those records go up again on the next connection.
  inflight_.clear();
  send_after_ = outbox_->consumed_seq();
  ping_outstanding_ = false;
  in_.clear();
  out_.clear();
  out_sent_ = 0;
  if (was_up) {
    if (on_state_ != nullptr) on_state_(config_.name, false, last_error_);
    // A link that was up is tried again soon, then with the back-off.
    backoff_ms_ = BACKOFF_FIRST_MS;
    candidates_.clear();
    candidate_ = 0;
    // The candidates are cleared, so the next attempt resolves the addresses afresh.
    next_attempt_ms_ = now + 100;
    publish_stats();
    return;
  }
  // If the link was not yet up, the next address is tried. After the last address,
  // try_next_candidate steps past the end and schedules a back-off.
  if (candidate_ + 1 < candidates_.size()) {
    try_next_candidate(now);
    return;
  }
  candidate_ = candidates_.size();
  try_next_candidate(now);
}

void bridge_link::read_socket(int64_t now) {
  char buf[READ_CHUNK];
  const uint64_t connection = connection_;
  // At most 16 reads per call keep one busy upstream from holding the loop; the loop also stops
  // when a failure has changed connection_.
  for (int rounds = 0; rounds < 16 && connection == connection_; ++rounds) {
    long r = receive(reinterpret_cast<uint8_t*>(buf), sizeof buf);
    if (r == os::IO_WOULD_BLOCK) break;
    if (r == 0) {
      fail("connection closed by the upstream", now);
      return;
    }
    if (r < 0) {
      fail(tls_ ? tls_->error() : "connection lost", now);
      return;
    }
    in_.append(buf, static_cast<size_t>(r));
    last_heard_ms_ = now;
    size_t used = 0;
    for (;;) {
      bridge_wire::packet p;
      size_t size = 0;
      // Packets are cut from the part of the input not yet used; used grows past each packet, and
      // the used prefix is erased once per read.
      bridge_wire::cut_result c = bridge_wire::cut(std::string_view(in_).substr(used), &p, &size);
      if (c == bridge_wire::cut_result::incomplete) break;
      if (c == bridge_wire::cut_result::malformed) {
        fail("malformed packet from the upstream", now);
        return;
      }
      handle_packet(p.type, p.flags, p.body, now);
      // A refused CONNACK or a bad packet ended the connection: what is
      // left of its input is gone, and the next address may already be
      // connecting on a fresh socket.
      if (connection != connection_) return;
      used += size;
    }
    in_.erase(0, used);
  }
}

bool bridge_link::handle_connack(std::string_view body, int64_t now) {
  // Each CONNACK resets the window and the packet limit (zero meaning no limit) before level 5
  // properties may lower them.
  window_ = WINDOW;
  max_packet_ = 0;
  if (config_.protocol_level != 5) {
    if (body.size() < 2) {
      fail("the upstream did not answer CONNECT with CONNACK", now);
      return false;
    }
    // Below level 5 the second byte is the return code, and zero accepts.
    auto code = static_cast<uint8_t>(body[1]);
    if (code != 0) {
      fail(bridge_wire::connack_text(code), now);
      return false;
    }
    return true;
  }
  // An upstream that speaks only 3.1.1 answers a level 5 CONNECT with a
  // level 4 CONNACK, "unacceptable protocol version", without properties.
  if (body.size() == 2 && body[1] != 0) {
    auto code = static_cast<uint8_t>(body[1]);
    fail(code < 0x80 ? bridge_wire::connack_text(code) + ": the upstream does not take MQTT 5"
                     : bridge_wire::reason_text(code, "CONNACK"),
         now);
    return false;
  }
  bridge_wire::level5_reply reply;
  if (!bridge_wire::read_level5_reply({bridge_wire::CONNACK, 0, body}, &reply)) {
    fail("malformed CONNACK from the upstream", now);
    return false;
  }
  std::string reason_string;
  reply.properties.for_each([&](property_id id, const property_value& v) {
    if (id == property_id::receive_maximum && v.number > 0) {
      // Receive Maximum narrows the window but never above WINDOW; a zero value is ignored.
      window_ = std::min<size_t>(WINDOW, v.number);
    } else if (id == property_id::maximum_packet_size) {
      max_packet_ = v.number;
    } else if (id == property_id::reason_string) {
      reason_string = text_of(v.first);
    }
  });
  if (reply.reason >= 0x80) {
    std::string why = bridge_wire::reason_text(reply.reason, "CONNACK");
    if (!reason_string.empty()) why += ": " + reason_string;
    fail(why, now);
    return false;
  }
  return true;
}

// The DISCONNECT's reason and any reason string are added to the error text before the link fails.
void bridge_link::handle_disconnect(std::string_view body, int64_t now) {
  bridge_wire::level5_reply reply;
  std::string why = "the upstream disconnected";
  if (bridge_wire::read_level5_reply({bridge_wire::DISCONNECT, 0, body}, &reply)) {
    why += ": " + bridge_wire::reason_text(reply.reason, "DISCONNECT");
    reply.properties.for_each([&](property_id id, const property_value& v) {
      if (id == property_id::reason_string) why += ": " + std::string(text_of(v.first));
    });
  }
  fail(why, now);
}

void bridge_link::handle_packet(uint8_t type, uint8_t flags, std::string_view body, int64_t now) {
  const bool level5 = config_.protocol_level == 5;
  if (phase_ == phase::awaiting_connack) {
    if (type != bridge_wire::CONNACK) {
      fail("the upstream did not answer CONNECT with CONNACK", now);
      return;
    }
    if (!handle_connack(body, now)) return;
    phase_ = phase::up;
    // reconnects_ counts only the returns to up after the first success.
    if (ever_up_) reconnects_ += 1;
    ever_up_ = true;
    backoff_ms_ = BACKOFF_FIRST_MS;
    last_error_.clear();
    ping_outstanding_ = false;
    send_after_ = outbox_->consumed_seq();
    if (!remote_subscriptions_.empty()) {
      // The SUBACK handler matches its codes to remote_subscriptions_ by position.
      bridge_wire::encode_subscribe(subscribe_id_, remote_subscriptions_, config_.protocol_level,
                                    &out_);
    }
    if (on_state_ != nullptr) on_state_(config_.name, true, upstream_);
    publish_stats();
    return;
  }
  switch (type) {
    case bridge_wire::PUBLISH:
      handle_publish(flags, body);
      return;
    case bridge_wire::PUBACK: {
      uint16_t id = 0;
      // A PUBACK without a readable identifier is ignored.
      if (!bridge_wire::read_packet_id({type, flags, body}, &id)) return;
      bridge_wire::level5_reply reply;
      if (level5 && !bridge_wire::read_level5_reply({type, flags, body}, &reply)) {
        fail("malformed PUBACK from the upstream", now);
        return;
      }
      handle_puback(id, reply.reason);
      return;
    }
    case bridge_wire::SUBACK: {
      // Below level 5 the codes follow the two-byte packet identifier; at level 5 they come after
      // the properties as well.
      std::string_view codes = body.size() >= 2 ? body.substr(2) : std::string_view();
      bridge_wire::level5_reply reply;
      if (level5) {
        if (!bridge_wire::read_level5_reply({type, flags, body}, &reply)) {
          fail("malformed SUBACK from the upstream", now);
          return;
        }
        codes = reply.rest;
      }
      for (size_t i = 0; i < codes.size() && i < remote_subscriptions_.size(); ++i) {
        auto code = static_cast<uint8_t>(codes[i]);
        // A code below 0x80 grants the subscription; a refusal only records an error, and the
        // connection stays up.
        if (code < 0x80) continue;
        std::string why =
            "the upstream refused the subscription " + remote_subscriptions_[i].filter;
        if (level5) why += ": " + bridge_wire::reason_text(code, "SUBACK");
        set_error(why);
      }
      return;
    }
    case bridge_wire::PINGRESP:
      ping_outstanding_ = false;
      return;
    case bridge_wire::DISCONNECT:
      if (level5) {
        handle_disconnect(body, now);
        return;
      }
      // Below level 5, a DISCONNECT falls through to the unexpected-packet failure.
      break;
    default:
      break;
  }
  // Nothing else is expected of an upstream by a QoS 0/1 client.
  fail("unexpected packet type " + std::to_string(type) + " from the upstream", now);
}

namespace {

// The properties of a level 5 PUBLISH from the upstream as this broker keeps
// them: without the Topic Alias (the bridge announces none, so none should
// come) and the Subscription Identifiers (they name the bridge's own
// subscriptions upstream, nothing here), with the Message Expiry Interval
// taken out into the extras. Throws std::bad_alloc when memory is short.
void keep_properties(const property_set& props, std::string* kept, message_extras* extras) {
  property_writer w;
  props.for_each([&](property_id id, const property_value& v) {
    if (id == property_id::message_expiry_interval) {
      extras->expires = true;
      extras->expiry_interval = v.number;
      // The absolute expiry is on the monotonic clock, counted from when the packet was read.
      extras->expires_at_ms = os::mono_millis() + int64_t{v.number} * 1000;
      return;
    }
    if (id == property_id::topic_alias || id == property_id::subscription_identifier) return;
    w.add(id, v);
  });
  if (!w.ok()) throw std::bad_alloc();
  kept->assign(reinterpret_cast<const char*>(w.body().data()), w.body().size());
}

// The properties a level 5 PUBLISH going up carries for msg: the ones it was
// published with here, and the time its expiry leaves (none when passed).
std::string publish_properties(const message& msg, int64_t now) {
  std::string out;
  if (!msg.has_extras()) return out;
  message_extras e = msg.extras();
  if (e.expires) {
    int64_t left_ms = e.expires_at_ms - now;
    // Remaining seconds round up: 1500 ms left gives 2, and the value is never below 1.
    auto left = static_cast<uint32_t>(std::max<int64_t>(1, (left_ms + 999) / 1000));
    out.push_back(static_cast<char>(property_id::message_expiry_interval));
    // Written as the property identifier followed by four bytes, most significant first.
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((left >> shift) & 0xFF));
    }
  }
  out.append(reinterpret_cast<const char*>(e.properties.data()), e.properties.size());
  return out;
}

}  // namespace

void bridge_link::handle_publish(uint8_t flags, std::string_view body) {
  const uint8_t level = config_.protocol_level;
  bridge_wire::publish_view pub;
  std::string kept;
  message_extras extras;
  // QoS 2 is refused in the same way as a malformed packet.
  if (!bridge_wire::read_publish({bridge_wire::PUBLISH, flags, body}, &pub, level) || pub.qos > 1) {
    fail("malformed PUBLISH from the upstream", os::mono_millis());
    return;
  }
  if (level == 5) keep_properties(pub.properties, &kept, &extras);
  int64_t now = os::mono_millis();
  // forget_echo uses up one matching fingerprint, so each message sent up cancels at most one copy
  // coming back.
  std::optional<bridge_route> route = bridge_route_in(config_.rules, pub.topic, pub.qos);
  // At level 5 the bridge subscribed with No Local: nothing it sent comes
  // back, so nothing is taken for an echo.
  if (route && (level == 5 || !forget_echo(pub.topic, pub.payload, now))) {
    const std::string origin = "bridge:" + config_.name;
    // The origin mark is index plus one; offer() matches it so the message is not sent back up
    // this bridge.
    const auto bridge = static_cast<uint8_t>(index_ + 1);
    message_ref msg;
    // Extras are attached only when level 5 left properties or an expiry to keep.
    if (level == 5 && (!kept.empty() || extras.expires)) {
      extras.properties = bytes_of(kept);
      msg = message::make(route->topic, bytes_of(pub.payload), route->qos, pub.retain, origin,
                          extras, bridge);
    } else {
      msg = message::make(route->topic, bytes_of(pub.payload), route->qos, pub.retain, origin,
                          bridge);
    }
    if (!msg) {
      // Refused as every message is when memory is short, and not
      // acknowledged: the upstream sends it again after the next reconnect.
      count_refused_no_memory();
      return;
    }
    // Routing runs under s_mutex, so whoever joins this thread must not hold that lock.
    lock_guard lock(s_mutex);
    bvm::route(msg, route_options{nullptr, retain_delivery::as_published});
    messages_in_ += 1;
    bytes_in_ += pub.payload.size();
  }
  // Acknowledged once routed here, or refused as a stray or an echo.
  if (pub.qos == 1) bridge_wire::encode_puback(pub.packet_id, &out_);
}

void bridge_link::handle_puback(uint16_t packet_id, uint8_t reason) {
  for (inflight& f : inflight_) {
    // The first unacknowledged entry with the identifier is marked; a duplicate PUBACK finds none
    // and changes nothing.
    if (f.packet_id == packet_id && !f.acked) {
      f.acked = true;
      if (reason >= 0x80) {
        // The upstream will not take this message (not authorised, quota,
        // ...): sending it again would be refused again, so it is dropped
        // and counted rather than held at the head of the queue for ever.
        refused_ += 1;
        set_error("the upstream refused a message: " + bridge_wire::reason_text(reason, "PUBACK"));
      } else {
        messages_out_ += 1;
        bytes_out_ += f.payload_bytes;
      }
      break;
    }
  }
  advance_acknowledged();
}

void bridge_link::advance_acknowledged() {
  bool advanced = false;
  uint64_t upto = 0;
  // Only a prefix of acknowledged entries is released, so the outbox is acknowledged in order.
  // Example: with record 2 pending, acks for 3 and 4 release nothing until 2 is acked, and then
  // everything up to 4 goes.
  while (!inflight_.empty() && inflight_.front().acked) {
    upto = inflight_.front().seq;
    inflight_.pop_front();
    advanced = true;
  }
  if (advanced) outbox_->acknowledge(upto);
}

bool bridge_link::fits_upstream(size_t packet_size) {
  // Zero means the upstream gave no maximum.
  if (max_packet_ == 0 || packet_size <= max_packet_) return true;
  refused_ += 1;
  set_error("a message of " + std::to_string(packet_size) +
            " bytes exceeds the upstream's maximum packet size of " + std::to_string(max_packet_));
  return false;
}

void bridge_link::take_handoff() {
  std::deque<message_ref> taken;
  {
    std::lock_guard lock(handoff_mutex_);
    // Swapping takes the whole handoff in one step and leaves offer() an empty deque.
    taken.swap(handoff_);
    handoff_bytes_ = 0;
  }
  int64_t now = os::mono_millis();
  // The outgoing routing rules are applied here, on the link's thread, rather than in offer().
  for (const message_ref& msg : taken) {
    std::optional<bridge_route> route =
        bridge_route_out(config_.rules, msg->topic(), static_cast<uint8_t>(msg->qos()));
    if (!route) continue;
    if (route->qos == 0) {
      // QoS 0 is sent only while the link is up and unsent output stays under 4 MiB; otherwise the
      // message is dropped.
      if (phase_ != phase::up || out_.size() - out_sent_ > OUTPUT_QOS0_MAX) {
        dropped_qos0_ += 1;
        continue;
      }
      const uint8_t level = config_.protocol_level;
      const std::string props = level == 5 ? publish_properties(*msg, now) : std::string();
      if (!fits_upstream(bridge_wire::publish_size(route->topic, msg->payload_size(), 0, level,
                                                   props.size()))) {
        continue;
      }
      bridge_wire::encode_publish(route->topic, msg->payload_span(), 0, msg->retain(), false, 0,
                                  &out_, level, bytes_of(props));
      // QoS 0 copies are remembered too, since below level 5 they can come back as echoes.
      remember_sent(route->topic, std::string_view(msg->payload_text(), msg->payload_size()), now);
      messages_out_ += 1;
      bytes_out_ += msg->payload_size();
      continue;
    }
    (void)outbox_->append(route->topic, msg->payload_span(), 1, msg->retain());
  }
}

void bridge_link::pump_outbox() {
  // Nothing is peeked while the window is full or unsent output exceeds 1 MiB, so the backlog
  // stays in the outbox rather than in memory.
  if (inflight_.size() >= window_ || out_.size() - out_sent_ > OUTPUT_HIGH) return;
  std::vector<forward_record> records;
  outbox_->peek(window_ - inflight_.size(), &records, send_after_);
  int64_t now = os::mono_millis();
  const uint8_t level = config_.protocol_level;
  bool skipped = false;
  for (const forward_record& r : records) {
    uint16_t id = packet_id_for(r.seq);
    // A record at or below the highest sequence ever sent is being sent again after a reconnect,
    // so it gets the DUP flag.
    bool dup = r.seq <= highest_sent_;
    // send_after_ moves past every peeked record, sent or skipped, so the next peek starts after
    // it.
    send_after_ = r.seq;
    if (!fits_upstream(bridge_wire::publish_size(r.topic, r.payload.size(), 1, level, 0))) {
      // Never sent: it leaves the queue in its turn, as if acknowledged.
      inflight_.push_back({r.seq, id, r.payload.size(), true});
      skipped = true;
      continue;
    }
    bridge_wire::encode_publish(r.topic, bytes_of(r.payload), 1, r.retain, dup, id, &out_, level);
    remember_sent(r.topic, r.payload, now);
    inflight_.push_back({r.seq, id, r.payload.size(), false});
    highest_sent_ = std::max(highest_sent_, r.seq);
  }
  // A skipped record may be at the front, so the acknowledged prefix is released now rather than
  // on the next PUBACK.
  if (skipped) advance_acknowledged();
}

void bridge_link::flush_output(int64_t now) {
  while (sock_ && out_sent_ < out_.size()) {
    long w =
        send(reinterpret_cast<const uint8_t*>(out_.data()) + out_sent_, out_.size() - out_sent_);
    if (w < 0) {
      fail(tls_ ? tls_->error() : "connection lost", now);
      return;
    }
    // When nothing is written the loop stops, and the rest goes on a later writable event.
    if (w == 0) break;
    out_sent_ += static_cast<size_t>(w);
    last_sent_ms_ = now;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ > (256u << 10)) {
    // Once more than 256 KiB has been sent, the sent prefix is erased so the buffer does not keep
    // growing behind a slow upstream.
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
}

void bridge_link::keep_alive(int64_t now) {
  if (config_.keep_alive == 0) return;
  int64_t period = int64_t{config_.keep_alive} * 1000;
  // With keep_alive 60, the upstream may stay silent for 90000 ms before the link fails, and a
  // PINGREQ goes out after 60000 ms without sending.
  if (now - last_heard_ms_ > period + period / 2) {
    fail("the upstream stopped answering", now);
    return;
  }
  if (!ping_outstanding_ && now - last_sent_ms_ >= period) {
    bridge_wire::encode_pingreq(&out_);
    ping_outstanding_ = true;
  }
}

void bridge_link::remember_sent(std::string_view topic, std::string_view payload, int64_t now) {
  // Only a message the bridge will be sent back can echo, and at level 5
  // none is (No Local).
  if (config_.protocol_level == 5 || !bridge_route_in(config_.rules, topic, 1)) return;
  // Entries leave oldest first when the memory is full or an entry is over 60 s old; the multimap
  // entry with the same time and fingerprint is removed with it.
  while (!sent_order_.empty() && (sent_order_.size() >= ECHO_MEMORY_MAX ||
                                  now - sent_order_.front().first > ECHO_MEMORY_MS)) {
    auto range = sent_prints_.equal_range(sent_order_.front().second);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == sent_order_.front().first) {
        sent_prints_.erase(it);
        break;
      }
    }
    sent_order_.pop_front();
  }
  uint64_t print = fingerprint(topic, payload);
  sent_prints_.emplace(print, now);
  sent_order_.emplace_back(now, print);
}

bool bridge_link::forget_echo(std::string_view topic, std::string_view payload, int64_t now) {
  if (sent_prints_.empty()) return false;
  auto range = sent_prints_.equal_range(fingerprint(topic, payload));
  for (auto it = range.first; it != range.second; ++it) {
    // Only a match from the last 60 s counts; an older entry with the same fingerprint is left for
    // eviction.
    if (now - it->second <= ECHO_MEMORY_MS) {
      sent_prints_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace bvm
