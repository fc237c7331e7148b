/*
 * Runs a server-side TLS connection over two memory BIOs. create() attaches them to an SSL object
 * in accept state. feed() writes the client's ciphertext into the input BIO, and advance() then
 * drives the handshake and decrypts. send() encrypts into the output BIO, or holds plaintext until
 * the handshake ends, and take_ciphertext() drains that BIO. The state moves from handshaking to
 * open to closed, and set_failed() can end any of them. The thread's OpenSSL error queue is
 * cleared before calls, so SSL_get_error and tls_error_text see only that call's errors.
 */
#include "net/tls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace bvm {
namespace {

// The most OpenSSL's int-sized calls take at once.
constexpr size_t MAX_CHUNK = INT_MAX;

// Buffers that OpenSSL allocates, such as the output of ASN1_STRING_to_UTF8, must go back through
// OPENSSL_free.
struct openssl_buffer_free {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

}  // namespace

std::unique_ptr<tls_session> tls_session::create(std::shared_ptr<const tls_context> context,
                                                 std::string* error) {
  ERR_clear_error();
  if (!context) {
    *error = "no TLS context";
    return nullptr;
  }
  auto session = std::make_unique<tls_session>(private_tag{});
  session->ssl_.reset(SSL_new(context->native()));
  // Both BIOs are made before the check so that one test covers all three; bio_ptr frees whichever
  // exist on failure.
  bio_ptr in(BIO_new(BIO_s_mem()));
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!session->ssl_ || !in || !out) {
    *error = "cannot create a TLS session: " + tls_error_text("out of memory");
    return nullptr;
  }
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in.get(), -1);
  // The raw pointers are taken before release(); SSL_set_bio makes ssl_ their owner, so they stay
  // valid as long as ssl_.
  session->network_in_ = in.get();
  session->network_out_ = out.get();
  SSL_set_bio(session->ssl_.get(), in.release(), out.release());  // the session owns both
  SSL_set_accept_state(session->ssl_.get());
  session->context_ = std::move(context);
  return session;
}

bool tls_session::feed(const uint8_t* data, size_t size) {
  // A failed session keeps failing, and a closed one drops the bytes but reports success.
  if (state_ == tls_state::failed) return false;
  if (state_ == tls_state::closed) return true;
  while (size > 0) {
    size_t chunk = std::min(size, MAX_CHUNK);
    size_t written = 0;
    if (BIO_write_ex(network_in_, data, chunk, &written) != 1) {
      set_failed(SSL_ERROR_SSL, "buffering received bytes");
      return false;
    }
    data += written;
    size -= written;
  }
  advance();
  return state_ != tls_state::failed;
}

void tls_session::advance() {
  ERR_clear_error();
  if (state_ == tls_state::handshaking) {
    // The input BIO's eof return of -1 makes a drained buffer show up as SSL_ERROR_WANT_READ,
    // which only waits for more.
    int r = SSL_do_handshake(ssl_.get());
    if (r != 1) {
      int err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        set_failed(err, "handshake");
      }
      return;
    }
    state_ = tls_state::open;
    // Plaintext queued by send() during the handshake is encrypted now; that send can fail, so the
    // state is checked again.
    flush_queued_plaintext();
    if (state_ != tls_state::open) return;
  }
  // No return after the handshake ends, so application data that came in the same feed as the
  // client's Finished is decrypted at once.
  if (state_ != tls_state::open) return;
  for (;;) {
    uint8_t buf[16384];
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &got) == 1) {
      plaintext_in_.insert(plaintext_in_.end(), buf, buf + got);
      continue;
    }
    // SSL_read_ex returns 0 on failure, and that value is what SSL_get_error is passed.
    int err = SSL_get_error(ssl_.get(), 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = tls_state::closed;
      return;
    }
    set_failed(err, "reading");
    return;
  }
}

void tls_session::flush_queued_plaintext() {
  std::vector<uint8_t> queued;
  queued.swap(plaintext_out_);
  if (!queued.empty()) send(queued.data(), queued.size());
}

