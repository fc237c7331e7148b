#include "bridge/wire.h"

#include "protocol/framing.h"
#include "protocol/reader.h"

namespace bvm::bridge_wire {
namespace {

void put_u16(std::string* out, size_t v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

void put_text(std::string* out, std::string_view text) {
  put_u16(out, text.size());
  out->append(text);
}

void put_remaining_length(std::string* out, size_t n) {
  do {
    auto digit = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out->push_back(static_cast<char>(digit));
  } while (n > 0);
}

void finish(uint8_t first, std::string_view body, std::string* out) {
  out->push_back(static_cast<char>(first));
  put_remaining_length(out, body.size());
  out->append(body);
}

void put_varint(std::string* out, size_t n) { put_remaining_length(out, n); }

size_t varint_size(size_t n) {
  size_t size = 1;
  while (n >= 128) {
    n /= 128;
    ++size;
  }
  return size;
}

packet_reader reader_of(std::string_view body) {
  return {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
}

std::string_view text_of(const uint8_t* bytes, size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

// A level 5 property section, required where the reader stands. Only a
// section that does not read fails: a property the packet may not carry, or
// one given twice or out of range, is overlooked in what the server sends.
bool read_section(packet_reader& r, property_place place, property_set* out) {
  return out->parse(r, place, true, misplaced_property::protocol_error) !=
         property_error::malformed;
}

}  // namespace

void encode_connect(const connect_fields& c, std::string* out) {
  std::string body;
  put_text(&body, "MQTT");
  body.push_back(static_cast<char>(c.level));
  uint8_t flags = 0;
  if (c.clean_session) flags |= 0x02;
  if (c.has_password) flags |= 0x40;
  if (c.has_username) flags |= 0x80;
  body.push_back(static_cast<char>(flags));
  put_u16(&body, c.keep_alive);
  if (c.level == 5) {
    if (c.session_expiry == 0) {
      put_varint(&body, 0);
    } else {
      put_varint(&body, 5);
      body.push_back(0x11);  // Session Expiry Interval
      for (int shift = 24; shift >= 0; shift -= 8) {
        body.push_back(static_cast<char>((c.session_expiry >> shift) & 0xFF));
      }
    }
  }
  put_text(&body, c.client_id);
  if (c.has_username) put_text(&body, c.username);
  if (c.has_password) put_text(&body, c.password);
  finish(0x10, body, out);
}

void encode_subscribe(uint16_t packet_id, std::span<const bridge_subscription> filters,
                      uint8_t level, std::string* out) {
  std::string body;
  put_u16(&body, packet_id);
  if (level == 5) put_varint(&body, 0);
  for (const bridge_subscription& f : filters) {
    put_text(&body, f.filter);
    // The bridge carries QoS 0 and 1: a rule asking for 2 subscribes at 1.
    auto options = static_cast<uint8_t>(f.qos > 1 ? 1 : f.qos);
    if (level == 5) options |= 0x04;  // No Local
    body.push_back(static_cast<char>(options));
  }
  finish(0x82, body, out);
}

namespace {

size_t publish_remaining(std::string_view topic, size_t payload_size, uint8_t qos, uint8_t level,
                         size_t properties_size) {
  size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size;
  if (level == 5) remaining += varint_size(properties_size) + properties_size;
  return remaining;
}

}  // namespace

size_t publish_size(std::string_view topic, size_t payload_size, uint8_t qos, uint8_t level,
                    size_t properties_size) {
  size_t remaining = publish_remaining(topic, payload_size, qos, level, properties_size);
  return 1 + varint_size(remaining) + remaining;
}

void encode_publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                    bool retain, bool dup, uint16_t packet_id, std::string* out, uint8_t level,
                    std::span<const uint8_t> properties) {
  uint8_t first = 0x30 | static_cast<uint8_t>((qos & 3) << 1);
  if (retain) first |= 0x01;
  if (dup && qos > 0) first |= 0x08;
  size_t remaining = publish_remaining(topic, payload.size(), qos, level, properties.size());
  out->push_back(static_cast<char>(first));
  put_remaining_length(out, remaining);
  put_text(out, topic);
  if (qos > 0) put_u16(out, packet_id);
  if (level == 5) {
    put_varint(out, properties.size());
    out->append(reinterpret_cast<const char*>(properties.data()), properties.size());
  }
  out->append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

void encode_puback(uint16_t packet_id, std::string* out) {
  out->push_back(static_cast<char>(0x40));
  out->push_back(2);
  put_u16(out, packet_id);
}

void encode_pingreq(std::string* out) { out->append("\xC0\x00", 2); }

void encode_disconnect(std::string* out) { out->append("\xE0\x00", 2); }

cut_result cut(std::string_view bytes, packet* out, size_t* size) {
  if (bytes.size() < 2) return cut_result::incomplete;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t remaining = 0;
  size_t length_bytes = 0;
  if (mqtt_decode_varlen(data + 1, bytes.size() - 1, &remaining, &length_bytes) != 0) {
    return cut_result::incomplete;
  }
  // Unlike the broker's own input, a fourth length byte that announces a
  // fifth ends the connection.
  if (length_bytes == 4 && (data[4] & 0x80) != 0) return cut_result::malformed;
  if (remaining > MAX_INCOMING) return cut_result::malformed;
  const size_t at = 1 + length_bytes;
  if (bytes.size() - at < remaining) return cut_result::incomplete;
  out->type = data[0] >> 4;
  out->flags = data[0] & 0x0F;
  out->body = bytes.substr(at, remaining);
  *size = at + remaining;
  return cut_result::whole;
}

bool read_publish(const packet& p, publish_view* out, uint8_t level) {
  if (p.type != PUBLISH) return false;
  out->qos = static_cast<uint8_t>((p.flags >> 1) & 3);
  out->retain = (p.flags & 1) != 0;
  if (out->qos == 3) return false;
  packet_reader r = reader_of(p.body);
  const uint8_t* topic = nullptr;
  size_t topic_len = 0;
  bool fits = false;
  if (!r.read_str(&topic, &topic_len, &fits) || !fits) return false;
  out->topic = text_of(topic, topic_len);
  if (out->qos > 0 && (!r.read_u16(&out->packet_id) || out->packet_id == 0)) return false;
  if (level == 5 && !read_section(r, property_place::publish, &out->properties)) return false;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  r.read_rest(&payload, &payload_len);
  out->payload = text_of(payload, payload_len);
  return !out->topic.empty();
}

bool read_packet_id(const packet& p, uint16_t* id) {
  packet_reader r = reader_of(p.body);
  return r.read_u16(id);
}

bool read_level5_reply(const packet& p, level5_reply* out) {
  packet_reader r = reader_of(p.body);
  property_place place = property_place::connack;
  switch (p.type) {
    case CONNACK: {
      uint8_t session_present = 0;
      if (!r.read_u8(&session_present) || !r.read_u8(&out->reason)) return false;
      break;
    }
    case PUBACK:
    case SUBACK: {
      uint16_t packet_id = 0;
      if (!r.read_u16(&packet_id)) return false;
      place = p.type == PUBACK ? property_place::puback : property_place::suback;
      // A PUBACK may end after its identifier (success) or its reason code,
      // without properties.
      if (p.type == PUBACK && (!r.read_u8(&out->reason) || r.at_end())) return true;
      break;
    }
    case DISCONNECT:
      if (!r.read_u8(&out->reason) || r.at_end()) return true;
      place = property_place::disconnect;
      break;
    default:
      return false;
  }
  if (!read_section(r, place, &out->properties)) return false;
  const uint8_t* rest = nullptr;
  size_t rest_len = 0;
  r.read_rest(&rest, &rest_len);
  out->rest = text_of(rest, rest_len);
  return true;
}

namespace {

struct reason_name {
  uint8_t code;
  const char* text;
};

// The level 5 reason codes an upstream may send a client, as the protocol
// names them.
constexpr reason_name REASON_NAMES[] = {
    {0x00, "success"},
    {0x04, "disconnect with will message"},
    {0x80, "unspecified error"},
    {0x81, "malformed packet"},
    {0x82, "protocol error"},
    {0x83, "implementation specific error"},
    {0x84, "unsupported protocol version"},
    {0x85, "client identifier not valid"},
    {0x86, "bad user name or password"},
    {0x87, "not authorized"},
    {0x88, "server unavailable"},
    {0x89, "server busy"},
    {0x8A, "banned"},
    {0x8B, "server shutting down"},
    {0x8C, "bad authentication method"},
    {0x8D, "keep alive timeout"},
    {0x8E, "session taken over"},
    {0x8F, "topic filter invalid"},
    {0x90, "topic name invalid"},
    {0x93, "receive maximum exceeded"},
    {0x94, "topic alias invalid"},
    {0x95, "packet too large"},
    {0x96, "message rate too high"},
    {0x97, "quota exceeded"},
    {0x98, "administrative action"},
    {0x99, "payload format invalid"},
    {0x9A, "retain not supported"},
    {0x9B, "QoS not supported"},
    {0x9C, "use another server"},
    {0x9D, "server moved"},
    {0x9E, "shared subscriptions not supported"},
    {0x9F, "connection rate exceeded"},
    {0xA0, "maximum connect time"},
    {0xA1, "subscription identifiers not supported"},
    {0xA2, "wildcard subscriptions not supported"},
};

}  // namespace

std::string reason_text(uint8_t code, const char* packet) {
  const char* why = "refused";
  for (const reason_name& r : REASON_NAMES) {
    if (r.code == code) why = r.text;
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text = std::string(why) + " (" + packet + " 0x";
  text.push_back(HEX[code >> 4]);
  text.push_back(HEX[code & 0xF]);
  text.push_back(')');
  return text;
}

std::string connack_text(uint8_t code) {
  const char* why = "refused";
  switch (code) {
    case 1:
      why = "unacceptable protocol version";
      break;
    case 2:
      why = "client identifier rejected";
      break;
    case 3:
      why = "server unavailable";
      break;
    case 4:
      why = "bad user name or password";
      break;
    case 5:
      why = "not authorised";
      break;
    default:
      break;
  }
  return std::string(why) + " (CONNACK " + std::to_string(code) + ")";
}

}  // namespace bvm::bridge_wire
