// The bounded packet reader at the edges of a packet: every read either
// succeeds within the Remaining Length or fails without moving (except where
// a read says otherwise), and a property section never moves the position
// past the end. Each input sits in an allocation of exactly its size, so a
// read past it is caught by the sanitizer builds.
#include "protocol/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

enum class op { U8, U16, BYTES, STR, REST, PROPERTIES };

struct reader_case {
  const char* name;
  op read;
  bytes input;
  size_t start;  // position before the read
  size_t n;      // the byte count asked of BYTES
  bool ok;       // what the read returns (REST and PROPERTIES always succeed)
  bool fits;     // STR: whether the string's bytes were there
  bytes value;   // what was read; a u16 as two big-endian bytes
  size_t pos;    // position after the read
};

// Runs one read and returns what it gave, as bytes.
bool run(const reader_case& tc, packet_reader& r, bool* fits, bytes* value) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  switch (tc.read) {
    case op::U8: {
      uint8_t v = 0;
      if (!r.read_u8(&v)) return false;
      *value = {v};
      return true;
    }
    case op::U16: {
      uint16_t v = 0;
      if (!r.read_u16(&v)) return false;
      *value = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
      return true;
    }
    case op::BYTES:
      if (!r.read_bytes(tc.n, &p)) return false;
      *value = bytes(p, p + tc.n);
      return true;
    case op::STR:
      if (!r.read_str(&p, &n, fits)) return false;
      if (*fits) *value = bytes(p, p + n);
      return true;
    case op::REST:
      r.read_rest(&p, &n);
      // Nothing left is given as a null pointer, which callers pass on.
      EXPECT_EQ(p == nullptr, n == 0);
      if (p != nullptr) *value = bytes(p, p + n);
      return true;
    case op::PROPERTIES:
      r.skip_properties();
      return true;
  }
  return false;
}

