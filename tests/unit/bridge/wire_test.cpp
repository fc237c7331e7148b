// The bridge's client packets: what it sends, byte for byte, and how it cuts
// and reads what an upstream sends, whole, split or malformed.
#include "bridge/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/outbox.h"

namespace bvm {
namespace {

using namespace bridge_wire;

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BridgeWire, PacketsAreEncodedAsTheProtocolLaysThemOut) {
  std::string payload = "hi";
  std::vector<bridge_subscription> subs = {{"up/a/#", 1}, {"b", 2}};
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {[] {
         std::string o;
         encode_connect({"e7", "u", "p", true, true, false, 30}, &o);
         return o;
       }(),
       "101400044d515454"
       "04c0001e"
       "00026537"
       "000175"
       "000170"},
      {[] {
         std::string o;
         encode_connect({"e7", "", "", false, false, true, 0}, &o);
         return o;
       }(),
       "100e00044d515454"
       "04020000"
       "00026537"},
      {[&] {
         std::string o;
         encode_subscribe(1, subs, &o);
         return o;
       }(),
       // QoS 2 asked by a rule is subscribed at 1: the bridge carries 0 and 1.
       "820f0001"
       "00067570"
       "2f612f23"
       "01"
       "000162"
       "01"},
      {[&] {
         std::string o;
         encode_publish("t", bytes_of(payload), 1, true, true, 0x1234, &o);
         return o;
       }(),
       "3b07000174"
       "1234"
       "6869"},
      {[&] {
         std::string o;
         encode_publish("t", bytes_of(payload), 0, false, true, 0, &o);
         return o;
       }(),
       // DUP belongs to QoS 1 and 2 only.
       "3005000174"
       "6869"},
      {[] {
         std::string o;
         encode_puback(7, &o);
         encode_pingreq(&o);
         encode_disconnect(&o);
         return o;
       }(),
       "40020007"
       "c000"
       "e000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);
}

TEST(BridgeWire, CutTakesWholePacketsOnlyAndRefusesBadLengths) {
  std::string pub;
  std::string payload(200, 'x');
  encode_publish("a/b", bytes_of(payload), 1, false, false, 9, &pub);
  for (size_t n = 0; n < pub.size(); ++n) {
    packet p;
    size_t size = 0;
    EXPECT_EQ(cut(std::string_view(pub).substr(0, n), &p, &size), cut_result::incomplete) << n;
  }
  packet p;
  size_t size = 0;
  const std::string stream = pub + "\xd0";  // the packet and the start of the next
  ASSERT_EQ(cut(stream, &p, &size), cut_result::whole);
  EXPECT_EQ(size, pub.size());
  publish_view v;
  ASSERT_TRUE(read_publish(p, &v));
  EXPECT_EQ(v.topic, "a/b");
  EXPECT_EQ(v.packet_id, 9);
  EXPECT_EQ(v.qos, 1);
  EXPECT_EQ(v.payload, payload);

  const std::string malformed[] = {
      std::string("\x30\xff\xff\xff\xff\x01", 6),  // five length bytes
      std::string("\x30\x80\x80\x80\x10", 5),      // past the accepted size
  };
  for (const std::string& m : malformed) EXPECT_EQ(cut(m, &p, &size), cut_result::malformed);

  const struct {
    std::string bytes;
    bool ok;
  } publishes[] = {
      {std::string("\x30\x03\x00\x01t", 5), true},
      {std::string("\x30\x02\x00\x00", 4), false},           // empty topic
      {std::string("\x32\x03\x00\x01t", 5), false},          // QoS 1 without identifier
      {std::string("\x32\x05\x00\x01t\x00\x00", 7), false},  // identifier 0
      {std::string("\x36\x03\x00\x01t", 5), false},          // QoS 3
      {std::string("\x30\x03\x00\x05t", 5), false},          // topic past the body
  };
  for (const auto& c : publishes) {
    ASSERT_EQ(cut(c.bytes, &p, &size), cut_result::whole) << hex(c.bytes);
    EXPECT_EQ(read_publish(p, &v), c.ok) << hex(c.bytes);
  }
}

TEST(BridgeWire, RefusalsReadAsText) {
  EXPECT_EQ(connack_text(5), "not authorised (CONNACK 5)");
  EXPECT_EQ(connack_text(4), "bad user name or password (CONNACK 4)");
  EXPECT_EQ(connack_text(77), "refused (CONNACK 77)");
}

TEST(BridgeMemoryOutbox, KeepsOrderDropsTheOldestPastItsBoundAndForgetsAcknowledged) {
  auto box = make_memory_outbox(10);  // topic and payload bytes
  std::string five = "abcde";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box->append("t", bytes_of(five.substr(0, 4)), 1, false));
  // 3 x 5 bytes do not fit in 10: the oldest went.
  EXPECT_EQ(box->size(), 2u);
  EXPECT_EQ(box->dropped(), 1u);
  EXPECT_EQ(box->consumed_seq(), 1u);
  std::vector<forward_record> out;
  box->peek(10, &out, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(out[1].seq, 3u);
  box->peek(10, &out, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, 3u);
  box->acknowledge(2);
  EXPECT_EQ(box->size(), 1u);
  EXPECT_EQ(box->bytes(), 5u);
  // Larger than the whole bound: refused and counted.
  EXPECT_FALSE(box->append("t", bytes_of(std::string(20, 'x')), 1, false));
  EXPECT_EQ(box->dropped(), 2u);
  EXPECT_FALSE(box->on_disk());
}

}  // namespace
}  // namespace bvm
