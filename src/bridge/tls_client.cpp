#include "bridge/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/socket.h"

#include <openssl/x509v3.h>

namespace bvm {
namespace {

bool refuse(std::string* error, const std::string& key, const std::string& why) {
  *error = "Invalid configuration: " + key + ": " + why;
  return false;
}

// The reason of the newest OpenSSL error ("certificate verify failed"),
// without the codes and library names of its full form; the queue is
// emptied.
std::string openssl_reason(const char* fallback) {
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Opened once up front so that a missing file is named as such rather than
// as OpenSSL's parse error.
bool readable(const std::string& path, const std::string& key, std::string* error) {
  const std::string why = os::unreadable_reason(path);
  return why.empty() || refuse(error, key, why);
}

std::vector<unsigned char> alpn_wire(const std::vector<std::string>& names) {
  std::vector<unsigned char> wire;
  for (const std::string& n : names) {
    wire.push_back(static_cast<unsigned char>(n.size()));
    wire.insert(wire.end(), n.begin(), n.end());
  }
  return wire;
}

}  // namespace

std::shared_ptr<const bridge_tls_context> bridge_tls_context::build(const bridge_tls& tls,
                                                                    const std::string& key,
                                                                    std::string* error) {
  ERR_clear_error();
  if ((!tls.ca.empty() && !readable(tls.ca, key + ".ca", error)) ||
      (!tls.cert.empty() && !readable(tls.cert, key + ".cert", error)) ||
      (!tls.key.empty() && !readable(tls.key, key + ".key", error))) {
    return nullptr;
  }
  auto context = std::make_shared<bridge_tls_context>(private_tag{});
  context->settings_ = tls;
  context->settings_.context.reset();
  context->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = context->ctx_.get();
  if (ctx == nullptr) {
    refuse(error, key, "cannot create a TLS context: " + openssl_reason("out of memory"));
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx, tls.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1) {
    refuse(error, key + ".min_version", openssl_reason("cannot set the lowest TLS version"));
    return nullptr;
  }
  if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, tls.ciphers.c_str()) != 1) {
    refuse(error, key + ".ciphers", "no usable TLS 1.2 cipher in \"" + tls.ciphers + "\"");
    return nullptr;
  }
  if (!tls.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, tls.ciphersuites.c_str()) != 1) {
    refuse(error, key + ".ciphersuites", "no usable TLS 1.3 suite in \"" + tls.ciphersuites + "\"");
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The bridge's output buffer moves and grows between a write that would
  // block and its retry; OpenSSL must accept the same bytes at a new place.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls.ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, tls.ca.c_str(), nullptr) != 1) {
      refuse(error, key + ".ca", "no CA certificate in " + tls.ca + ": " + openssl_reason("?"));
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    refuse(error, key + ".ca", "cannot load the system's trust store: " + openssl_reason("?"));
    return nullptr;
  }
  if (!tls.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1) {
      refuse(error, key + ".cert", "no certificate in " + tls.cert + ": " + openssl_reason("?"));
      return nullptr;
    }
    // Read apart from the certificate so that a key that cannot be read
    // and one that belongs to another certificate are told apart.
    bio_ptr file(BIO_new_file(tls.key.c_str(), "r"));
    std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>> pkey(
        file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
      refuse(error, key + ".key", "no private key in " + tls.key + ": " + openssl_reason("?"));
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      refuse(error, key + ".key", "the key does not belong to the certificate " + tls.cert);
      return nullptr;
    }
  }
  if (!tls.alpn.empty()) {
    std::vector<unsigned char> wire = alpn_wire(tls.alpn);
    // Unlike most OpenSSL calls this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      refuse(error, key + ".alpn", "cannot offer these protocols");
      return nullptr;
    }
  }
  SSL_CTX_set_verify(ctx, tls.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return context;
}

const char* bridge_tls_context::version_floor() const noexcept {
  return settings_.tls13_only ? "TLSv1.3" : "TLSv1.2+";
}

