/*
 * Reads and writes MQTT 5 property sections from a single table that gives each known identifier
 * its type, the places that may hold it and whether it repeats. make_infos turns the table into
 * INFOS, indexed by identifier. read_one checks one property's form against it, and parse walks a
 * whole section with read_one, adding the placement, repetition and range rules and recording each
 * identifier's first occurrence. property_writer encodes values in their type's form, and
 * write_section puts the variable byte length in front.
 */
#include "protocol/properties.h"

#include "codec/json.h"

namespace bvm {
namespace {

// The bit for a place in a places mask: connect (1) gives 0x0002, and will (0) gives 0x0001.
constexpr uint16_t at(property_place p) noexcept {
  return static_cast<uint16_t>(1u << static_cast<unsigned>(p));
}

using place = property_place;
using type = property_type;

constexpr uint16_t PUBLISH_AND_WILL = at(place::publish) | at(place::will);
constexpr uint16_t REASON_STRING_PLACES =
    at(place::connack) | at(place::puback) | at(place::pubrec) | at(place::pubrel) |
    at(place::pubcomp) | at(place::suback) | at(place::unsuback) | at(place::disconnect) |
    at(place::auth);
// Every bit but 12 and 13, which no property_place uses, so User Property may sit in any section,
// will properties included.
constexpr uint16_t USER_PROPERTY_PLACES =
    0xFFFF & ~(at(static_cast<place>(12)) | at(static_cast<place>(13)));

struct table_row {
  uint8_t id;
  type t;
  uint16_t places;
};

// Every property of the protocol, its type and the sections that may hold
// it. Only User Property may appear more than once anywhere; a PUBLISH may
// also carry several Subscription Identifiers (checked in parse).
constexpr table_row TABLE[] = {
    {0x01, type::byte, PUBLISH_AND_WILL},
    {0x02, type::four_byte, PUBLISH_AND_WILL},
    {0x03, type::utf8, PUBLISH_AND_WILL},
    {0x08, type::utf8, PUBLISH_AND_WILL},
    {0x09, type::binary, PUBLISH_AND_WILL},
    {0x0B, type::varint, at(place::publish) | at(place::subscribe)},
    {0x11, type::four_byte, at(place::connect) | at(place::connack) | at(place::disconnect)},
    {0x12, type::utf8, at(place::connack)},
    {0x13, type::two_byte, at(place::connack)},
    {0x15, type::utf8, at(place::connect) | at(place::connack) | at(place::auth)},
    {0x16, type::binary, at(place::connect) | at(place::connack) | at(place::auth)},
    {0x17, type::byte, at(place::connect)},
    {0x18, type::four_byte, at(place::will)},
    {0x19, type::byte, at(place::connect)},
    {0x1A, type::utf8, at(place::connack)},
    {0x1C, type::utf8, at(place::connack) | at(place::disconnect)},
    {0x1F, type::utf8, REASON_STRING_PLACES},
    {0x21, type::two_byte, at(place::connect) | at(place::connack)},
    {0x22, type::two_byte, at(place::connect) | at(place::connack)},
    {0x23, type::two_byte, at(place::publish)},
    {0x24, type::byte, at(place::connack)},
    {0x25, type::byte, at(place::connack)},
    {0x26, type::utf8_pair, USER_PROPERTY_PLACES},
    {0x27, type::four_byte, at(place::connect) | at(place::connack)},
    {0x28, type::byte, at(place::connack)},
    {0x29, type::byte, at(place::connack)},
    {0x2A, type::byte, at(place::connack)},
};

// Unlisted identifiers keep the default info, with known false; repeatable is set for User
// Property (0x26) alone.
constexpr std::array<property_info, PROPERTY_ID_LIMIT> make_infos() noexcept {
  std::array<property_info, PROPERTY_ID_LIMIT> out{};
  for (const table_row& row : TABLE) {
    out[row.id] = property_info{true, row.t, row.places, row.id == 0x26};
  }
  return out;
}
constexpr std::array<property_info, PROPERTY_ID_LIMIT> INFOS = make_infos();

// Seven-bit groups come least significant first, and a set top bit means another byte follows:
// 0x80 0x01 gives 128, while 0x80 0x00, also 0, is refused.
bool read_varint(packet_reader& r, uint32_t* v) noexcept {
  uint32_t value = 0;
  uint32_t mult = 1;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t b;
    if (!r.read_u8(&b)) return false;
    value += static_cast<uint32_t>(b & 0x7F) * mult;
    if ((b & 0x80) == 0) {
      // The shortest form only: a trailing zero group is not a number's end.
      if (i > 0 && b == 0) return false;
      *v = value;
      return true;
    }
    mult *= 128;
  }
  return false;  // a continuation bit on the fourth byte
}

// The span points into the reader's bytes, not a copy, so a value read this way is usable only
// while the packet's bytes are.
bool read_binary(packet_reader& r, std::span<const uint8_t>* out) noexcept {
  uint16_t n;
  const uint8_t* p;
  if (!r.read_u16(&n) || !r.read_bytes(n, &p)) return false;
  *out = {p, n};
  return true;
}

bool read_utf8(packet_reader& r, std::span<const uint8_t>* out) noexcept {
  return read_binary(r, out) && fs_valid_utf8(out->data(), out->size());
}

// Values outside their range: a protocol error, not a malformed packet.
bool value_in_range(uint8_t id, uint32_t v) noexcept {
  // Only numeric properties are bounded; strings and binary data leave number at 0 and reach the
  // default. The flags listed first take 0 or 1, and the others listed refuse 0, e.g. a Topic
  // Alias of 0.
  switch (static_cast<property_id>(id)) {
    case property_id::payload_format_indicator:
    case property_id::request_problem_information:
    case property_id::request_response_information:
    case property_id::maximum_qos:
    case property_id::retain_available:
    case property_id::wildcard_subscription_available:
    case property_id::subscription_identifier_available:
    case property_id::shared_subscription_available:
      return v <= 1;
    case property_id::receive_maximum:
    case property_id::maximum_packet_size:
    case property_id::topic_alias:
    case property_id::subscription_identifier:
      return v != 0;
    default:
      return true;
  }
}

}  // namespace

