#include "net/client_tls.h"

#include <new>

#include "net/client.h"

namespace bvm {
namespace {

// Plaintext encrypted per round of a flush: enough for full records, small
// enough that one slow peer holds little ciphertext outside the bound.
constexpr size_t PLAIN_SLICE = size_t{64} * 1024;
// After a complete write the ciphertext buffer is freed when it grew past
// this, so an idle TLS client keeps no burst's memory.
constexpr size_t CIPHER_KEPT = size_t{32} * 1024;

// Moves up to PLAIN_SLICE bytes of c's queued output into the session.
bool encrypt_slice(mqtt_client* c) {
  client_tls& t = *c->tls;
  os::io_piece pieces[out_queue::MAX_PIECES];
  size_t count = c->out.gather(pieces, out_queue::MAX_PIECES);
  size_t taken = 0;
  for (size_t i = 0; i < count && taken < PLAIN_SLICE; ++i) {
    size_t len = pieces[i].len < PLAIN_SLICE - taken ? pieces[i].len : PLAIN_SLICE - taken;
    if (!t.session->send(pieces[i].data, len)) return false;
    taken += len;
  }
  c->out.consume(taken);
  return true;
}

// Writes the ciphertext buffer; false when the socket failed.
bool write_cipher(mqtt_client* c, bool* socket_full) REQUIRES(s_mutex) {
  client_tls& t = *c->tls;
  while (t.cipher_sent < t.cipher.size()) {
    long n = os::send_some(c->sock.get(), t.cipher.data() + t.cipher_sent,
                           t.cipher.size() - t.cipher_sent);
    if (n < 0) return false;
    if (n == 0) {
      *socket_full = true;
      return true;
    }
    t.cipher_sent += static_cast<size_t>(n);
    s_bytes_out += n;
    c->conn_bytes_out += static_cast<uint64_t>(n);
  }
  t.cipher.clear();
  t.cipher_sent = 0;
  if (t.cipher.capacity() > CIPHER_KEPT) std::vector<uint8_t>().swap(t.cipher);
  return true;
}

}  // namespace

size_t mqtt_client::tls_pending_output() const noexcept { return tls->pending(); }

// Records are freed under s_mutex (the loop, a stop), or before anyone else
// saw them (an accept that failed), when no claim exists yet.
client_tls::~client_tls() NO_THREAD_SAFETY_ANALYSIS {
  if (away) away->client = nullptr;
}

size_t client_tls::pending() const noexcept {
  const size_t sealed = session ? session->pending_ciphertext() : 0;
  return cipher.size() - cipher_sent + sealed;
}

bool client_tls_send_away(mqtt_client* c, int64_t deadline_ms, size_t threads) noexcept {
  client_tls& t = *c->tls;
  std::shared_ptr<tls_handshake_claim> claim;
  try {
    claim = std::make_shared<tls_handshake_claim>();
  } catch (...) {
    return false;
  }
  // The worker's own descriptor: the record's may close (a record freed
  // meanwhile) while the worker still polls the socket.
  os::unique_fd fd = os::duplicate(c->sock.get());
  if (!fd) return false;
  claim->client = c;
  if (!tls_handshake_submit(claim, std::move(fd), t.session, deadline_ms, threads)) return false;
  t.away = std::move(claim);
  return true;
}

mqtt_client* client_tls_take_back(tls_handshake_result* r) noexcept {
  mqtt_client* c = r->claim ? r->claim->client : nullptr;
  if (c == nullptr || c->tls == nullptr || c->tls->away != r->claim) return nullptr;
  client_tls& t = *c->tls;
  t.away.reset();
  r->claim->client = nullptr;
  t.session = std::move(r->session);
  t.cipher.swap(r->unsent);
  t.cipher_sent = 0;
  s_bytes_in += static_cast<int64_t>(r->bytes_in);
  s_bytes_out += static_cast<int64_t>(r->bytes_out);
  c->conn_bytes_in += r->bytes_in;
  c->conn_bytes_out += r->bytes_out;
  return c;
}

bool client_tls_away(const mqtt_client* c) noexcept { return c->tls != nullptr && c->tls->away; }

std::unique_ptr<client_tls> client_tls_create(std::shared_ptr<const tls_context> context,
                                              bool identity_as_username, std::string* error) {
  auto t = std::make_unique<client_tls>();
  t->session = tls_session::create(std::move(context), error);
  if (!t->session) return nullptr;
  t->identity_as_username = identity_as_username;
  return t;
}

bool client_tls_receive(mqtt_client* c, const uint8_t* data, size_t n,
                        std::vector<uint8_t>* plain) {
  tls_session& s = *c->tls->session;
  bool ok = s.feed(data, n);
  if (ok) s.take_plaintext(plain);
  // Handshake records, session tickets, or the alert of a failure: they
  // leave with the iteration's writes (or with the close).
  if (s.pending_ciphertext() > 0) {
    c->out_queued = 1;
    client_mark(c);
  }
  return ok;
}

void client_tls_flush(mqtt_client* c) noexcept {
  client_tls& t = *c->tls;
  if (!t.session) return;  // the handshake is away: the worker writes its records
  try {
    bool socket_full = false;
    for (;;) {
      if (!write_cipher(c, &socket_full)) break;
      if (socket_full) return;
      // The buffer is empty: refill it from the session, encrypting the
      // next slice of queued output when the session has nothing waiting.
      if (t.session->pending_ciphertext() == 0) {
        if (c->out.pending() == 0) return;
        // Before the handshake is done the session holds plaintext back;
        // it stays in the output queue (and under its bound) until then.
        // A session that ended takes nothing more: the queue is dropped, or
        // the loop would wait for writability to send it for ever.
        if (!t.session->handshake_done()) {
          if (t.session->state() != tls_state::handshaking) c->out.reset();
          return;
        }
        if (!encrypt_slice(c)) break;
      }
      t.session->take_ciphertext(&t.cipher);
      if (t.cipher.empty()) return;
    }
  } catch (const std::bad_alloc&) {
    // Short of memory the stream cannot go on: treated as a failed write.
  }
  c->out_broken = 1;
  c->out.reset();
  t.cipher.clear();
  t.cipher_sent = 0;
}

void client_tls_close(mqtt_client* c) noexcept {
  // Only behind a complete stream: close_notify must not cut a packet short.
  if (!c->tls->session || !c->tls->session->handshake_done() || c->out.pending() != 0) return;
  c->tls->session->shutdown();
}

bool client_tls_usable(const mqtt_client* c) noexcept {
  if (!c->tls->session) return true;  // the handshake is away
  tls_state state = c->tls->session->state();
  return state == tls_state::handshaking || state == tls_state::open;
}

std::string client_tls_identity(const mqtt_client* c) {
  if (c->tls == nullptr || !c->tls->session) return {};
  return c->tls->session->peer_common_name();
}

}  // namespace bvm
