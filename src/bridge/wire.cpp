#include "bridge/wire.h"

#include "protocol/properties.h"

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

// A variable byte integer at *at, moved past it; false when cut short or
// longer than four bytes.
bool get_varint(std::string_view s, size_t* at, size_t* value) {
  size_t v = 0;
  for (size_t shift = 0; shift <= 21; shift += 7) {
    if (*at >= s.size()) return false;
    auto digit = static_cast<uint8_t>(s[*at]);
    ++*at;
    v |= static_cast<size_t>(digit & 0x7F) << shift;
    if ((digit & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// A property section at *at (its length, then that many bytes).
bool get_properties(std::string_view s, size_t* at, std::string_view* out) {
  size_t n = 0;
  if (!get_varint(s, at, &n) || n > s.size() - *at) return false;
  *out = s.substr(*at, n);
  *at += n;
  return true;
}

uint16_t get_u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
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
  size_t remaining = 0;
  size_t shift = 0;
  size_t at = 1;
  for (;;) {
    if (at >= bytes.size()) return cut_result::incomplete;
    auto digit = static_cast<uint8_t>(bytes[at]);
    remaining |= static_cast<size_t>(digit & 0x7F) << shift;
    ++at;
    if ((digit & 0x80) == 0) break;
    shift += 7;
    if (at > 4) return cut_result::malformed;
  }
  if (remaining > MAX_INCOMING) return cut_result::malformed;
  if (bytes.size() - at < remaining) return cut_result::incomplete;
  auto first = static_cast<uint8_t>(bytes[0]);
  out->type = first >> 4;
  out->flags = first & 0x0F;
  out->body = bytes.substr(at, remaining);
  *size = at + remaining;
  return cut_result::whole;
}

bool read_publish(const packet& p, publish_view* out, uint8_t level) {
  if (p.type != PUBLISH || p.body.size() < 2) return false;
  out->qos = static_cast<uint8_t>((p.flags >> 1) & 3);
  out->retain = (p.flags & 1) != 0;
  if (out->qos == 3) return false;
  size_t topic_len = get_u16(p.body, 0);
  size_t at = 2 + topic_len;
  if (at > p.body.size()) return false;
  out->topic = p.body.substr(2, topic_len);
  if (out->qos > 0) {
    if (at + 2 > p.body.size()) return false;
    out->packet_id = get_u16(p.body, at);
    if (out->packet_id == 0) return false;
    at += 2;
  }
  if (level == 5 && !get_properties(p.body, &at, &out->properties)) return false;
  out->payload = p.body.substr(at);
  return !out->topic.empty();
}

bool read_packet_id(const packet& p, uint16_t* id) {
  if (p.body.size() < 2) return false;
  *id = get_u16(p.body, 0);
  return true;
}

bool read_level5_reply(const packet& p, level5_reply* out) {
  std::string_view b = p.body;
  size_t at = 0;
  switch (p.type) {
    case CONNACK:
      if (b.size() < 2) return false;
      out->reason = static_cast<uint8_t>(b[1]);
      at = 2;
      break;
    case PUBACK:
    case SUBACK:
      if (b.size() < 2) return false;
      at = 2;
      // A PUBACK may end after its identifier (success, no properties).
      if (p.type == PUBACK) {
        if (b.size() == 2) return true;
        out->reason = static_cast<uint8_t>(b[2]);
        at = 3;
        if (b.size() == 3) return true;
      }
      break;
    case DISCONNECT:
      if (b.empty()) return true;
      out->reason = static_cast<uint8_t>(b[0]);
      at = 1;
      if (b.size() == 1) return true;
      break;
    default:
      return false;
  }
  if (!get_properties(b, &at, &out->properties)) return false;
  out->rest = b.substr(at);
  return true;
}

bool read_properties(std::string_view section, std::vector<property_item>* out) {
  size_t at = 0;
  while (at < section.size()) {
    property_item item;
    const size_t start = at;
    item.id = static_cast<uint8_t>(section[at++]);
    const property_info info = property_info_of(item.id);
    if (!info.known) return false;
    auto fixed = [&](size_t n) {
      if (section.size() - at < n) return false;
      for (size_t i = 0; i < n; ++i) {
        item.number = (item.number << 8) | static_cast<uint8_t>(section[at + i]);
      }
      at += n;
      return true;
    };
    auto string = [&](std::string_view* into) {
      if (section.size() - at < 2) return false;
      size_t n = get_u16(section, at);
      if (section.size() - at - 2 < n) return false;
      *into = section.substr(at + 2, n);
      at += 2 + n;
      return true;
    };
    bool ok = false;
    std::string_view second;
    switch (info.type) {
      case property_type::byte:
        ok = fixed(1);
        break;
      case property_type::two_byte:
        ok = fixed(2);
        break;
      case property_type::four_byte:
        ok = fixed(4);
        break;
      case property_type::varint: {
        size_t v = 0;
        ok = get_varint(section, &at, &v);
        item.number = static_cast<uint32_t>(v);
        break;
      }
      case property_type::utf8:
      case property_type::binary:
        ok = string(&item.text);
        break;
      case property_type::utf8_pair:
        ok = string(&item.text) && string(&second);
        break;
    }
    if (!ok) return false;
    item.encoded = section.substr(start, at - start);
    out->push_back(item);
  }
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