bool bridge_tls_contexts_create(std::vector<bridge_config>* bridges, std::string* error) {
  std::vector<std::shared_ptr<const bridge_tls_context>> built(bridges->size());
  for (size_t i = 0; i < bridges->size(); ++i) {
    const bridge_config& b = (*bridges)[i];
    if (!b.has_tls) continue;
    built[i] = bridge_tls_context::build(b.tls, "bridges[" + std::to_string(i) + "].tls", error);
    if (!built[i]) return false;
  }
  for (size_t i = 0; i < bridges->size(); ++i) (*bridges)[i].tls.context = std::move(built[i]);
  return true;
}

bool bridge_tls_stream::open(const bridge_tls_context& context, int fd, const std::string& host) {
  ERR_clear_error();
  wants_write_ = false;
  error_.clear();
  ssl_.reset(SSL_new(context.native()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) {
    error_ = "TLS: " + openssl_reason("cannot start a TLS connection");
    ssl_.reset();
    return false;
  }
  const bridge_tls& s = context.settings();
  const std::string& name = s.server_name.empty() ? host : s.server_name;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  // An address is checked against the certificate's IP entries and is not
  // sent as SNI, which carries host names only.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl_.get(), name.c_str()) != 1) {
      error_ = "TLS: cannot use the server name " + name;
      ssl_.reset();
      return false;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  SSL_set_connect_state(ssl_.get());
  return true;
}

void bridge_tls_stream::set_failure(int ret, const char* during) {
  int e = SSL_get_error(ssl_.get(), ret);
  std::string text;
  if (e == SSL_ERROR_SSL) {
    text = openssl_reason("protocol error");
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  } else if (e == SSL_ERROR_ZERO_RETURN) {
    text = "the upstream closed the connection";
  } else {
    ERR_clear_error();
    text = std::string("connection lost ") + during;
  }
  error_ = "TLS: " + text;
}

bridge_tls_stream::step bridge_tls_stream::handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return step::done;
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ) return step::want_read;
  if (e == SSL_ERROR_WANT_WRITE) return step::want_write;
  set_failure(r, "during the handshake");
  return step::failed;
}

long bridge_tls_stream::read(uint8_t* buf, size_t n) {
  ERR_clear_error();
  wants_write_ = false;
  size_t got = 0;
  int r = SSL_read_ex(ssl_.get(), buf, n, &got);
  if (r == 1) return static_cast<long>(got);
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ) return os::IO_WOULD_BLOCK;
  if (e == SSL_ERROR_WANT_WRITE) {
    wants_write_ = true;
    return os::IO_WOULD_BLOCK;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  set_failure(r, "while reading");
  return os::IO_ERROR;
}

long bridge_tls_stream::write(const uint8_t* bytes, size_t n) {
  ERR_clear_error();
  wants_write_ = false;
  size_t put = 0;
  int r = SSL_write_ex(ssl_.get(), bytes, n, &put);
  if (r == 1) return static_cast<long>(put);
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_WRITE) {
    wants_write_ = true;
    return 0;
  }
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_SYSCALL && take_pending_alert()) return os::IO_ERROR;
  set_failure(r, "while writing");
  return os::IO_ERROR;
}

// A TLS 1.3 server judges the client's certificate after the client's
// handshake is done, so its refusal (an alert, then the close) can meet the
// client's first write: the write fails on the closed socket while the alert
// that says why waits unread. True when a read finds such an alert, which
// then becomes the error; the link is failing either way.
bool bridge_tls_stream::take_pending_alert() {
  ERR_clear_error();
  uint8_t scratch[512];
  size_t got = 0;
  int r = SSL_read_ex(ssl_.get(), scratch, sizeof scratch, &got);
  if (r == 1 || SSL_get_error(ssl_.get(), r) != SSL_ERROR_SSL) {
    ERR_clear_error();
    return false;
  }
  set_failure(r, "while writing");
  return true;
}

bool bridge_tls_stream::has_buffered() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

std::string bridge_tls_stream::version() const {
  return ssl_ ? std::string(SSL_get_version(ssl_.get())) : std::string();
}

}  // namespace bvm
