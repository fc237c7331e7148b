/*
 * Walks the property section of a forwarded PUBLISH. Kinds the tests do not inspect are skipped by
 * their encoded size. Subscription Identifiers, the Topic Alias and the count of User Properties
 * are recorded. An unknown identifier or a read past the end marks the result unreadable and ends
 * the walk. Also builds a SUBSCRIBE whose property section carries the given identifiers.
 */
#include "integration/support/properties_seen.h"

#include <string>

#include "integration/support/mqtt5.h"

namespace bvt::v5 {
namespace {

bool skip_string(const bytes& p, size_t* at) {
  if (*at + 2 > p.size()) return false;
  *at += 2 + static_cast<size_t>(p[*at] << 8 | p[*at + 1]);
  return *at <= p.size();
}

}  // namespace

properties_seen read_properties(const bytes& props) {
  properties_seen seen;
  size_t at = 0;
  while (at < props.size() && seen.readable) {
    const uint8_t id = props[at++];
    switch (id) {
      case PAYLOAD_FORMAT:
        at += 1;
        break;
      case MESSAGE_EXPIRY:
        at += 4;
        break;
      case CONTENT_TYPE:
      case RESPONSE_TOPIC:
      case CORRELATION_DATA:
        seen.readable = skip_string(props, &at);
        break;
      case SUBSCRIPTION_ID: {
        uint32_t v = 0;
        size_t used = 0;
        seen.readable = at < props.size() && read_varlen(&props[at], props.size() - at, &v, &used);
        at += used;
        seen.subscription_ids.push_back(v);
        break;
      }
      case TOPIC_ALIAS:
        // A truncated Topic Alias returns a fresh result with readable false, dropping what was
        // already gathered.
        if (at + 2 > props.size()) return properties_seen{{}, 0, 0, false};
        seen.topic_alias = static_cast<uint16_t>(props[at] << 8 | props[at + 1]);
        at += 2;
        break;
      case USER_PROPERTY:
        seen.readable = skip_string(props, &at) && skip_string(props, &at);
        seen.user_properties += 1;
        break;
      default:
        seen.readable = false;
    }
  }
  // The fixed-size skips are not bounds-checked as they go; this catches one that ran past the
  // end.
  if (at > props.size()) seen.readable = false;
  return seen;
}

bytes subscribe_with_ids(uint16_t packet_id, const std::string& filter, uint8_t options,
                         const std::vector<uint32_t>& ids) {
  bytes props;
  for (const uint32_t id : ids) {
    // An entry equal to NO_SUBSCRIPTION_ID adds no property.
    if (id == NO_SUBSCRIPTION_ID) continue;
    const bytes one = varint_prop(SUBSCRIPTION_ID, id);
    props.insert(props.end(), one.begin(), one.end());
  }
  return packet(
      0x82, concat({{static_cast<uint8_t>(packet_id >> 8), static_cast<uint8_t>(packet_id & 0xFF)},
                    varlen(static_cast<uint32_t>(props.size())),
                    props,
                    mqtt_str(filter),
                    {options}}));
}

}  // namespace bvt::v5