property_info property_info_of(uint8_t id) noexcept {
  return id < PROPERTY_ID_LIMIT ? INFOS[id] : property_info{};
}

bool property_allowed(uint8_t id, property_place p) noexcept {
  property_info info = property_info_of(id);
  return info.known && (info.places & at(p)) != 0;
}

bool property_set::read_one(packet_reader& r, uint8_t* id, property_value* v) noexcept {
  // Identifiers are variable byte integers; every one in use fits one byte,
  // so a longer form names no property.
  if (!r.read_u8(id) || (*id & 0x80) != 0) return false;
  property_info info = property_info_of(*id);
  // This check keeps *id below PROPERTY_ID_LIMIT, which parse relies on to index INFOS, first_ and
  // the 64-bit present_ mask.
  if (!info.known) return false;
  switch (info.type) {
    case type::byte: {
      uint8_t b;
      if (!r.read_u8(&b)) return false;
      v->number = b;
      return true;
    }
    case type::two_byte: {
      uint16_t n;
      if (!r.read_u16(&n)) return false;
      v->number = n;
      return true;
    }
    case type::four_byte: {
      const uint8_t* p;
      if (!r.read_bytes(4, &p)) return false;
      // 00 00 01 2C reads as 300.
      v->number = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                  static_cast<uint32_t>(p[2]) << 8 | p[3];
      return true;
    }
    case type::varint:
      return read_varint(r, &v->number);
    case type::utf8:
      return read_utf8(r, &v->first);
    case type::utf8_pair:
      return read_utf8(r, &v->first) && read_utf8(r, &v->second);
    case type::binary:
      return read_binary(r, &v->first);
  }
  return false;
}

property_error property_set::parse(packet_reader& r, property_place p, bool required,
                                   misplaced_property misplaced) noexcept {
  *this = property_set{};
  // The set was reset above. A packet that ends here has no section at all, which is not the same
  // as a section of length 0.
  if (r.at_end()) return required ? property_error::malformed : property_error::none;
  uint32_t total = 0;
  if (!read_varint(r, &total)) return property_error::malformed;
  const uint8_t* body;
  // r moves past the whole section here, before any property is checked, so on every later outcome
  // it sits just after the section.
  if (!r.read_bytes(total, &body)) return property_error::malformed;
  raw_ = {body, total};
  packet_reader section{body, total};
  property_error verdict = property_error::none;
  while (!section.at_end()) {
    uint8_t id = 0;
    property_value v;
    if (!read_one(section, &id, &v)) return property_error::malformed;
    // A property the packet may not carry makes it malformed, as a form
    // error does; those outrank a protocol error seen earlier in the
    // section, so the whole section is read before answering.
    const property_info info = INFOS[id];
    // Only a misplaced property is affected by misplaced; a form error always returns malformed at
    // once.
    const bool allowed = (info.places & at(p)) != 0;
    if (!allowed && misplaced == misplaced_property::malformed) return property_error::malformed;
    const uint64_t bit = uint64_t{1} << id;
    // Subscription Identifier (0x0B) repeats only in a PUBLISH; a second one in a SUBSCRIBE is a
    // protocol error.
    const bool several_allowed = info.repeatable || (id == 0x0B && p == property_place::publish);
    // A rejected property stays out of present_ and first_, so has() is false for it. A Topic
    // Alias of 0 sets the verdict and the loop reads on, and a later unknown identifier still
    // makes the answer malformed.
    if (!allowed || ((present_ & bit) != 0 && !several_allowed) || !value_in_range(id, v.number)) {
      verdict = property_error::protocol_error;
      continue;
    }
    // Later occurrences of a repeatable property are reachable only through for_each.
    if ((present_ & bit) == 0) first_[id] = v;
    present_ |= bit;
  }
  return verdict;
}

