// Full protocol mode's packet rules: what the default mode reads leniently
// (unknown flag bits, QoS 3, wildcards in a topic name, empty requests,
// packets only a server sends, acknowledgements cut short or carrying what
// they may not, CONNECT fields missing or unannounced) is a reason to close
// the connection.
#pragma once

#include <cstdint>

#include "protocol/reader.h"

namespace bvm {

// Why a packet breaks the rules: MQTT 5's reason codes, which a level 5
// client gets in a DISCONNECT before the connection closes.
enum class rule_breach : uint8_t {
  none = 0x00,
  malformed = 0x81,       // fixed header flags, QoS 3, fields cut short or left over,
                          // a property the packet may not carry
  protocol_error = 0x82,  // a packet a client may not send, an identifier of 0, DUP at
                          // QoS 0, no topic and no alias, no filter, a property twice
  topic_invalid = 0x90,   // a wildcard in a PUBLISH topic
};

// Checks one packet of a connected client (after CONNECT); r is the
// Remaining Length bytes and is not moved.
rule_breach check_packet_rules(uint8_t first_byte, packet_reader r, int32_t level) noexcept;

// Whether the MQTT string next in r is well-formed UTF-8 without U+0000, as
// every string of the protocol must be; r is not moved. A string running
// past the packet counts as valid here: the reading that follows handles it.
bool next_text_valid(packet_reader r) noexcept;

// Checks a CONNECT's flags against each other: a will QoS of 3, will QoS or
// retain bits without a will, and (below level 5, where a password needs a
// user name) a password without a user name. The default mode reads such flags
// as they come; full mode closes the connection without a CONNACK, as for
// the reserved flag, since no answer code fits a CONNECT it cannot read.
bool connect_flags_consistent(uint8_t flags, int32_t level) noexcept;

// Checks a CONNECT's payload (r at the client identifier, not moved)
// against its flags: every field the flags announce is there whole, nothing
// follows the last of them (so no user name or password comes without its
// flag), and the will topic names one topic: not empty, no wildcard. A
// level 5 will property section that does not read passes here: the will
// reader refuses it with its reason code.
bool connect_payload_complete(packet_reader r, uint8_t flags, int32_t level) noexcept;

}  // namespace bvm
