// Level 5 replies in full protocol mode: acknowledgements with a reason code
// (and a Reason String when the client did not turn problem information
// off), CONNACK with its properties, and the DISCONNECT the broker sends
// before closing a connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/packets.h"
#include "protocol/properties.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// The reason codes the broker sends besides those in packets.h.
enum class reason : uint8_t {
  success = 0x00,
  no_matching_subscribers = 0x10,
  malformed_packet = 0x81,
  protocol_error = 0x82,
  implementation_specific_error = 0x83,
  not_authorized = 0x87,
  session_taken_over = 0x8E,
  topic_filter_invalid = 0x8F,
  topic_name_invalid = 0x90,
  packet_identifier_not_found = 0x92,
  receive_maximum_exceeded = 0x93,
  packet_too_large = 0x95,
  quota_exceeded = 0x97,
  topic_alias_invalid = 0x94,
  payload_format_invalid = 0x99,
};

// True when c gets full protocol mode's level 5 behaviour: the mode is on,
// the client connected at level 5 and its CONNECT was read as such.
bool full_level5(const mqtt_client* c) noexcept REQUIRES(s_mutex);

// PUBACK, PUBREC, PUBREL or PUBCOMP with a reason code. Success without a
// text takes the short form (the identifier only), as always; otherwise
// the reason code follows, and the text as a Reason String unless the
// client asked for no problem information.
void send_ack5(mqtt_client* c, packet_type type, uint16_t packet_id, reason code,
               std::string_view reason_string = {}) noexcept REQUIRES(s_mutex);

// CONNACK with a reason code and a property section.
void send_connack5(mqtt_client* c, bool session_present, uint8_t code,
                   const property_writer& properties) noexcept REQUIRES(s_mutex);

// DISCONNECT with this reason code and no properties: E0 01 code.
void send_disconnect5(mqtt_client* c, uint8_t code) noexcept REQUIRES(s_mutex);

// send_disconnect5, then the connection is closed; returns -1 for the
// handler to return.
int disconnect_and_close(mqtt_client* c, uint8_t code) noexcept REQUIRES(s_mutex);

}  // namespace bvm
