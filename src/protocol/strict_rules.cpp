#include "protocol/strict_rules.h"

#include <string_view>

#include "codec/json.h"
#include "message/subscription.h"
#include "protocol/packets.h"
#include "protocol/properties.h"

namespace bvm {
namespace {

// The flags each client packet must carry in its fixed header; PUBLISH is
// checked apart.
bool flags_valid(packet_type type, uint8_t flags) noexcept {
  switch (type) {
    case packet_type::PUBREL:
    case packet_type::SUBSCRIBE:
    case packet_type::UNSUBSCRIBE:
      return flags == 0x02;
    default:
      return flags == 0x00;
  }
}

bool client_may_send(packet_type type) noexcept {
  switch (type) {
    case packet_type::PUBLISH:
    case packet_type::PUBACK:
    case packet_type::PUBREC:
    case packet_type::PUBREL:
    case packet_type::PUBCOMP:
    case packet_type::SUBSCRIBE:
    case packet_type::UNSUBSCRIBE:
    case packet_type::PINGREQ:
    case packet_type::DISCONNECT:
      return true;
    default:
      return false;  // a second CONNECT, replies only a server sends, 0 and 15
  }
}

// Level 5: whether the PUBLISH after its empty topic names a Topic Alias
// instead (r is just past the topic).
bool names_topic_alias(int qos, packet_reader r) noexcept {
  uint16_t id = 0;
  if (qos > 0 && !r.read_u16(&id)) return false;
  property_set props;
  return props.parse(r, property_place::publish, true) == property_error::none &&
         props.has(property_id::topic_alias);
}

rule_breach check_publish(uint8_t first_byte, packet_reader r, int32_t level) noexcept {
  const int qos = publish_qos(first_byte);
  if (qos == 3) return rule_breach::malformed;
  if (qos == 0 && (first_byte & 0x08) != 0) return rule_breach::malformed;  // DUP at QoS 0
  const uint8_t* topic;
  size_t n = 0;
  bool fits = false;
  if (!r.read_str(&topic, &n, &fits) || !fits) return rule_breach::malformed;
  // A topic name is empty only where a level 5 client names the topic by
  // its alias.
  if (n == 0 && !(level == 5 && names_topic_alias(qos, r))) return rule_breach::topic_invalid;
  bool beyond_ascii = false;
  for (size_t i = 0; i < n; ++i) {
    if (topic[i] == '+' || topic[i] == '#' || topic[i] == '\0') return rule_breach::topic_invalid;
    beyond_ascii |= topic[i] >= 0x80;
  }
  // Most topics are ASCII, which is UTF-8 as it stands.
  if (beyond_ascii && !fs_valid_utf8(topic, n)) return rule_breach::malformed;
  uint16_t id = 0;
  if (qos > 0 && (!r.read_u16(&id) || id == 0)) return rule_breach::protocol_error;
  return rule_breach::none;
}

// Level 5 options no subscription can have: Retain Handling 3, and No Local
// on a shared subscription (its messages would go to one member of the
// group, which may be the publisher).
bool options_break_protocol(const uint8_t* filter, size_t n, uint8_t options) noexcept {
  if (((options >> 4) & 0x03) == 3) return true;
  constexpr std::string_view SHARE_PREFIX = "$share/";
  const std::string_view text(reinterpret_cast<const char*>(filter), n);
  return (options & SUB_NO_LOCAL) != 0 && text.starts_with(SHARE_PREFIX);
}

// SUBSCRIBE and UNSUBSCRIBE: an identifier other than 0 and at least one
// filter; SUBSCRIBE's options carry no reserved bits and no QoS 3.
rule_breach check_request(packet_type type, packet_reader r, int32_t level) noexcept {
  uint16_t id = 0;
  if (!r.read_u16(&id)) return rule_breach::malformed;
  if (id == 0) return rule_breach::protocol_error;
  if (level == 5) r.skip_properties();
  size_t filters = 0;
  while (!r.at_end()) {
    const uint8_t* filter;
    size_t n = 0;
    bool fits = false;
    if (!r.read_str(&filter, &n, &fits) || !fits) return rule_breach::malformed;
    if (!fs_valid_utf8(filter, n)) return rule_breach::malformed;  // U+0000 included
    if (type == packet_type::SUBSCRIBE) {
      uint8_t options = 0;
      if (!r.read_u8(&options)) return rule_breach::malformed;
      const uint8_t reserved = level == 5 ? 0xC0 : 0xFC;
      if ((options & reserved) != 0 || (options & 0x03) == 3) return rule_breach::malformed;
      if (level == 5 && options_break_protocol(filter, n, options)) {
        return rule_breach::protocol_error;
      }
    }
    ++filters;
  }
  return filters == 0 ? rule_breach::protocol_error : rule_breach::none;
}

}  // namespace

rule_breach check_packet_rules(uint8_t first_byte, packet_reader r, int32_t level) noexcept {
  const packet_type type = packet_type_of(first_byte);
  if (!client_may_send(type)) return rule_breach::protocol_error;
  if (type == packet_type::PUBLISH) return check_publish(first_byte, r, level);
  if (!flags_valid(type, first_byte & 0x0F)) return rule_breach::malformed;
  if (type == packet_type::SUBSCRIBE || type == packet_type::UNSUBSCRIBE) {
    return check_request(type, r, level);
  }
  return rule_breach::none;
}

bool next_text_valid(packet_reader r) noexcept {
  const uint8_t* text;
  size_t n = 0;
  bool fits = false;
  if (!r.read_str(&text, &n, &fits) || !fits) return true;
  return fs_valid_utf8(text, n);
}

bool connect_flags_consistent(uint8_t flags, int32_t level) noexcept {
  constexpr uint8_t WILL = 0x04;
  constexpr uint8_t WILL_QOS = 0x18;
  constexpr uint8_t WILL_RETAIN = 0x20;
  constexpr uint8_t PASSWORD = 0x40;
  constexpr uint8_t USERNAME = 0x80;
  if ((flags & WILL) != 0) {
    if ((flags & WILL_QOS) == WILL_QOS) return false;
  } else if ((flags & (WILL_QOS | WILL_RETAIN)) != 0) {
    return false;
  }
  return level != 4 || (flags & PASSWORD) == 0 || (flags & USERNAME) != 0;
}

}  // namespace bvm
