// Queued messages' PUBLISH properties and Message Expiry in sessions.json:
// each kind of property comes back from the file as it was queued, an
// expiry counts on across the time the broker was down, a broker in the
// default mode (or a queue without properties) writes the file it always
// did, and entries whose properties the broker could not have written are
// skipped like any malformed entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "message/message.h"
#include "os/clock.h"
#include "routing/membership.h"
#include "session/outgoing.h"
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

class SnapshotProperties : public snaptest::full_mode_snapshot_test {
 protected:
  // A session "s" holding one message on "t" with these extras (and
  // another entry without any, behind it).
  static void queue_one(const message_extras* extras, uint16_t pid = 0) {
    lock_guard lock(s_mutex);
    mqtt_session* s = session_create("s");
    ASSERT_NE(s, nullptr);
    const uint8_t payload[] = {'h', 'i'};
    message_ref msg = extras != nullptr
                          ? message::make("t", payload, 1, false, "pub", *extras)
                          : message::make("t", payload, sizeof payload, 1, false, "pub");
    session_enqueue(s, msg, 0, pid);
    session_enqueue(s, "plain", payload, sizeof payload, 0, 0);
  }

  // The first queued message of session "s".
  static message_ref first_queued() {
    lock_guard lock(s_mutex);
    const mqtt_session* s = session_find("s");
    if (s == nullptr || s->queue_head == nullptr) return {};
    return s->queue_head->msg;
  }

  std::string sessions_file() {
    return normalise_saved_ms(read_file(path("sessions.json")), 0, INT64_MAX);
  }
};

class EachPropertyKind : public SnapshotProperties,
                         public ::testing::WithParamInterface<property_case> {};

// The properties come back byte for byte, the message stays without an
// expiry, and writing the loaded state again gives the same file.
TEST_P(EachPropertyKind, ComesBackFromTheFile) {
  const message_extras extras = make_extras(GetParam().properties);
  queue_one(&extras);
  pass(true);
  const std::string first = sessions_file();
  EXPECT_NE(first.find("\"properties_b64\":\"" + b64(GetParam().properties) + "\""),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("message_expiry"), std::string::npos) << first;
  clear_state();

  load_both();
  EXPECT_EQ(warning(), "");
  message_ref got = first_queued();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_extras());
  const message_extras back = got->extras();
  EXPECT_EQ(bytes(back.properties.begin(), back.properties.end()), GetParam().properties);
  EXPECT_FALSE(back.expires);
  EXPECT_EQ(got->topic(), "t");

  // A load moves the identifier counter past the saved one; put it back so
  // that the documents can be compared.
  {
    lock_guard lock(s_mutex);
    s_out_pkt_id = 1;
  }
  pass(true);
  EXPECT_EQ(sessions_file(), first);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachPropertyKind, snaptest::each_property_kind(),
                         snaptest::property_case_name);

// The expiry is kept as a wall-clock deadline: the time the broker was
// down counts, so a message past it is not delivered after the restart,
// and one within it keeps only what it has left.
TEST_F(SnapshotProperties, ExpiryCountsOnWhileTheBrokerIsDown) {
  struct expiry_case {
    uint32_t interval;
    int64_t down_s;
    bool expired;
  };
  for (const expiry_case& c :
       {expiry_case{100, 30, false}, expiry_case{10, 30, true}, expiry_case{60, 0, false}}) {
    SCOPED_TRACE(c.interval);
    const bytes props = pair_prop("k", "v");
    const message_extras extras = make_extras(props, c.interval);
    queue_one(&extras);
    pass(true);
    const std::string file = read_file(path("sessions.json"));
    EXPECT_NE(file.find("\"message_expiry\":" + std::to_string(c.interval) + ",\"expires_ms\":"),
              std::string::npos)
        << file;
    clear_state();

    os::test_shift_wall_clock(c.down_s);
    load_both();
    os::test_shift_wall_clock(-c.down_s);
    EXPECT_EQ(warning(), "");
    message_ref got = first_queued();
    ASSERT_TRUE(got);
    const message_extras back = got->extras();
    EXPECT_TRUE(back.expires);
    EXPECT_EQ(back.expiry_interval, c.interval);
    const int64_t left_ms = back.expires_at_ms - os::mono_millis();
    if (c.expired) {
      EXPECT_TRUE(got->expired(os::mono_millis()));
      // A resume drops it before anything is sent.
      lock_guard lock(s_mutex);
      mqtt_session* s = session_find("s");
      session_drop_expired(s);
      EXPECT_EQ(s->queue_count, 1u);
      EXPECT_EQ(s->queue_head->msg->topic(), "plain");
    } else {
      const int64_t want_ms = (int64_t{c.interval} - c.down_s) * 1000;
      EXPECT_LE(left_ms, want_ms);
      EXPECT_GT(left_ms, want_ms - 5000);
    }
    clear_state();
  }
}

