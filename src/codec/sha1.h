// SHA-1, from the crypto library. The WebSocket handshake hashes the
// client's key with it to form the accept value; nothing else in the library
// uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bvm {

inline constexpr size_t SHA1_DIGEST_BYTES = 20;

// Writes the digest of len bytes (data may be null when len is 0). False
// only when the crypto library refuses: memory short, or SHA-1 disabled by
// its configuration; digest is unspecified then.
[[nodiscard]] bool bv_sha1(const uint8_t* data, size_t len,
                           uint8_t digest[SHA1_DIGEST_BYTES]) noexcept;

}  // namespace bvm
