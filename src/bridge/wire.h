// The packets a bridge exchanges with its upstream as an MQTT 3.1.1 or 5
// client: what it sends (CONNECT, SUBSCRIBE, PUBLISH, PUBACK, PINGREQ,
// DISCONNECT) and the cutting and reading of what comes back. At level 5 the
// bridge sends only the properties it needs (Session Expiry Interval, the
// forwarded PUBLISH properties) and reads the reason codes and limits the
// upstream sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/bridge_rules.h"
#include "protocol/properties.h"

namespace bvm::bridge_wire {

inline constexpr uint8_t CONNACK = 2;
inline constexpr uint8_t PUBLISH = 3;
inline constexpr uint8_t PUBACK = 4;
inline constexpr uint8_t PUBREC = 5;
inline constexpr uint8_t SUBACK = 9;
inline constexpr uint8_t PINGRESP = 13;
inline constexpr uint8_t DISCONNECT = 14;

// The largest packet accepted from the upstream (Remaining Length).
inline constexpr size_t MAX_INCOMING = 16u << 20;

struct connect_fields {
  std::string_view client_id;
  std::string_view username;
  std::string_view password;
  bool has_username = false;
  bool has_password = false;
  bool clean_session = false;
  uint16_t keep_alive = 60;
  uint8_t level = 4;            // 4 or 5
  uint32_t session_expiry = 0;  // level 5: the Session Expiry Interval sent
};

void encode_connect(const connect_fields& c, std::string* out);
// At level 5 every filter is subscribed with No Local: the upstream does not
// send the bridge's own messages back.
void encode_subscribe(uint16_t packet_id, std::span<const bridge_subscription> filters,
                      uint8_t level, std::string* out);
// properties: level 5 only, encoded without the section's length.
void encode_publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                    bool retain, bool dup, uint16_t packet_id, std::string* out, uint8_t level = 4,
                    std::span<const uint8_t> properties = {});
// The whole size of that PUBLISH, to hold it against the upstream's limit.
size_t publish_size(std::string_view topic, size_t payload_size, uint8_t qos, uint8_t level,
                    size_t properties_size);
void encode_puback(uint16_t packet_id, std::string* out);
void encode_pingreq(std::string* out);
void encode_disconnect(std::string* out);

struct packet {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string_view body;
};

enum class cut_result { whole, incomplete, malformed };
// Reads the packet at the front of bytes; *size receives its whole length.
cut_result cut(std::string_view bytes, packet* out, size_t* size);

struct publish_view {
  std::string_view topic;
  std::string_view payload;
  property_set properties;  // level 5
  uint8_t qos = 0;
  bool retain = false;
  uint16_t packet_id = 0;
};
// False when the body cannot be a PUBLISH. At level 5 its property section
// must be well-formed; properties out of place or range are let through.
bool read_publish(const packet& p, publish_view* out, uint8_t level = 4);

// What a level 5 CONNACK, PUBACK, SUBACK or DISCONNECT says beyond level 4.
struct level5_reply {
  uint8_t reason = 0;  // CONNACK, PUBACK, DISCONNECT: the reason code
  property_set properties;
  std::string_view rest;  // SUBACK: the reason codes, one per filter
};
// False when the body is not a well-formed packet of that type. The bridge
// reads only the properties it needs, so one out of place or range in the
// packet does not refuse it; a malformed section does.
bool read_level5_reply(const packet& p, level5_reply* out);
// The packet identifier of a PUBACK or SUBACK; false when missing.
bool read_packet_id(const packet& p, uint16_t* id);

// A reason the upstream gives in CONNACK, as text: "not authorised (CONNACK 5)".
std::string connack_text(uint8_t code);
// A level 5 reason code as text: "not authorized (CONNACK 0x87)"; packet
// names the packet that carried it.
std::string reason_text(uint8_t code, const char* packet);

}  // namespace bvm::bridge_wire