TEST(PacketReader, EdgesOfThePacket) {
  const reader_case cases[] = {
      {"u8 of nothing", op::U8, {}, 0, 0, false, false, {}, 0},
      {"u8", op::U8, {7, 8}, 0, 0, true, false, {7}, 1},
      {"u8 at the end", op::U8, {7, 8}, 2, 0, false, false, {}, 2},
      {"u16 of one byte", op::U16, {0x12}, 0, 0, false, false, {}, 0},
      {"u16", op::U16, {0x12, 0x34, 0x56}, 0, 0, true, false, {0x12, 0x34}, 2},
      {"u16 one short at the end", op::U16, {1, 0x12, 0x34}, 2, 0, false, false, {}, 2},
      {"u16 max", op::U16, {0xFF, 0xFF}, 0, 0, true, false, {0xFF, 0xFF}, 2},
      {"no bytes of nothing", op::BYTES, {}, 0, 0, true, false, {}, 0},
      {"bytes", op::BYTES, {1, 2, 3}, 1, 2, true, false, {2, 3}, 3},
      {"bytes one too many", op::BYTES, {1, 2, 3}, 1, 3, false, false, {}, 1},
      {"bytes of an absurd count", op::BYTES, {1, 2, 3}, 1, SIZE_MAX, false, false, {}, 1},
      {"string of nothing", op::STR, {}, 0, 0, false, false, {}, 0},
      {"string, half a length", op::STR, {0x00}, 0, 0, false, false, {}, 0},
      {"empty string", op::STR, {0x00, 0x00}, 0, 0, true, true, {}, 2},
      {"string", op::STR, {0x00, 0x02, 'a', 'b', 'c'}, 0, 0, true, true, {'a', 'b'}, 4},
      // The length field is consumed; the handler decides what that means.
      {"string one byte short", op::STR, {0x00, 0x03, 'a', 'b'}, 0, 0, true, false, {}, 2},
      {"string of length 65535", op::STR, {0xFF, 0xFF, 'a'}, 0, 0, true, false, {}, 2},
      {"rest of nothing", op::REST, {}, 0, 0, true, false, {}, 0},
      {"rest", op::REST, {1, 2, 3}, 1, 0, true, false, {2, 3}, 3},
      {"rest at the end", op::REST, {1, 2, 3}, 3, 0, true, false, {}, 3},
      {"properties at the end", op::PROPERTIES, {}, 0, 0, true, false, {}, 0},
      {"empty properties", op::PROPERTIES, {0x00, 'p'}, 0, 0, true, false, {}, 1},
      {"properties", op::PROPERTIES, {0x02, 0x01, 0x01, 'p'}, 0, 0, true, false, {}, 3},
      {"properties after an identifier",
       op::PROPERTIES,
       {0, 1, 1, 9, 'p'},
       2,
       0,
       true,
       false,
       {},
       4},
      // A length whose bytes are cut off: no section.
      {"properties length cut off", op::PROPERTIES, {0x80}, 0, 0, true, false, {}, 0},
      {"properties length cut off later",
       op::PROPERTIES,
       {0xFF, 0xFF, 0xFF},
       0,
       0,
       true,
       false,
       {},
       0},
      // A length past the packet: skipped to the end, never beyond.
      {"properties one byte over", op::PROPERTIES, {0x02, 0x01}, 0, 0, true, false, {}, 2},
      {"properties of the largest length",
       op::PROPERTIES,
       {0xFF, 0xFF, 0xFF, 0x7F, 1},
       0,
       0,
       true,
       false,
       {},
       5},
      // The length ends after four bytes even with a continuation bit.
      {"properties, four length bytes",
       op::PROPERTIES,
       {0x80, 0x80, 0x80, 0x80, 'p'},
       0,
       0,
       true,
       false,
       {},
       4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto exact = std::make_unique<uint8_t[]>(tc.input.size());
    if (!tc.input.empty()) std::memcpy(exact.get(), tc.input.data(), tc.input.size());
    packet_reader r{exact.get(), tc.input.size()};
    r.pos = tc.start;
    bool fits = false;
    bytes value;
    EXPECT_EQ(run(tc, r, &fits, &value), tc.ok);
    if (tc.read == op::STR && tc.ok) {
      EXPECT_EQ(fits, tc.fits);
    }
    EXPECT_EQ(value, tc.value);
    EXPECT_EQ(r.pos, tc.pos);
    EXPECT_EQ(r.remaining(), tc.input.size() - tc.pos);
    EXPECT_EQ(r.at_end(), tc.pos == tc.input.size());
  }
}

struct text_case {
  const char* name;
  bytes input;
  bool ok;
  const char* text;  // the field after the read (it starts as "old")
  size_t pos;
};

bytes mqtt_string(const std::string& s) {
  bytes b{static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size() & 0xFF)};
  for (char ch : s) b.push_back(static_cast<uint8_t>(ch));
  return b;
}

TEST(PacketReader, WholeTextIsCutToItsFieldAndAtANul) {
  const std::string long_text(300, 'x');
  const text_case cases[] = {
      {"text", mqtt_string("a/b"), true, "a/b", 5},
      {"empty", mqtt_string(""), true, "", 2},
      {"cut at a NUL", mqtt_string(std::string("a\0b", 3)), true, "a", 5},
      {"cut to the field", mqtt_string(long_text), true, "xxxxxxx", 302},
      {"half a length", {0x00}, false, "old", 0},
      {"bytes missing", {0x00, 0x04, 'a', 'b', 'c'}, false, "old", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto exact = std::make_unique<uint8_t[]>(tc.input.size());
    std::memcpy(exact.get(), tc.input.data(), tc.input.size());
    packet_reader r{exact.get(), tc.input.size()};
    char field[8] = "old";
    EXPECT_EQ(r.read_whole_text(field), tc.ok);
    EXPECT_STREQ(field, tc.text);
    EXPECT_EQ(r.pos, tc.pos);
  }
}

}  // namespace
}  // namespace bvm
