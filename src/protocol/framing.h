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

// Encodes a PUBLISH into *out (exactly its size): byte 0 is 0x30 | qos << 1 |
// flags; the identifier is written only when qos > 0; level 5 adds a
// property section holding `properties` (encoded, without the section's
// length; empty for most messages). False when memory is short.
[[nodiscard]] bool build_publish_packet(std::string_view topic, const uint8_t* payload,
                                        size_t payload_len, int qos, uint8_t flags,
                                        uint16_t packet_id, int protocol_level, byte_buf* out,
                                        std::span<const uint8_t> properties = {}) noexcept;

// The same PUBLISH written once into a shared block, for output queues to
// reference rather than copy; null when memory is short.
[[nodiscard]] shared_bytes_ref build_shared_publish_packet(
    std::string_view topic, const uint8_t* payload, size_t payload_len, int qos, uint8_t flags,
    uint16_t packet_id, int protocol_level, std::span<const uint8_t> properties = {}) noexcept;

// The properties a level 5 subscriber gets with a message at now_ms: the
// time left of its expiry, then the properties it was published with.
// Nothing for a message without extras. False when memory is short.
[[nodiscard]] bool publish_properties_of(const message& m, int64_t now_ms, byte_buf* out) noexcept;

// The same for a C text topic (up to its first NUL).
[[nodiscard]] inline bool build_publish_packet(const char* topic, const uint8_t* payload,
                                               size_t payload_len, int qos, uint8_t flags,
                                               uint16_t packet_id, int protocol_level,
                                               byte_buf* out) noexcept {
  return build_publish_packet(std::string_view(topic), payload, payload_len, qos, flags, packet_id,
                              protocol_level, out);
}

}  // namespace bvm
