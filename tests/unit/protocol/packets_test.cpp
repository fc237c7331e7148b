// The broker's fixed replies, byte for byte: these are what peers see.
#include "protocol/packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

// Copies whatever bytes a packet type exposes through data() and size() into a vector, so built
// replies can be compared with literal wire bytes by EXPECT_EQ.
template <typename Packet>
bytes of(const Packet& p) {
  return bytes(p.data(), p.data() + p.size());
}

// One row: a name for SCOPED_TRACE, the bytes a builder produced, and the bytes a peer must
// receive for it.
struct reply_case {
  const char* name;
  bytes built;
  bytes wire;
};

TEST(Packets, FixedRepliesOnTheWire) {
  constexpr size_t MAX = 32;
  // Without the level 5 flag no property byte follows the identifier: this SUBACK is 0x90,
  // remaining length 4 (two identifier bytes plus two codes), 0x12 0x34, then 0x01 and
  // SUBACK_FAILURE as 0x80.
  ack_with_codes<MAX> suback_v4(packet_type::SUBACK, 0x1234, false);
  suback_v4.add_code(0x01);
  suback_v4.add_code(SUBACK_FAILURE);
  // With the flag set, a zero property length follows the identifier, so this SUBACK has remaining
  // length 4 with one code, and the UNSUBACK below has 5: identifier, 0x00, then its codes 0x00
  // and 0x11.
  ack_with_codes<MAX> suback_v5(packet_type::SUBACK, 0x0001, true);
  suback_v5.add_code(0x00);
  ack_with_codes<MAX> unsuback_v5(packet_type::UNSUBACK, 0xFF00, true);
  unsuback_v5.add_code(UNSUBACK_SUCCESS);
  unsuback_v5.add_code(UNSUBACK_NO_SUBSCRIPTION_EXISTED);
  // No codes at all leaves only the identifier, remaining length 2.
  ack_with_codes<MAX> suback_none(packet_type::SUBACK, 7, false);
  ack_with_codes<MAX> suback_full(packet_type::SUBACK, 7, true);
  // 35 codes are offered, but only MAX (32) are kept: remaining length 3 + 32 = 35 (identifier,
  // property length, codes), which fits in one length byte, and the whole packet is 5 + 32 = 37
  // bytes.
  for (size_t i = 0; i < MAX + 3; ++i) suback_full.add_code(0x01);  // the extra ones are dropped
  bytes full_wire{0x90, 3 + MAX, 0x00, 0x07, 0x00};
  full_wire.resize(5 + MAX, 0x01);

  // The first byte is the type in its high four bits with zero flags (0x20 CONNACK, 0x90 SUBACK,
  // 0xE0 DISCONNECT). A level 4 CONNACK carries the session-present byte and a return code; a
  // level 5 one adds a zero property length, hence remaining length 3.
  const reply_case cases[] = {
      {"CONNACK accepted", of(connack_v4(false, connack_code::ACCEPTED)), {0x20, 0x02, 0x00, 0x00}},
      {"CONNACK session present",
       of(connack_v4(true, connack_code::ACCEPTED)),
       {0x20, 0x02, 0x01, 0x00}},
      {"CONNACK bad level",
       of(connack_v4(false, connack_code::BAD_PROTOCOL_LEVEL)),
       {0x20, 0x02, 0x00, 0x01}},
      {"CONNACK identifier rejected",
       of(connack_v4(false, connack_code::IDENTIFIER_REJECTED)),
       {0x20, 0x02, 0x00, 0x02}},
      {"CONNACK server unavailable",
       of(connack_v4(false, connack_code::SERVER_UNAVAILABLE)),
       {0x20, 0x02, 0x00, 0x03}},
      {"CONNACK bad credentials",
       of(connack_v4(false, connack_code::BAD_USER_NAME_OR_PASSWORD)),
       {0x20, 0x02, 0x00, 0x04}},
      {"CONNACK not authorized",
       of(connack_v4(false, connack_code::NOT_AUTHORIZED)),
       {0x20, 0x02, 0x00, 0x05}},
      {"level 5 CONNACK success",
       of(connack_v5(false, connack_reason::SUCCESS)),
       {0x20, 0x03, 0x00, 0x00, 0x00}},
      {"level 5 CONNACK bad credentials",
       of(connack_v5(false, connack_reason::BAD_USER_NAME_OR_PASSWORD)),
       {0x20, 0x03, 0x00, 0x86, 0x00}},
      {"level 5 CONNACK not authorized",
       of(connack_v5(false, connack_reason::NOT_AUTHORIZED)),
       {0x20, 0x03, 0x00, 0x87, 0x00}},
      {"PUBACK", of(id_ack(packet_type::PUBACK, 0xABCD)), {0x40, 0x02, 0xAB, 0xCD}},
      {"PUBCOMP", of(id_ack(packet_type::PUBCOMP, 0x0102)), {0x70, 0x02, 0x01, 0x02}},
      {"level 4 UNSUBACK", of(id_ack(packet_type::UNSUBACK, 0x0009)), {0xB0, 0x02, 0x00, 0x09}},
      {"PINGRESP", of(PINGRESP_PACKET), {0xD0, 0x00}},
      {"DISCONNECT, QoS not supported",
       of(DISCONNECT_QOS_NOT_SUPPORTED_PACKET),
       {0xE0, 0x02, 0x9B, 0x00}},
      {"SUBACK", of(suback_v4), {0x90, 0x04, 0x12, 0x34, 0x01, 0x80}},
      {"level 5 SUBACK", of(suback_v5), {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}},
      {"level 5 UNSUBACK", of(unsuback_v5), {0xB0, 0x05, 0xFF, 0x00, 0x00, 0x00, 0x11}},
      {"SUBACK without codes", of(suback_none), {0x90, 0x02, 0x00, 0x07}},
      {"SUBACK of the most codes", of(suback_full), full_wire},
  };
  // The trace names the failing row, and EXPECT keeps the loop going so that every mismatch is
  // reported.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.built, tc.wire);
  }
}

// The type comes from the high four bits only: 0x3B gives 3 (PUBLISH), 0x82 gives 8 (SUBSCRIBE).
TEST(Packets, TypeOfTheFirstByte) {
  EXPECT_EQ(packet_type_of(0x10), packet_type::CONNECT);
  EXPECT_EQ(packet_type_of(0x3B), packet_type::PUBLISH);  // flags do not matter
  EXPECT_EQ(packet_type_of(0x82), packet_type::SUBSCRIBE);
  EXPECT_EQ(packet_type_of(0xE0), packet_type::DISCONNECT);
  EXPECT_EQ(first_byte_of(packet_type::PINGRESP), 0xD0);
}

// QoS is bits 1 and 2, retain is bit 0: 0x3B ends in binary 1011, so QoS 1 and retain set; 0x36
// ends in 0110, so QoS 3.
TEST(Packets, PublishFlags) {
  EXPECT_EQ(publish_qos(0x30), 0);
  EXPECT_EQ(publish_qos(0x3B), 1);  // DUP and RETAIN do not matter
  EXPECT_EQ(publish_qos(0x36), 3);  // the malformed QoS is passed on as such
  EXPECT_FALSE(publish_retain(0x3A));
  EXPECT_TRUE(publish_retain(0x31));
}

}  // namespace
}  // namespace bvm
