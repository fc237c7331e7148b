// Bytes written as hex text, the way the tests spell packets and frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bvt {

using bytes = std::vector<uint8_t>;

// "20 02 00 00" -> {0x20, 0x02, 0x00, 0x00}; anything but hex digits (spaces,
// line breaks) is skipped, so long packets can be laid out readably.
inline bytes hex(std::string_view text) {
  bytes out;
  int hi = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// {0x20, 0x02} -> "20 02", for messages that show what was received.
inline std::string to_hex(const bytes& b) {
  static constexpr const char* DIGITS = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += DIGITS[b[i] >> 4];
    s += DIGITS[b[i] & 15];
  }
  return s;
}

}  // namespace bvt
