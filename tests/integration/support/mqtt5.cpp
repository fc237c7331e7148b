/*
 * Encodes MQTT 5 properties and packets for the tests and decodes the PUBLISH packets the broker
 * sends. Each property helper gives an identifier followed by its encoded value, and section
 * prefixes their concatenation with its variable length. connect_packet and publish_packet embed
 * such sections exactly as given. full_connack reads the broker's configuration report to predict
 * the exact CONNACK bytes. parse_publish reverses publish_packet and reports a gtest failure when
 * the bytes are not a whole PUBLISH.
 */
#include "integration/support/mqtt5.h"

#include <string>

#include "brelvane_mqtt.h"

namespace bvt::v5 {
namespace {

bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; }

bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A number from the configuration report.
uint32_t config_number(const std::string& key) {
  const std::string report = brelvane_config_json();
  // The key is searched for as "key": so the number starts key.size() + 3 characters after the
  // match, past two quotes and the colon; for max_packet_size that is 18 characters on, and an
  // absent key gives 0.
  const size_t at = report.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(report.substr(at + key.size() + 3)));
}

}  // namespace

bytes byte_prop(uint8_t id, uint8_t v) { return {id, v}; }
bytes u16_prop(uint8_t id, uint16_t v) { return concat({{id}, be16(v)}); }
bytes u32_prop(uint8_t id, uint32_t v) { return concat({{id}, be32(v)}); }
bytes varint_prop(uint8_t id, uint32_t v) { return concat({{id}, varlen(v)}); }
bytes str_prop(uint8_t id, const std::string& v) { return concat({{id}, mqtt_str(v)}); }
bytes pair_prop(const std::string& name, const std::string& value) {
  return concat({{USER_PROPERTY}, mqtt_str(name), mqtt_str(value)});
}

bytes section(std::initializer_list<bytes> props) {
  bytes body;
  for (const bytes& p : props) body.insert(body.end(), p.begin(), p.end());
  return concat({varlen(static_cast<uint32_t>(body.size())), body});
}

bytes connect_packet(const connect5& o) {
  uint8_t flags = o.clean ? 0x02 : 0x00;
  if (o.will) flags |= static_cast<uint8_t>(0x04 | (o.will_qos << 3));
  // The 0, 0 after the flags is a keep alive of zero; o.props must already be a whole section,
  // length included.
  bytes body = concat({mqtt_str("MQTT"), {5, flags, 0, 0}, o.props, mqtt_str(o.client_id)});
  if (o.will) {
    body = concat({body, o.will_props, mqtt_str(o.will_topic), mqtt_str(o.will_payload)});
  }
  return packet(0x10, body);
}

bytes publish_packet(const std::string& topic, const std::string& payload, int qos, uint16_t id,
                     const bytes& props, bool retain) {
  bytes body = mqtt_str(topic);
  if (qos > 0) body = concat({body, be16(id)});
  body = concat({body, props, bytes(payload.begin(), payload.end())});
  return packet(static_cast<uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}

bytes full_connack(bool session_present, std::initializer_list<bytes> extra) {
  const uint32_t queued = config_number("max_queued_messages");
  const uint32_t rl = config_number("max_packet_size");
  // Counts the bytes the remaining length rl needs in variable length encoding: 1000 takes 2, so
  // the advertised Maximum Packet Size is 1000 + 1 + 2 = 1003, a whole packet with its fixed
  // header.
  const uint32_t length_bytes = rl < 128 ? 1 : rl < 16384 ? 2 : rl < 2097152 ? 3 : 4;
  std::vector<bytes> props;
  // Receive Maximum is only expected when the queue limit is below 65535.
  if (queued < 65535) props.push_back(u16_prop(RECEIVE_MAXIMUM, static_cast<uint16_t>(queued)));
  props.push_back(byte_prop(0x25, 1));  // retain available
  props.push_back(u32_prop(MAXIMUM_PACKET_SIZE, rl + 1 + length_bytes));
  props.push_back(u16_prop(TOPIC_ALIAS_MAXIMUM, 16));
  props.push_back(byte_prop(0x28, 1));  // wildcard subscriptions
  props.push_back(byte_prop(0x29, 1));  // subscription identifiers
  props.push_back(byte_prop(0x2A, 1));  // shared subscriptions
  for (const bytes& e : extra) props.push_back(e);
  bytes body;
  for (const bytes& p : props) body.insert(body.end(), p.begin(), p.end());
  return packet(0x20, concat({{static_cast<uint8_t>(session_present ? 1 : 0), 0x00},
                              varlen(static_cast<uint32_t>(body.size())),
                              body}));
}

publish5 parse_publish(const bytes& p) { return parse_publish(p, 5); }

publish5 parse_publish(const bytes& p, int level) {
  publish5 r;
  if (p.empty() || (p[0] >> 4) != 3) {
    ADD_FAILURE() << "not a PUBLISH: " << to_hex(p);
    return r;
  }
  r.qos = (p[0] >> 1) & 3;
  r.retain = (p[0] & 1) != 0;
  r.dup = (p[0] & 0x08) != 0;
  size_t at = 0;
  uint32_t remaining = 0;
  if (!read_fixed_header(p.data(), p.size(), &at, &remaining)) {
    ADD_FAILURE() << "no whole fixed header: " << to_hex(p);
    return r;
  }
  // The topic's two-byte big-endian length follows the fixed header, then the topic itself.
  const size_t topic_len = static_cast<size_t>(p[at] << 8 | p[at + 1]);
  r.topic.assign(p.begin() + static_cast<long>(at + 2),
                 p.begin() + static_cast<long>(at + 2 + topic_len));
  at += 2 + topic_len;
  if (r.qos > 0) {
    r.id = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
  }
  uint32_t n = 0;
  // Only level 5 has a property length; below it n stays 0, so props is empty and everything after
  // the topic and identifier is payload.
  if (level == 5) {
    size_t used = 0;
    if (!read_varlen(p.data() + at, p.size() - at, &n, &used)) {
      ADD_FAILURE() << "no whole property length: " << to_hex(p);
      return r;
    }
    at += used;
  }
  r.props.assign(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
  r.payload.assign(p.begin() + static_cast<long>(at + n), p.end());
  return r;
}

}  // namespace bvt::v5
