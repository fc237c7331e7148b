// SHA-1: published vectors, lengths around the block boundaries, and the
// WebSocket accept value.
#include "codec/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace bvm {
namespace {

// Writes the 20 digest bytes as 40 lower-case hex digits, high nibble first, to compare with the
// published digests.
std::string to_hex(const uint8_t digest[20]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 20; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 15];
  }
  return hex;
}

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// bv_sha1's result is checked inside the helper, so a failed call is reported in the calling test.
std::string sha1_hex(std::string_view message) {
  uint8_t digest[SHA1_DIGEST_BYTES];
  EXPECT_TRUE(bv_sha1(bytes_of(message), message.size(), digest));
  return to_hex(digest);
}

TEST(Sha1, PublishedVectors) {
  struct vector_case {
    std::string_view piece;
    size_t repeat;
    std::string_view digest;
  };
  // FIPS 180-4 examples and RFC 3174 section 7.3.
  const vector_case cases[] = {
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsm"
       "nopqrstnopqrstu",
       1, "a49b2446a02c645bf419f995b67091253a04a259"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Each message is piece repeated repeat times, so the one-million 'a' row spans many 64-byte
  // blocks.
  for (const auto& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.repeat; ++i) message += c.piece;
    EXPECT_EQ(sha1_hex(message), c.digest) << c.piece << " x " << c.repeat;
  }
}

// Lengths around 55/56 and 64 bytes decide whether the trailer fits into the
// last block or needs one more; digests from an independent implementation.
TEST(Sha1, TrailerAroundBlockBoundaries) {
  struct length_case {
    size_t n;
    std::string_view digest;
  };
  // SHA-1 appends a 0x80 byte and an 8-byte length. 55 bytes plus those 9 fill one 64-byte block
  // exactly, while 56 bytes need a second block. Rows 119 and 120 repeat the same split one block
  // later.
  const length_case cases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {128, "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha1_hex(std::string(c.n, 'a')), c.digest) << c.n << " bytes";
}

TEST(Sha1, EmptyInputMayBeNull) {
  uint8_t digest[SHA1_DIGEST_BYTES];
  // A null pointer with length 0 is accepted and gives the same digest as the empty message in
  // PublishedVectors.
  ASSERT_TRUE(bv_sha1(nullptr, 0, digest));
  EXPECT_EQ(to_hex(digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// RFC 6455 section 1.3: the handshake's accept value.
TEST(Sha1, WebSocketAcceptExample) {
  // The example key followed by the fixed GUID of RFC 6455. Its digest, base64-encoded, is the
  // accept value.
  const std::string key_and_guid =
      std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA1_DIGEST_BYTES];
  ASSERT_TRUE(bv_sha1(bytes_of(key_and_guid), key_and_guid.size(), digest));
  // This uses the same 64-byte buffer size as the handshake, and the 28-character text fits in it.
  char accept[64];
  bv_base64_encode(digest, sizeof digest, accept, sizeof accept);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace bvm
