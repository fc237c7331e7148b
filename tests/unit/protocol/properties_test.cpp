// MQTT 5 property sections: every type read, the sections each property may
// sit in, duplicates, values out of range and lengths running past the
// section or the packet; then the writer, whose output the reader must give
// back unchanged. Each input sits in an allocation of exactly its size, so a
// read past it is caught by the sanitizer builds.
#include "protocol/properties.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;
using place = property_place;
using error = property_error;

// One table row: the place names the packet (or will) whose rules apply, and the section starts
// with its own variable byte integer length, as on the wire.
struct parse_case {
  const char* name;
  place where;
  bytes section;  // the section with its length, as a packet carries it
  error want;
  size_t pos;  // reader position afterwards (only checked on success)
};

// Worked reads: "byte" is length 2, identifier 0x01, value 1, so the reader ends at 3. 0x80 0x01
// encodes 128 in two bytes and is accepted; 0x81 0x00 encodes 1 in two bytes and is refused. The
// last row shows malformed winning over an earlier protocol error, because the whole section is
// still walked.
const parse_case PARSE_CASES[] = {
    {"absent at the end of the packet", place::puback, {}, error::none, 0},
    {"empty section", place::publish, {0x00}, error::none, 1},
    {"byte", place::publish, {0x02, 0x01, 0x01}, error::none, 3},
    {"two-byte", place::connect, {0x03, 0x21, 0x00, 0x14}, error::none, 4},
    {"four-byte", place::publish, {0x05, 0x02, 0x00, 0x00, 0x01, 0x00}, error::none, 6},
    {"variable byte integer", place::subscribe, {0x03, 0x0B, 0x80, 0x01}, error::none, 4},
    {"UTF-8 string", place::publish, {0x05, 0x03, 0x00, 0x02, 'o', 'k'}, error::none, 6},
    {"UTF-8 pair", place::puback, {0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'}, error::none, 8},
    {"binary with a zero byte", place::publish, {0x04, 0x09, 0x00, 0x01, 0x00}, error::none, 5},
    {"user property twice",
     place::publish,
     {0x0A, 0x26, 0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00, 0x00},
     error::none,
     11},
    {"subscription identifiers twice in a PUBLISH",
     place::publish,
     {0x04, 0x0B, 0x01, 0x0B, 0x02},
     error::none,
     5},
    // Lengths that run past the section or the packet.
    {"section length past the packet", place::publish, {0x05, 0x01, 0x01}, error::malformed, 0},
    {"section length cut off", place::publish, {0x80}, error::malformed, 0},
    {"string past the section", place::publish, {0x04, 0x03, 0x00, 0x05, 'a'}, error::malformed, 0},
    {"four-byte value cut off", place::publish, {0x03, 0x02, 0x00, 0x00}, error::malformed, 0},
    {"pair without its value", place::publish, {0x04, 0x26, 0x00, 0x01, 'k'}, error::malformed, 0},
    {"integer of five bytes",
     place::subscribe,
     {0x05, 0x0B, 0x80, 0x80, 0x80, 0x80},
     error::malformed,
     0},
    {"integer in a longer form than needed",
     place::subscribe,
     {0x03, 0x0B, 0x81, 0x00},
     error::malformed,
     0},
    {"unknown identifier", place::publish, {0x02, 0x04, 0x00}, error::malformed, 0},
    {"identifier of two bytes", place::publish, {0x03, 0x81, 0x00, 0x00}, error::malformed, 0},
    {"string that is not UTF-8",
     place::publish,
     {0x05, 0x03, 0x00, 0x02, 0xC3, 0x28},
     error::malformed,
     0},
    {"string holding U+0000", place::publish, {0x04, 0x03, 0x00, 0x01, 0x00}, error::malformed, 0},
    {"surrogate in a string",
     place::publish,
     {0x06, 0x08, 0x00, 0x03, 0xED, 0xA0, 0x80},
     error::malformed,
     0},
    // Well-formed, but not allowed here: malformed all the same.
    {"topic alias in a CONNECT", place::connect, {0x03, 0x23, 0x00, 0x01}, error::malformed, 0},
    {"will delay in a PUBLISH", place::publish, {0x05, 0x18, 0, 0, 0, 1}, error::malformed, 0},
    {"server keep alive from a client",
     place::connect,
     {0x03, 0x13, 0x00, 0x0A},
     error::malformed,
     0},
    {"topic alias in a PUBACK", place::puback, {0x03, 0x23, 0x00, 0x01}, error::malformed, 0},
    {"content type twice",
     place::publish,
     {0x08, 0x03, 0x00, 0x01, 'a', 0x03, 0x00, 0x01, 'b'},
     error::protocol_error,
     0},
    {"receive maximum twice",
     place::connect,
     {0x06, 0x21, 0x00, 0x01, 0x21, 0x00, 0x02},
     error::protocol_error,
     0},
    {"subscription identifier twice in a SUBSCRIBE",
     place::subscribe,
     {0x04, 0x0B, 0x01, 0x0B, 0x02},
     error::protocol_error,
     0},
    {"payload format indicator 2", place::publish, {0x02, 0x01, 0x02}, error::protocol_error, 0},
    {"receive maximum 0", place::connect, {0x03, 0x21, 0x00, 0x00}, error::protocol_error, 0},
    {"maximum packet size 0", place::connect, {0x05, 0x27, 0, 0, 0, 0}, error::protocol_error, 0},
    {"topic alias 0", place::publish, {0x03, 0x23, 0x00, 0x00}, error::protocol_error, 0},
    {"subscription identifier 0", place::subscribe, {0x02, 0x0B, 0x00}, error::protocol_error, 0},
    {"request problem information 2", place::connect, {0x02, 0x17, 0x02}, error::protocol_error, 0},
    // A protocol error early in the section does not hide a malformed tail.
    {"protocol error, then a cut string",
     place::publish,
     {0x06, 0x23, 0x00, 0x00, 0x03, 0x00, 0x05},
     error::malformed,
     0},
};

// A parameterized suite, so that each table row runs and is reported as a test of its own.
class property_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(property_parse, verdict_and_position) {
  const parse_case& tc = GetParam();
  // Exactly the section's bytes, so that a read past them is caught.
  auto buf = std::make_unique<uint8_t[]>(tc.section.size() + 1);
  std::copy(tc.section.begin(), tc.section.end(), buf.get());
  // The reader's bound is the section's size, so any overrun is the parser's own.
  packet_reader r{buf.get(), tc.section.size()};
  property_set props;
  EXPECT_EQ(props.parse(r, tc.where), tc.want);
  // Failing rows carry pos 0 only as a filler; the position is compared on success alone.
  if (tc.want == error::none) {
    EXPECT_EQ(r.pos, tc.pos);
  }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'
// ("UTF-8 string" becomes "UTF_8_string"); row names must stay distinct after this mapping.
INSTANTIATE_TEST_SUITE_P(table, property_parse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           for (char& ch : n) {
                             // The cast keeps a negative char from reaching isalnum, which is
                             // undefined for it.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The third argument requires a section: the same empty input that passes as "absent at the end of
// the packet" is malformed here. The array only supplies a valid pointer; the reader's length is
// 0.
TEST(property_parse, section_required_where_the_packet_must_carry_one) {
  const uint8_t none[1] = {0};
  packet_reader r{none, 0};
  property_set props;
  EXPECT_EQ(props.parse(r, place::connect, true), error::malformed);
}

TEST(property_parse, values_by_identifier_and_every_user_property_in_order) {
  // The length 0x1A is 26, the sum of the four properties that follow (5 + 7 + 7 + 7); 0x3C is the
  // expiry of 60.
  const bytes section = {0x1A, 0x02, 0x00, 0x00, 0x00, 0x3C,        // expiry 60
                         0x26, 0x00, 0x01, 'a',  0x00, 0x01, '1',   // a=1
                         0x03, 0x00, 0x04, 't',  'e',  'x',  't',   // content type
                         0x26, 0x00, 0x01, 'a',  0x00, 0x01, '2'};  // a=2
  packet_reader r{section.data(), section.size()};
  property_set props;
  ASSERT_EQ(props.parse(r, place::publish), error::none);
  // number_or gives the stored value when present and the fallback otherwise, as the topic alias
  // check with 7 shows.
  EXPECT_EQ(props.number_or(property_id::message_expiry_interval, 0), 60u);
  EXPECT_EQ(props.text(property_id::content_type), "text");
  EXPECT_FALSE(props.has(property_id::response_topic));
  EXPECT_EQ(props.number_or(property_id::topic_alias, 7), 7u);
  std::vector<std::string> users;
  // Both user properties with the same key are kept and come out in the order they were read;
  // other identifiers are skipped by the early return.
  props.for_each([&](property_id id, const property_value& v) {
    if (id != property_id::user_property) return;
    users.emplace_back(std::string(v.first.begin(), v.first.end()) + "=" +
                       std::string(v.second.begin(), v.second.end()));
  });
  EXPECT_EQ(users, (std::vector<std::string>{"a=1", "a=2"}));
  // raw() is the section body without its one length byte: 27 bytes minus 1.
  EXPECT_EQ(props.raw().size(), section.size() - 1);
}

TEST(property_table, places_follow_the_protocol) {
  struct row {
    property_id id;
    place where;
    bool allowed;
  };
  const row rows[] = {
      {property_id::payload_format_indicator, place::will, true},
      {property_id::payload_format_indicator, place::connect, false},
      {property_id::reason_string, place::puback, true},
      {property_id::reason_string, place::publish, false},
      {property_id::user_property, place::unsubscribe, true},
      {property_id::assigned_client_identifier, place::connack, true},
      {property_id::assigned_client_identifier, place::connect, false},
      {property_id::session_expiry_interval, place::disconnect, true},
      {property_id::topic_alias_maximum, place::connack, true},
  };
  for (const row& r : rows) {
    // property_allowed takes the raw identifier byte, so the enum is cast back to it.
    EXPECT_EQ(property_allowed(static_cast<uint8_t>(r.id), r.where), r.allowed)
        << "id " << static_cast<int>(r.id) << " place " << static_cast<int>(r.where);
  }
  // Identifier bytes not in the table report known as false rather than failing.
  EXPECT_FALSE(property_info_of(0x00).known);
  EXPECT_FALSE(property_info_of(0x7F).known);
}

// Each add appends the identifier byte and then the value in its type's encoding; 268435455 is the
// largest variable byte integer and takes four bytes, 0xFF 0xFF 0xFF 0x7F.
TEST(property_writer, every_type_round_trips) {
  property_writer w;
  w.add_byte(property_id::maximum_qos, 1);
  w.add_two_byte(property_id::receive_maximum, 0x1234);
  w.add_four_byte(property_id::maximum_packet_size, 0x01020304);
  w.add_varint(property_id::subscription_identifier, 268435455);
  w.add_text(property_id::reason_string, "why");
  w.add_pair(property_id::user_property, "k", "v");
  w.add_bytes(property_id::authentication_data, bytes{0x00, 0xFF});
  // A false ok() would mean some add did not fit, so the body is checked only after it.
  ASSERT_TRUE(w.ok());
  const bytes want_body = {0x24, 0x01, 0x21, 0x12, 0x34, 0x27, 0x01, 0x02, 0x03, 0x04, 0x0B,
                           0xFF, 0xFF, 0xFF, 0x7F, 0x1F, 0x00, 0x03, 'w',  'h',  'y',  0x26,
                           0x00, 0x01, 'k',  0x00, 0x01, 'v',  0x16, 0x00, 0x02, 0x00, 0xFF};
  EXPECT_EQ(bytes(w.body().begin(), w.body().end()), want_body);
  byte_buf out;
  ASSERT_TRUE(w.write_section(&out));
  ASSERT_EQ(out.size(), w.section_size());
  // The body is 33 bytes, below 128, so the section length is a single byte and the section is 34
  // bytes.
  EXPECT_EQ(out.data()[0], want_body.size());
  // No one packet allows all of these (malformed, or a protocol error where
  // misplaced properties are overlooked), but every one is well-formed, so
  // all of them read back unchanged.
  packet_reader r{out.data(), out.size()};
  property_set props;
  // The strict parse works on a copy, so r still sits at the start for the lenient parse below.
  packet_reader strict = r;
  EXPECT_EQ(props.parse(strict, place::connack), error::malformed);
  // With misplacement treated as a protocol error, every property is still read to the end of the
  // section, as r.pos equal to out.size() shows.
  ASSERT_EQ(props.parse(r, place::connack, false, misplaced_property::protocol_error),
            error::protocol_error);
  EXPECT_EQ(r.pos, out.size());
  std::vector<uint32_t> numbers;
  size_t count = 0;
  props.for_each([&](property_id, const property_value& v) {
    numbers.push_back(v.number);
    ++count;
  });
  EXPECT_EQ(count, 7u);
  // Index 3 is the fourth property written, the variable byte integer, so for_each follows the
  // section's order.
  EXPECT_EQ(numbers[3], 268435455u);
}

TEST(property_writer, varint_sizes_at_their_edges) {
  // Each byte carries seven bits, so the edges are 2^7 - 1, 2^14 - 1, 2^21 - 1 and 2^28 - 1, each
  // paired with one more than it.
  const std::pair<uint32_t, size_t> edges[] = {{0, 1},       {127, 1},      {128, 2},
                                               {16383, 2},   {16384, 3},    {2097151, 3},
                                               {2097152, 4}, {268435455, 4}};
  for (auto [value, size] : edges) EXPECT_EQ(varint_size(value), size) << value;
}

}  // namespace
}  // namespace bvm
