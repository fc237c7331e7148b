// MQTT framing: cutting packets from a byte stream, the state gate, and the
// encoding of outgoing PUBLISH packets; plus the broker-wide packet
// identifier counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_buf.h"
#include "base/shared_bytes.h"
#include "config/settings.h"
#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// The largest Remaining Length accepted by default (max_packet_size).
inline constexpr uint32_t MAX_PAYLOAD_LEN = DEFAULT_MAX_PACKET_SIZE;

// Next outgoing packet identifier: 1..65535, one counter for all clients,
// kept across stop and start.
extern uint16_t s_out_pkt_id GUARDED_BY(s_mutex);

// Takes the current identifier and advances the counter (65535 -> 1).
uint16_t next_packet_id() noexcept REQUIRES(s_mutex);

// Handles the packet at the front of bytes (len >= 2; *consumed preset to 0).
// Returns 0 when the packet is not complete yet, 1 after one packet (its
// full size in *consumed; the handler may have set `closing`), -1 on a
// protocol error with `closing` set.
int process_single_mqtt_packet(mqtt_client* c, const uint8_t* bytes, size_t len,
                               size_t* consumed) noexcept REQUIRES(s_mutex);

// Handles every complete packet at the front of buf and removes them. With
// stop_at_closing, stops as soon as the client is marked closing (the
// WebSocket path); the TCP path goes on, so packets after a DISCONNECT in the
// same read are still handled.
void cut_packets(mqtt_client* c, byte_buf* buf, bool stop_at_closing = false) noexcept
    REQUIRES(s_mutex);

// cut_packets for the WebSocket reader's byte stream (a packet_sink): stops
// at the first packet after which the client is closing.
void cut_ws_packets(mqtt_client* c, byte_buf* stream) noexcept REQUIRES(s_mutex);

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

// A stored message as the PUBLISH a subscriber at this level gets, under the
// topic fixed-size copies keep: with its properties at level 5 in full
// protocol mode (a broker switched back to the default mode sends what it
// always sent).
[[nodiscard]] bool build_message_packet(const message& m, int qos, uint8_t flags,
                                        uint16_t packet_id, int protocol_level,
                                        byte_buf* out) noexcept REQUIRES(s_mutex);
// The same for a C text topic (up to its first NUL).
[[nodiscard]] inline bool build_publish_packet(const char* topic, const uint8_t* payload,
                                               size_t payload_len, int qos, uint8_t flags,
                                               uint16_t packet_id, int protocol_level,
                                               byte_buf* out) noexcept {
  return build_publish_packet(std::string_view(topic), payload, payload_len, qos, flags, packet_id,
                              protocol_level, out);
}

}  // namespace bvm
