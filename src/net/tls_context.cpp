#include "net/tls_context.h"

#include <openssl/err.h>

#include <algorithm>

#include <openssl/x509.h>

namespace bvm {
namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption only;
// TLS 1.3 keeps OpenSSL's defaults, which are all of that kind.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sessions resumed with a client certificate need an id context; without
// one OpenSSL refuses the resumption.
constexpr unsigned char SESSION_ID_CONTEXT[] = "brelvane-mqtt";

bool fail(std::string* error, const std::string& what) {
  *error = what + ": " + tls_error_text("unknown error");
  return false;
}

}  // namespace

std::string tls_error_text(const char* fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

std::shared_ptr<const tls_context> tls_context::build(const tls_settings& settings,
                                                      std::string* error,
                                                      tls_setting_field* field) {
  tls_setting_field ignored = tls_setting_field::none;
  if (field == nullptr) field = &ignored;
  *field = tls_setting_field::none;
  ERR_clear_error();
  auto context = std::make_shared<tls_context>(private_tag{});
  context->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context->ctx_.get();
  if (!ctx) {
    fail(error, "cannot create a TLS context");
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx, settings.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) !=
      1) {
    fail(error, "cannot set the lowest TLS version");
    return nullptr;
  }
  const std::string ciphers = settings.ciphers.empty() ? TLS12_CIPHERS : settings.ciphers;
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    *field = tls_setting_field::ciphers;
    fail(error, "no usable TLS 1.2 cipher in \"" + ciphers + "\"");
    return nullptr;
  }
  if (!settings.ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(ctx, settings.ciphersuites.c_str()) != 1) {
    *field = tls_setting_field::ciphersuites;
    fail(error, "no usable TLS 1.3 suite in \"" + settings.ciphersuites + "\"");
    return nullptr;
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);

  if (settings.cert_chain_file.empty() || settings.key_file.empty()) {
    *field = settings.cert_chain_file.empty() ? tls_setting_field::cert : tls_setting_field::key;
    *error = "a TLS listener needs a certificate file and a key file";
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_chain_file.c_str()) != 1) {
    *field = tls_setting_field::cert;
    fail(error, "cannot load the certificate chain " + settings.cert_chain_file);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *field = tls_setting_field::key;
    // OpenSSL already compares the key with the certificate here; say so
    // plainly rather than as a failure to load.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      fail(error, "the private key " + settings.key_file + " does not belong to the certificate");
      return nullptr;
    }
    fail(error, "cannot load the private key " + settings.key_file);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *field = tls_setting_field::key;
    fail(error, "the private key does not belong to the certificate");
    return nullptr;
  }

  context->client_cert_ = settings.client_cert;
  if (settings.client_cert != tls_client_cert::none) {
    *field = tls_setting_field::ca;
    if (settings.ca_file.empty()) {
      *error = "client certificates need a CA file";
      return nullptr;
    }
    if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
      fail(error, "cannot load the CA file " + settings.ca_file);
      return nullptr;
    }
    // The CA names go into the certificate request, so a client with
    // several certificates can pick the right one.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ca_file.c_str());
    if (!names) {
      fail(error, "the CA file " + settings.ca_file + " holds no certificate");
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
    int mode = SSL_VERIFY_PEER;
    if (settings.client_cert == tls_client_cert::required) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    *field = tls_setting_field::none;
  }

  for (const auto& name : settings.alpn) {
    if (name.empty() || name.size() > 255) {
      *field = tls_setting_field::alpn;
      *error = "an ALPN protocol name must have 1 to 255 bytes";
      return nullptr;
    }
    context->alpn_wire_.push_back(static_cast<uint8_t>(name.size()));
    context->alpn_wire_.insert(context->alpn_wire_.end(), name.begin(), name.end());
  }
  if (!context->alpn_wire_.empty()) {
    SSL_CTX_set_alpn_select_cb(ctx, &tls_context::select_alpn, context.get());
  }
  return context;
}

// Our preference order: the first of our names the client also offers.
int tls_context::select_alpn(SSL*, const unsigned char** out, unsigned char* out_len,
                             const unsigned char* offered, unsigned int offered_len,
                             void* self) noexcept {
  const auto& ours = static_cast<const tls_context*>(self)->alpn_wire_;
  for (size_t i = 0; i < ours.size(); i += 1 + size_t{ours[i]}) {
    const uint8_t* name = ours.data() + i + 1;
    const uint8_t len = ours[i];
    for (unsigned int j = 0; j < offered_len;) {
      const unsigned int theirs = offered[j];
      if (theirs > offered_len - j - 1) break;  // malformed list: stop
      if (theirs == len && std::equal(name, name + len, offered + j + 1)) {
        *out = offered + j + 1;
        *out_len = len;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + theirs;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::shared_ptr<const tls_context> tls_context_slot::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void tls_context_slot::replace(std::shared_ptr<const tls_context> context) {
  std::lock_guard lock(mutex_);
  current_.swap(context);
}  // the old context goes after the lock: its sessions may still hold it

bool tls_context_slot::reload(const tls_settings& settings, std::string* error) {
  auto fresh = tls_context::build(settings, error);
  if (!fresh) return false;
  std::lock_guard lock(mutex_);
  current_ = std::move(fresh);
  return true;
}

}  // namespace bvm
