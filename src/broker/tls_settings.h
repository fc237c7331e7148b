// What one TLS listener is configured with: its files and protocol choices,
// as plain values. The broker's configuration holds them; net/tls_context.h
// builds an OpenSSL context from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace bvm
