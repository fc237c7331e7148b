#include "net/client.h"

#include <cstring>

#include "base/alloc.h"
#include "base/no_destructor.h"
#include "message/subscription.h"
#include "net/admission.h"
#include "net/backlog.h"
#include "net/client_ids.h"
#include "net/client_tls.h"
#include "net/connect_holds.h"
#include "net/keep_alive_wheel.h"
#include "net/out_queue.h"
#include "net/publish_rate.h"
#include "net/wake.h"
#include "net/ws_deflate.h"
#include "net/ws_frames.h"

namespace bvm {

namespace {

std::vector<mqtt_client*>& marked_list() REQUIRES(s_mutex) {
  static no_destructor<std::vector<mqtt_client*>> list;
  return *list;
}

// Takes a record being destroyed off the loop's structures. Records are
// destroyed with s_mutex held (a test's local record that was never shared
// is on none of them, and nothing here touches shared state for it).
void unlist(mqtt_client* c) noexcept NO_THREAD_SAFETY_ANALYSIS {
  keep_alive_forget(c);
  client_ids_remove(c);
  admission_leave(c);
  // A CONNECT still waiting for the host: a late answer must find nothing.
  connect_hold_close(c);
  if (c->marked != 0) {
    std::vector<mqtt_client*>& list = marked_list();
    for (mqtt_client*& m : list) {
      if (m == c) m = nullptr;
    }
    // Records marked and freed outside the loop (a test's local ones) leave
    // no trail of empty entries behind.
    while (!list.empty() && list.back() == nullptr) list.pop_back();
  }
}

}  // namespace

mqtt_client::mqtt_client() = default;

mqtt_client::~mqtt_client() {
  unlist(this);
  subscription_free_all(&subs, &subs_index);
  ws_inflate_free(ws_inflate);
  ws_deflate_free(ws_deflater);
  backlog_free(backlog);
  destroy(will);
}

mqtt_client* client_create(os::unique_fd sock, bool websocket) noexcept {
  mqtt_client* c = try_new<mqtt_client>();
  if (c == nullptr) return nullptr;
  c->sock = std::move(sock);
  c->is_websocket = websocket ? 1 : 0;
  return c;
}

void client_mark(mqtt_client* c) noexcept {
  if (c == nullptr || c->marked != 0) return;
  // Out of memory the client goes unmarked; the keep-alive wheel's pass
  // over it (at the latest its keep-alive or CONNECT deadline) marks it.
  try {
    marked_list().push_back(c);
    c->marked = 1;
  } catch (...) {
  }
}

std::vector<mqtt_client*>& client_marked() noexcept { return marked_list(); }

// Every caller of mark_closing holds s_mutex (handlers, the loop, the host
// calls), or owns a record nobody else can see (a test's local one).
void client_mark_closing(mqtt_client* c) noexcept NO_THREAD_SAFETY_ANALYSIS { client_mark(c); }

void client_close_socket(mqtt_client* c) noexcept {
  if (!c->sock.valid()) return;
  // Last chance for a reply queued just before the close (a refusing
  // CONNACK, a DISCONNECT): write what the socket takes, without waiting.
  client_flush(c);
  if (c->tls != nullptr) {
    client_tls_close(c);
    client_flush(c);
  }
  // Every record's socket closes here, also the one a take-over frees in
  // the middle of the loop's iteration: no later wait may report it.
  loop_forget(c->sock.get());
  os::shutdown_both(c->sock.get());
  c->sock.reset();
}

namespace {

// Set by the network thread for the span of one loop iteration.
constinit bool g_batching GUARDED_BY(s_mutex) = false;

// After a complete write a buffer this large is freed rather than kept: one
// burst must not hold its memory for the life of the connection.
constexpr size_t OUT_BUF_KEPT = size_t{256} * 1024;

// Marks c closing after its output could not take a packet: the stream
// cannot go on with a packet missing from its middle.
void cut_off(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  mark_closing(c, close_reason::slow_consumer);
  if (!g_batching) loop_wake();
}

// True when len more bytes behind `pending` ones would pass the bound. Output
// already past it (a single large packet was taken) takes nothing more: the
// subtraction alone would wrap and let the output grow without bound.
bool past_bound(size_t pending, size_t len, size_t bound) noexcept {
  return pending > 0 && (pending >= bound || len > bound - pending);
}

// The checks every write makes before queuing len bytes: a closed or failed
// socket takes nothing, and a packet that would push the pending output
// past the bound cuts the client off. True when the bytes may be queued.
bool admit(mqtt_client* c, size_t len) noexcept REQUIRES(s_mutex) {
  if (c == nullptr || !c->sock.valid()) return false;
  if (len == 0 || c->out_broken != 0) return false;
  client_mark(c);  // output may be queued: its poll interest may change
  const auto bound = static_cast<size_t>(s_settings.max_client_output);
  size_t pending = c->pending_output() + backlog_held_bytes(c);
  // The bound applies to output that piles up behind earlier packets. A
  // single packet larger than the bound (a big host message) is still taken
  // when nothing is pending, or such a message could never be delivered and
  // would end every subscriber's connection, at every resume of a session.
  if (past_bound(pending, len, bound) && c->out_queued != 0) {
    // Batched bytes count only once the socket has refused them, as they
    // would have been written at once without the batch.
    client_flush(c);
    if (c->out_broken != 0) return false;
    pending = c->pending_output() + backlog_held_bytes(c);
  }
  if (past_bound(pending, len, bound)) {
    // A peer this far behind is treated as a broken connection: it is closed
    // and its will published, rather than letting it hold memory or the loop.
    if (c->closing == 0) cut_off(c);
    return false;
  }
  return true;
}

// After bytes were queued behind `pending` earlier ones: in a batch they
// wait for the end of the iteration; behind pending output they wait for
// the socket to drain (the loop already watches it); otherwise they are
// written now and the loop is woken for what the socket did not take.
bool after_queued(mqtt_client* c, size_t pending) noexcept REQUIRES(s_mutex) {
  if (g_batching) {
    c->out_queued = 1;
    return true;
  }
  if (pending > 0) return true;
  client_flush(c);
  if (c->out_broken != 0) return false;
  if (c->pending_output() > 0) loop_wake();
  return true;
}

}  // namespace

void client_batch_begin() noexcept { g_batching = true; }

void client_batch_end() noexcept { g_batching = false; }

void client_flush(mqtt_client* c) noexcept {
  if (!c->sock.valid() || c->out_broken != 0) return;
  c->out_queued = 0;
  if (c->tls != nullptr) {
    client_tls_flush(c);
    c->out.settle(OUT_BUF_KEPT);
    return;
  }
  os::io_piece pieces[out_queue::MAX_PIECES];
  while (c->out.pending() > 0) {
    size_t count = c->out.gather(pieces, out_queue::MAX_PIECES);
    long n = os::send_pieces(c->sock.get(), pieces, count);
    if (n == 0) break;  // the socket is full; the loop resumes when it is writable
    if (n < 0) {
      // The receive path finds the dead peer; nothing more goes out.
      c->out_broken = 1;
      c->out.reset();
      return;
    }
    c->out.consume(static_cast<size_t>(n));
    s_bytes_out += n;
    c->conn_bytes_out += static_cast<uint64_t>(n);
  }
  c->out.settle(OUT_BUF_KEPT);
}

bool client_write(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept {
  return client_write_parts(c, nullptr, 0, bytes, len);
}

bool client_write_parts(mqtt_client* c, const uint8_t* head, size_t head_len, const uint8_t* body,
                        size_t body_len) noexcept {
  size_t len = head_len + body_len;
  if (!admit(c, len)) return false;
  if (c->backlog != nullptr) {
    // Behind the backlog, so the client sees packets in the order they were
    // sent; the loop feeds them into the output as the socket drains.
    if (!backlog_push_bytes(c, head, head_len, body, body_len)) {
      cut_off(c);
      return false;
    }
    return true;
  }
  size_t pending = c->pending_output();
  // A TLS client's bytes are encrypted on the way out: they always queue.
  if (g_batching || pending > 0 || head_len > 0 || c->tls != nullptr) {
    if (!c->out.append_copy(head, head_len, body, body_len)) {
      cut_off(c);
      return false;
    }
    return after_queued(c, pending);
  }
  // Nothing pending and one piece: the socket takes what it can straight
  // from the caller's bytes, and only the rest is copied.
  long n = os::send_some(c->sock.get(), body, len);
  if (n < 0) {
    c->out_broken = 1;
    return false;
  }
  s_bytes_out += n;
  c->conn_bytes_out += static_cast<uint64_t>(n);
  auto offset = static_cast<size_t>(n);
  if (offset == len) return true;
  if (!c->out.append_copy(nullptr, 0, body + offset, len - offset)) {
    cut_off(c);
    return false;
  }
  loop_wake();
  return true;
}

bool client_write_shared(mqtt_client* c, const uint8_t* head, size_t head_len,
                         const shared_bytes_ref& body) noexcept {
  if (!body) return false;
  if (body->size() < CLIENT_SHARED_MIN || c->backlog != nullptr) {
    // A backlog holds its own copies; small blocks are cheaper copied.
    return client_write_parts(c, head, head_len, body->data(), body->size());
  }
  if (!admit(c, head_len + body->size())) return false;
  size_t pending = c->pending_output();
  if (!c->out.append_copy(head, head_len, nullptr, 0) ||
      !c->out.append_shared(body, body->data(), body->size())) {
    cut_off(c);
    return false;
  }
  return after_queued(c, pending);
}

bool client_write_accepted(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept {
  if (c == nullptr || !c->sock.valid() || c->out_broken != 0) return false;
  client_mark(c);
  size_t pending = c->pending_output();
  if (!c->out.append_copy(nullptr, 0, bytes, len)) {
    cut_off(c);
    return false;
  }
  return after_queued(c, pending);
}

void client_send_shared(mqtt_client* c, const shared_bytes_ref& packet) noexcept {
  if (c == nullptr || !c->sock.valid() || !packet) return;
  if (c->is_websocket != 0) {
    ws_send_shared_packet(c, packet);
    return;
  }
  client_write_shared(c, nullptr, 0, packet);
}

void client_send_packet(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept {
  if (c == nullptr || !c->sock.valid()) return;
  if (c->is_websocket != 0) {
    ws_send_packet(c, bytes, len);
    return;
  }
  client_write(c, bytes, len);
}

}  // namespace bvm
