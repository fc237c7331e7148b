// broker_worker: accept, receive, cut packets, sweep keep-alives, free closed
// clients and write pending output, in one loop with a 50 ms bound. Each
// iteration's work follows the clients with activity (the attention list in
// net/client.h, the keep-alive wheel), not the number of clients: 100,000
// idle connections cost next to nothing.
//
// Lock: s_mutex is taken for the keep-alive sweep and held to the end of the
// iteration, so every packet handler, fan-out and teardown runs under it. It
// is not held during the readiness wait or the accept.
#include "loop/loop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/no_destructor.h"
#include "config/listener_tls.h"
#include "events/counters.h"
#include "events/host_events.h"
#include "handlers/client_end.h"
#include "handlers/dispatch.h"
#include "handlers/expiry.h"
#include "handlers/sys_topics.h"
#include "net/admission.h"
#include "net/backlog.h"
#include "net/client.h"
#include "net/client_tls.h"
#include "net/keep_alive_wheel.h"
#include "net/publish_rate.h"
#include "net/receive_size.h"
#include "net/tls_handshakes.h"
#include "net/wake.h"
#include "net/ws_frames.h"
#include "os/clock.h"
#include "os/poller.h"
#include "os/socket.h"
#include "os/thread.h"
#include "routing/membership.h"

