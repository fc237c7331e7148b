#include "message/message.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/alloc.h"

namespace bvm {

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
  m->~message();
  std::free(const_cast<message*>(m));  // NOLINT: the block make() allocated
}

message_ref message::make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, uint8_t bridge_origin) noexcept {
  if (topic.size() > UINT32_MAX || origin.size() > UINT32_MAX) return {};
  size_t tail = topic.size() + origin.size() + payload.size() + 3;
  if (payload.size() > SIZE_MAX - sizeof(message) - topic.size() - origin.size() - 3) return {};
  if (alloc_should_fail()) return {};
  void* block = std::malloc(sizeof(message) + tail);
  if (block == nullptr) return {};
  auto* m = new (block) message(topic.size(), origin.size(), payload.size(), qos, retain);
  m->bridge_origin_ = bridge_origin;
  auto* p = reinterpret_cast<char*>(m + 1);
  if (!topic.empty()) std::memcpy(p, topic.data(), topic.size());
  p += topic.size();
  *p++ = '\0';
  if (!origin.empty()) std::memcpy(p, origin.data(), origin.size());
  p += origin.size();
  *p++ = '\0';
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  *p = '\0';
  return message_ref::adopt(m);
}

message_ref message::make(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                          bool retain, const char* origin) noexcept {
  std::string_view t = topic != nullptr ? std::string_view(topic) : std::string_view();
  std::string_view o = origin != nullptr ? std::string_view(origin) : std::string_view();
  std::span<const uint8_t> body;
  if (payload != nullptr && payload_len > 0) body = {payload, payload_len};
  return make(t, body, qos, retain, o);
}

}  // namespace bvm
