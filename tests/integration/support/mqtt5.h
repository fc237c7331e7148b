// A small MQTT 5 packet builder and reader for the tests: property sections
// by type, CONNECT and PUBLISH with properties, the broker's CONNACK in full
// protocol mode, and a PUBLISH taken apart with its properties.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "integration/support/test_client.h"

namespace bvt::v5 {

// One property, encoded.
bytes byte_prop(uint8_t id, uint8_t v);
bytes u16_prop(uint8_t id, uint16_t v);
bytes u32_prop(uint8_t id, uint32_t v);
bytes varint_prop(uint8_t id, uint32_t v);
bytes str_prop(uint8_t id, const std::string& v);  // a UTF-8 string or binary data
bytes pair_prop(const std::string& name, const std::string& value);
// A whole section: the length, then the properties.
bytes section(std::initializer_list<bytes> props);

// The identifiers the tests use.
inline constexpr uint8_t PAYLOAD_FORMAT = 0x01, MESSAGE_EXPIRY = 0x02, CONTENT_TYPE = 0x03,
                         RESPONSE_TOPIC = 0x08, CORRELATION_DATA = 0x09, SUBSCRIPTION_ID = 0x0B,
                         SESSION_EXPIRY = 0x11, ASSIGNED_ID = 0x12, AUTH_METHOD = 0x15,
                         REQUEST_PROBLEM_INFO = 0x17, WILL_DELAY = 0x18, REASON_STRING = 0x1F,
                         RECEIVE_MAXIMUM = 0x21, TOPIC_ALIAS_MAXIMUM = 0x22, TOPIC_ALIAS = 0x23,
                         USER_PROPERTY = 0x26, MAXIMUM_PACKET_SIZE = 0x27;

struct connect5 {
  std::string client_id = "c";
  bool clean = true;
  bytes props = {0x00};  // the section as sent
  bool will = false;
  bytes will_props = {0x00};
  std::string will_topic;
  std::string will_payload;
  int will_qos = 0;
};
bytes connect_packet(const connect5& o);

bytes publish_packet(const std::string& topic, const std::string& payload, int qos, uint16_t id,
                     const bytes& props, bool retain = false);

// The CONNACK a level 5 client gets in full protocol mode with the broker's
// configuration as it stands (read from its report), the given session
// present flag, and these properties added at the end.
bytes full_connack(bool session_present, std::initializer_list<bytes> extra = {});

// A PUBLISH the broker sent a level 5 client.
struct publish5 {
  int qos = -1;
  bool retain = false;
  uint16_t id = 0;
  std::string topic;
  bytes props;  // the properties, without the section's length
  std::string payload;
  bool dup = false;
};
publish5 parse_publish(const bytes& p);
// The same for a client of this level: below 5 there are no properties.
publish5 parse_publish(const bytes& p, int level);

}  // namespace bvt::v5
