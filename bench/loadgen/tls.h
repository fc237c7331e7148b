// TLS for the load generator's clients: one client context per run, one
// session per connection, both freed by their owners. The sessions work on
// the non-blocking socket itself, so the handshake and every record run
// inside the run's epoll loop like any other input and output.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace bvm::bench {

struct tls_settings {
  bool on = false;
  std::string cafile;        // CAs the broker's certificate must chain to
  std::string ciphersuites;  // TLS 1.3 suites to offer; empty: OpenSSL's defaults
  std::string ciphers;       // TLS 1.2 cipher list to offer; empty: OpenSSL's defaults
  int version = 0;           // 12 or 13 pins the version; 0 allows 1.2 and 1.3
};

struct ssl_ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL* s) const { SSL_free(s); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;

// A client context that verifies the broker's certificate against
// settings.cafile; null with *error set when the settings cannot be applied.
ssl_ctx_ptr tls_client_context(const tls_settings& settings, std::string* error);

// A client session on fd that checks the certificate names host (an IP
// address: the benchmark connects to loopback addresses only).
ssl_ptr tls_client_session(SSL_CTX* ctx, int fd, const std::string& host, std::string* error);

// The oldest queued OpenSSL error as text, the queue emptied; `fallback`
// when there is none.
std::string tls_error_text(const char* fallback);

}  // namespace bvm::bench