// A delivery already sent (it has an identifier) goes on after the restart
// even when its time ran out meanwhile, as it would have without one.
TEST_F(SnapshotProperties, ExpiredInFlightDeliveryIsKept) {
  const message_extras extras = make_extras({}, 5);
  queue_one(&extras, 77);
  pass(true);
  clear_state();
  os::test_shift_wall_clock(60);
  load_both();
  os::test_shift_wall_clock(-60);
  lock_guard lock(s_mutex);
  mqtt_session* s = session_find("s");
  ASSERT_NE(s, nullptr);
  session_drop_expired(s);
  ASSERT_EQ(s->queue_count, 2u);
  EXPECT_EQ(s->queue_head->pid, 77);
}

// Without properties or expiry on any message, and in the default mode
// whatever the messages carry, the file is the one written before the keys
// existed.
TEST_F(SnapshotProperties, FilesWithoutPropertiesAreAsBefore) {
  queue_one(nullptr);
  pass(true);
  const std::string bare = sessions_file();
  clear_state();

  message_extras empty;  // a level 5 message that carried nothing
  queue_one(&empty);
  pass(true);
  EXPECT_EQ(sessions_file(), bare);
  clear_state();

  set_full(false);
  const bytes props = concat({pair_prop("k", "v"), text_prop(0x03, "c")});
  const message_extras full = make_extras(props, 9);
  queue_one(&full);
  pass(true);
  EXPECT_EQ(sessions_file(), bare);
}

// A broker in the default mode loading a file with the keys delivers the
// message bare; the same file in full mode brings the properties back.
TEST_F(SnapshotProperties, TheDefaultModeLoadsTheMessageBare) {
  const bytes props = pair_prop("k", "v");
  const std::string file =
      "{\"format\":1,\"saved_ms\":1,\"next_pid\":1,\"sessions\":[{\"client_id\":\"s\","
      "\"subs\":[],\"queue\":[{\"topic\":\"t\",\"payload_b64\":\"aGk=\",\"retain\":false,"
      "\"pid\":0,\"properties_b64\":\"" +
      b64(props) + "\"}]}]}";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    set_full(full);
    write_file(path("sessions.json"), file);
    load_both();
    EXPECT_EQ(warning(), "");
    message_ref got = first_queued();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_extras(), full);
    const message_extras back = got->extras();
    EXPECT_EQ(bytes(back.properties.begin(), back.properties.end()), full ? props : bytes{});
    clear_state();
  }
}

// Properties that the broker could not have written would go out on the
// wire as they are: the entry is skipped and counted, its neighbours load.
TEST_F(SnapshotProperties, EntriesWithBadPropertiesAreSkipped) {
  const std::vector<snaptest::bad_property_keys> cases = snaptest::unwritable_property_keys();

  for (const snaptest::bad_property_keys& c : cases) {
    SCOPED_TRACE(c.name);
    {
      lock_guard lock(s_fs_qmutex);
      s_fs_warning[0] = '\0';
    }
    write_file(
        path("sessions.json"),
        "{\"format\":1,\"saved_ms\":1,\"next_pid\":1,\"sessions\":[{\"client_id\":\"s\","
        "\"subs\":[],\"queue\":[{\"topic\":\"bad\",\"payload_b64\":\"aGk=\",\"retain\":"
        "false,\"pid\":0," +
            c.keys +
            "},{\"topic\":\"good\",\"payload_b64\":\"aGk=\",\"retain\":false,\"pid\":0}]}]}");
    load_both();
    EXPECT_EQ(warning(), "storage: 1 malformed session entries skipped");
    message_ref got = first_queued();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic(), "good");
    clear_state();
  }
}

// Files from before the keys existed load in full mode as they always did,
// and a file written with them loads its properties and deadlines.
TEST_F(SnapshotProperties, StoredFixturesLoad) {
  std::filesystem::copy_file(data_path("sessions_valid.json"), path("sessions.json"));
  load_both();
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(loaded_sessions(), 3);
  {
    lock_guard lock(s_mutex);
    const mqtt_session* alpha = session_find("alpha");
    ASSERT_NE(alpha, nullptr);
    ASSERT_EQ(alpha->queue_count, 2u);
    EXPECT_FALSE(alpha->queue_head->msg->has_extras());
  }
  clear_state();
  std::filesystem::remove(path("sessions.json"));

  std::filesystem::copy_file(data_path("sessions_properties.json"), path("sessions.json"));
  load_both();
  EXPECT_EQ(warning(), "");
  lock_guard lock(s_mutex);
  const mqtt_session* s = session_find("v5");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->queue_count, 3u);
  const queued_message* q = s->queue_head;
  // User Property k=v, Content Type "text/plain".
  const bytes want = concat({pair_prop("k", "v"), text_prop(0x03, "text/plain")});
  const message_extras first = q->msg->extras();
  EXPECT_EQ(bytes(first.properties.begin(), first.properties.end()), want);
  EXPECT_FALSE(first.expires);
  // Saved with a deadline long past: expired, and never sent.
  EXPECT_TRUE(q->next->msg->expired(os::mono_millis()));
  EXPECT_EQ(q->next->pid, 0);
  // A QoS 2 delivery past PUBREC keeps its properties for the resend.
  EXPECT_EQ(q->next->next->qos, 2);
  EXPECT_EQ(q->next->next->released, 1);
  EXPECT_TRUE(q->next->next->msg->has_extras());
}

}  // namespace
}  // namespace bvm
