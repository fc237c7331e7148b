// Base64 through the crypto library's block coder. That coder knows no
// partial groups, and on decoding it skips blanks around the text and keeps
// the zero bytes of "=" padding; so the text is checked against the
// alphabet here first, and the short tail is padded and trimmed here.
#include "codec/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/alloc.h"

namespace bvm {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The block coder counts in int; longer inputs go through it in slices of
// whole groups.
constexpr size_t PLAIN_SLICE = size_t{3} << 20;
constexpr size_t CODED_SLICE = PLAIN_SLICE / 3 * 4;

// Decodes n alphabet characters, n a multiple of 4, into 3n/4 bytes.
void decode_groups(const char* text, size_t n, uint8_t* out) noexcept {
  for (size_t at = 0; at < n; at += CODED_SLICE) {
    size_t slice = std::min(CODED_SLICE, n - at);
    EVP_DecodeBlock(out + at / 4 * 3, reinterpret_cast<const unsigned char*>(text + at),
                    static_cast<int>(slice));
  }
}

}  // namespace

void bv_base64_encode(const uint8_t* data, size_t len, char* out, size_t out_size) noexcept {
  if (out_size == 0) return;
  // Whole groups only, as many as leave a byte for the NUL.
  size_t groups = std::min((len + 2) / 3, (out_size - 1) / 4);
  size_t plain = std::min(len, groups * 3);
  out[0] = '\0';
  for (size_t at = 0; at < plain; at += PLAIN_SLICE) {
    size_t slice = std::min(PLAIN_SLICE, plain - at);
    // Writes its NUL after the slice, where the next slice starts.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + at / 3 * 4), data + at,
                    static_cast<int>(slice));
  }
}

std::string bv_base64_string(const uint8_t* data, size_t len) {
  std::string text((len + 2) / 3 * 4 + 1, '\0');
  bv_base64_encode(data, len, text.data(), text.size());
  text.pop_back();
  return text;
}

bool fs_b64_decode(const char* text, std::vector<uint8_t>* out) noexcept {
  if (text == nullptr || out == nullptr) return false;
  // The text ends at its first "="; everything before must be alphabet.
  size_t n = std::strspn(text, ALPHABET);
  if (text[n] != '\0' && text[n] != '=') return false;

  std::vector<uint8_t> bytes;
  if (alloc_should_fail()) return false;
  try {
    bytes.resize((n + 3) / 4 * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t whole = n / 4 * 4;
  decode_groups(text, whole, bytes.data());
  if (whole < n) {
    // The tail of one to three characters, filled with zero values ("A");
    // its bits short of a whole byte are dropped below.
    char tail[4] = {'A', 'A', 'A', 'A'};
    std::memcpy(tail, text + whole, n - whole);
    decode_groups(tail, sizeof tail, bytes.data() + whole / 4 * 3);
  }
  bytes.resize(n * 6 / 8);  // shrinking never allocates
  *out = std::move(bytes);
  return true;
}

}  // namespace bvm
