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

// Level 5, a PUBLISH with an empty topic (r just past it): fine when its
// properties name a Topic Alias instead (an alias of 0 too: the PUBLISH
// handler answers that as an invalid alias), malformed when they do not
// read, else a protocol error.
rule_breach check_empty_topic(int qos, packet_reader r) noexcept {
  uint16_t id = 0;
  if (qos > 0 && !r.read_u16(&id)) return rule_breach::malformed;
  property_set props;
  if (props.parse(r, property_place::publish, true) == property_error::malformed) {
    return rule_breach::malformed;
  }
  bool alias = false;
  props.for_each([&alias](property_id pid, const property_value&) {
    alias |= pid == property_id::topic_alias;
  });
  return alias ? rule_breach::none : rule_breach::protocol_error;
}

rule_breach check_publish(uint8_t first_byte, packet_reader r, int32_t level) noexcept {
  const int qos = publish_qos(first_byte);
  if (qos == 3) return rule_breach::malformed;
  // DUP marks a retransmission, which a QoS 0 message never has.
  if (qos == 0 && (first_byte & 0x08) != 0) return rule_breach::protocol_error;
  const uint8_t* topic;
  size_t n = 0;
  bool fits = false;
  if (!r.read_str(&topic, &n, &fits) || !fits) return rule_breach::malformed;
  // A topic name is empty only where a level 5 client names the topic by
  // its alias; an empty name without one is a protocol error.
  if (n == 0) {
    const rule_breach empty = level == 5 ? check_empty_topic(qos, r) : rule_breach::protocol_error;
    if (empty != rule_breach::none) return empty;
  }
  bool beyond_ascii = false;
  for (size_t i = 0; i < n; ++i) {
    if (topic[i] == '+' || topic[i] == '#') return rule_breach::topic_invalid;
    if (topic[i] == '\0') return rule_breach::malformed;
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

// SUBSCRIBE and UNSUBSCRIBE: an identifier other than 0, at level 5 a
// property section the packet may carry, and at least one filter, none of
// them empty at level 4 (level 5 answers an empty filter in its SUBACK or
// UNSUBACK); SUBSCRIBE's options carry no reserved bits and no QoS 3.
rule_breach check_request(packet_type type, packet_reader r, int32_t level) noexcept {
  uint16_t id = 0;
  if (!r.read_u16(&id)) return rule_breach::malformed;
  if (id == 0) return rule_breach::protocol_error;
  if (level == 5) {
    property_set props;
    const property_error bad = props.parse(r, static_cast<property_place>(type));
    if (bad != property_error::none) return static_cast<rule_breach>(bad);
  }
  size_t filters = 0;
  while (!r.at_end()) {
    const uint8_t* filter;
    size_t n = 0;
    bool fits = false;
    if (!r.read_str(&filter, &n, &fits) || !fits) return rule_breach::malformed;
    if (!fs_valid_utf8(filter, n)) return rule_breach::malformed;  // U+0000 included
    if (n == 0 && level != 5) return rule_breach::malformed;
    if (type == packet_type::SUBSCRIBE) {
      uint8_t options = 0;
      if (!r.read_u8(&options)) return rule_breach::malformed;
      const uint8_t reserved = level == 5 ? 0xC0 : 0xFC;
      if ((options & reserved) != 0) return rule_breach::malformed;
      // Level 5 names a Maximum QoS of 3 a protocol error; level 4 reads it
      // as malformed. Either way the connection closes.
      if ((options & 0x03) == 3) {
        return level == 5 ? rule_breach::protocol_error : rule_breach::malformed;
      }
      if (level == 5 && options_break_protocol(filter, n, options)) {
        return rule_breach::protocol_error;
      }
    }
    ++filters;
  }
  return filters == 0 ? rule_breach::protocol_error : rule_breach::none;
}

// The reason codes a client may put in each acknowledgement.
bool ack_reason_valid(packet_type type, uint8_t code) noexcept {
  if (type == packet_type::PUBREL || type == packet_type::PUBCOMP) {
    return code == 0x00 || code == 0x92;
  }
  switch (code) {
    case 0x00:  // success
    case 0x10:  // no matching subscribers
    case 0x80:  // unspecified error
    case 0x83:  // implementation specific error
    case 0x87:  // not authorized
    case 0x90:  // topic name invalid
    case 0x91:  // packet identifier in use
    case 0x97:  // quota exceeded
    case 0x99:  // payload format invalid
      return true;
    default:
      return false;
  }
}

// PUBACK, PUBREC, PUBREL and PUBCOMP: an identifier other than 0, and at
// level 4 nothing after it. At level 5 a reason code the packet may carry
// can follow, then a property section holding only what the packet may
// carry (a Reason String, User Properties), and nothing after that.
rule_breach check_ack(packet_type type, packet_reader r, int32_t level) noexcept {
  uint16_t id = 0;
  if (!r.read_u16(&id)) return rule_breach::malformed;
  if (id == 0) return rule_breach::protocol_error;
  if (level != 5) return r.at_end() ? rule_breach::none : rule_breach::malformed;
  uint8_t code = 0;
  if (!r.read_u8(&code)) return rule_breach::none;
  if (!ack_reason_valid(type, code)) return rule_breach::protocol_error;
  property_set props;
  const property_error bad = props.parse(r, static_cast<property_place>(type));
  if (bad != property_error::none) return static_cast<rule_breach>(bad);
  return r.at_end() ? rule_breach::none : rule_breach::malformed;
}

}  // namespace

rule_breach check_packet_rules(uint8_t first_byte, packet_reader r, int32_t level) noexcept {
  const packet_type type = packet_type_of(first_byte);
  if (!client_may_send(type)) return rule_breach::protocol_error;
  if (type == packet_type::PUBLISH) return check_publish(first_byte, r, level);
  if (!flags_valid(type, first_byte & 0x0F)) return rule_breach::malformed;
  switch (type) {
    case packet_type::SUBSCRIBE:
    case packet_type::UNSUBSCRIBE:
      return check_request(type, r, level);
    case packet_type::PUBACK:
    case packet_type::PUBREC:
    case packet_type::PUBREL:
    case packet_type::PUBCOMP:
      return check_ack(type, r, level);
    case packet_type::PINGREQ:
      return r.at_end() ? rule_breach::none : rule_breach::malformed;
    case packet_type::DISCONNECT:
      // Level 5's reason code and properties are read by its handler.
      return level == 5 || r.at_end() ? rule_breach::none : rule_breach::malformed;
    default:
      return rule_breach::none;
  }
}

bool next_text_valid(packet_reader r) noexcept {
  const uint8_t* text;
  size_t n = 0;
  bool fits = false;
  if (!r.read_str(&text, &n, &fits) || !fits) return true;
  return fs_valid_utf8(text, n);
}

namespace {

// One MQTT string or binary field, present and whole: the text at *p, *n.
bool read_whole_field(packet_reader& r, const uint8_t** p, size_t* n) noexcept {
  bool fits = false;
  return r.read_str(p, n, &fits) && fits;
}

}  // namespace

bool connect_payload_complete(packet_reader r, uint8_t flags, int32_t level) noexcept {
  constexpr uint8_t WILL = 0x04;
  constexpr uint8_t PASSWORD = 0x40;
  constexpr uint8_t USERNAME = 0x80;
  const uint8_t* p;
  size_t n = 0;
  if (!read_whole_field(r, &p, &n)) return false;  // the client identifier
  if ((flags & WILL) != 0) {
    if (level == 5) {
      property_set props;
      if (props.parse(r, property_place::will, true) != property_error::none) return true;
    }
    if (!read_whole_field(r, &p, &n) || n == 0) return false;  // the will topic
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '+' || p[i] == '#') return false;
    }
    if (!read_whole_field(r, &p, &n)) return false;  // the will payload
  }
  if ((flags & USERNAME) != 0 && !read_whole_field(r, &p, &n)) return false;
  if ((flags & PASSWORD) != 0 && !read_whole_field(r, &p, &n)) return false;
  return r.at_end();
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
  return level == 5 || (flags & PASSWORD) == 0 || (flags & USERNAME) != 0;
}

}  // namespace bvm