namespace bvm {
namespace {

constexpr int WAIT_MS = 50;
constexpr int PAUSE_AFTER_FAILED_WAIT_MS = 10;
constexpr size_t RECV_SIZE = RECEIVE_START;
// Descriptors beyond the clients' own: listeners, the poller, wake-ups, the
// spare descriptor, storage and bridge files and sockets.
constexpr int64_t DESCRIPTOR_HEADROOM = 64;
constexpr int MAX_EVENTS = 1024;
// Listen backlogs, as the two listeners always had them.
constexpr int TCP_BACKLOG = 128;
constexpr int WS_BACKLOG = 64;

// The backlog a listener is opened with: the configured one, or its own.
int backlog_for(bool websocket) REQUIRES(s_mutex) {
  if (s_settings.listen_backlog > 0) return static_cast<int>(s_settings.listen_backlog);
  return websocket ? WS_BACKLOG : TCP_BACKLOG;
}

static_assert(DEFAULT_CONNECT_TIMEOUT_MS == CONNECT_DEADLINE_MS);

// One listening socket. Its address is the poller's tag for it; client
// events carry the client record.
struct listener {
  os::unique_fd fd;
  bool websocket = false;
  // Set on a TLS listener: the configuration's record, whose context slot
  // a reload swaps.
  std::shared_ptr<const listener_tls> tls;
};

struct network {
  os::poller poller;
  listener listeners[MAX_LISTENERS + 1];  // the start's two, or the configured ones
  size_t listener_count = 0;
  os::unique_fd spare;  // given up to refuse a connection when descriptors run out
  os::worker_thread thread;
};

network& net() {
  static no_destructor<network> n;
  return *n;
}

constinit std::atomic<int> g_fail_next_wait{0};
constinit std::atomic<int> g_ws_port_bound{-1};

// The listener an event belongs to, or null for a client's event.
listener* listener_of(void* tag) {
  network& n = net();
  for (size_t i = 0; i < n.listener_count; ++i) {
    if (tag == &n.listeners[i]) return &n.listeners[i];
  }
  return nullptr;
}

// Out of descriptors, a waiting connection would keep its listener readable
// and the loop spinning: the spare descriptor is given up for a moment so the
// connection can be taken and closed, as one past max_clients is.
void refuse_without_descriptor(int listen_fd) {
  network& n = net();
  if (!n.spare) return;
  n.spare.reset();
  os::unique_fd refused = os::tcp_accept(listen_fd);
  refused.reset();
  n.spare = os::reserve_descriptor();
}

// A listener that is readable is drained of up to this many connections per
// iteration: a storm is taken in batches rather than one per wakeup, and a
// bound keeps the clients already connected served in between.
constexpr int ACCEPTS_PER_EVENT = 64;

// Gives a client accepted on a TLS listener its session, on the context in
// force now: a later reload changes the context of later connections only.
// The handshake then runs as the client's bytes arrive. False when the
// session cannot be made (memory short): the connection is dropped.
bool start_tls(mqtt_client* c, const listener_tls& tls) noexcept {
  if (!tls.contexts) return false;  // never built: configured records always are
  try {
    std::string error;
    c->tls = client_tls_create(tls.contexts->current(), tls.use_identity_as_username, &error);
  } catch (...) {
    c->tls.reset();
  }
  return c->tls != nullptr;
}

// Closes a socket that has not sent its CONNECT to make room for a newer
// one. It leaves the client list at once, so the room is there for the
// accept that follows; the loop frees it with the other closing clients.
void close_pending(mqtt_client* c) REQUIRES(s_mutex) {
  admission_leave(c);
  mark_closing(c, close_reason::connect_deadline);
  client_list_unlink(c);
  s_connection_counters.pending_closed.fetch_add(1, std::memory_order_relaxed);
}

// Before a socket from the peer of fd is taken in under the admission
// limits: the oldest pending sockets close until one more fits, and a full
// broker closes its oldest pending socket rather than turn the newcomer
// away. Sets address to the peer's ("" when it cannot be read: such sockets
// share one address).
void make_room(int fd, char (&address)[os::PEER_ADDR_MAX]) REQUIRES(s_mutex) {
  int port = 0;
  (void)os::peer_address(fd, address, sizeof address, &port);
  while (mqtt_client* victim = admission_victim(address)) close_pending(victim);
  if (client_count() >= s_settings.max_clients) {
    if (mqtt_client* oldest = admission_oldest()) close_pending(oldest);
  }
}

// Takes one waiting connection; false when there was none to take (or the
// descriptors ran out), which ends the batch.
bool accept_one(const listener& l) EXCLUDES(s_mutex) {
  const int listen_fd = l.fd.get();
  const bool websocket = l.websocket;
  bool out_of_descriptors = false;
  os::unique_fd fd = os::tcp_accept(listen_fd, &out_of_descriptors);
  if (!fd) {
    if (out_of_descriptors) refuse_without_descriptor(listen_fd);
    return false;
  }
  int count;
  int64_t limit;
  bool tracked;
  size_t handshake_threads;
  char address[os::PEER_ADDR_MAX] = {};
  {
    lock_guard lock(s_mutex);
    tracked = admission_limited();
    if (tracked) make_room(fd.get(), address);
    count = client_count();
    limit = s_settings.max_clients;
    handshake_threads = static_cast<size_t>(s_settings.tls_handshake_threads);
  }
  // Over the limit: closed at once, nothing sent.
  if (count >= limit) {
    event_refused_socket(fd.get(), websocket);
    return true;
  }
  os::set_nodelay(fd.get());
  mqtt_client* c = client_create(std::move(fd), websocket);
  if (c == nullptr) return true;
  if (l.tls != nullptr && !start_tls(c, *l.tls)) {
    destroy(c);
    return true;
  }
  c->last_activity = os::mono_millis();
  c->accepted_at = c->last_activity;
  // A TLS client's handshake goes to the workers when there are any; its
  // socket joins the poller when the session comes back.
  const bool handshake_away = c->tls != nullptr && handshake_threads > 0;
  if (!handshake_away) {
    if (!net().poller.add(c->sock.get(), os::POLL_IN, c)) {
      destroy(c);
      return true;
    }
    c->poll_interest = os::POLL_IN;
  }
  lock_guard lock(s_mutex);
  client_list_insert(c);
  keep_alive_schedule(c, c->accepted_at);
  if (tracked) (void)admission_enter(c, address);
  if (handshake_away) {
    const int64_t deadline = c->accepted_at + s_settings.connect_timeout_ms;
    if (client_tls_send_away(c, deadline, handshake_threads)) return true;
    // The pool cannot take it: the handshake runs here, as without workers.
    if (!net().poller.add(c->sock.get(), os::POLL_IN, c)) {
      mark_closing(c, close_reason::connection_lost);
      return true;
    }
    c->poll_interest = os::POLL_IN;
  }
  // A connection waits in the backlog while its first bytes (the CONNECT,
  // the WebSocket upgrade, the TLS hello) arrive, so they are usually there
  // when it is taken: it is read in this iteration, as if its readiness had
  // come with the listener's, rather than after another wait. If nothing
  // is there yet, the read finds nothing and the poller wakes the loop when
  // something comes, as before.
  c->ready_in = 1;
  client_mark(c);
  return true;
}

void accept_batch(const listener& l) EXCLUDES(s_mutex) {
  for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
    if (!accept_one(l)) return;
  }
}

// The attention list in accept order, newest first, as s_clients runs:
// clients are serviced and freed in the order a walk of the list would take.
// Entries of freed clients (null) are dropped.
void newest_first(std::vector<mqtt_client*>* v) {
  v->erase(std::remove(v->begin(), v->end(), nullptr), v->end());
  std::sort(v->begin(), v->end(),
            [](const mqtt_client* a, const mqtt_client* b) { return a->serial > b->serial; });
}

// Registers what each client on the attention list should be woken for:
// input while it is open, not closing and not paused by its publish rate,
// output while it has some pending. Clients off the list have not changed
// since their interest was last set. Returns how long the next wait may
// last: 0 when a client has complete input left over from the last
// iteration, until the first paused client's pause ends, else WAIT_MS. Only
// clients that need the next iteration again (input to resume, a backlog to
// feed, a pause to end) stay on the list.
int update_interest(int64_t now_ms) REQUIRES(s_mutex) {
  int64_t wait = WAIT_MS;
  std::vector<mqtt_client*>& marked = client_marked();
  size_t kept = 0;
  for (mqtt_client* c : marked) {
    if (c == nullptr) continue;
    const bool paused = publish_rate_paused(c);
    // A client whose handshake is away is off the poller until it returns.
    if (c->sock.valid() && !client_tls_away(c)) {
      if (c->resume != 0 && c->closing == 0 && !paused) wait = 0;
      if (paused && c->closing == 0) {
        wait = std::min(wait, std::max<int64_t>(0, publish_rate_paused_until(c) - now_ms));
      }
      uint32_t want = 0;
      // A client with a request part-way through is not read until it is
      // done (its packets wait behind it).
      if (c->closing == 0 && !paused && c->task == nullptr) want |= os::POLL_IN;
      // A backlog is fed as the socket drains, so it waits for writability too.
      if ((c->pending_output() > 0 || c->backlog != nullptr) && c->out_broken == 0) {
        want |= os::POLL_OUT;
      }
      if (want != c->poll_interest) {
        net().poller.modify(c->sock.get(), want, c);
        c->poll_interest = want;
      }
    }
    if (c->resume != 0 || c->backlog != nullptr || c->closing != 0 || paused) {
      marked[kept++] = c;
    } else {
      c->marked = 0;
    }
  }
  marked.resize(kept);
  return static_cast<int>(wait);
}

// Inbound growth: up to twice what is needed, never past the input limit
// (the largest packet plus 4096); a client whose unconsumed bytes would pass
// the limit is closed.
void append_input(mqtt_client* c, const uint8_t* bytes, size_t n) REQUIRES(s_mutex) {
  const size_t limit = s_settings.input_limit();
  size_t need = c->in_buf.size() + n;
  if (need > c->in_buf.capacity()) {
    size_t cap = need * 2 < limit ? need * 2 : limit;
    if (cap < need || !c->in_buf.reserve_exact(cap)) {
      mark_closing(c, close_reason::protocol_error);
      return;
    }
  }
  c->in_buf.append_within_capacity(bytes, n);
}

// The loop's input buffer, lent to the client being serviced when it holds
// no bytes of its own: an idle client keeps no input buffer, and only a
// client with a partial packet left over keeps the one it was lent. A lent
// buffer that grew past SHARED_INPUT_KEPT for a large packet is not kept.
constexpr size_t SHARED_INPUT_KEPT = size_t{64} * 1024;
byte_buf& shared_input() REQUIRES(s_mutex) {
  static no_destructor<byte_buf> buf;
  return *buf;
}

// The most one receive may take: the receive_size setting, or in full
// protocol mode with the setting at its default, the adaptive ceiling
// (net/receive_size.h).
size_t receive_ceiling() REQUIRES(s_mutex) {
  const auto wanted = static_cast<size_t>(s_settings.receive_size);
  return s_settings.full_protocol && wanted == RECV_SIZE ? RECEIVE_ADAPTIVE_MAX : wanted;
}

// A lent buffer grows to twice what one receive may bring: with a receive
// size above the default the buffer a receive needs is kept as well.
size_t shared_input_kept() REQUIRES(s_mutex) {
  const size_t twice_receive = receive_ceiling() * 2;
  return twice_receive > SHARED_INPUT_KEPT ? twice_receive : SHARED_INPUT_KEPT;
}

void lend_input(mqtt_client* c) REQUIRES(s_mutex) {
  if (c->in_buf.capacity() != 0) return;
  // Short of memory the client's own buffer grows as before (append_input).
  byte_buf& shared = shared_input();
  if (shared.capacity() == 0 && !shared.reserve_exact(IN_BUF_INITIAL)) return;
  c->in_buf = std::move(shared);
}

void take_back_input(mqtt_client* c) REQUIRES(s_mutex) {
  if (c->in_buf.size() != 0 || c->in_buf.capacity() == 0) return;
  byte_buf& shared = shared_input();
  if (shared.capacity() == 0 && c->in_buf.capacity() <= shared_input_kept()) {
    shared = std::move(c->in_buf);
  }
  c->in_buf.reset();
}

// The same for the MQTT bytes a WebSocket client's frames unwrap to: an idle
// WebSocket client keeps no buffer for them either.
byte_buf& shared_ws_data() REQUIRES(s_mutex) {
  static no_destructor<byte_buf> buf;
  return *buf;
}

void lend_ws_data(mqtt_client* c) REQUIRES(s_mutex) {
  byte_buf& shared = shared_ws_data();
  if (c->ws_data.capacity() == 0 && shared.capacity() != 0) c->ws_data = std::move(shared);
}

void take_back_ws_data(mqtt_client* c) REQUIRES(s_mutex) {
  if (c->ws_data.size() != 0 || c->ws_data.capacity() == 0) return;
  byte_buf& shared = shared_ws_data();
  if (shared.capacity() == 0 && c->ws_data.capacity() <= SHARED_INPUT_KEPT) {
    shared = std::move(c->ws_data);
  }
  c->ws_data.reset();
}

// Ciphertext from a TLS client: its plaintext joins the input as a plain
// client's bytes do. A failed session closes the connection (its alert
// leaves with the close) and the host hears of it as a refused connection.
bool receive_tls(mqtt_client* c, const uint8_t* bytes, size_t n) REQUIRES(s_mutex) {
  // A fresh vector each time: the session takes it in exchange for its own,
  // and a buffer that grew for one large read must not stay with whichever
  // idle client came next.
  std::vector<uint8_t> plain;
  bool ok = false;
  try {
    ok = client_tls_receive(c, bytes, n, &plain);
  } catch (...) {
    mark_closing(c, close_reason::connection_lost);  // memory short
    return false;
  }
  if (!ok) {
    // After CONNECT a failed record is a broken connection like any other;
    // before it, the handshake failed and the host hears of a refusal.
    if (c->connected != 0) {
      mark_closing(c, close_reason::connection_lost);
    } else {
      event_tls_failed(c);
      mark_closing(c, close_reason::tls_failed);
    }
    return false;
  }
  if (!plain.empty()) {
    lend_input(c);
    append_input(c, plain.data(), plain.size());
  }
  return true;
}

// Handles the input c holds: cuts its packets (for WebSocket, its frames
// first) and gives back the lent buffer.
void handle_input(mqtt_client* c) REQUIRES(s_mutex) {
  if (c->is_websocket != 0) {
    lend_ws_data(c);
    ws_service(c, cut_ws_packets);
    take_back_ws_data(c);
  } else {
    cut_packets(c, &c->in_buf);
  }
  take_back_input(c);
  // After close_notify nothing more can come or go; the packets before it
  // (a DISCONNECT, say) were handled first, so their reason stands.
  if (c->tls != nullptr && !client_tls_usable(c)) mark_closing(c, close_reason::connection_lost);
}

// Handshakes the workers have finished: each client takes its session back
// and its socket joins the poller, and from here on it is served as if the
// loop had run the handshake: what came with the last flight is its first
// input, and a failure is told and closes it as one found here would. The
// handshake of a record freed meanwhile is dropped.
void settle_handshakes() REQUIRES(s_mutex) {
  static no_destructor<std::vector<tls_handshake_result>> returned_list;
  std::vector<tls_handshake_result>& returned = *returned_list;
  tls_handshakes_take(&returned);
  for (tls_handshake_result& r : returned) {
    mqtt_client* c = client_tls_take_back(&r);
    if (c == nullptr || !c->sock.valid()) continue;
    client_mark(c);
    // Handshake records the worker could not write, a session ticket, an
    // alert: they leave with this iteration's writes, or with the close.
    if (c->tls->pending() > 0) c->out_queued = 1;
    if (c->closing != 0) continue;
    switch (r.end) {
      case tls_handshake_end::open:
        c->last_activity = os::mono_millis();
        if (!net().poller.add(c->sock.get(), os::POLL_IN, c)) {
          mark_closing(c, close_reason::connection_lost);
          break;
        }
        c->poll_interest = os::POLL_IN;
        c->ready_in = 1;  // bytes that came after the worker's last read
        lend_input(c);
        append_input(c, r.plaintext.data(), r.plaintext.size());
        handle_input(c);
        break;
      case tls_handshake_end::failed:
        event_tls_failed(c);
        mark_closing(c, close_reason::tls_failed);
        break;
      case tls_handshake_end::lost:
        mark_closing(c, close_reason::connection_lost);
        break;
      case tls_handshake_end::timed_out:
        mark_closing(c, close_reason::connect_deadline);
        break;
    }
  }
  // The sessions of freed records end here.
  returned.clear();
}

// How much one receive may take for this client. A full receive of the
// default size is the rule, and past the input limit it closes the client;
// with a packet size limit below the default, or a receive size above it,
// that would close a client in the middle of a burst of valid packets, so
// there a plain TCP client's receive takes no more than the room left under
// the limit. There is always room: cutting leaves at most one incomplete
// packet, and a packet within the size limit is smaller than the input
// limit. (Over TLS or WebSocket the bytes appended are not the bytes
// received, so those keep the default receive.) In full protocol mode the
// size is the client's own, adapted to what it sends (net/receive_size.h).
size_t receive_size(const mqtt_client* c) REQUIRES(s_mutex) {
  if (c->is_websocket != 0 || c->tls != nullptr) return RECV_SIZE;
  const auto wanted = s_settings.full_protocol ? size_t{c->receive_now}
                                               : static_cast<size_t>(s_settings.receive_size);
  if (s_settings.max_packet_size >= DEFAULT_MAX_PACKET_SIZE && wanted == RECV_SIZE) {
    return RECV_SIZE;
  }
  const size_t limit = s_settings.input_limit();
  const size_t held = c->in_buf.size();
  const size_t room = held < limit ? limit - held : 1;
  return room < wanted ? room : wanted;
}

// Where one receive lands: the thread's scratch buffer, the size of the
// largest receive.
struct receive_scratch {
  uint8_t* bytes;
  size_t size;
};

// Makes a client that holds no input ready to receive `size` bytes straight
// into its input, rather than into the scratch buffer and then a copy: the
// loop's input buffer is lent to it, grown as append_input would grow it for
// the largest receive. False when memory is short, or when the client holds
// part of a packet: that receive goes through the scratch buffer and
// append_input, so a client's own buffer grows only by what arrives.
bool make_room_for_receive(mqtt_client* c, size_t size) REQUIRES(s_mutex) {
  if (c->in_buf.size() != 0) return false;
  lend_input(c);
  if (size <= c->in_buf.capacity()) return true;
  const size_t limit = s_settings.input_limit();
  const size_t cap = size * 2 < limit ? size * 2 : limit;
  return cap >= size && c->in_buf.reserve_exact(cap);
}

void service_client(mqtt_client* c, const receive_scratch& scratch) REQUIRES(s_mutex) {
  if (client_tls_away(c)) return;  // its socket is the worker's until the handshake returns
  if (c->ready_in != 0) {
    const size_t size = receive_size(c);
    // A plain client's bytes are received straight into its input; TLS
    // records, the bytes of a closing client (counted, not kept) and the
    // rest of a partial packet go through the scratch buffer.
    const bool direct = c->tls == nullptr && c->closing == 0 && make_room_for_receive(c, size);
    const size_t held = c->in_buf.size();
    long n = direct ? os::recv_some(c->sock.get(), c->in_buf.data() + held, size)
                    : os::recv_some(c->sock.get(), scratch.bytes,
                                    size < scratch.size ? size : scratch.size);
    if (n == os::IO_WOULD_BLOCK) {
      if (c->resume == 0) {
        take_back_input(c);
        return;
      }
    } else if (n <= 0) {
      mark_closing(c, close_reason::connection_lost);
      take_back_input(c);
      return;
    } else {
      s_bytes_in += n;
      c->conn_bytes_in += static_cast<uint64_t>(n);
      c->last_activity = os::mono_millis();
      if (s_settings.full_protocol && c->is_websocket == 0 && c->tls == nullptr) {
        c->receive_now = static_cast<uint32_t>(
            next_receive_size(c->receive_now, size, static_cast<size_t>(n), receive_ceiling()));
      }
      if (direct) {
        c->in_buf.set_size(held + static_cast<size_t>(n));
      } else if (c->closing == 0) {
        if (c->tls == nullptr) {
          lend_input(c);
          append_input(c, scratch.bytes, static_cast<size_t>(n));
        } else if (!receive_tls(c, scratch.bytes, static_cast<size_t>(n))) {
          return;
        }
      }
    }
  }
  handle_input(c);
}

// Frees every closing client, newest first. A will published on the way may
// cut off another client (its output past the bound): that one is freed in
// the same iteration too.
void free_closing_clients() REQUIRES(s_mutex) {
  std::vector<mqtt_client*>& marked = client_marked();
  static no_destructor<std::vector<mqtt_client*>> closing_list;
  std::vector<mqtt_client*>& closing = *closing_list;
  for (;;) {
    closing.clear();
    for (mqtt_client* c : marked) {
      if (c != nullptr && c->closing != 0) closing.push_back(c);
    }
    if (closing.empty()) return;
    newest_first(&closing);
    // Freeing a client nulls its entry on the attention list, not here: no
    // client in `closing` frees another (wills only queue output).
    // Each socket leaves the poller as it closes (client_close_socket).
    for (mqtt_client* c : closing) {
      client_list_unlink(c);
      free_client(c);
    }
  }
}

void broker_worker() {
  network& n = net();
  os::poll_event events[MAX_EVENTS];
  // The default receive size fits the static buffer; a larger one has a
  // buffer of its size for this run of the loop (the settings change only
  // while the broker is stopped). Short of memory it receives no more than
  // the default at a time.
  static thread_local uint8_t default_scratch[RECV_SIZE];
  receive_scratch scratch{default_scratch, RECV_SIZE};
  byte_buf large_scratch;
  {
    lock_guard lock(s_mutex);
    const size_t wanted = receive_ceiling();
    if (wanted > RECV_SIZE && large_scratch.reserve_exact(wanted)) {
      scratch = receive_scratch{large_scratch.data(), wanted};
    }
  }
  while (broker_running()) {
    int wait_ms;
    {
      lock_guard lock(s_mutex);
      wait_ms = update_interest(os::mono_millis());
    }
    int count = n.poller.wait(events, MAX_EVENTS, wait_ms);
    if (g_fail_next_wait.exchange(0, std::memory_order_relaxed) != 0) count = -1;
    if (!broker_running()) break;
    if (count < 0) {
      os::sleep_millis(PAUSE_AFTER_FAILED_WAIT_MS);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (listener* l = listener_of(events[i].tag)) accept_batch(*l);
    }

    lock_guard lock(s_mutex);
    int64_t now = os::mono_millis();
    keep_alive_sweep(now);
    expiry_sweep(now);
    client_batch_begin();
    // In the batch, so a subscriber gets the status topics in one write.
    sys_topics_tick(now);
    // No client is freed between the wait and here (only this thread frees
    // clients), so the records the events point to are still alive.
    for (int i = 0; i < count; ++i) {
      if (listener_of(events[i].tag) != nullptr) continue;
      auto* c = static_cast<mqtt_client*>(events[i].tag);
      if (events[i].events & os::POLL_IN) c->ready_in = 1;
      if (events[i].events & os::POLL_OUT) c->ready_out = 1;
      client_mark(c);
    }
    // After the events are on the attention list: a CONNECT handled here may
    // take over (and free) a client an event named.
    settle_handshakes();
    // Newest first, as a walk of s_clients would take them. Handlers may free
    // *other* clients (take-over), which nulls their entries on the attention
    // list, so each is read from the list just before it is serviced; clients
    // marked meanwhile join its end and have nothing to receive.
    std::vector<mqtt_client*>& marked = client_marked();
    newest_first(&marked);
    for (size_t i = 0; i < marked.size(); ++i) {
      mqtt_client* c = marked[i];
      if (c == nullptr) continue;
      // A client paused by its publish rate is left unread until its pause
      // ends; then the packets it already sent are handled first.
      bool unpaused = false;
      if (publish_rate_paused(c)) {
        unpaused = publish_rate_resume_due(c, now);
        if (!unpaused) {
          c->ready_in = 0;
          continue;
        }
        c->ready_in = 0;  // read in a later iteration, once polled again
      }
      if (c->sock.valid() && (c->ready_in != 0 || c->resume != 0 || unpaused)) {
        service_client(c, scratch);
        // A CONNECT arrived: the socket no longer counts as pending.
        if (c->pending_peer != nullptr && (c->protocol_level != 0 || c->closing != 0)) {
          admission_leave(c);
        }
        // CONNECT accepted: the CONNECT deadline gives way to the keep-alive.
        if (c->connected != c->timer_connected) keep_alive_schedule(c, now);
      }
      c->ready_in = 0;
    }
    // Closing clients write their queued output as they are freed; wills
    // they publish are queued for the others like any packet.
    free_closing_clients();
    // One write per client for everything queued in this iteration, and the
    // pending output of the writable ones; a client with a backlog first
    // gets what it drained refilled from it.
    for (size_t i = 0; i < marked.size(); ++i) {
      mqtt_client* c = marked[i];
      if (c == nullptr) continue;
      if (c->backlog != nullptr) backlog_feed(c);
      if ((c->ready_out != 0 || c->out_queued != 0) && c->sock.valid()) client_flush(c);
      c->ready_out = 0;
    }
    client_batch_end();
  }
}

}  // namespace