void tls_session::take_plaintext(std::vector<uint8_t>* out) {
  // An empty *out just takes the buffer by swap, with no copy; otherwise the bytes are appended
  // after what *out holds.
  if (out->empty()) {
    out->swap(plaintext_in_);
  } else {
    out->insert(out->end(), plaintext_in_.begin(), plaintext_in_.end());
  }
  plaintext_in_.clear();
}

bool tls_session::send(const uint8_t* data, size_t size) {
  if (state_ == tls_state::failed || state_ == tls_state::closed) return false;
  // While handshaking nothing is encrypted yet, but the call still returns true.
  if (state_ == tls_state::handshaking) {
    plaintext_out_.insert(plaintext_out_.end(), data, data + size);
    return true;
  }
  ERR_clear_error();
  while (size > 0) {
    size_t chunk = std::min(size, MAX_CHUNK);
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data, chunk, &written) != 1) {
      set_failed(SSL_get_error(ssl_.get(), 0), "writing");
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

void tls_session::shutdown() {
  if (state_ == tls_state::failed) return;
  ERR_clear_error();
  // During the handshake there is nothing to close politely.
  if (state_ != tls_state::handshaking) SSL_shutdown(ssl_.get());
  ERR_clear_error();
  state_ = tls_state::closed;
}

size_t tls_session::pending_ciphertext() const noexcept { return BIO_ctrl_pending(network_out_); }

size_t tls_session::take_ciphertext(uint8_t* out, size_t capacity) {
  size_t got = 0;
  if (capacity == 0 || BIO_read_ex(network_out_, out, capacity, &got) != 1) return 0;
  return got;
}

void tls_session::take_ciphertext(std::vector<uint8_t>* out) {
  size_t pending = pending_ciphertext();
  if (pending == 0) return;
  size_t old = out->size();
  // Grows to the pending size, then shrinks to what was actually read; with old 10 and pending
  // 517, *out ends at 527 when all 517 arrive.
  out->resize(old + pending);
  out->resize(old + take_ciphertext(out->data() + old, pending));
}

void tls_session::set_failed(int ssl_error, const char* during) {
  state_ = tls_state::failed;
  std::string detail;
  // The verify result is X509_V_OK when no certificate was checked, so this adds text only for a
  // refused certificate.
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    detail = std::string("client certificate refused: ") + X509_verify_cert_error_string(verify);
  }
  std::string queue = tls_error_text("");
  if (!queue.empty()) {
    if (!detail.empty()) detail += "; ";
    detail += queue;
  }
  // With no other detail, SSL_ERROR_SYSCALL becomes a truncation message and any other code
  // becomes "error N".
  if (detail.empty()) {
    detail = ssl_error == SSL_ERROR_SYSCALL ? "the stream ended inside a record"
                                            : "error " + std::to_string(ssl_error);
  }
  error_ = std::string("TLS ") + during + " failed: " + detail;
  // Plaintext held for after the handshake can never be sent once the session has failed.
  plaintext_out_.clear();
}

std::string tls_session::peer_common_name() const {
  if (state_ == tls_state::handshaking || state_ == tls_state::failed) return {};
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (!cert || SSL_get_verify_result(ssl_.get()) != X509_V_OK) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* raw = nullptr;
  int len = ASN1_STRING_to_UTF8(&raw, data);
  if (len < 0) return {};
  std::unique_ptr<unsigned char, openssl_buffer_free> utf8(raw);
  std::string name(reinterpret_cast<const char*>(utf8.get()), static_cast<size_t>(len));
  // A name with an embedded NUL is refused, so its std::string and C-string forms cannot differ.
  if (name.find('\0') != std::string::npos) return {};
  return name;
}

std::string tls_session::alpn_protocol() const {
  const unsigned char* name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &name, &len);
  // The selected name is not NUL-terminated, so its length is passed explicitly; it is null when
  // ALPN chose nothing.
  return name ? std::string(reinterpret_cast<const char*>(name), len) : std::string();
}

std::string tls_session::protocol_version() const {
  if (state_ == tls_state::handshaking) return {};
  return SSL_get_version(ssl_.get());
}

}  // namespace bvm
