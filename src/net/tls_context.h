// The server side of TLS on a listener: its certificate chain and key, the
// client certificates it asks for, and the protocol choices every
// connection of the listener shares. A context is immutable once built;
// tls_context_slot swaps in a new one at a reload while connections made
// earlier keep theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/tls_settings.h"
#include "net/openssl_ptr.h"

namespace bvm {

// Which setting a failed build() is about, so a configuration error can
// name the key the host has to change.
enum class tls_setting_field : uint8_t { none, cert, key, ca, alpn, ciphers, ciphersuites };

class tls_context {
 public:
  // Loads the files and checks that key and certificate belong together.
  // TLS 1.2 is the lowest version; TLS 1.2 offers only forward-secret AEAD
  // suites (ECDHE with AES-GCM or ChaCha20-Poly1305); renegotiation is off.
  // Returns null with the reason in *error (and the setting it is about in
  // *field when one is given).
  static std::shared_ptr<const tls_context> build(const tls_settings& settings, std::string* error,
                                                  tls_setting_field* field = nullptr);

  SSL_CTX* native() const noexcept { return ctx_.get(); }
  tls_client_cert client_cert() const noexcept { return client_cert_; }

  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  // Public for make_shared; use build().
  struct private_tag {};
  explicit tls_context(private_tag) {}

 private:
  static int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_len,
                         const unsigned char* offered, unsigned int offered_len,
                         void* self) noexcept;

  ssl_ctx_ptr ctx_;
  tls_client_cert client_cert_ = tls_client_cert::none;
  std::vector<uint8_t> alpn_wire_;  // length-prefixed names, ALPN's wire form
};

// The context new connections of one listener use. reload() builds a new one
// from the files and takes it only when that works; current() may run on
// another thread meanwhile.
class tls_context_slot {
 public:
  std::shared_ptr<const tls_context> current() const;
  // Returns false with the reason in *error and keeps the old context when
  // the new one cannot be built.
  bool reload(const tls_settings& settings, std::string* error);
  // Puts a context built elsewhere in force (several listeners reloaded as
  // one: all are built before any is replaced).
  void replace(std::shared_ptr<const tls_context> context);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const tls_context> current_;
};

// The text of OpenSSL's error queue for this thread, oldest first, joined
// by "; " (the queue is emptied); fallback when it is empty.
std::string tls_error_text(const char* fallback);

}  // namespace bvm
