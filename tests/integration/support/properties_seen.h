// What the tests look for in the property section of a PUBLISH the broker
// sent a level 5 client: its Subscription Identifiers and its Topic Alias.
#pragma once

#include <cstdint>
#include <vector>

#include "integration/support/test_client.h"

namespace bvt::v5 {

struct properties_seen {
  std::vector<uint32_t> subscription_ids;  // in the order sent
  uint16_t topic_alias = 0;                // 0 when absent
  size_t user_properties = 0;
  bool readable = true;  // false when a property of another kind got in the way
};

// Reads the properties the broker forwards or adds to a PUBLISH.
properties_seen read_properties(const bytes& props);

// A level 5 SUBSCRIBE for one filter with these options (QoS in bits 0-1)
// and a Subscription Identifier unless it is NO_SUBSCRIPTION_ID; ids lists
// more identifiers to send (a broken request).
inline constexpr uint32_t NO_SUBSCRIPTION_ID = UINT32_MAX;
bytes subscribe_with_ids(uint16_t packet_id, const std::string& filter, uint8_t options,
                         const std::vector<uint32_t>& ids);

}  // namespace bvt::v5
