// One server-side TLS connection for the readiness loop, over memory
// buffers instead of the socket: the loop reads ciphertext from the socket
// and feeds it in, takes the plaintext out, queues plaintext to send and
// writes the ciphertext that results. Nothing here blocks or touches a
// socket. Not thread-safe: one session belongs to one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/openssl_ptr.h"
#include "net/tls_context.h"

namespace bvm {

enum class tls_state : uint8_t {
  handshaking,  // waiting for the client's next handshake records
  open,         // handshake done: data flows both ways
  closed,       // the client sent close_notify; nothing more will come
  failed,       // a fatal error; error() says why. Send what take_ciphertext()
                // still gives (the alert), then close the socket
};

class tls_session {
 public:
  // Null with the reason in *error when OpenSSL cannot make the session.
  static std::unique_ptr<tls_session> create(std::shared_ptr<const tls_context> context,
                                             std::string* error);

  // Ciphertext read from the socket. Advances the handshake and decrypts
  // what it can; the plaintext collects for take_plaintext(). Returns false
  // once the session has failed (also on later calls). Bytes fed after
  // close_notify or a failure are dropped.
  bool feed(const uint8_t* data, size_t size);

  // Moves the decrypted bytes out (appends them to *out).
  void take_plaintext(std::vector<uint8_t>* out);

  // Queues plaintext for the client. Before the handshake is done it is
  // held and encrypted when it completes. False when the session is
  // closed or failed.
  bool send(const uint8_t* data, size_t size);

  // Starts an orderly close: queues close_notify.
  void shutdown();

  // Ciphertext waiting to be written to the socket (handshake records,
  // encrypted data, alerts). Check it after every feed() too, not only
  // after send(): the handshake, TLS 1.3 session tickets and key updates
  // and the alert of a failure all come out of feed().
  size_t pending_ciphertext() const noexcept;
  // Moves up to capacity bytes of it into out; returns how many.
  size_t take_ciphertext(uint8_t* out, size_t capacity);
  // Moves all of it out (appends to *out).
  void take_ciphertext(std::vector<uint8_t>* out);

  tls_state state() const noexcept { return state_; }
  bool handshake_done() const noexcept { return state_ == tls_state::open; }
  // Why the session failed; empty while it has not.
  const std::string& error() const noexcept { return error_; }

  // The subject common name of the client's certificate, once the handshake
  // is done and only when the certificate was verified against the CA file.
  // Empty otherwise (no certificate, no CN, a CN with a NUL byte).
  std::string peer_common_name() const;
  // The protocol ALPN agreed on; empty when none.
  std::string alpn_protocol() const;
  // "TLSv1.3" and the like; empty before the handshake.
  std::string protocol_version() const;

  tls_session(const tls_session&) = delete;
  tls_session& operator=(const tls_session&) = delete;

  // Public for make_unique; use create().
  struct private_tag {};
  explicit tls_session(private_tag) {}

 private:
  void advance();
  void flush_queued_plaintext();
  void set_failed(int ssl_error, const char* during);

  std::shared_ptr<const tls_context> context_;  // keeps the SSL_CTX alive
  ssl_ptr ssl_;
  BIO* network_in_ = nullptr;   // owned by ssl_: ciphertext from the client
  BIO* network_out_ = nullptr;  // owned by ssl_: ciphertext for the client
  std::vector<uint8_t> plaintext_in_;
  std::vector<uint8_t> plaintext_out_;  // held until the handshake is done
  tls_state state_ = tls_state::handshaking;
  std::string error_;
};

}  // namespace bvm
