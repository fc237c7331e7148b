/*
 * Builds reference-counted messages whose header and texts share one malloc'd block, and reads
 * their optional extras back. Both public make overloads funnel into the private make, which
 * checks sizes, allocates, placement-constructs the header and appends topic, origin and payload,
 * each NUL-terminated, then the extras record when asked. free_self, handed to ref_counted,
 * destroys and frees that same block. extras() and expired() parse the record byte for byte, so
 * their field order must match what make writes.
 */
#include "message/message.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/alloc.h"

namespace bvm {

// The topic and origin lengths are narrowed to uint32_t here; make rejects longer texts before it
// calls this.
message::message(size_t topic_len, size_t origin_len, size_t payload_len, int qos,
                 bool retain) noexcept
    : ref_counted(&message::free_self),
      payload_len_(payload_len),
      topic_len_(static_cast<uint32_t>(topic_len)),
      origin_len_(static_cast<uint32_t>(origin_len)),
      qos_(qos),
      retain_(retain ? 1 : 0) {}

// The object and its three texts live in one malloc'd block: the header,
// then topic, origin and payload, each followed by a NUL.
void message::free_self(const ref_counted* self) noexcept {
  const auto* m = static_cast<const message*>(self);
  // The destructor is run by hand because the object was built with placement new into malloc'd
  // memory, so delete would not match.
  m->~message();
  std::free(const_cast<message*>(m));  // NOLINT: the block make() allocated
}

// A message without extras is exactly as large as before they existed.
static_assert(sizeof(void*) != 8 || sizeof(message) == 40);

namespace {

// Behind the payload's NUL, when has_extras_: the expiry (expires_at_ms,
// expiry_interval, a byte saying whether it expires), the properties'
// length, then the properties. Copied in and out byte-wise, since the tail
// has no alignment.
constexpr size_t EXTRAS_HEADER = sizeof(int64_t) + sizeof(uint32_t) + 1 + sizeof(uint32_t);

}  // namespace

message_ref message::make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, uint8_t bridge_origin) noexcept {
  // Without extras has_extras_ stays 0, and the block ends at the payload's NUL.
  return make(topic, payload, qos, retain, origin, message_extras{}, false, bridge_origin);
}

message_ref message::make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, const message_extras& extras,
                          uint8_t bridge_origin) noexcept {
  return make(topic, payload, qos, retain, origin, extras, true, bridge_origin);
}

message_extras message::extras() const noexcept {
  message_extras out;
  if (has_extras_ == 0) return out;
  // The record starts one byte past the payload, behind its NUL.
  const auto* p = payload() + payload_len_ + 1;
  std::memcpy(&out.expires_at_ms, p, sizeof(int64_t));
  p += sizeof(int64_t);
  std::memcpy(&out.expiry_interval, p, sizeof(uint32_t));
  p += sizeof(uint32_t);
  out.expires = *p++ != 0;
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  p += sizeof n;
  // This view points into the message's own block, so it is only valid while a reference to the
  // message is held.
  out.properties = {p, n};
  return out;
}

bool message::expired(int64_t now_ms) const noexcept {
  if (has_extras_ == 0) return false;
  message_extras e = extras();
  // An expiry time equal to now_ms already counts as expired.
  return e.expires && now_ms >= e.expires_at_ms;
}

message_ref message::make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, const message_extras& extras,
                          bool with_extras, uint8_t bridge_origin) noexcept {
  // The header stores these lengths as uint32_t, so longer texts would be truncated.
  if (topic.size() > UINT32_MAX || origin.size() > UINT32_MAX) return {};
  if (extras.properties.size() > UINT32_MAX) return {};
  const size_t extras_size = with_extras ? EXTRAS_HEADER + extras.properties.size() : 0;
  // The 3 is one NUL each for topic, origin and payload.
  size_t tail = topic.size() + origin.size() + payload.size() + 3;
  // The payload size is compared against SIZE_MAX minus everything else, so the total block size
  // cannot wrap when added up.
  if (payload.size() >
      SIZE_MAX - sizeof(message) - topic.size() - origin.size() - 3 - extras_size) {
    return {};
  }
  tail += extras_size;
  // When alloc_should_fail() reports true, make fails just as if malloc had returned null.
  if (alloc_should_fail()) return {};
  void* block = std::malloc(sizeof(message) + tail);
  if (block == nullptr) return {};
  auto* m = new (block) message(topic.size(), origin.size(), payload.size(), qos, retain);
  m->bridge_origin_ = bridge_origin;
  // The texts begin directly after the header, at m + 1.
  auto* p = reinterpret_cast<char*>(m + 1);
  if (!topic.empty()) std::memcpy(p, topic.data(), topic.size());
  p += topic.size();
  *p++ = '\0';
  if (!origin.empty()) std::memcpy(p, origin.data(), origin.size());
  p += origin.size();
  *p++ = '\0';
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  *p++ = '\0';
  if (with_extras) {
    m->has_extras_ = 1;
    std::memcpy(p, &extras.expires_at_ms, sizeof(int64_t));
    p += sizeof(int64_t);
    std::memcpy(p, &extras.expiry_interval, sizeof(uint32_t));
    p += sizeof(uint32_t);
    *p++ = extras.expires ? 1 : 0;
    const auto n = static_cast<uint32_t>(extras.properties.size());
    std::memcpy(p, &n, sizeof n);
    p += sizeof n;
    if (n > 0) std::memcpy(p, extras.properties.data(), n);
  }
  return message_ref::adopt(m);
}

message_ref message::make(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                          bool retain, const char* origin) noexcept {
  // Null texts become empty views, and a null or zero-length payload becomes an empty span, so
  // make skips its memcpy.
  std::string_view t = topic != nullptr ? std::string_view(topic) : std::string_view();
  std::string_view o = origin != nullptr ? std::string_view(origin) : std::string_view();
  std::span<const uint8_t> body;
  if (payload != nullptr && payload_len > 0) body = {payload, payload_len};
  return make(t, body, qos, retain, o);
}

}  // namespace bvm
