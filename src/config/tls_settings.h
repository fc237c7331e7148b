// What one TLS listener is configured with: its files and protocol choices,
// as plain values. The broker's configuration holds them; net/tls_context.h
// builds an OpenSSL context from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace bvm {

enum class tls_client_cert : uint8_t {
  none,      // not asked for
  optional,  // asked for; a client without one is accepted, a bad one is not
  required,  // a client without a valid one fails the handshake
};

struct tls_settings {
  std::string cert_chain_file;  // PEM: the server's certificate, then intermediates
  std::string key_file;         // PEM: its private key
  std::string ca_file;          // PEM: the CAs client certificates must chain to
  tls_client_cert client_cert = tls_client_cert::none;
  // Application protocols offered through ALPN, most preferred first (for
  // example "mqtt"); empty: no ALPN. A client that offers ALPN but none of
  // these fails the handshake, as RFC 7301 asks; one that offers none is
  // accepted without.
  std::vector<std::string> alpn;
  // TLS 1.2 cipher list and TLS 1.3 suites in OpenSSL's syntax; empty: the
  // forward-secret AEAD defaults below.
  std::string ciphers;
  std::string ciphersuites;
  bool tls13_only = false;  // the lowest version is TLS 1.3 rather than 1.2
};

// What a refused "alpn" value of a configuration is told.
inline constexpr const char* TLS_ALPN_WANTED =
    "must be an array of protocol names of 1 to 255 bytes";

// A configuration's "alpn" value (of a listener or a bridge): at most 16
// protocol names of 1 to 255 bytes, appended to *out. False when v is not
// such an array.
[[nodiscard]] bool tls_alpn_read(const rapidjson::Value& v, std::vector<std::string>* out);

}  // namespace bvm
