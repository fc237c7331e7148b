// Password hashes in the two forms a mosquitto_passwd file holds, written
// after the user name and a colon:
//
//   $7$ITERATIONS$SALT$HASH   PBKDF2-HMAC-SHA512 (the tool's default)
//   $6$SALT$HASH              one SHA-512 over the password then the salt
//                             (the tool's `-H sha512`, kept for old files)
//
// SALT and HASH are Base64; HASH is always the 64 bytes of SHA-512. The
// password is hashed in full, whatever its length, and the comparison takes
// the same time whichever byte differs, so neither a cut nor the timing lets
// a client guess a password piece by piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bvm {

enum class password_scheme : uint8_t {
  pbkdf2_sha512,  // $7$
  salted_sha512,  // $6$
};

struct password_hash {
  password_scheme scheme = password_scheme::pbkdf2_sha512;
  uint32_t iterations = 0;  // $7$ only; 0 for $6$
  std::vector<uint8_t> salt;
  std::vector<uint8_t> digest;  // 64 bytes
};

// The iteration count mosquitto_passwd writes, and the one new hashes get.
inline constexpr uint32_t PASSWORD_DEFAULT_ITERATIONS = 101;
// The highest count a file may ask for: one check must not hold the network
// loop for seconds.
inline constexpr uint32_t PASSWORD_MAX_ITERATIONS = 1'000'000;
// The salt length the tool writes, and the limits a file's salt must keep.
inline constexpr size_t PASSWORD_SALT_BYTES = 12;
inline constexpr size_t PASSWORD_MAX_SALT_BYTES = 64;
inline constexpr size_t PASSWORD_DIGEST_BYTES = 64;

// Reads the hash field (all the text after the user name's colon). Returns
// false with the reason in *error when it is neither form, a number or
// Base64 text is malformed, the salt is empty or longer than
// PASSWORD_MAX_SALT_BYTES, the digest is not 64 bytes or the iteration count
// is 0 or above PASSWORD_MAX_ITERATIONS.
[[nodiscard]] bool password_hash_parse(std::string_view field, password_hash* out,
                                       std::string* error);

// True when password hashes to the stored digest. Constant time in the
// comparison; false when hashing fails (no memory).
[[nodiscard]] bool password_hash_verify(const password_hash& hash,
                                        std::string_view password) noexcept;

// A new field for password: a fresh random salt of PASSWORD_SALT_BYTES from
// the system's generator, and for $7$ PASSWORD_DEFAULT_ITERATIONS, as the
// tool writes them. $6$ is for files that old brokers read: much cheaper to
// attack. Returns false with the reason in *error when random bytes or
// hashing fail.
[[nodiscard]] bool password_hash_make(std::string_view password, std::string* field,
                                      std::string* error,
                                      password_scheme scheme = password_scheme::pbkdf2_sha512);

// The field text of a parsed hash, as the tool writes it.
std::string password_hash_text(const password_hash& hash);

}  // namespace bvm