// 321 is 65 + 2 * 128, written 0xC1 0x02; 0 becomes the single byte 0x00 because the loop body
// runs once before its test.
size_t encode_varint(uint32_t v, uint8_t* out) noexcept {
  size_t n = 0;
  do {
    uint8_t b = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v > 0) b |= 0x80;
    out[n++] = b;
  } while (v > 0 && n < 4);
  return n;
}

size_t varint_size(uint32_t v) noexcept {
  uint8_t scratch[4];
  return encode_varint(v, scratch);
}

// After a failed append ok_ stays false and later puts are skipped, so write_section refuses
// rather than write a section with a gap.
void property_writer::put(const uint8_t* bytes, size_t n) noexcept {
  if (ok_ && n > 0 && !body_.append(bytes, n)) ok_ = false;
}

void property_writer::put_u16(uint16_t v) noexcept {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
  put(b, 2);
}

// Lengths over 65,535 are cut to that, so the two length bytes match what follows.
void property_writer::put_string(std::span<const uint8_t> v) noexcept {
  size_t n = v.size() < 65535 ? v.size() : 65535;
  put_u16(static_cast<uint16_t>(n));
  put(v.data(), n);
}

void property_writer::add_byte(property_id id, uint8_t v) noexcept {
  put_u8(static_cast<uint8_t>(id));
  put_u8(v);
}

void property_writer::add_two_byte(property_id id, uint16_t v) noexcept {
  put_u8(static_cast<uint8_t>(id));
  put_u16(v);
}

void property_writer::add_four_byte(property_id id, uint32_t v) noexcept {
  put_u8(static_cast<uint8_t>(id));
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  put(b, 4);
}

void property_writer::add_varint(property_id id, uint32_t v) noexcept {
  put_u8(static_cast<uint8_t>(id));
  uint8_t b[4];
  put(b, encode_varint(v, b));
}

void property_writer::add_bytes(property_id id, std::span<const uint8_t> v) noexcept {
  put_u8(static_cast<uint8_t>(id));
  put_string(v);
}

void property_writer::add_pair(property_id id, std::string_view name,
                               std::string_view value) noexcept {
  put_u8(static_cast<uint8_t>(id));
  put_string({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  put_string({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

// Uses the table's type for id; an identifier the table does not know has the default type byte
// and is written as one.
void property_writer::add(property_id id, const property_value& v) noexcept {
  switch (property_info_of(static_cast<uint8_t>(id)).type) {
    case type::byte:
      add_byte(id, static_cast<uint8_t>(v.number));
      return;
    case type::two_byte:
      add_two_byte(id, static_cast<uint16_t>(v.number));
      return;
    case type::four_byte:
      add_four_byte(id, v.number);
      return;
    case type::varint:
      add_varint(id, v.number);
      return;
    case type::utf8:
    case type::binary:
      add_bytes(id, v.first);
      return;
    case type::utf8_pair:
      put_u8(static_cast<uint8_t>(id));
      put_string(v.first);
      put_string(v.second);
      return;
  }
}

void property_writer::add_raw(std::span<const uint8_t> encoded) noexcept {
  put(encoded.data(), encoded.size());
}

// A 200-byte body takes the two length bytes 0xC8 0x01, so 202 in all; an empty body takes 1.
size_t property_writer::section_size() const noexcept {
  return varint_size(static_cast<uint32_t>(body_.size())) + body_.size();
}

// An empty body still gets its length byte 0x00, which is the whole of an empty section.
bool property_writer::write_section(byte_buf* out) const noexcept {
  if (!ok_) return false;
  uint8_t len[4];
  size_t n = encode_varint(static_cast<uint32_t>(body_.size()), len);
  return out->append(len, n) && (body_.empty() || out->append(body_.data(), body_.size()));
}

}  // namespace bvm
