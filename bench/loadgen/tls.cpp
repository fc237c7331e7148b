// Client contexts and sessions for --tls.
#include "tls.h"

#include <openssl/err.h>

#include <openssl/x509_vfy.h>

namespace bvm::bench {

std::string tls_error_text(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

ssl_ctx_ptr tls_client_context(const tls_settings& settings, std::string* error) {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = tls_error_text("SSL_CTX_new failed");
    return nullptr;
  }
  int lowest = settings.version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  int highest = settings.version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), lowest) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), highest) != 1) {
    *error = tls_error_text("cannot set the TLS versions");
    return nullptr;
  }
  if (!settings.ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(ctx.get(), settings.ciphersuites.c_str()) != 1) {
    *error = "--ciphersuites: " + tls_error_text("no usable TLS 1.3 suite");
    return nullptr;
  }
  if (!settings.ciphers.empty() &&
      SSL_CTX_set_cipher_list(ctx.get(), settings.ciphers.c_str()) != 1) {
    *error = "--ciphers: " + tls_error_text("no usable TLS 1.2 cipher");
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), settings.cafile.c_str(), nullptr) != 1) {
    *error = "--cafile " + settings.cafile + ": " + tls_error_text("cannot be read");
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Every connection does a full handshake: a benchmark of many clients
  // must not let the later ones skip the cost through a shared session.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Output stays in the connection's own buffer, which may grow (move)
  // between a partial write and its retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

ssl_ptr tls_client_session(SSL_CTX* ctx, int fd, const std::string& host, std::string* error) {
  ssl_ptr ssl(SSL_new(ctx));
  if (!ssl) {
    *error = tls_error_text("SSL_new failed");
    return nullptr;
  }
  if (SSL_set_fd(ssl.get(), fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
    *error = tls_error_text("cannot set up the TLS session");
    return nullptr;
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

}  // namespace bvm::bench
