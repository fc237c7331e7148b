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

// Lowercase hex with no separators, so the output compares directly with the want strings.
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

// This views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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
         encode_subscribe(1, subs, 4, &o);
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
         // All three encoders append to the same string, so the expected text is three packets
         // back to back.
         encode_pingreq(&o);
         encode_disconnect(&o);
         return o;
       }(),
       "40020007"
       "c000"
       "e000"},
  };
  // Comparing as hex text makes a failure show which bytes differ.
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);
}

TEST(BridgeWire, Level5PacketsCarryPropertiesAndNoLocal) {
  std::string payload = "hi";
  std::vector<bridge_subscription> subs = {{"up/#", 1}, {"b", 0}};
  // The length is given explicitly because the literal holds NUL bytes that would end a plain
  // C-string constructor early.
  const std::string user_property("\x26\x00\x01k\x00\x01v", 7);
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {[] {
         std::string o;
         encode_connect({"e7", "", "p", false, true, false, 30, 5, 0xFFFFFFFF}, &o);
         return o;
       }(),
       // A password without a user name is allowed at level 5; the session
       // outlives the connection (Session Expiry Interval 0xFFFFFFFF).
       "101700044d515454"
       "05"
       "40"
       "001e"
       "05"
       "11ffffffff"
       "00026537"
       "000170"},
      {[] {
         std::string o;
         encode_connect({"e7", "", "", false, false, true, 0, 5, 0}, &o);
         return o;
       }(),
       "100f00044d515454"
       "05020000"
       "00"
       "00026537"},
      {[&] {
         std::string o;
         encode_subscribe(3, subs, 5, &o);
         return o;
       }(),
       // No Local (0x04) on every filter, beside its QoS.
       "820e0003"
       "00"
       "000475702f23"
       "05"
       "000162"
       "04"},
      {[&] {
         std::string o;
         encode_publish("t", bytes_of(payload), 1, false, false, 2, &o, 5, bytes_of(user_property));
         return o;
       }(),
       "320f000174"
       "0002"
       "07"
       "2600016b000176"
       "6869"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);
  std::string pub;
  encode_publish("t", bytes_of(payload), 1, false, false, 2, &pub, 5, bytes_of(user_property));
  // publish_size must predict the exact encoded length from sizes alone, checked here against a
  // real encoding.
  EXPECT_EQ(publish_size("t", payload.size(), 1, 5, user_property.size()), pub.size());

  packet p;
  size_t size = 0;
  // The encoded packet is cut back out and read at level 5, so encoding and decoding are checked
  // against each other.
  ASSERT_EQ(cut(pub, &p, &size), cut_result::whole);
  publish_view v;
  ASSERT_TRUE(read_publish(p, &v, 5));
  EXPECT_EQ(hex(as_text(v.properties.raw())), hex(user_property));
  EXPECT_EQ(v.payload, "hi");
  size_t seen = 0;
  // The callback count proves the section holds exactly one property.
  v.properties.for_each([&](property_id id, const property_value& value) {
    ++seen;
    EXPECT_EQ(id, property_id::user_property);
    EXPECT_EQ(as_text(value.first), "k");
    EXPECT_EQ(as_text(value.second), "v");
  });
  EXPECT_EQ(seen, 1u);
  // A section with an unknown identifier, or a string past its end.
  const std::string bad_sections[] = {std::string("\x02\x7f\x00", 3),
                                      std::string("\x05\x03\x00\x05", 4) + "ab"};
  for (const std::string& section : bad_sections) {
    std::string bad;
    // An empty publish is encoded without a level argument.
    encode_publish("t", {}, 0, false, false, 0, &bad);
    // The second byte is raised by the section's size so cut still finds a whole packet and the
    // failure must come from read_publish.
    bad[1] = static_cast<char>(static_cast<size_t>(bad[1]) + section.size());
    bad += section;
    ASSERT_EQ(cut(bad, &p, &size), cut_result::whole) << hex(bad);
    EXPECT_FALSE(read_publish(p, &v, 5)) << hex(bad);
  }
}

