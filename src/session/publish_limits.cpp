#include "session/publish_limits.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "config/server_features.h"
#include "protocol/framing.h"
#include "protocol/properties.h"
#include "protocol/reader.h"

namespace bvm {
namespace {

int64_t g_oversize_discarded GUARDED_BY(s_mutex) = 0;

// An encoded PUBLISH taken apart (level 5: it has a property section).
struct publish_parts {
  uint8_t first_byte = 0;
  std::string_view topic;
  std::span<const uint8_t> packet_id;   // empty at QoS 0
  std::span<const uint8_t> properties;  // without the section's length
  std::span<const uint8_t> payload;
};

bool split_publish(std::span<const uint8_t> p, publish_parts* out) noexcept {
  if (p.size() < 2) return false;
  uint32_t remaining = 0;
  size_t used = 0;
  if (mqtt_decode_varlen(p.data() + 1, p.size() - 1, &remaining, &used) != 0) return false;
  if (1 + used + remaining != p.size()) return false;
  packet_reader r{p.data() + 1 + used, remaining};
  out->first_byte = p[0];
  uint16_t topic_len = 0;
  const uint8_t* bytes = nullptr;
  if (!r.read_u16(&topic_len) || !r.read_bytes(topic_len, &bytes)) return false;
  out->topic = {reinterpret_cast<const char*>(bytes), topic_len};
  if ((p[0] & 0x06) != 0) {
    if (!r.read_bytes(2, &bytes)) return false;
    out->packet_id = {bytes, 2};
  }
  uint32_t section = 0;
  if (mqtt_decode_varlen(r.data + r.pos, r.remaining(), &section, &used) != 0) return false;
  if (!r.read_bytes(used, &bytes) || !r.read_bytes(section, &bytes)) return false;
  out->properties = {bytes, section};
  size_t rest = 0;
  r.read_rest(&bytes, &rest);
  out->payload = {bytes, rest};
  return true;
}

// memcpy from a null pointer is undefined even for no bytes.
void append_span(byte_buf& b, std::span<const uint8_t> bytes) noexcept {
  if (!bytes.empty()) b.append_within_capacity(bytes.data(), bytes.size());
}

// The packet again with `topic` (empty: the alias alone) and a Topic Alias
// property after the others.
bool encode_with_alias(const publish_parts& parts, std::string_view topic, uint16_t alias,
                       byte_buf* out) noexcept {
  const uint8_t alias_property[3] = {static_cast<uint8_t>(property_id::topic_alias),
                                     static_cast<uint8_t>(alias >> 8),
                                     static_cast<uint8_t>(alias & 0xFF)};
  const size_t section = parts.properties.size() + sizeof alias_property;
  uint8_t section_len[4];
  const size_t section_len_size = encode_varint(static_cast<uint32_t>(section), section_len);
  const size_t remaining =
      2 + topic.size() + parts.packet_id.size() + section_len_size + section + parts.payload.size();
  uint8_t remaining_len[4];
  const size_t remaining_len_size = encode_varint(static_cast<uint32_t>(remaining), remaining_len);
  byte_buf b;
  if (!b.reserve_exact(1 + remaining_len_size + remaining)) return false;
  const uint8_t topic_len[2] = {static_cast<uint8_t>(topic.size() >> 8),
                                static_cast<uint8_t>(topic.size() & 0xFF)};
  b.append_within_capacity(&parts.first_byte, 1);
  b.append_within_capacity(remaining_len, remaining_len_size);
  b.append_within_capacity(topic_len, 2);
  append_span(b, {reinterpret_cast<const uint8_t*>(topic.data()), topic.size()});
  append_span(b, parts.packet_id);
  b.append_within_capacity(section_len, section_len_size);
  append_span(b, parts.properties);
  b.append_within_capacity(alias_property, sizeof alias_property);
  append_span(b, parts.payload);
  *out = std::move(b);
  return true;
}

bool fits(const level5_client& v5, size_t size) noexcept {
  return v5.maximum_packet_size == 0 || size <= v5.maximum_packet_size;
}

// The alias form of the packet when the topic has an alias or can get one
// (set up here, as the packet will be sent); false to send it as built.
bool alias_publish(level5_client& v5, std::span<const uint8_t> packet, byte_buf* out) noexcept {
  publish_parts parts;
  if (!split_publish(packet, &parts) || parts.topic.empty()) return false;
  if (const auto known = v5.sent_aliases.find(parts.topic); known != v5.sent_aliases.end()) {
    // Shorter than the packet as built: if this does not fit, neither does that.
    return encode_with_alias(parts, {}, known->second, out) && fits(v5, out->size());
  }
  const size_t limit =
      std::min<size_t>(v5.topic_alias_maximum, server_features::OUTGOING_TOPIC_ALIASES);
  if (v5.sent_aliases.size() >= limit) return false;
  const auto alias = static_cast<uint16_t>(v5.sent_aliases.size() + 1);
  // Three bytes longer than the packet as built: sent without the alias
  // when only that one fits.
  if (!encode_with_alias(parts, parts.topic, alias, out) || !fits(v5, out->size())) return false;
  try {
    v5.sent_aliases.emplace(std::string(parts.topic), alias);
  } catch (...) {
    return false;  // out of memory: the topic goes as it is
  }
  return true;
}

}  // namespace

publish_fit fit_publish(mqtt_client* c, std::span<const uint8_t> packet, bool allow_alias,
                        byte_buf* out) noexcept {
  level5_client& v5 = *c->v5;
  if (allow_alias && v5.topic_alias_maximum != 0 && alias_publish(v5, packet, out)) {
    return publish_fit::adjusted;
  }
  if (!fits(v5, packet.size())) {
    g_oversize_discarded += 1;
    return publish_fit::too_large;
  }
  return publish_fit::as_built;
}

bool send_publish_within_limits(mqtt_client* c, std::span<const uint8_t> packet) noexcept {
  byte_buf adjusted;
  switch (fit_publish(c, packet, true, &adjusted)) {
    case publish_fit::as_built:
      client_send_packet(c, packet.data(), packet.size());
      return true;
    case publish_fit::adjusted:
      client_send_packet(c, adjusted.data(), adjusted.size());
      return true;
    case publish_fit::too_large:
      break;
  }
  return false;
}

bool reply_fits(mqtt_client* c, size_t size) noexcept {
  if (c->v5 == nullptr || fits(*c->v5, size)) return true;
  g_oversize_discarded += 1;
  return false;
}

int64_t oversize_discarded() noexcept { return g_oversize_discarded; }

}  // namespace bvm
