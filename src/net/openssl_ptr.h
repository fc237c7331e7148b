// Owning pointers for the OpenSSL objects the TLS code holds, so that every
// path out of a function frees them.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>

#include <openssl/x509.h>

namespace bvm {

template <typename T, void (*Free)(T*)>
struct openssl_deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, openssl_deleter<SSL_CTX, SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, openssl_deleter<SSL, SSL_free>>;
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;

}  // namespace bvm
