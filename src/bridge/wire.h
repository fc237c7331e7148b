// The packets a bridge exchanges with its upstream as an MQTT 3.1.1 client:
// what it sends (CONNECT, SUBSCRIBE, PUBLISH, PUBACK, PINGREQ, DISCONNECT)
// and the cutting and reading of what comes back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "broker/bridge_rules.h"

namespace bvm::bridge_wire {

inline constexpr uint8_t CONNACK = 2;
inline constexpr uint8_t PUBLISH = 3;
inline constexpr uint8_t PUBACK = 4;
inline constexpr uint8_t PUBREC = 5;
inline constexpr uint8_t SUBACK = 9;
inline constexpr uint8_t PINGRESP = 13;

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
};

void encode_connect(const connect_fields& c, std::string* out);
void encode_subscribe(uint16_t packet_id, std::span<const bridge_subscription> filters,
                      std::string* out);
void encode_publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                    bool retain, bool dup, uint16_t packet_id, std::string* out);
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
  uint8_t qos = 0;
  bool retain = false;
  uint16_t packet_id = 0;
};
// False when the body cannot be a PUBLISH.
bool read_publish(const packet& p, publish_view* out);
// The packet identifier of a PUBACK or SUBACK; false when missing.
bool read_packet_id(const packet& p, uint16_t* id);

// A reason the upstream gives in CONNACK, as text: "not authorised (CONNACK 5)".
std::string connack_text(uint8_t code);

}  // namespace bvm::bridge_wire
