// Retained messages' PUBLISH properties and Message Expiry in retained.json
// (full protocol mode): each kind of property comes back from the file as
// it was stored, an expiry counts on across the time the broker was down
// and a message past it is not loaded, a broker in the default mode neither
// writes nor reads the keys, files without them are the ones written before
// the keys existed, and entries whose properties the broker could not have
// written are skipped like any malformed entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "message/message.h"
#include "os/clock.h"
#include "unit/snapshot/stored_properties_fixture.h"

namespace bvm {
namespace {

using snaptest::b64;
using bytes = snaptest::prop_bytes;
using snaptest::concat;
using snaptest::data_path;
using snaptest::make_extras;
using snaptest::normalise_saved_ms;
using snaptest::pair_prop;
using snaptest::property_case;
using snaptest::read_file;
using snaptest::text_prop;
using snaptest::write_file;

class RetainedProperties : public snaptest::full_mode_snapshot_test {
 protected:
  // Stores a retained message on the topic as a PUBLISH would, with the
  // extras when given, and fixes its time so that documents compare.
  static void retain(const char* topic, std::string_view payload, int qos,
                     const message_extras* extras, int64_t updated = 1700000000) {
    lock_guard lock(s_mutex);
    const std::span<const uint8_t> body{reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size()};
    message_ref msg = extras != nullptr ? message::make(topic, body, qos, true, "pub", *extras)
                                        : message::make(topic, body, qos, true, "pub");
    ASSERT_TRUE(msg);
    retained_store(topic, msg, false, qos);
    retained_message* m = retained_find(topic);
    ASSERT_NE(m, nullptr);
    m->updated = updated;
  }

  static message_ref retained_on(const char* topic) {
    lock_guard lock(s_mutex);
    const retained_message* m = retained_find(topic);
    return m != nullptr ? m->msg : message_ref();
  }

  static void reset_warning() {
    lock_guard lock(s_fs_qmutex);
    s_fs_warning[0] = '\0';
    s_fs_loaded_retained = 0;
  }

