// TLS between a bridge and its upstream: the client context built from a
// bridge's "tls" object when the host configures, and one encrypted stream
// over the bridge's non-blocking socket.
//
// The upstream's certificate is verified by default, against the name the
// bridge dialled (or tls.server_name): a bridge carries a site's messages,
// and an unverified peer could read and change all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/bridge_config.h"
#include "net/openssl_ptr.h"

namespace bvm {

class bridge_tls_context {
 public:
  // Reads the files and checks the choices; null with *error naming the key
  // under key ("bridges[0].tls.ca: cannot read ...") when that fails.
  static std::shared_ptr<const bridge_tls_context> build(const bridge_tls& tls,
                                                         const std::string& key,
                                                         std::string* error);

  SSL_CTX* native() const noexcept { return ctx_.get(); }
  const bridge_tls& settings() const noexcept { return settings_; }
  // "TLSv1.3" or "TLSv1.2+" for the report.
  const char* version_floor() const noexcept;

  bridge_tls_context(const bridge_tls_context&) = delete;
  bridge_tls_context& operator=(const bridge_tls_context&) = delete;
  struct private_tag {};  // public for make_shared; use build()
  explicit bridge_tls_context(private_tag) {}

 private:
  ssl_ctx_ptr ctx_;
  bridge_tls settings_;  // without its context pointer
};

// Every bridge's context, built before any is kept; on a refusal *error
// holds "Invalid configuration: bridges[N].tls...: why".
bool bridge_tls_contexts_create(std::vector<bridge_config>* bridges, std::string* error);

class bridge_tls_stream {
 public:
  enum class step { done, want_read, want_write, failed };

  // Starts the client side over a connected socket; host is the address's
  // host, used for SNI and the certificate check unless server_name is set.
  bool open(const bridge_tls_context& context, int fd, const std::string& host);
  step handshake();
  // Plaintext read: > 0 bytes, IO_WOULD_BLOCK, 0 at the peer's close,
  // IO_ERROR on a failure (see error()).
  long read(uint8_t* buf, size_t n);
  // Plaintext written: the bytes taken (0: try again later) or IO_ERROR.
  long write(const uint8_t* bytes, size_t n);
  // The last read or write stopped because TLS must send first.
  bool wants_write() const noexcept { return wants_write_; }
  // Decrypted bytes held back from the last record, which the socket's
  // readiness will not announce.
  bool has_buffered() const;
  // "TLS: certificate verify failed (self-signed certificate)".
  const std::string& error() const noexcept { return error_; }
  // The negotiated version ("TLSv1.3"), or "" before the handshake.
  std::string version() const;

 private:
  void set_failure(int ret, const char* during);
  bool take_pending_alert();

  ssl_ptr ssl_;
  bool wants_write_ = false;
  std::string error_;
};

}  // namespace bvm
