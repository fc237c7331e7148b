// The level 5 extras of a stored message in the snapshot files; see the header.
#include "snapshot/stored_extras.h"

#include <cstring>
#include <string>

#include "codec/base64.h"
#include "os/clock.h"
#include "protocol/properties.h"
#include "protocol/reader.h"

namespace bvm {
namespace {

constexpr const char* PROPERTIES_KEY = "properties_b64";
constexpr const char* EXPIRY_KEY = "message_expiry";
constexpr const char* DEADLINE_KEY = "expires_ms";

// No PUBLISH the broker takes carries more than this in properties.
constexpr size_t MAX_LOADED_PROPERTIES = 1048576;

constexpr size_t b64_length(size_t n) noexcept { return (n + 2) / 3 * 4; }

// True when the bytes are what the broker forwards: a PUBLISH property
// section, every property checked as a client's would be, and nothing the
// broker adds per delivery or never stores. They go out on the wire as they
// are, so a damaged file must not put anything else there.
bool forwardable(const std::vector<uint8_t>& body) noexcept {
  if (body.size() > MAX_LOADED_PROPERTIES) return false;
  std::vector<uint8_t> section;
  try {
    section.resize(4 + body.size());
  } catch (...) {
    return false;
  }
  const size_t len_size = encode_varint(static_cast<uint32_t>(body.size()), section.data());
  if (!body.empty()) std::memcpy(section.data() + len_size, body.data(), body.size());
  packet_reader r{section.data(), len_size + body.size()};
  property_set props;
  return props.parse(r, property_place::publish, true) == property_error::none && r.at_end() &&
         !props.has(property_id::message_expiry_interval) && !props.has(property_id::topic_alias) &&
         !props.has(property_id::subscription_identifier);
}

}  // namespace

extras_clock extras_clock_now() noexcept { return {os::mono_millis(), os::wall_millis()}; }

size_t stored_extras_bound(const message& m) noexcept {
  if (!m.has_extras()) return 0;
  const message_extras e = m.extras();
  return size_t{3} * 64 + b64_length(e.properties.size());
}

bool write_stored_extras(json_writer& w, const message& m, const extras_clock& now,
                         std::string* scratch) {
  if (!m.has_extras()) return true;
  const message_extras e = m.extras();
  bool ok = true;
  if (!e.properties.empty()) {
    scratch->resize(b64_length(e.properties.size()) + 8);
    bv_base64_encode(e.properties.data(), e.properties.size(), scratch->data(), scratch->size());
    const size_t n = std::strlen(scratch->c_str());
    ok = w.Key(PROPERTIES_KEY) &&
         w.String(scratch->data(), static_cast<rapidjson::SizeType>(n), true);
  }
  if (ok && e.expires) {
    ok = w.Key(EXPIRY_KEY) && w.Uint(e.expiry_interval) && w.Key(DEADLINE_KEY) &&
         w.Int64(now.wall_ms + (e.expires_at_ms - now.mono_ms));
  }
  return ok;
}

extras_result read_stored_extras(const rapidjson::Value& entry, const extras_clock& now,
                                 loaded_extras* out) noexcept {
  const rapidjson::Value* props = find_first_member(entry, PROPERTIES_KEY);
  const rapidjson::Value* expiry = find_first_member(entry, EXPIRY_KEY);
  if (props == nullptr && expiry == nullptr) return extras_result::ok;
  out->present = true;
  if (props != nullptr) {
    if (!props->IsString() || std::strlen(props->GetString()) != props->GetStringLength() ||
        !fs_b64_decode(props->GetString(), &out->properties) || !forwardable(out->properties)) {
      return extras_result::malformed;
    }
    out->extras.properties = out->properties;
  }
  if (expiry != nullptr) {
    const rapidjson::Value* deadline = find_first_member(entry, DEADLINE_KEY);
    if (!expiry->IsUint() || deadline == nullptr || !deadline->IsInt64()) {
      return extras_result::malformed;
    }
    const uint32_t interval = expiry->GetUint();
    // The time left by the wall clock, never more than the interval (the
    // clock may have been set back) and never so far behind that adding it
    // to the monotonic clock could overflow.
    const int64_t full_ms = static_cast<int64_t>(interval) * 1000;
    int64_t left_ms =
        deadline->GetInt64() < now.wall_ms - full_ms ? -1 : deadline->GetInt64() - now.wall_ms;
    if (left_ms > full_ms) left_ms = full_ms;
    out->extras.expires = true;
    out->extras.expiry_interval = interval;
    out->extras.expires_at_ms = now.mono_ms + left_ms;
  }
  return extras_result::ok;
}

}  // namespace bvm
