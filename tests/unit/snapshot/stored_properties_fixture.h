// What the retained.json and sessions.json property tests share: a snapshot
// fixture with the broker in full protocol mode, message extras built from
// property bytes, the property kinds each file must bring back byte for
// byte, and the property keys no broker could have written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"
#include "os/clock.h"
#include "unit/snapshot/property_bytes.h"
#include "unit/snapshot/snapshot_fixture.h"

namespace bvm::snaptest {

class full_mode_snapshot_test : public snapshot_test {
 protected:
  void SetUp() override {
    snapshot_test::SetUp();
    set_full(true);
  }
  void TearDown() override {
    set_full(false);
    snapshot_test::TearDown();
  }
  static void set_full(bool on) {
    lock_guard lock(s_mutex);
    s_settings.full_protocol = on;
  }
};

// Extras with these properties and, when interval_s is above 0, an expiry
// that runs out interval_s seconds from now.
inline message_extras make_extras(const prop_bytes& properties, uint32_t interval_s = 0) {
  message_extras e;
  e.properties = properties;
  if (interval_s > 0) {
    e.expires = true;
    e.expiry_interval = interval_s;
    e.expires_at_ms = os::mono_millis() + int64_t{interval_s} * 1000;
  }
  return e;
}

struct property_case {
  const char* name;
  prop_bytes properties;
};

// One case per kind of PUBLISH property a stored message keeps, and all of
// them together in the order a client may send them.
inline auto each_property_kind() {
  return ::testing::Values(
      property_case{"UserProperties", concat({pair_prop("k", "v"), pair_prop("k", "w")})},
      property_case{"ContentType", text_prop(0x03, "text/plain")},
      property_case{"ResponseTopic", text_prop(0x08, "reply/to")},
      property_case{"CorrelationData", text_prop(0x09, std::string_view("\x00\xff\x01", 3))},
      property_case{"PayloadFormat", prop_bytes{0x01, 0x01}},
      property_case{"AllInPublishedOrder",
                    concat({prop_bytes{0x01, 0x00}, text_prop(0x03, "c"), text_prop(0x08, "r"),
                            pair_prop("a", "1"), text_prop(0x09, "id"), pair_prop("b", "2")})});
}

inline std::string property_case_name(const ::testing::TestParamInfo<property_case>& info) {
  return info.param.name;
}

struct bad_property_keys {
  const char* name;
  std::string keys;  // the JSON members after a valid entry's own
};

// Property and expiry keys the broker could not have written: sent on as
// they are, they would be a protocol error on the wire.
inline std::vector<bad_property_keys> unwritable_property_keys() {
  const auto props = [](const prop_bytes& b) { return "\"properties_b64\":\"" + b64(b) + "\""; };
  return {
      {"NotBase64", "\"properties_b64\":\"@@@@\""},
      {"NotAString", "\"properties_b64\":12"},
      {"ZeroByteInside", "\"properties_b64\":\"AQ\\u0000E=\""},
      {"Truncated", props({0x26, 0x00, 0x05, 'k'})},
      {"UnknownIdentifier", props({0x7F, 0x00})},
      {"NotAPublishProperty", props({0x11, 0, 0, 0, 1})},
      {"TopicAlias", props({0x23, 0x00, 0x01})},
      {"ExpiryInside", props({0x02, 0, 0, 0, 9})},
      {"SubscriptionIdentifier", props({0x0B, 0x01})},
      {"StringNotUtf8", props({0x03, 0x00, 0x01, 0xFF})},
      {"PayloadFormatTwice", props({0x01, 0x01, 0x01, 0x01})},
      {"ExpiryWithoutDeadline", "\"message_expiry\":5"},
      {"ExpiryNegative", "\"message_expiry\":-5,\"expires_ms\":1"},
      {"ExpiryTooLarge", "\"message_expiry\":4294967296,\"expires_ms\":1"},
      {"DeadlineNotAnInteger", "\"message_expiry\":5,\"expires_ms\":1.5"},
  };
}

}  // namespace bvm::snaptest
