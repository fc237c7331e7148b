// MQTT packet types and the fixed replies the broker sends, by name, so that
// handlers say which reply they send instead of spelling out its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bvm {

// The type in the high four bits of a packet's first byte. 0 and 15 are not
// packet types; they still fit the enum and fall to a switch's default.
enum class packet_type : uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

constexpr packet_type packet_type_of(uint8_t first_byte) noexcept {
  return static_cast<packet_type>(first_byte >> 4);
}

// The first byte of a packet the broker sends: its type, no flags.
constexpr uint8_t first_byte_of(packet_type type) noexcept {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4);
}

// The QoS and RETAIN flags of a PUBLISH, in its first byte.
constexpr int publish_qos(uint8_t first_byte) noexcept { return (first_byte >> 1) & 3; }
constexpr bool publish_retain(uint8_t first_byte) noexcept { return (first_byte & 0x01) != 0; }

// A level 4 CONNACK's return code.
enum class connack_code : uint8_t {
  ACCEPTED = 0,
  BAD_PROTOCOL_LEVEL = 1,
  IDENTIFIER_REJECTED = 2,
  SERVER_UNAVAILABLE = 3,
  BAD_USER_NAME_OR_PASSWORD = 4,
  NOT_AUTHORIZED = 5,
};

// A level 5 CONNACK's reason code for the same outcomes.
enum class connack_reason : uint8_t {
  SUCCESS = 0x00,
  UNSUPPORTED_PROTOCOL_VERSION = 0x84,
  CLIENT_IDENTIFIER_NOT_VALID = 0x85,
  BAD_USER_NAME_OR_PASSWORD = 0x86,
  NOT_AUTHORIZED = 0x87,
  SERVER_UNAVAILABLE = 0x88,
  SERVER_BUSY = 0x89,
  QUOTA_EXCEEDED = 0x97,
};

using connack_v4_packet = std::array<uint8_t, 4>;
using connack_v5_packet = std::array<uint8_t, 5>;

// Also the reply to a CONNECT of an unknown level, which has no level to
// answer in, so it takes the level 4 form.
constexpr connack_v4_packet connack_v4(bool session_present, connack_code code) noexcept {
  return {first_byte_of(packet_type::CONNACK), 0x02, static_cast<uint8_t>(session_present ? 1 : 0),
          static_cast<uint8_t>(code)};
}

// With an empty property section.
constexpr connack_v5_packet connack_v5(bool session_present, connack_reason reason) noexcept {
  return {first_byte_of(packet_type::CONNACK), 0x03, static_cast<uint8_t>(session_present ? 1 : 0),
          static_cast<uint8_t>(reason), 0x00};
}

using id_ack_packet = std::array<uint8_t, 4>;

// A reply that carries only the packet identifier it answers (PUBACK,
// PUBCOMP; the level 4 UNSUBACK), in the level 4 form without a reason code.
constexpr id_ack_packet id_ack(packet_type type, uint16_t packet_id) noexcept {
  return {first_byte_of(type), 0x02, static_cast<uint8_t>(packet_id >> 8),
          static_cast<uint8_t>(packet_id & 0xFF)};
}

// PUBREL, the one reply whose fixed header carries flags (0b0010): the
// broker's answer to a subscriber's PUBREC for a QoS 2 delivery.
constexpr id_ack_packet pubrel(uint16_t packet_id) noexcept {
  return {static_cast<uint8_t>(first_byte_of(packet_type::PUBREL) | 0x02), 0x02,
          static_cast<uint8_t>(packet_id >> 8), static_cast<uint8_t>(packet_id & 0xFF)};
}

inline constexpr std::array<uint8_t, 2> PINGRESP_PACKET = {first_byte_of(packet_type::PINGRESP),
                                                           0x00};

// The level 5 DISCONNECT sent before closing a client that published at
// QoS 2, which this broker does not support: reason 0x9B, no properties.
inline constexpr uint8_t REASON_QOS_NOT_SUPPORTED = 0x9B;
inline constexpr std::array<uint8_t, 4> DISCONNECT_QOS_NOT_SUPPORTED_PACKET = {
    first_byte_of(packet_type::DISCONNECT), 0x02, REASON_QOS_NOT_SUPPORTED, 0x00};

// SUBACK codes besides the granted QoS (0 or 1).
inline constexpr uint8_t SUBACK_FAILURE = 0x80;
// Level 5 UNSUBACK reason codes.
inline constexpr uint8_t UNSUBACK_SUCCESS = 0x00;
inline constexpr uint8_t UNSUBACK_NO_SUBSCRIPTION_EXISTED = 0x11;

// A SUBACK, or a level 5 UNSUBACK: the fixed header, the identifier of the
// request, at level 5 an empty property section, then one code per filter.
// MaxCodes bounds the codes it holds, so the Remaining Length stays one byte;
// full protocol mode joins the codes of a longer request to it
// (protocol/spilled_codes.h).
template <size_t MaxCodes>
class ack_with_codes {
  static_assert(MaxCodes <= 124, "the Remaining Length must fit one byte");

 public:
  ack_with_codes(packet_type type, uint16_t packet_id, bool level5) noexcept {
    bytes_[len_++] = first_byte_of(type);
    bytes_[len_++] = 0;  // the Remaining Length, counted as bytes are added
    put(static_cast<uint8_t>(packet_id >> 8));
    put(static_cast<uint8_t>(packet_id & 0xFF));
    if (level5) put(0x00);
  }

  // Callers stop at MaxCodes filters; a code past that is dropped rather
  // than written past the buffer.
  void add_code(uint8_t code) noexcept {
    if (codes_ == MaxCodes) return;
    put(code);
    ++codes_;
  }

  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return len_; }

 private:
  void put(uint8_t b) noexcept {
    bytes_[len_++] = b;
    bytes_[1] = static_cast<uint8_t>(bytes_[1] + 1);
  }

  std::array<uint8_t, 5 + MaxCodes> bytes_{};
  size_t len_ = 0;
  size_t codes_ = 0;
};

}  // namespace bvm
