// MQTT 5 property sections: reading one whole section with every check a
// server makes (the identifier is known and allowed in this packet, the value
// has its type's form and range, no property given twice that may appear only
// once, nothing runs past the section or the packet), and writing them.
//
// A section is read once, when its packet arrives; the handlers then ask for
// values by identifier and never look at the raw bytes again, except to
// forward them (a PUBLISH's application properties) or to walk the User
// Properties, which the reader has already proved well-formed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_buf.h"
#include "protocol/reader.h"

namespace bvm {

enum class property_id : uint8_t {
  payload_format_indicator = 0x01,
  message_expiry_interval = 0x02,
  content_type = 0x03,
  response_topic = 0x08,
  correlation_data = 0x09,
  subscription_identifier = 0x0B,
  session_expiry_interval = 0x11,
  assigned_client_identifier = 0x12,
  server_keep_alive = 0x13,
  authentication_method = 0x15,
  authentication_data = 0x16,
  request_problem_information = 0x17,
  will_delay_interval = 0x18,
  request_response_information = 0x19,
  response_information = 0x1A,
  server_reference = 0x1C,
  reason_string = 0x1F,
  receive_maximum = 0x21,
  topic_alias_maximum = 0x22,
  topic_alias = 0x23,
  maximum_qos = 0x24,
  retain_available = 0x25,
  user_property = 0x26,
  maximum_packet_size = 0x27,
  wildcard_subscription_available = 0x28,
  subscription_identifier_available = 0x29,
  shared_subscription_available = 0x2A,
};

// The largest identifier in use, for tables indexed by identifier.
inline constexpr size_t PROPERTY_ID_LIMIT = 0x2B;

enum class property_type : uint8_t {
  byte,       // one byte
  two_byte,   // big-endian
  four_byte,  // big-endian
  varint,     // variable byte integer, at most four bytes
  utf8,       // two length bytes, then well-formed UTF-8 without U+0000
  utf8_pair,  // two such strings: name, value
  binary,     // two length bytes, then any bytes
};

// Where a section sits: a packet type, or the will properties inside a
// CONNECT's payload (which allow their own set).
enum class property_place : uint8_t {
  will = 0,  // packet type 0 is reserved, so it cannot clash
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  disconnect = 14,
  auth = 15,
};

// The outcome of reading a section: a reason code a level 5 peer is sent.
enum class property_error : uint8_t {
  none = 0x00,
  malformed = 0x81,       // a length past the end, a bad integer or string, an unknown
                          // identifier, one the packet may not carry
  protocol_error = 0x82,  // given twice, or a value out of range
};

// What the table knows of one identifier; type is meaningless when !known.
struct property_info {
  bool known = false;
  property_type type = property_type::byte;
  uint16_t places = 0;  // bit n: allowed in property_place n
  bool repeatable = false;
};
property_info property_info_of(uint8_t id) noexcept;
bool property_allowed(uint8_t id, property_place place) noexcept;

// One property as read: numbers in `number`, strings and binary data in
// `first` (a User Property's value in `second`).
struct property_value {
  uint32_t number = 0;
  std::span<const uint8_t> first;
  std::span<const uint8_t> second;
};

// What a property the packet may not carry makes of its section: malformed,
// as the protocol names it, or a protocol error, which a bridge reading its
// upstream server overlooks (it tolerates such a server rather than drop the
// link).
enum class misplaced_property : uint8_t { malformed, protocol_error };

class property_set {
 public:
  // Reads the section at r's position (its length, then the properties) and
  // moves r past it. A section that is absent because the packet ends right
  // there reads as empty, which the protocol allows in every packet but
  // CONNECT and PUBLISH; callers that need it say so with required.
  property_error parse(packet_reader& r, property_place place, bool required = false,
                       misplaced_property misplaced = misplaced_property::malformed) noexcept;

  bool has(property_id id) const noexcept { return (present_ >> index(id) & 1) != 0; }
  // The first (for most: the only) occurrence; an empty value when absent.
  const property_value& get(property_id id) const noexcept { return first_[index(id)]; }
  uint32_t number_or(property_id id, uint32_t fallback) const noexcept {
    return has(id) ? get(id).number : fallback;
  }
  std::string_view text(property_id id) const noexcept {
    std::span<const uint8_t> b = get(id).first;
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // The properties as they came, without the section's length.
  std::span<const uint8_t> raw() const noexcept { return raw_; }
  bool empty() const noexcept { return raw_.empty(); }

  // Calls visit(id, value) for every property in order, also those a parse
  // found out of place (when it took them as a protocol error), given twice
  // or out of range; only after a parse that did not find the section
  // malformed.
  template <class Visit>
  void for_each(Visit visit) const noexcept {
    packet_reader r{raw_.data(), raw_.size()};
    while (!r.at_end()) {
      uint8_t id = 0;
      property_value v;
      if (!read_one(r, &id, &v)) return;
      visit(static_cast<property_id>(id), v);
    }
  }

 private:
  static size_t index(property_id id) noexcept { return static_cast<size_t>(id); }
  // One property, checked for form only.
  static bool read_one(packet_reader& r, uint8_t* id, property_value* v) noexcept;

  std::array<property_value, PROPERTY_ID_LIMIT> first_{};
  uint64_t present_ = 0;
  std::span<const uint8_t> raw_;
};

// Builds a property section. Appends are infallible in form; when memory
// runs short the writer remembers it and finish() fails.
class property_writer {
 public:
  void add_byte(property_id id, uint8_t v) noexcept;
  void add_two_byte(property_id id, uint16_t v) noexcept;
  void add_four_byte(property_id id, uint32_t v) noexcept;
  void add_varint(property_id id, uint32_t v) noexcept;
  // A UTF-8 string or binary data; longer than 65,535 bytes is cut there.
  void add_bytes(property_id id, std::span<const uint8_t> v) noexcept;
  void add_text(property_id id, std::string_view v) noexcept {
    add_bytes(id, {reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  }
  void add_pair(property_id id, std::string_view name, std::string_view value) noexcept;
  // One property as a property_set read it, in its type's form.
  void add(property_id id, const property_value& v) noexcept;
  // Properties already encoded (forwarded from another section).
  void add_raw(std::span<const uint8_t> encoded) noexcept;

  // The properties, without the section's length.
  std::span<const uint8_t> body() const noexcept { return body_.view(); }
  bool ok() const noexcept { return ok_; }
  // Bytes the whole section takes: its length, then the properties.
  size_t section_size() const noexcept;
  // Appends the whole section to out; false when memory was short.
  [[nodiscard]] bool write_section(byte_buf* out) const noexcept;

 private:
  void put(const uint8_t* bytes, size_t n) noexcept;
  void put_u8(uint8_t v) noexcept { put(&v, 1); }
  void put_u16(uint16_t v) noexcept;
  void put_string(std::span<const uint8_t> v) noexcept;

  byte_buf body_;
  bool ok_ = true;
};

// Encodes v as a variable byte integer into out (four bytes at most);
// returns the number of bytes; v must be below 268,435,456.
size_t encode_varint(uint32_t v, uint8_t* out) noexcept;
size_t varint_size(uint32_t v) noexcept;

}  // namespace bvm
