// A throw-away certificate authority for the TLS tests and the TLS fuzz
// target: keys and certificates made with OpenSSL's API at run time and
// written as PEM files into a temporary folder, which goes away with the
// object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bvm::test_pki {

struct pkey_free {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct x509_free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct ext_free {
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
struct file_close {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

struct identity {
  pkey_ptr key;
  x509_ptr cert;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

enum class role { ca, server, client };

// A P-256 key and a certificate for it, valid from now + not_before to
// now + not_after seconds, signed by issuer (null: self-signed).
inline identity make_identity(const char* common_name, role kind, const identity* issuer,
                              long not_before = -3600, long not_after = 86400) {
  static long serial = 1;
  identity out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  check(out.key && cert, "key or certificate");
  check(X509_set_version(cert, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  check(X509_gmtime_adj(X509_getm_notBefore(cert), not_before) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), not_after) != nullptr, "not after");
  check(X509_set_pubkey(cert, out.key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "common name");
  X509* issuer_cert = issuer ? issuer->cert.get() : nullptr;
  check(X509_set_issuer_name(cert, issuer_cert ? X509_get_subject_name(issuer_cert) : name) == 1,
        "issuer");
  switch (kind) {
    case role::ca:
      add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case role::server:
      add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert, issuer_cert, NID_subject_alt_name, "DNS:localhost");
      add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      break;
    case role::client:
      add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert, issuer_cert, NID_ext_key_usage, "clientAuth");
      break;
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  check(X509_sign(cert, signer, EVP_sha256()) > 0, "signature");
  return out;
}

// The files of one test run.
class pki_folder {
 public:
  pki_folder() {
    char tmpl[] = "/tmp/bv-tls-XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temporary folder");
    dir_ = tmpl;
  }
  ~pki_folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pki_folder(const pki_folder&) = delete;
  pki_folder& operator=(const pki_folder&) = delete;

  // Writes name.pem (the certificate, then the issuer's when given) and
  // name.key; returns the path without the suffix.
  std::string write(const std::string& name, const identity& id,
                    const identity* chain_issuer = nullptr) const {
    const std::string base = (dir_ / name).string();
    {
      std::unique_ptr<std::FILE, file_close> f(std::fopen((base + ".pem").c_str(), "w"));
      check(f && PEM_write_X509(f.get(), id.cert.get()) == 1, "certificate file");
      if (chain_issuer) {
        check(PEM_write_X509(f.get(), chain_issuer->cert.get()) == 1, "chain file");
      }
    }
    std::unique_ptr<std::FILE, file_close> f(std::fopen((base + ".key").c_str(), "w"));
    check(f && PEM_write_PrivateKey(f.get(), id.key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                   1,
          "key file");
    return base;
  }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  std::filesystem::path dir_;
};

// The usual cast: a CA, a server certificate for "localhost", a client
// certificate "device-1", an expired client certificate, and a client
// certificate from another CA. Paths without ".pem" / ".key".
struct standard_pki {
  pki_folder folder;
  std::string ca, server, client, expired, stranger, other_ca;

  standard_pki() {
    identity ca_id = make_identity("Test CA", role::ca, nullptr);
    identity other_id = make_identity("Other CA", role::ca, nullptr);
    ca = folder.write("ca", ca_id);
    other_ca = folder.write("other-ca", other_id);
    server = folder.write("server", make_identity("localhost", role::server, &ca_id));
    client = folder.write("client", make_identity("device-1", role::client, &ca_id));
    expired =
        folder.write("expired", make_identity("device-old", role::client, &ca_id, -7200, -3600));
    stranger = folder.write("stranger", make_identity("device-1", role::client, &other_id));
  }
};

}  // namespace bvm::test_pki
