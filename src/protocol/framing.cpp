#include "protocol/framing.h"

#include <cstring>

#include "protocol/properties.h"

namespace bvm {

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

publish_shape shape_publish(size_t topic_len, size_t payload_len,
                            const publish_form& form) noexcept {
  const int qos = form.qos;
  const int protocol_level = form.protocol_level;
  const size_t properties_len = form.properties.size();
  publish_shape p;
  if (protocol_level == 5) {
    p.section_len_size = encode_varint(static_cast<uint32_t>(properties_len), p.section_len);
  }
  const size_t section = protocol_level == 5 ? p.section_len_size + properties_len : 0;
  size_t rl = 2 + topic_len + (qos > 0 ? 2 : 0) + section + payload_len;
  p.header[0] = static_cast<uint8_t>(0x30 | ((qos * 2) & 0x06) | form.flags);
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
void emit_publish(const publish_shape& p, std::string_view topic, std::span<const uint8_t> payload,
                  const publish_form& form, Put put) noexcept {
  put(p.header, p.header_len);
  const size_t topic_len = topic.size();
  uint8_t tl[2] = {static_cast<uint8_t>(topic_len >> 8), static_cast<uint8_t>(topic_len & 0xFF)};
  put(tl, 2);
  put(reinterpret_cast<const uint8_t*>(topic.data()), topic_len);
  if (form.qos > 0) {
    uint8_t id[2] = {static_cast<uint8_t>(form.packet_id >> 8),
                     static_cast<uint8_t>(form.packet_id & 0xFF)};
    put(id, 2);
  }
  if (form.protocol_level == 5) {
    put(p.section_len, p.section_len_size);
    if (!form.properties.empty()) put(form.properties.data(), form.properties.size());
  }
  if (!payload.empty()) put(payload.data(), payload.size());
}

bool build_packet(std::string_view topic, std::span<const uint8_t> payload,
                  const publish_form& form, byte_buf* out) noexcept {
  const publish_shape p = shape_publish(topic.size(), payload.size(), form);
  byte_buf buf;
  if (!buf.reserve_exact(p.total)) return false;
  emit_publish(p, topic, payload, form,
               [&buf](const uint8_t* bytes, size_t n) { buf.append_within_capacity(bytes, n); });
  *out = std::move(buf);
  return true;
}

std::string_view topic_of(const message& m, const publish_form& form) noexcept {
  return form.stored_topic ? m.stored_topic() : m.topic();
}

}  // namespace

bool build_publish_packet(const message& m, const publish_form& form, byte_buf* out) noexcept {
  return build_packet(topic_of(m, form), m.payload_span(), form, out);
}

shared_bytes_ref build_shared_publish_packet(const message& m, const publish_form& form) noexcept {
  const std::string_view topic = topic_of(m, form);
  const publish_shape p = shape_publish(topic.size(), m.payload_size(), form);
  shared_bytes::writable w = shared_bytes::make(p.total);
  if (!w.ref) return {};
  uint8_t* at = w.data;
  emit_publish(p, topic, m.payload_span(), form, [&at](const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    std::memcpy(at, bytes, n);
    at += n;
  });
  return std::move(w.ref);
}

bool build_publish_packet(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                          uint8_t flags, uint16_t packet_id, int protocol_level,
                          byte_buf* out) noexcept {
  std::span<const uint8_t> body;
  if (payload != nullptr) body = {payload, payload_len};
  return build_packet(std::string_view(topic), body,
                      publish_form{qos, flags, packet_id, protocol_level, {}, false}, out);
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

}  // namespace bvm
