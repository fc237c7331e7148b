#include "protocol/framing.h"

#include <cassert>
#include <cstring>

#include "handlers/connect_decisions.h"
#include "handlers/handlers.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "protocol/properties.h"
#include "protocol/strict_rules.h"
#include "state/last_error.h"

namespace bvm {

uint16_t s_out_pkt_id = 1;

uint16_t next_packet_id() noexcept {
  uint16_t id = s_out_pkt_id;
  s_out_pkt_id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

int mqtt_decode_varlen(const uint8_t* data, size_t avail, uint32_t* value, size_t* used) noexcept {
  uint32_t v = 0;
  uint32_t mult = 1;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= avail) return -1;
    v += static_cast<uint32_t>(data[i] & 0x7F) * mult;
    // As in the fixed header, the integer ends after its fourth byte even if
    // that byte carries a continuation bit.
    if ((data[i] & 0x80) == 0 || i == 3) {
      *value = v;
      *used = i + 1;
      return 0;
    }
    mult *= 128;
  }
  return -2;  // not reached: the loop ends after four bytes
}

void packet_reader::skip_properties() noexcept {
  uint32_t n;
  size_t used;
  if (at_end()) return;
  if (mqtt_decode_varlen(data + pos, len - pos, &n, &used) != 0) return;
  // An overlong section is not an error here: the handler then finds the
  // fields after it missing and applies its own leniency.
  pos = used + n < len - pos ? pos + used + n : len;
}

namespace {

int close_client(mqtt_client* c) noexcept {
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// Full protocol mode: a packet that breaks the rules closes the
// connection, a level 5 client first told why.
int close_for(mqtt_client* c, rule_breach breach) noexcept REQUIRES(s_mutex) {
  set_last_error("Packet breaks the protocol rules; closing connection");
  if (c->protocol_level == 5) {
    const std::array<uint8_t, 4> disconnect = {first_byte_of(packet_type::DISCONNECT), 0x02,
                                               static_cast<uint8_t>(breach), 0x00};
    send_reply(c, disconnect);
  }
  return close_client(c);
}

// Hands one complete packet to its handler. Before CONNECT only a CONNECT is
// accepted; after it, a second one is a protocol error.
int dispatch(mqtt_client* c, uint8_t first_byte, packet_reader r) noexcept REQUIRES(s_mutex) {
  packet_type type = packet_type_of(first_byte);
  if (c->connected == 0) {
    if (type == packet_type::CONNECT) return handle_connect(c, r);
    return close_client(c);
  }
  if (s_settings.full_protocol) {
    const rule_breach breach = check_packet_rules(first_byte, r, c->protocol_level);
    if (breach != rule_breach::none) return close_for(c, breach);
  }
  switch (type) {
    case packet_type::CONNECT:
      return close_client(c);
    case packet_type::PUBLISH:
      return handle_publish(c, first_byte, r);
    case packet_type::PUBACK:
      return handle_puback(c, r);
    case packet_type::PUBREL:
      return handle_pubrel(c, r);
    case packet_type::PUBREC:
      return handle_pubrec(c, r);
    case packet_type::PUBCOMP:
      return handle_pubcomp(c, r);
    case packet_type::SUBSCRIBE:
      return handle_subscribe(c, r);
    case packet_type::UNSUBSCRIBE:
      return handle_unsubscribe(c, r);
    case packet_type::PINGREQ:
      return handle_pingreq(c);
    case packet_type::DISCONNECT:
      return handle_disconnect(c, r);
    default:
      // Packets only a server sends and the reserved types 0 and 15:
      // consumed, ignored.
      return 1;
  }
}

}  // namespace

int process_single_mqtt_packet(mqtt_client* c, const uint8_t* bytes, size_t len,
                               size_t* consumed) noexcept {
  assert(len >= 2);
  uint32_t remaining_length;
  size_t length_bytes;
  // At most four length bytes; a continuation bit on the fourth is ignored.
  if (mqtt_decode_varlen(bytes + 1, len - 1, &remaining_length, &length_bytes) != 0) return 0;
  // The text names the constant whatever the limit: hosts match on it.
  if (remaining_length > s_settings.max_packet_size) {
    set_last_error("Remaining Length exceeds MAX_PAYLOAD_LEN");
    return close_client(c);
  }
  size_t header_len = 1 + length_bytes;
  if (len - header_len < remaining_length) return 0;
  *consumed = header_len + remaining_length;
  return dispatch(c, bytes[0], packet_reader{bytes + header_len, remaining_length});
}

void cut_packets(mqtt_client* c, byte_buf* buf, bool stop_at_closing) noexcept {
  // A CONNECT held for the host's decision: what the client sent after it
  // stays unread until the answer lets it in (a refusal discards it).
  if (!connect_decision_settle(c)) return;
  size_t off = 0;
  while (buf->size() - off >= 2) {
    if (stop_at_closing && c->closing != 0) break;
    if (c->decision.request_id != 0) break;
    size_t consumed = 0;
    int r = process_single_mqtt_packet(c, buf->data() + off, buf->size() - off, &consumed);
    if (r <= 0 || consumed == 0) break;
    off += consumed;
  }
  // Compact once per batch rather than after every packet.
  buf->consume_front(off);
}

void cut_ws_packets(mqtt_client* c, byte_buf* stream) noexcept { cut_packets(c, stream, true); }

namespace {

// The parts of a PUBLISH ahead of its payload whose sizes depend on the
// message, worked out once so the packet is written straight into a block of
// exactly its size.
struct publish_shape {
  uint8_t header[5] = {};
  size_t header_len = 0;
  uint8_t section_len[4] = {};
  size_t section_len_size = 0;
  size_t total = 0;
};

publish_shape shape_publish(size_t topic_len, size_t payload_len, int qos, uint8_t flags,
                            int protocol_level, size_t properties_len) noexcept {
  publish_shape p;
  if (protocol_level == 5) {
    p.section_len_size = encode_varint(static_cast<uint32_t>(properties_len), p.section_len);
  }
  const size_t section = protocol_level == 5 ? p.section_len_size + properties_len : 0;
  size_t rl = 2 + topic_len + (qos > 0 ? 2 : 0) + section + payload_len;
  p.header[0] = static_cast<uint8_t>(0x30 | ((qos * 2) & 0x06) | flags);
  size_t h = 1;
  size_t v = rl;
  do {
    uint8_t b = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v > 0) b |= 0x80;
    p.header[h++] = b;
  } while (v > 0 && h < 5);
  p.header_len = h;
  p.total = h + rl;
  return p;
}

// Hands the packet's pieces, in order, to put(bytes, n).
template <class Put>
void emit_publish(const publish_shape& p, std::string_view topic, const uint8_t* payload,
                  size_t payload_len, int qos, uint16_t packet_id, int protocol_level,
                  std::span<const uint8_t> properties, Put put) noexcept {
  put(p.header, p.header_len);
  const size_t topic_len = topic.size();
  uint8_t tl[2] = {static_cast<uint8_t>(topic_len >> 8), static_cast<uint8_t>(topic_len & 0xFF)};
  put(tl, 2);
  put(reinterpret_cast<const uint8_t*>(topic.data()), topic_len);
  if (qos > 0) {
    uint8_t id[2] = {static_cast<uint8_t>(packet_id >> 8), static_cast<uint8_t>(packet_id & 0xFF)};
    put(id, 2);
  }
  if (protocol_level == 5) {
    put(p.section_len, p.section_len_size);
    if (!properties.empty()) put(properties.data(), properties.size());
  }
  if (payload != nullptr && payload_len > 0) put(payload, payload_len);
}

}  // namespace

