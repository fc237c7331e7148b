// A level 5 CONNECT's Receive Maximum, read from its property section among
// the other properties a CONNECT may carry; a section that cannot be read
// gives 0 (no window), an absent property the protocol's 65535.
#include "session/receive_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bvm {
namespace {

struct props_case {
  const char* name;
  std::vector<uint8_t> section;  // the length byte, then the properties
  uint16_t expected;
};

class ReceiveMaximum : public ::testing::TestWithParam<props_case> {};

TEST_P(ReceiveMaximum, ReadFromTheSection) {
  const props_case& k = GetParam();
  std::vector<uint8_t> bytes = k.section;
  bytes.push_back(0x00);  // what follows the section (the client identifier's length)
  bytes.push_back(0x00);
  packet_reader r{bytes.data(), bytes.size()};
  EXPECT_EQ(connect_receive_maximum(r), k.expected);
  EXPECT_EQ(r.pos, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ReceiveMaximum,
    ::testing::Values(props_case{"Empty", {0x00}, 65535},
                      props_case{"Alone", {0x03, 0x21, 0x00, 0x14}, 20},
                      props_case{
                          "AfterExpiryAndUserProperty",
                          {0x0F, 0x11, 0, 0, 0, 10, 0x26, 0, 1, 'k', 0, 1, 'v', 0x21, 0x01, 0x00},
                          256},
                      props_case{"AbsentAmongOthers", {0x05, 0x27, 0, 0, 1, 0}, 65535},
                      props_case{"Truncated", {0x02, 0x21, 0x00}, 0},
                      props_case{"UnknownProperty", {0x02, 0x01, 0x00}, 0},
                      props_case{"LengthPastThePacket", {0x40, 0x21}, 0}),
    [](const ::testing::TestParamInfo<props_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bvm
