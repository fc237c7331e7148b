// PUBLISH property sections built by hand for the snapshot tests: the prop_bytes
// a message's properties_b64 key holds, and their Base64.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace bvm::snaptest {

using prop_bytes = std::vector<uint8_t>;

// A property whose value is a two-byte length and the text (or binary data).
inline prop_bytes text_prop(uint8_t id, std::string_view v) {
  prop_bytes out{id, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size() & 0xFF)};
  for (const char ch : v) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// A User Property: name and value, each with its length.
inline prop_bytes pair_prop(std::string_view name, std::string_view value) {
  prop_bytes out = text_prop(0x26, name);
  prop_bytes v = text_prop(0, value);
  out.insert(out.end(), v.begin() + 1, v.end());
  return out;
}

inline prop_bytes concat(std::initializer_list<prop_bytes> parts) {
  prop_bytes out;
  for (const prop_bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string b64(const prop_bytes& b) { return bv_base64_string(b.data(), b.size()); }

}  // namespace bvm::snaptest
