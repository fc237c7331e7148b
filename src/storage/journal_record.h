// The records of the write-ahead journal: one change of a persistent
// session or of the retained store each, as the storage writer thread hands
// them to the append log and as start-up replays them onto the state loaded
// from the snapshot files.
//
// Encoding: [u8 version = 1][u8 kind] and then the kind's fields in the
// order listed below, all integers little-endian, a text or byte field as
// its length (u16 for client ids, topics and filters; u32 for properties
// and payloads) followed by its bytes. The decoder accepts exactly what the
// encoder writes: a record with an unknown version or kind, a reserved bit
// set, a QoS of 3, a field running past the end or bytes left over is
// rejected whole, so replay never acts on a record it cannot fully read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bvm {

inline constexpr uint8_t JOURNAL_RECORD_VERSION = 1;

enum class journal_kind : uint8_t {
  // topic, qos, updated_ms, message_expiry, expires_ms, properties, payload
  retained_set = 1,
  retained_delete = 2,  // topic
  session_created = 3,  // client_id, session_expiry
  subscribed = 4,       // client_id, filter, sub_options, sub_identifier
  unsubscribed = 5,     // client_id, filter
  // client_id, packet_id, topic, qos + retain, message_expiry, expires_ms,
  // properties, payload
  message_queued = 6,
  message_acknowledged = 7,  // client_id, packet_id: the delivery is over
  message_released = 8,      // client_id, packet_id: QoS 2, PUBREC received, PUBCOMP awaited
  message_expired = 9,       // client_id, packet_id: dropped unsent, its time over
  session_ended = 10,        // client_id
};

// One record; the fields its kind does not list keep their defaults.
struct journal_record {
  journal_kind kind = journal_kind::session_ended;
  std::string client_id;
  std::string topic;   // a message's topic, or the retained topic set or deleted
  std::string filter;  // a subscription's filter
  std::string payload;
  std::string properties;  // PUBLISH properties as forwarded, wire-encoded without their length
  uint8_t qos = 0;
  bool retain = false;
  uint16_t packet_id = 0;
  uint32_t message_expiry = 0;  // Message Expiry Interval in seconds, 0: none
  int64_t expires_ms = 0;       // its deadline, wall-clock ms since 1970; 0: none
  int64_t updated_ms = 0;       // when the retained message was set, wall-clock ms
  uint32_t session_expiry = 0;  // Session Expiry Interval; 0xFFFFFFFF: never
  // Subscription options as in SUBSCRIBE: QoS (bits 0-1), No Local (0x04),
  // Retain As Published (0x08), Retain Handling (bits 4-5, at most 2).
  uint8_t sub_options = 0;
  uint32_t sub_identifier = 0;  // 0: none; at most 268,435,455

  bool operator==(const journal_record&) const = default;
};

// Appends the record's encoding to *out: the fields its kind lists, the
// others are not written. False (out unchanged) when one of those does not
// fit its length or holds a value the decoder would reject. Throws
// std::bad_alloc (out unchanged) when memory is short.
bool encode_journal_record(const journal_record& record, std::string* out);

// Decodes exactly one whole record; false when the bytes are anything else.
bool decode_journal_record(std::string_view bytes, journal_record* out);

}  // namespace bvm
