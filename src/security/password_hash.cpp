/*
 * Reads, writes, creates and verifies password hash fields in two forms: "$7$ITER$SALT$DIGEST" for
 * PBKDF2-HMAC-SHA512 and "$6$SALT$DIGEST" for a single salted SHA-512. password_hash_parse splits
 * a field into a password_hash; compute derives a digest from a hash's scheme and salt;
 * password_hash_verify compares that digest with the stored one in constant time.
 * password_hash_make draws a random salt, computes the digest and formats it with
 * password_hash_text, whose output password_hash_parse reads back.
 */
#include "security/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <memory>

#include "codec/base64.h"

namespace bvm {
namespace {

// The deleter frees the digest context on every return path of compute.
struct md_ctx_free {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Strict Base64: the decoder stops at the first "=", so anything after it
// must be padding only; an empty text is no value.
bool decode_b64(std::string_view text, std::vector<uint8_t>* out) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  // At most two '=' may follow the first one, and nothing else may. "ab==" passes; "ab=c" and
  // "a===" are refused.
  size_t pad = text.find('=');
  if (pad != std::string_view::npos) {
    if (text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string_view::npos) {
      return false;
    }
  }
  // The copy gives fs_b64_decode a NUL-terminated text; an embedded NUL was refused above because
  // it would cut that text short.
  return fs_b64_decode(std::string(text).c_str(), out);
}

bool compute(const password_hash& hash, std::string_view password, uint8_t* digest) noexcept {
  // OpenSSL takes int lengths here, so larger inputs are refused rather than truncated.
  if (hash.salt.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      password.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  if (hash.scheme == password_scheme::pbkdf2_sha512) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), hash.salt.data(),
                             static_cast<int>(hash.salt.size()), static_cast<int>(hash.iterations),
                             EVP_sha512(), static_cast<int>(PASSWORD_DIGEST_BYTES), digest) == 1;
  }
  // The $6$ digest is SHA-512 over the password followed by the salt; n confirms a full 64-byte
  // output.
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), hash.salt.data(), hash.salt.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), digest, &n) == 1 && n == PASSWORD_DIGEST_BYTES;
}

}  // namespace

bool password_hash_parse(std::string_view field, password_hash* out, std::string* error) {
  password_hash h;
  std::string_view rest;
  if (field.starts_with("$7$")) {
    h.scheme = password_scheme::pbkdf2_sha512;
    rest = field.substr(3);
    size_t end = rest.find('$');
    std::string_view number = rest.substr(0, end);
    uint64_t iterations = 0;
    // from_chars accepts no sign or leading blanks, and the ptr check below refuses trailing
    // characters, so "100x" is not a number.
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), iterations);
    if (end == std::string_view::npos || number.empty() || ec != std::errc{} ||
        ptr != number.data() + number.size()) {
      *error = "the iteration count of a $7$ hash is not a number";
      return false;
    }
    // Zero and anything above the maximum are refused, so the count always fits in the uint32_t
    // cast below.
    if (iterations == 0 || iterations > PASSWORD_MAX_ITERATIONS) {
      *error =
          "the iteration count must be between 1 and " + std::to_string(PASSWORD_MAX_ITERATIONS);
      return false;
    }
    h.iterations = static_cast<uint32_t>(iterations);
    rest = rest.substr(end + 1);
  } else if (field.starts_with("$6$")) {
    h.scheme = password_scheme::salted_sha512;
    rest = field.substr(3);
  } else {
    *error = field.find('$') == std::string_view::npos
                 ? "the password is not hashed (make the file with mosquitto_passwd)"
                 : "unknown hash type (expected $7$ or $6$)";
    return false;
  }
  // The salt ends at the next '$'; everything after it is the digest.
  size_t split = rest.find('$');
  if (split == std::string_view::npos) {
    *error = "the hash has no '$' between salt and digest";
    return false;
  }
  if (!decode_b64(rest.substr(0, split), &h.salt) || h.salt.empty() ||
      h.salt.size() > PASSWORD_MAX_SALT_BYTES) {
    *error = "the salt is not Base64 of 1 to " + std::to_string(PASSWORD_MAX_SALT_BYTES) + " bytes";
    return false;
  }
  if (!decode_b64(rest.substr(split + 1), &h.digest) || h.digest.size() != PASSWORD_DIGEST_BYTES) {
    *error = "the digest is not Base64 of 64 bytes";
    return false;
  }
  *out = std::move(h);
  return true;
}

bool password_hash_verify(const password_hash& hash, std::string_view password) noexcept {
  // Guards hashes built elsewhere than by password_hash_parse, so the 64-byte compare cannot read
  // past the stored digest.
  if (hash.digest.size() != PASSWORD_DIGEST_BYTES) return false;
  uint8_t digest[PASSWORD_DIGEST_BYTES];
  if (!compute(hash, password, digest)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(digest, hash.digest.data(), PASSWORD_DIGEST_BYTES) == 0;
}

bool password_hash_make(std::string_view password, std::string* field, std::string* error,
                        password_scheme scheme) {
  password_hash h;
  h.scheme = scheme;
  // $6$ has no iteration count; compute never reads it for that scheme.
  h.iterations = scheme == password_scheme::pbkdf2_sha512 ? PASSWORD_DEFAULT_ITERATIONS : 0;
  h.salt.resize(PASSWORD_SALT_BYTES);
  if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1) {
    *error = "no random bytes for the salt";
    return false;
  }
  h.digest.resize(PASSWORD_DIGEST_BYTES);
  if (!compute(h, password, h.digest.data())) {
    *error = "hashing the password failed";
    return false;
  }
  *field = password_hash_text(h);
  return true;
}

std::string password_hash_text(const password_hash& hash) {
  // Only $7$ carries the iteration field, which matches what password_hash_parse expects.
  std::string text = hash.scheme == password_scheme::pbkdf2_sha512
                         ? "$7$" + std::to_string(hash.iterations) + "$"
                         : std::string("$6$");
  text += bv_base64_string(hash.salt.data(), hash.salt.size());
  text += '$';
  text += bv_base64_string(hash.digest.data(), hash.digest.size());
  return text;
}

}  // namespace bvm