TEST(BridgeWire, Level5RepliesGiveReasonsAndLimits) {
  // Each case gives the reply type and body, whether reading succeeds, and the reason, property
  // section size and leftover bytes expected on success.
  const struct {
    uint8_t type;
    std::string body;
    bool ok;
    uint8_t reason;
    size_t properties;
    std::string rest;
  } cases[] = {
      // CONNACK: session present 0, success, Receive Maximum 10, Maximum
      // Packet Size 1000.
      {CONNACK, std::string("\x00\x00\x08\x21\x00\x0a\x27\x00\x00\x03\xe8", 11), true, 0, 8, ""},
      {CONNACK, std::string("\x00\x87\x00", 3), true, 0x87, 0, ""},
      {CONNACK, std::string("\x00\x87\x05", 3), false, 0, 0, ""},  // properties past the end
      // PUBACK: the short form means success.
      {PUBACK, std::string("\x00\x01", 2), true, 0, 0, ""},
      {PUBACK, std::string("\x00\x01\x87", 3), true, 0x87, 0, ""},
      {PUBACK, std::string("\x00\x01\x97\x00", 4), true, 0x97, 0, ""},
      {SUBACK, std::string("\x00\x01\x00\x01\x87", 5), true, 0, 0, std::string("\x01\x87", 2)},
      {DISCONNECT, std::string("\x8e\x00", 2), true, 0x8e, 0, ""},
      {DISCONNECT, std::string(), true, 0, 0, ""},
  };
  for (const auto& c : cases) {
    level5_reply r;
    EXPECT_EQ(read_level5_reply({c.type, 0, c.body}, &r), c.ok) << hex(c.body);
    // The reply's fields are checked only when reading succeeded.
    if (!c.ok) continue;
    EXPECT_EQ(r.reason, c.reason) << hex(c.body);
    EXPECT_EQ(r.properties.raw().size(), c.properties) << hex(c.body);
    EXPECT_EQ(r.rest, c.rest) << hex(c.body);
  }
  EXPECT_EQ(reason_text(0x87, "PUBACK"), "not authorized (PUBACK 0x87)");
  EXPECT_EQ(reason_text(0x8E, "DISCONNECT"), "session taken over (DISCONNECT 0x8E)");
  // A code without its own text falls back to "refused".
  EXPECT_EQ(reason_text(0xF0, "CONNACK"), "refused (CONNACK 0xF0)");
}

TEST(BridgeWire, CutTakesWholePacketsOnlyAndRefusesBadLengths) {
  std::string pub;
  std::string payload(200, 'x');
  encode_publish("a/b", bytes_of(payload), 1, false, false, 9, &pub);
  // Every strict prefix, the empty one included, must come back incomplete rather than malformed.
  for (size_t n = 0; n < pub.size(); ++n) {
    packet p;
    size_t size = 0;
    EXPECT_EQ(cut(std::string_view(pub).substr(0, n), &p, &size), cut_result::incomplete) << n;
  }
  packet p;
  size_t size = 0;
  const std::string stream = pub + "\xd0";  // the packet and the start of the next
  ASSERT_EQ(cut(stream, &p, &size), cut_result::whole);
  // size counts only the first packet, not the trailing byte, so a caller can drop exactly that
  // many bytes.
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
    // Each of these is framed correctly, so only read_publish decides.
    ASSERT_EQ(cut(c.bytes, &p, &size), cut_result::whole) << hex(c.bytes);
    EXPECT_EQ(read_publish(p, &v), c.ok) << hex(c.bytes);
  }
}

TEST(BridgeWire, RefusalsReadAsText) {
  EXPECT_EQ(connack_text(5), "not authorised (CONNACK 5)");
  EXPECT_EQ(connack_text(4), "bad user name or password (CONNACK 4)");
  // An unknown code falls back to the generic refusal text.
  EXPECT_EQ(connack_text(77), "refused (CONNACK 77)");
}

TEST(BridgeMemoryOutbox, KeepsOrderDropsTheOldestPastItsBoundAndForgetsAcknowledged) {
  auto box = make_memory_outbox(10);  // topic and payload bytes
  std::string five = "abcde";
  // substr(0, 4) gives "abcd", so each record weighs 1 topic byte plus 4 payload bytes, 5 in all.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box->append("t", bytes_of(five.substr(0, 4)), 1, false));
  // 3 x 5 bytes do not fit in 10: the oldest went.
  EXPECT_EQ(box->size(), 2u);
  EXPECT_EQ(box->dropped(), 1u);
  // The dropped record counts as consumed, so the consumed sequence moves past it.
  EXPECT_EQ(box->consumed_seq(), 1u);
  std::vector<forward_record> out;
  box->peek(10, &out, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(out[1].seq, 3u);
  // With 2 as the last argument only sequence 3 comes back, so records up to that number are
  // skipped.
  box->peek(10, &out, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, 3u);
  box->acknowledge(2);
  EXPECT_EQ(box->size(), 1u);
  // After the acknowledgement only sequence 3 remains, at 5 bytes.
  EXPECT_EQ(box->bytes(), 5u);
  // Larger than the whole bound: refused and counted.
  EXPECT_FALSE(box->append("t", bytes_of(std::string(20, 'x')), 1, false));
  EXPECT_EQ(box->dropped(), 2u);
  EXPECT_FALSE(box->on_disk());
}

}  // namespace
}  // namespace bvm
