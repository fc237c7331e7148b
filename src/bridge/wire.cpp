#include "bridge/wire.h"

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

uint16_t get_u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

void encode_connect(const connect_fields& c, std::string* out) {
  std::string body;
  put_text(&body, "MQTT");
  body.push_back(4);
  uint8_t flags = 0;
  if (c.clean_session) flags |= 0x02;
  if (c.has_password) flags |= 0x40;
  if (c.has_username) flags |= 0x80;
  body.push_back(static_cast<char>(flags));
  put_u16(&body, c.keep_alive);
  put_text(&body, c.client_id);
  if (c.has_username) put_text(&body, c.username);
  if (c.has_password) put_text(&body, c.password);
  finish(0x10, body, out);
}

void encode_subscribe(uint16_t packet_id, std::span<const bridge_subscription> filters,
                      std::string* out) {
  std::string body;
  put_u16(&body, packet_id);
  for (const bridge_subscription& f : filters) {
    put_text(&body, f.filter);
    // The bridge carries QoS 0 and 1: a rule asking for 2 subscribes at 1.
    body.push_back(static_cast<char>(f.qos > 1 ? 1 : f.qos));
  }
  finish(0x82, body, out);
}

void encode_publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                    bool retain, bool dup, uint16_t packet_id, std::string* out) {
  uint8_t first = 0x30 | static_cast<uint8_t>((qos & 3) << 1);
  if (retain) first |= 0x01;
  if (dup && qos > 0) first |= 0x08;
  size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  out->push_back(static_cast<char>(first));
  put_remaining_length(out, remaining);
  put_text(out, topic);
  if (qos > 0) put_u16(out, packet_id);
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

bool read_publish(const packet& p, publish_view* out) {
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
  out->payload = p.body.substr(at);
  return !out->topic.empty();
}

bool read_packet_id(const packet& p, uint16_t* id) {
  if (p.body.size() < 2) return false;
  *id = get_u16(p.body, 0);
  return true;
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
