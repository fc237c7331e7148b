// The journal's record encoding: every kind round-trips, and the decoder
// rejects whatever the encoder would not have written.
#include "storage/journal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace bvm;

journal_record message_record(journal_kind kind) {
  journal_record r;
  r.kind = kind;
  r.topic = "a/b";
  r.payload = std::string("\0pay\xff", 5);
  r.properties = std::string("\x26\x00\x01k\x00\x01v", 7);  // one User Property
  r.qos = 2;
  r.message_expiry = 60;
  r.expires_ms = 1'700'000'060'000;
  return r;
}

std::vector<journal_record> one_of_each() {
  std::vector<journal_record> all;
  journal_record retained = message_record(journal_kind::retained_set);
  retained.updated_ms = 1'700'000'000'000;
  all.push_back(retained);
  journal_record r;
  r.kind = journal_kind::retained_delete;
  r.topic = "a/b";
  all.push_back(r);
  r = {};
  r.kind = journal_kind::session_created;
  r.client_id = "client-1";
  r.session_expiry = 0xFFFFFFFF;
  all.push_back(r);
  r.session_expiry = 0;
  r.kind = journal_kind::subscribed;
  r.filter = "sensors/+/temp";
  r.sub_options = 0x2D;  // QoS 1, No Local, Retain As Published, Retain Handling 2
  r.sub_identifier = 268435455;
  all.push_back(r);
  r.sub_options = 0;
  r.sub_identifier = 0;
  r.kind = journal_kind::unsubscribed;
  all.push_back(r);
  journal_record queued = message_record(journal_kind::message_queued);
  queued.client_id = "client-1";
  queued.packet_id = 65535;
  queued.retain = true;
  all.push_back(queued);
  for (journal_kind k : {journal_kind::message_acknowledged, journal_kind::message_released,
                         journal_kind::message_expired}) {
    r = {};
    r.kind = k;
    r.client_id = "client-1";
    r.packet_id = 7;
    all.push_back(r);
  }
  r = {};
  r.kind = journal_kind::session_ended;
  r.client_id = "client-1";
  all.push_back(r);
  return all;
}

TEST(JournalRecord, EveryKindRoundTripsAndEveryShorterPrefixIsRejected) {
  for (const journal_record& r : one_of_each()) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    std::string bytes;
    ASSERT_TRUE(encode_journal_record(r, &bytes));
    EXPECT_EQ(bytes[0], static_cast<char>(JOURNAL_RECORD_VERSION));
    journal_record back;
    ASSERT_TRUE(decode_journal_record(bytes, &back));
    EXPECT_EQ(back, r);
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(decode_journal_record(std::string_view(bytes).substr(0, n), &back)) << n;
    }
    EXPECT_FALSE(decode_journal_record(bytes + '\0', &back)) << "a byte left over";
  }
}

TEST(JournalRecord, FieldsTheKindDoesNotCarryAreNotWritten) {
  journal_record r;
  r.kind = journal_kind::session_ended;
  r.client_id = "c";
  journal_record noisy = r;
  noisy.payload = "ignored";
  noisy.qos = 3;
  std::string a;
  std::string b;
  ASSERT_TRUE(encode_journal_record(r, &a));
  ASSERT_TRUE(encode_journal_record(noisy, &b));
  EXPECT_EQ(a, b);
}

// Each case changes one byte of a valid encoding (or one field before
// encoding) into something that must be refused.
struct invalid_case {
  const char* name;
  journal_kind kind;
  size_t offset;  // of the byte to set, from the start of the encoding
  uint8_t value;
};

const invalid_case INVALID[] = {
    {"unknown_version", journal_kind::session_ended, 0, 2},
    {"kind_zero", journal_kind::session_ended, 1, 0},
    {"unknown_kind", journal_kind::session_ended, 1, 11},
    // retained_set: version, kind, topic length (2), "a/b", then the QoS.
    {"retained_qos_3", journal_kind::retained_set, 7, 3},
    // message_queued: version, kind, id length, "client-1", packet id (2),
    // topic length, "a/b", then the flags.
    {"queued_qos_3", journal_kind::message_queued, 19, 3},
    {"queued_reserved_flag", journal_kind::message_queued, 19, 0x0A},
    // subscribed: version, kind, id length, "client-1", filter length,
    // "sensors/+/temp", then the options.
    {"retain_handling_3", journal_kind::subscribed, 28, 0x31},
    {"reserved_option_bit", journal_kind::subscribed, 28, 0x41},
    {"identifier_too_large", journal_kind::subscribed, 32, 0x10},
    {"length_past_the_end", journal_kind::session_ended, 3, 0xFF},
};

class JournalRecordInvalid : public ::testing::TestWithParam<invalid_case> {};

TEST_P(JournalRecordInvalid, IsRejected) {
  const invalid_case& c = GetParam();
  journal_record r;
  for (const journal_record& each : one_of_each()) {
    if (each.kind == c.kind) r = each;
  }
  std::string bytes;
  ASSERT_TRUE(encode_journal_record(r, &bytes));
  ASSERT_LT(c.offset, bytes.size());
  bytes[c.offset] = static_cast<char>(c.value);
  journal_record out;
  EXPECT_FALSE(decode_journal_record(bytes, &out));
}

INSTANTIATE_TEST_SUITE_P(Bytes, JournalRecordInvalid, ::testing::ValuesIn(INVALID),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(JournalRecord, TheEncoderRefusesWhatTheDecoderWould) {
  journal_record r = message_record(journal_kind::message_queued);
  std::string out = "kept";
  r.qos = 3;
  EXPECT_FALSE(encode_journal_record(r, &out));
  r.qos = 1;
  r.topic.assign(65536, 't');
  EXPECT_FALSE(encode_journal_record(r, &out));
  journal_record sub;
  sub.kind = journal_kind::subscribed;
  sub.sub_options = 0x30;
  EXPECT_FALSE(encode_journal_record(sub, &out));
  sub.sub_options = 0;
  sub.sub_identifier = 268435456;
  EXPECT_FALSE(encode_journal_record(sub, &out));
  EXPECT_EQ(out, "kept");
}

}  // namespace