namespace {

bound_listener g_bound[MAX_LISTENERS + 1] GUARDED_BY(s_mutex);
size_t g_bound_count GUARDED_BY(s_mutex) = 0;

void close_listeners(network& n) {
  for (size_t i = 0; i < n.listener_count; ++i) n.listeners[i] = listener{};
  n.listener_count = 0;
}

// The start's pair when the host configured no listeners: TCP on every IPv4
// address (its failure fails the start) and, with a WebSocket port, the
// WebSocket listener (its failure is silent).
network_start_error open_start_listeners(network& n, int32_t tcp_port, int32_t ws_port)
    REQUIRES(s_mutex) {
  os::listen_result tcp =
      os::tcp_listen(static_cast<uint16_t>(tcp_port & 0xFFFF), backlog_for(false));
  switch (tcp.error) {
    case os::listen_error::socket_failed:
      return network_start_error::tcp_socket;
    case os::listen_error::bind_failed:
      return network_start_error::tcp_bind;
    case os::listen_error::listen_failed:
      return network_start_error::tcp_listen;
    case os::listen_error::none:
      break;
  }
  n.listeners[n.listener_count++] = listener{std::move(tcp.fd), false, nullptr};
  if (ws_port > 0) {
    // Any failure here leaves the broker without a WebSocket listener.
    os::listen_result r =
        os::tcp_listen(static_cast<uint16_t>(ws_port & 0xFFFF), backlog_for(true));
    if (r.fd) n.listeners[n.listener_count++] = listener{std::move(r.fd), true, nullptr};
  }
  return network_start_error::none;
}

// "127.0.0.1" or "[::1]", as an address goes in front of a port.
std::string host_text(const char* address) {
  return std::strchr(address, ':') != nullptr ? "[" + std::string(address) + "]"
                                              : std::string(address);
}

// Exactly the configured listeners; the first that cannot be opened fails
// the start with *detail saying which and why.
network_start_error open_configured_listeners(network& n, int32_t tcp_port, int32_t ws_port,
                                              std::string* detail) REQUIRES(s_mutex) {
  for (size_t i = 0; i < s_settings.listener_count; ++i) {
    const listener_setting& l = s_settings.listeners[i];
    bool ws = l.transport == listener_transport::ws;
    int32_t port = l.port >= 0 ? l.port : (ws ? ws_port : tcp_port);
    if (port < 1 && l.port < 0) {
      *detail = "Cannot listen on " + host_text(l.address) +
                " (ws): no \"port\" given and the start's ws_port is below 1";
      return network_start_error::listener;
    }
    os::listen_result r =
        os::tcp_listen_on(l.address, static_cast<uint16_t>(port & 0xFFFF), backlog_for(ws));
    if (!r.fd) {
      *detail = "Cannot listen on " + host_text(l.address) + ":" + std::to_string(port) + " (" +
                transport_name(l.transport) + "): " + os::error_text(r.err);
      return network_start_error::listener;
    }
    n.listeners[n.listener_count++] = listener{std::move(r.fd), ws, l.tls};
  }
  return network_start_error::none;
}

void record_bound(const network& n) REQUIRES(s_mutex) {
  g_bound_count = 0;
  for (size_t i = 0; i < n.listener_count; ++i) {
    bound_listener& b = g_bound[g_bound_count++];
    b.transport = n.listeners[i].websocket ? listener_transport::ws : listener_transport::tcp;
    b.tls = n.listeners[i].tls != nullptr;
    int port = 0;
    (void)os::local_address(n.listeners[i].fd.get(), b.address, sizeof b.address, &port);
    b.port = port;
  }
}

int first_ws_port(const network& n) {
  for (size_t i = 0; i < n.listener_count; ++i) {
    if (n.listeners[i].websocket) return os::local_port(n.listeners[i].fd.get());
  }
  return -1;
}

}  // namespace

