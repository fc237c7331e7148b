// MQTT framing: the variable byte integer, a property section skipped, and
// the encoding of outgoing PUBLISH packets. Pure functions of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_buf.h"
#include "base/shared_bytes.h"
#include "config/settings.h"
#include "message/message.h"

namespace bvm {

// The largest Remaining Length accepted by default (max_packet_size).
inline constexpr uint32_t MAX_PAYLOAD_LEN = DEFAULT_MAX_PACKET_SIZE;

// Decodes one variable byte integer from at most avail bytes: 0 with *value
// and *used (1..4) on success, -1 when the bytes end inside the integer.
int mqtt_decode_varlen(const uint8_t* data, size_t avail, uint32_t* value, size_t* used) noexcept;

// What one copy of a message carries besides the message itself: the
// subscriber's QoS and RETAIN bit, its identifier (written only when
// qos > 0), its protocol level, and at level 5 the property section
// (encoded, without the section's length; empty for most messages).
struct publish_form {
  int qos = 0;
  uint8_t flags = 0;  // or-ed into byte 0 after the QoS bits: the RETAIN bit
  uint16_t packet_id = 0;
  int protocol_level = 4;
  std::span<const uint8_t> properties;
  // Under the topic the broker keeps (message::stored_topic()), as copies
  // from a session queue or the retained store go out; else under the topic
  // as routed.
  bool stored_topic = false;
};

// Encodes m as a PUBLISH into *out (exactly its size): byte 0 is 0x30 |
// qos << 1 | flags. False when memory is short.
[[nodiscard]] bool build_publish_packet(const message& m, const publish_form& form,
                                        byte_buf* out) noexcept;

// The same PUBLISH written once into a shared block, for output queues to
// reference rather than copy; null when memory is short.
[[nodiscard]] shared_bytes_ref build_shared_publish_packet(const message& m,
                                                           const publish_form& form) noexcept;

// The properties a level 5 subscriber gets with a message at now_ms: the
// time left of its expiry, then the properties it was published with.
// Nothing for a message without extras. False when memory is short.
[[nodiscard]] bool publish_properties_of(const message& m, int64_t now_ms, byte_buf* out) noexcept;

// A level 4 or 5 PUBLISH (empty property section) from loose parts: the
// topic is a C text (up to its first NUL), a null payload is an empty one.
// The codec's tests and the benchmarks write packets with it; the broker
// encodes messages.
[[nodiscard]] bool build_publish_packet(const char* topic, const uint8_t* payload,
                                        size_t payload_len, int qos, uint8_t flags,
                                        uint16_t packet_id, int protocol_level,
                                        byte_buf* out) noexcept;

}  // namespace bvm
