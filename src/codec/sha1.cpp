/*
 * Computes a SHA-1 digest in one call through the crypto library's EVP interface.
 */
#include "codec/sha1.h"

#include <openssl/evp.h>

namespace bvm {

bool bv_sha1(const uint8_t* data, size_t len, uint8_t digest[SHA1_DIGEST_BYTES]) noexcept {
  // An empty input is hashed from this static byte, so a null data pointer never reaches
  // EVP_Digest.
  static constexpr uint8_t NO_BYTES = 0;
  unsigned int written = 0;
  return EVP_Digest(len == 0 ? &NO_BYTES : data, len, digest, &written, EVP_sha1(), nullptr) == 1 &&
         written == SHA1_DIGEST_BYTES;
}

}  // namespace bvm