network_start_error network_start(int32_t tcp_port, int32_t ws_port, std::string* detail) noexcept {
  network& n = net();
  network_start_error e;
  try {
    e = s_settings.listeners_given ? open_configured_listeners(n, tcp_port, ws_port, detail)
                                   : open_start_listeners(n, tcp_port, ws_port);
  } catch (...) {
    e = network_start_error::thread;  // out of memory for the error text
  }
  if (e != network_start_error::none) {
    close_listeners(n);
    return e;
  }
  loop_wake_target(&n.poller);
  bool polled = n.poller.open();
  for (size_t i = 0; polled && i < n.listener_count; ++i) {
    polled = n.poller.add(n.listeners[i].fd.get(), os::POLL_IN, &n.listeners[i]);
  }
  if (!polled) {
    n.poller.close();
    close_listeners(n);
    return network_start_error::thread;
  }
  g_ws_port_bound.store(first_ws_port(n), std::memory_order_relaxed);
  record_bound(n);
  n.spare = os::reserve_descriptor();
  // Room for every client the limit lets in, the listeners and the broker's
  // own descriptors, before the first burst of connections needs it.
  os::grow_descriptor_table(n.spare.get(), s_settings.max_clients + DESCRIPTOR_HEADROOM);
  s_broker_running.store(1, std::memory_order_relaxed);
  if (!n.thread.start(broker_worker)) {
    s_broker_running.store(0, std::memory_order_relaxed);
    close_listeners(n);
    n.spare.reset();
    n.poller.close();
    g_ws_port_bound.store(-1, std::memory_order_relaxed);
    g_bound_count = 0;
    return network_start_error::thread;
  }
  return network_start_error::none;
}