  std::string retained_file() {
    return normalise_saved_ms(read_file(path("retained.json")), 0, INT64_MAX);
  }
};

class EachRetainedPropertyKind : public RetainedProperties,
                                 public ::testing::WithParamInterface<property_case> {};

// The properties come back byte for byte, the message stays without an
// expiry, and writing the loaded store again gives the same file.
TEST_P(EachRetainedPropertyKind, ComesBackFromTheFile) {
  const message_extras extras = make_extras(GetParam().properties);
  retain("t", "hi", 1, &extras);
  pass(true);
  const std::string first = retained_file();
  EXPECT_NE(first.find("\"updated\":1700000000,\"properties_b64\":\"" + b64(GetParam().properties) +
                       "\"}"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("message_expiry"), std::string::npos) << first;
  clear_state();

  load_both();
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(loaded_retained(), 1);
  message_ref got = retained_on("t");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_extras());
  EXPECT_TRUE(got->retain());
  const message_extras back = got->extras();
  EXPECT_EQ(bytes(back.properties.begin(), back.properties.end()), GetParam().properties);
  EXPECT_FALSE(back.expires);

  pass(true);
  EXPECT_EQ(retained_file(), first);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachRetainedPropertyKind, snaptest::each_property_kind(),
                         snaptest::property_case_name);

// The expiry is kept as a wall-clock deadline: the time the broker was down
// counts, so a message past it is not loaded at all (no subscriber could
// get it any more), and one within it keeps only what it has left.
TEST_F(RetainedProperties, ExpiryCountsOnWhileTheBrokerIsDown) {
  struct expiry_case {
    uint32_t interval;
    int64_t down_s;
    bool expired;
  };
  for (const expiry_case& c : {expiry_case{100, 30, false}, expiry_case{10, 30, true},
                               expiry_case{60, 0, false}, expiry_case{30, 30, true}}) {
    SCOPED_TRACE(testing::Message() << c.interval << " s, down " << c.down_s << " s");
    const bytes props = pair_prop("k", "v");
    const message_extras extras = make_extras(props, c.interval);
    retain("t", "hi", 1, &extras);
    retain("plain", "stays", 1, nullptr);
    pass(true);
    const std::string file = read_file(path("retained.json"));
    EXPECT_NE(file.find("\"message_expiry\":" + std::to_string(c.interval) + ",\"expires_ms\":"),
              std::string::npos)
        << file;
    clear_state();
    reset_warning();

    os::test_shift_wall_clock(c.down_s);
    load_both();
    os::test_shift_wall_clock(-c.down_s);
    EXPECT_EQ(warning(), "");
    EXPECT_TRUE(retained_on("plain"));
    message_ref got = retained_on("t");
    if (c.expired) {
      EXPECT_FALSE(got);
      EXPECT_EQ(loaded_retained(), 1);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(loaded_retained(), 2);
      const message_extras back = got->extras();
      EXPECT_TRUE(back.expires);
      EXPECT_EQ(back.expiry_interval, c.interval);
      EXPECT_EQ(bytes(back.properties.begin(), back.properties.end()), props);
      const int64_t left_ms = back.expires_at_ms - os::mono_millis();
      const int64_t want_ms = (int64_t{c.interval} - c.down_s) * 1000;
      EXPECT_LE(left_ms, want_ms);
      EXPECT_GT(left_ms, want_ms - 5000);
    }
    clear_state();
  }
}

// Without properties or expiry on any retained message, and in the default
// mode whatever the messages carry, the file is the one written before the
// keys existed (the writer's golden document).
TEST_F(RetainedProperties, FilesWithoutPropertiesAreAsBefore) {
  const auto golden_state = [](const message_extras* extras) {
    retain("plain/topic", "hello", 0, extras, 1700000000);
    retain("bin/\xff\xfe", std::string_view("\x00\x01\xfe\xff", 4), 1, nullptr, 1700000001);
    retain("caf\xc3\xa9/\"q\"\\\t/x\x7f", "{\"json\":true}", 1, nullptr, 1700000002);
  };
  const std::string golden = read_file(data_path("expected_retained.json"));

  golden_state(nullptr);
  pass(true);
  EXPECT_EQ(retained_file(), golden);
  clear_state();

  const message_extras empty;  // a level 5 message that carried nothing
  golden_state(&empty);
  pass(true);
  EXPECT_EQ(retained_file(), golden);
  clear_state();

  set_full(false);
  const bytes props = concat({pair_prop("k", "v"), text_prop(0x03, "c")});
  const message_extras full = make_extras(props, 9);
  golden_state(&full);
  pass(true);
  EXPECT_EQ(retained_file(), golden);
}

// Properties that the broker could not have written would go out on the
// wire as they are: in full mode the entry is skipped and counted, its
// neighbour loads. The default mode ignores the keys, bad or not, and
// loads the message bare.
TEST_F(RetainedProperties, EntriesWithBadPropertiesAreSkippedInFullMode) {
  const std::vector<snaptest::bad_property_keys> cases = snaptest::unwritable_property_keys();

  for (const bool full : {true, false}) {
    set_full(full);
    for (const snaptest::bad_property_keys& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (full ? " (full mode)" : " (default mode)"));
      reset_warning();
      write_file(path("retained.json"),
                 "{\"format\":1,\"saved_ms\":1,\"retained\":[{\"topic\":\"bad\",\"payload_b64\":"
                 "\"aGk=\",\"qos\":1,\"updated\":1," +
                     c.keys +
                     "},{\"topic\":\"good\",\"payload_b64\":\"aGk=\",\"qos\":1,\"updated\":1}]}");
      load_both();
      EXPECT_TRUE(retained_on("good"));
      if (full) {
        EXPECT_EQ(warning(), "storage: 1 malformed retained entries skipped");
        EXPECT_EQ(loaded_retained(), 1);
        EXPECT_FALSE(retained_on("bad"));
      } else {
        EXPECT_EQ(warning(), "");
        EXPECT_EQ(loaded_retained(), 2);
        message_ref bad = retained_on("bad");
        ASSERT_TRUE(bad);
        EXPECT_FALSE(bad->has_extras());
      }
      clear_state();
    }
  }
}

// A file from before the keys existed loads in full mode as it always did.
// One written with them loads its properties and deadlines in full mode,
// leaves out the message whose deadline is long past, and loads every
// message bare in the default mode.
TEST_F(RetainedProperties, StoredFixturesLoad) {
  std::filesystem::copy_file(data_path("retained_valid.json"), path("retained.json"));
  load_both();
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(loaded_retained(), 3);
  for (const char* topic : {"sensors/temp", "sensors/\xff", "caf\xc3\xa9/x"}) {
    message_ref m = retained_on(topic);
    ASSERT_TRUE(m) << topic;
    EXPECT_FALSE(m->has_extras()) << topic;
  }
  clear_state();
  std::filesystem::remove(path("retained.json"));

  std::filesystem::copy_file(data_path("retained_properties.json"), path("retained.json"));
  reset_warning();
  load_both();
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(loaded_retained(), 2);
  // User Property k=v, Content Type "text/plain"; no expiry.
  message_ref one = retained_on("r/1");
  ASSERT_TRUE(one);
  const message_extras first = one->extras();
  EXPECT_EQ(bytes(first.properties.begin(), first.properties.end()),
            concat({pair_prop("k", "v"), text_prop(0x03, "text/plain")}));
  EXPECT_FALSE(first.expires);
  // Saved with a deadline long past: not loaded.
  EXPECT_FALSE(retained_on("r/2"));
  // A deadline far ahead counts no more than the interval from now.
  message_ref three = retained_on("r/3");
  ASSERT_TRUE(three);
  const message_extras third = three->extras();
  EXPECT_EQ(bytes(third.properties.begin(), third.properties.end()), (bytes{0x01, 0x01}));
  EXPECT_TRUE(third.expires);
  EXPECT_EQ(third.expiry_interval, 4294967295u);
  EXPECT_LE(third.expires_at_ms - os::mono_millis(), int64_t{4294967295} * 1000);
  {
    lock_guard lock(s_mutex);
    EXPECT_EQ(retained_find("r/3")->qos, 2);
    EXPECT_EQ(retained_find("r/3")->updated, 1700000003);
  }
  clear_state();

  set_full(false);
  reset_warning();
  load_both();
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(loaded_retained(), 3);
  for (const char* topic : {"r/1", "r/2", "r/3"}) {
    message_ref m = retained_on(topic);
    ASSERT_TRUE(m) << topic;
    EXPECT_FALSE(m->has_extras()) << topic;
  }
}

}  // namespace
}  // namespace bvm