bool build_publish_packet(std::string_view topic, const uint8_t* payload, size_t payload_len,
                          int qos, uint8_t flags, uint16_t packet_id, int protocol_level,
                          byte_buf* out, std::span<const uint8_t> properties) noexcept {
  const publish_shape p =
      shape_publish(topic.size(), payload_len, qos, flags, protocol_level, properties.size());
  byte_buf buf;
  if (!buf.reserve_exact(p.total)) return false;
  emit_publish(p, topic, payload, payload_len, qos, packet_id, protocol_level, properties,
               [&buf](const uint8_t* bytes, size_t n) { buf.append_within_capacity(bytes, n); });
  *out = std::move(buf);
  return true;
}

shared_bytes_ref build_shared_publish_packet(std::string_view topic, const uint8_t* payload,
                                             size_t payload_len, int qos, uint8_t flags,
                                             uint16_t packet_id, int protocol_level,
                                             std::span<const uint8_t> properties) noexcept {
  const publish_shape p =
      shape_publish(topic.size(), payload_len, qos, flags, protocol_level, properties.size());
  shared_bytes::writable w = shared_bytes::make(p.total);
  if (!w.ref) return {};
  uint8_t* at = w.data;
  emit_publish(p, topic, payload, payload_len, qos, packet_id, protocol_level, properties,
               [&at](const uint8_t* bytes, size_t n) {
                 if (n == 0) return;
                 std::memcpy(at, bytes, n);
                 at += n;
               });
  return std::move(w.ref);
}

bool publish_properties_of(const message& m, int64_t now_ms, byte_buf* out) noexcept {
  out->clear();
  if (!m.has_extras()) return true;
  const message_extras e = m.extras();
  property_writer w;
  if (e.expires) {
    // Whole seconds left, rounded up, so a client never sees 0 for a
    // message that has not expired yet.
    int64_t left_ms = e.expires_at_ms - now_ms;
    if (left_ms < 0) left_ms = 0;
    int64_t left = (left_ms + 999) / 1000;
    if (left > e.expiry_interval) left = e.expiry_interval;
    w.add_four_byte(property_id::message_expiry_interval, static_cast<uint32_t>(left));
  }
  w.add_raw(e.properties);
  if (!w.ok()) return false;
  return out->append(w.body().data(), w.body().size()) || w.body().empty();
}

bool build_message_packet(const message& m, int qos, uint8_t flags, uint16_t packet_id,
                          int protocol_level, byte_buf* out) noexcept {
  byte_buf props;
  if (protocol_level == 5 && s_settings.full_protocol &&
      !publish_properties_of(m, os::mono_millis(), &props)) {
    return false;
  }
  return build_publish_packet(m.stored_topic(), m.payload(), m.payload_size(), qos, flags,
                              packet_id, protocol_level, out, props.view());
}

}  // namespace bvm