size_t network_bound_listeners(bound_listener* out, size_t max) noexcept {
  size_t n = g_bound_count < max ? g_bound_count : max;
  for (size_t i = 0; i < n; ++i) out[i] = g_bound[i];
  return n;
}

void network_begin_stop() noexcept {
  network& n = net();
  // Shut down, but close only after the thread has ended: a descriptor
  // number freed under a running loop could be reused by the host.
  for (size_t i = 0; i < n.listener_count; ++i) os::shutdown_both(n.listeners[i].fd.get());
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    mark_closing(c, close_reason::broker_stop);
    c->will_flag = 0;  // a broker stop never publishes wills
    if (c->sock.valid()) os::shutdown_both(c->sock.get());
  }
  n.poller.wake();
}

void network_wait_stopped() noexcept {
  network& n = net();
  if (!n.thread.started()) return;
  // The loop notices the stop within one wait; should it take longer than
  // the 2 s the design allows, keep waiting: freeing the clients under a
  // running loop is never an option.
  n.thread.wait_for(2000);
  n.thread.join();
  // The handshake workers wake this loop's poller as they finish: they end
  // (and free what they hold) before the poller closes.
  tls_handshakes_stop();
  {
    lock_guard lock(s_mutex);
    ws_release_scratch();
    shared_input().reset();
    shared_ws_data().reset();
    g_bound_count = 0;
  }
  close_listeners(n);
  n.spare.reset();
  n.poller.close();
  g_ws_port_bound.store(-1, std::memory_order_relaxed);
}

int network_ws_listener_port() noexcept { return g_ws_port_bound.load(std::memory_order_relaxed); }

void test_fail_next_wait() noexcept { g_fail_next_wait.store(1, std::memory_order_relaxed); }

}  // namespace bvm
