// Snapshot loading: the golden files, every corrupt-file and malformed-entry
// rule, the integer rules, the packet identifier, and the round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "routing/membership.h"
#include "session/outgoing.h"
#include "unit/snapshot/snapshot_fixture.h"

namespace bvm {
namespace {

using snaptest::data_path;
using snaptest::exists;
using snaptest::normalise_saved_ms;
using snaptest::read_file;
using snaptest::write_file;

using SnapshotLoad = snaptest::snapshot_test;

// A flat copy of one retained entry, so that whole lists compare with ==.
struct retained_view {
  std::string topic;
  std::string payload;
  int32_t qos;
  int64_t updated;
  bool operator==(const retained_view&) const = default;
};

// Walks s_retained from its head under s_mutex, so the order is the store's list order, which
// after a load is the reverse of the order in the file.
std::vector<retained_view> retained_list() {
  lock_guard lock(s_mutex);
  std::vector<retained_view> out;
  for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
    // The copy keeps a NUL after the payload.
    EXPECT_EQ(m->msg->payload()[m->msg->payload_size()], 0);
    out.push_back(
        {std::string(m->topic()),
         std::string(reinterpret_cast<const char*>(m->msg->payload()), m->msg->payload_size()),
         m->qos, m->updated});
  }
  return out;
}

std::vector<std::string> retained_topics() {
  std::vector<std::string> out;
  for (const retained_view& r : retained_list()) out.push_back(r.topic);
  return out;
}

struct queued_view {
  std::string topic;
  std::string payload;
  int retain;
  int pid;
  bool operator==(const queued_view&) const = default;
};

// bound is true while a client owns the session.
struct session_view {
  std::string client_id;
  std::vector<std::pair<std::string, int>> subs;
  std::vector<queued_view> queue;
  bool bound;
  bool operator==(const session_view&) const = default;
};

std::vector<session_view> session_list() {
  lock_guard lock(s_mutex);
  std::vector<session_view> out;
  for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    session_view v{s->client_id, {}, {}, s->owner != nullptr};
    // A bound session's subscriptions are read from its owning client, a detached one's from the
    // session itself.
    for (const subscription* sub = s->owner != nullptr ? s->owner->subs : s->subs; sub != nullptr;
         sub = sub->next) {
      v.subs.emplace_back(sub->filter, sub->qos);
    }
    // Entries and payload bytes are summed while walking the queue, so the session's queue_count
    // and queue_bytes must agree with its list.
    uint64_t bytes = 0;
    for (const queued_message* q = s->queue_head; q != nullptr; q = q->next) {
      v.queue.push_back(
          {std::string(q->msg->stored_topic()),
           std::string(reinterpret_cast<const char*>(q->msg->payload()), q->msg->payload_size()),
           q->retain, q->pid});
      bytes += q->msg->payload_size();
    }
    EXPECT_EQ(s->queue_count, v.queue.size());
    EXPECT_EQ(s->queue_bytes, bytes);
    out.push_back(std::move(v));
  }
  return out;
}

// One entry already in memory, which the corrupt-file cases expect to survive as the only retained
// topic.
void put_retained_keep() REQUIRES(s_mutex) {
  set_retained_message("mem/keep", reinterpret_cast<const uint8_t*>("k"), 1, 0);
}

// Takes a string_view so that payloads holding NUL bytes keep their full length.
std::string b64(std::string_view bytes) {
  return bv_base64_string(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(SnapshotLoad, AbsentFilesLoadNothingAndSayNothing) {
  // With neither file present, nothing loads, no warning is set and no .corrupt file appears.
  load_both();
  EXPECT_TRUE(retained_list().empty());
  EXPECT_TRUE(session_list().empty());
  EXPECT_EQ(warning(), "");
  EXPECT_FALSE(exists(path("retained.json.corrupt")));
}

TEST_F(SnapshotLoad, ValidFilesLoadInReverseFileOrder) {
  std::filesystem::copy_file(data_path("retained_valid.json"), path("retained.json"));
  std::filesystem::copy_file(data_path("sessions_valid.json"), path("sessions.json"));
  // These two readings bound each loaded session's last_seen below.
  const int64_t before = os::wall_seconds();
  load_both();
  const int64_t after = os::wall_seconds();

  // The entries come out in the reverse of their order in the golden file.
  EXPECT_EQ(retained_list(), (std::vector<retained_view>{
                                 {"caf\xc3\xa9/x", "\xc3\xa9", 1, 1700000300},
                                 {"sensors/\xff", std::string("\x00\xff", 2), 0, 1700000200},
                                 {"sensors/temp", "21.5", 1, 1700000100},
                             }));
  EXPECT_EQ(session_list(), (std::vector<session_view>{
                                {"gamma", {}, {}, false},
                                {"id-\xff", {}, {}, false},
                                {"alpha",
                                 {{"a/#", 1}, {"\xfe/f", 0}},
                                 {{"a/1", "one", 0, 0}, {"a/\xc0", "", 1, 41}},
                                 false},
                            }));
  {
    lock_guard lock(s_mutex);
    for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      EXPECT_GE(s->last_seen, before);
      EXPECT_LE(s->last_seen, after);
    }
    EXPECT_EQ(s_out_pkt_id, 301) << "next_pid 300 beats the queued pid 41";
  }
  EXPECT_EQ(loaded_retained(), 3);
  EXPECT_EQ(loaded_sessions(), 3);
  // A clean load leaves both files in place and sets no warning.
  EXPECT_EQ(warning(), "");
  EXPECT_TRUE(exists(path("retained.json")));
  EXPECT_TRUE(exists(path("sessions.json")));
}

struct corrupt_case {
  const char* what;
  const char* file;     // retained.json or sessions.json
  const char* golden;   // a file of tests/data/snapshots, or null
  std::string content;  // used when golden is null
};

// Each case writes the broken file beside an older .corrupt one and an in-memory entry, then
// checks that the new file replaced the old .corrupt byte for byte, the warning also went to the
// last error buffer, nothing was counted, memory kept mem/keep and the packet counter stayed at 1.
TEST_F(SnapshotLoad, CorruptFilesAreQuarantinedWithTheWarning) {
  const corrupt_case cases[] = {
      {"truncated", "retained.json", "retained_truncated.json", ""},
      {"array member of the wrong type", "retained.json", "retained_wrong_type.json", ""},
      {"root is an empty array", "retained.json", "retained_root_array.json", ""},
      {"empty file", "retained.json", "retained_empty.json", ""},
      {"raw invalid UTF-8 in a string", "retained.json", "retained_raw_invalid_utf8.json", ""},
      {"first of two `retained` members not an array", "retained.json",
       "retained_duplicate_root_keys.json", ""},
      {"not JSON", "retained.json", nullptr, "retained: none"},
      {"root is a string", "retained.json", nullptr, "\"retained\""},
      {"no `retained` member", "retained.json", nullptr, "{\"format\":1}"},
      {"`retained` is null", "retained.json", nullptr, "{\"retained\":null}"},
      {"text after the document", "retained.json", nullptr, "{\"retained\":[]} x"},
      {"zero byte after the document", "retained.json", nullptr,
       std::string("{\"retained\":[]}\0", 16)},
      {"byte order mark", "retained.json", nullptr, "\xEF\xBB\xBF{\"retained\":[]}"},
      {"number beyond double", "retained.json", nullptr,
       "{\"retained\":[{\"topic\":\"a\",\"payload_b64\":\"QQ==\",\"qos\":1e400}]}"},
      {"trailing comma", "retained.json", nullptr, "{\"retained\":[],}"},
      {"truncated", "sessions.json", "sessions_truncated.json", ""},
      {"`sessions` of the wrong type (next_pid not used)", "sessions.json",
       "sessions_wrong_type.json", ""},
      {"no `sessions` member (next_pid not used)", "sessions.json", "sessions_missing_member.json",
       ""},
      {"root is an array", "sessions.json", nullptr, "[{\"sessions\":[]}]"},
  };
  for (const corrupt_case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    const std::string name = c.file;
    const bool retained = name == "retained.json";
    // The content written here is the one later expected in .corrupt, whether read from a golden
    // file or taken from the case.
    const std::string content = c.golden != nullptr ? read_file(data_path(c.golden)) : c.content;
    write_file(path(c.file), content);
    // The older quarantined file must be replaced, not kept beside the new one.
    write_file(path((name + ".corrupt").c_str()), "an older corrupt file");
    {
      lock_guard lock(s_mutex);
      put_retained_keep();
    }
    load_both();

    EXPECT_FALSE(exists(path(c.file)));
    EXPECT_EQ(read_file(path((name + ".corrupt").c_str())), content);
    EXPECT_EQ(warning(), "storage: " + name + " unreadable/corrupt, moved to " + name +
                             ".corrupt (" + dir_ + ")");
    EXPECT_EQ(std::string(last_error_buffer()), warning());
    EXPECT_EQ(retained ? loaded_retained() : loaded_sessions(), 0);
    EXPECT_EQ(retained_topics(), std::vector<std::string>{"mem/keep"});
    EXPECT_TRUE(session_list().empty());
    {
      lock_guard lock(s_mutex);
      EXPECT_EQ(s_out_pkt_id, 1);
    }
    // Removing the .corrupt and clearing memory puts the next case back at the start state, where
    // a fresh mem/keep is added.
    std::filesystem::remove(path((name + ".corrupt").c_str()));
    clear_state();
  }
}

// Something exists under the name but cannot be read: it is moved aside like
// a corrupt file rather than counted as absent and overwritten later.
TEST_F(SnapshotLoad, UnreadableFilesAreQuarantinedNotOverwritten) {
  struct unreadable_case {
    const char* what;
    const char* file;
    void (*make)(const std::string& path);
  };
  const unreadable_case cases[] = {
      {"a directory", "retained.json",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         snaptest::write_file(p + "/inside", "kept");
       }},
      {"a FIFO (must not hang)", "sessions.json",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"larger than 512 MiB (sparse)", "retained.json",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         // 536870912 bytes is 512 MiB, so one more takes the file past the size in the case name;
         // ftruncate leaves it sparse, costing no disk space.
         ASSERT_EQ(::ftruncate(fd, off_t{536870912} + 1), 0);
         ::close(fd);
       }},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.file;
    // Files written by the previous case's pass are removed, so only the object just made sits at
    // either name.
    std::filesystem::remove(path("retained.json"));
    std::filesystem::remove(path("sessions.json"));
    c.make(path(c.file));
    load_both();
    EXPECT_FALSE(exists(path(c.file)));
    EXPECT_TRUE(exists(path((name + ".corrupt").c_str())));
    EXPECT_EQ(warning(), "storage: " + name + " unreadable/corrupt, moved to " + name +
                             ".corrupt (" + dir_ + ")");

    // The name is free again: the next pass writes a fresh file there.
    pass(true);
    std::string text;
    EXPECT_TRUE(snaptest::read_file(path(c.file), &text));
    // rfind from position 0 only matches at the start, so this checks that the fresh file begins
    // with the format member.
    EXPECT_EQ(text.rfind("{\"format\":1,", 0), 0u);
    // remove_all because the quarantined object may be a directory with content.
    std::filesystem::remove_all(path((name + ".corrupt").c_str()));
  }
}

struct malformed_case {
  const char* golden;
  std::vector<std::string> topics;  // loaded, list order
  const char* warning;              // "" when nothing is counted
};

// The cases share the directory and memory, so each clears memory and the counters first and
// overwrites the previous case's file.
TEST_F(SnapshotLoad, MalformedRetainedEntriesAreCountedAndSkipped) {
  const malformed_case cases[] = {
      {"retained_malformed.json",
       {"ok/plain", "ok/b64", std::string(255, 'y')},
       "storage: 8 malformed retained entries skipped"},
      {"retained_invalid_base64.json",
       {"ok/3", "ok/2", "ok/1"},
       "storage: 9 malformed retained entries skipped"},
      // Duplicate keys: the first member counts. Duplicate topics: the first
      // entry wins, and nothing is counted.
      {"retained_duplicate_keys.json", {"dup/b", "dup/a"}, ""},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.golden);
    clear_state();
    {
      lock_guard lock(s_fs_qmutex);
      s_fs_warning[0] = '\0';
      s_fs_loaded_retained = 0;
    }
    std::filesystem::copy_file(data_path(c.golden), path("retained.json"),
                               std::filesystem::copy_options::overwrite_existing);
    load_both();
    EXPECT_EQ(retained_topics(), c.topics);
    EXPECT_EQ(loaded_retained(), static_cast<int32_t>(c.topics.size()));
    EXPECT_EQ(warning(), c.warning);
    EXPECT_TRUE(exists(path("retained.json"))) << "a file with bad entries is not quarantined";
    EXPECT_FALSE(exists(path("retained.json.corrupt")));
  }
  // The list now holds what the last case, the duplicate-keys file, loaded: dup/b first with
  // payload C, then dup/a with payload A at qos 1.
  auto list = retained_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].payload, "A");
  EXPECT_EQ(list[1].qos, 1);
  EXPECT_EQ(list[0].payload, "C");
}

TEST_F(SnapshotLoad, IntegerRulesForQosAndUpdated) {
  std::filesystem::copy_file(data_path("retained_huge_numbers.json"), path("retained.json"));
  // An updated value replaced by the load time must lie between these two readings.
  const int64_t before = os::wall_seconds();
  load_both();
  const int64_t after = os::wall_seconds();
  EXPECT_EQ(warning(), "");

  // The integers 2, -1 and u64max load as qos 1, while 1.0, 2^64, 1e300, a string, true and an
  // absent qos load as 0.
  const std::pair<const char*, int> qos[] = {
      {"qos/2", 1},     {"qos/-1", 1},     {"qos/1.0", 0},  {"qos/u64max", 1}, {"qos/2^64", 0},
      {"qos/1e300", 0}, {"qos/string", 0}, {"qos/true", 0}, {"qos/absent", 0},
  };
  // Both 1 and INT64_MAX are kept as they are.
  const std::pair<const char*, int64_t> fixed_updated[] = {
      {"updated/i64max", INT64_MAX},
      {"updated/1", 1},
  };
  // Zero, negative, out-of-range and fractional values are replaced by the load time.
  const char* now_updated[] = {"updated/0", "updated/i64min", "updated/u64max", "updated/1e300",
                               "updated/fraction"};
  // A missing topic is reported and gives a default view, so the loops go on checking the rest.
  auto find = [&](const char* topic) {
    for (const retained_view& r : retained_list()) {
      if (r.topic == topic) return r;
    }
    ADD_FAILURE() << "not loaded: " << topic;
    return retained_view{};
  };
  for (auto [topic, q] : qos) EXPECT_EQ(find(topic).qos, q) << topic;
  for (auto [topic, u] : fixed_updated) EXPECT_EQ(find(topic).updated, u) << topic;
  for (const char* topic : now_updated) {
    int64_t u = find(topic).updated;
    EXPECT_GE(u, before) << topic;
    EXPECT_LE(u, after) << topic;
  }
}

TEST_F(SnapshotLoad, PayloadSizeLimits) {
  // 1048576 bytes (1 MiB) is accepted; one byte more makes the entry malformed, in the retained
  // file and in a session's queue alike.
  const std::string max(1048576, 'm');
  const std::string over(1048577, 'o');
  write_file(path("retained.json"), "{\"retained\":[{\"topic\":\"max\",\"payload_b64\":\"" +
                                        b64(max) + "\"},{\"topic\":\"over\",\"payload_b64\":\"" +
                                        b64(over) + "\"}]}");
  write_file(path("sessions.json"),
             "{\"sessions\":[{\"client_id\":\"s\",\"queue\":["
             "{\"topic\":\"max\",\"payload_b64\":\"" +
                 b64(max) + "\"},{\"topic\":\"over\",\"payload_b64\":\"" + b64(over) +
                 "\"},{\"topic\":\"empty\",\"payload_b64\":\"\"}]}]}");
  load_both();
  auto r = retained_list();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].topic, "max");
  EXPECT_EQ(r[0].payload, max);
  auto s = session_list();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].queue.size(), 2u);
  EXPECT_EQ(s[0].queue[0].payload, max);
  // A queued entry without retain or pid loads both as 0, and its empty payload is kept.
  EXPECT_EQ(s[0].queue[1], (queued_view{"empty", "", 0, 0}));
  EXPECT_EQ(warning(), "storage: 1 malformed session entries skipped");
}

// Entries already in memory keep their content and are not counted; the loaded ones go ahead of
// them, so the memory entries end up last in each list.
TEST_F(SnapshotLoad, EntriesAlreadyInMemoryWin) {
  {
    lock_guard lock(s_mutex);
    set_retained_message("sensors/temp", reinterpret_cast<const uint8_t*>("mem"), 3, 0);
    // An id the file also holds; its in-memory subscription is what must survive the load.
    mqtt_session* s = session_create("alpha");
    s->subs = snaptest::make_sub("mem/#", 0);
  }
  std::filesystem::copy_file(data_path("retained_valid.json"), path("retained.json"));
  std::filesystem::copy_file(data_path("sessions_valid.json"), path("sessions.json"));
  load_both();

  auto r = retained_list();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].topic, "sensors/temp");
  EXPECT_EQ(r[2].payload, "mem");
  auto s = session_list();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].client_id, "alpha");
  EXPECT_EQ(s[2].subs, (std::vector<std::pair<std::string, int>>{{"mem/#", 0}}));
  EXPECT_TRUE(s[2].queue.empty());
  EXPECT_EQ(loaded_retained(), 2);
  EXPECT_EQ(loaded_sessions(), 2);
  EXPECT_EQ(warning(), "");
}

TEST_F(SnapshotLoad, MalformedSessionEntriesAreCountedAndSkipped) {
  std::filesystem::copy_file(data_path("sessions_malformed.json"), path("sessions.json"));
  load_both();
  // A client identifier of 127 bytes still loads.
  EXPECT_EQ(
      session_list(),
      (std::vector<session_view>{
          {"s2", {}, {}, false},
          {"s1",
           {{"ok/1", 1}, {"ok/2", 1}, {"ok/3", 0}},
           {{"q/1", "A", 0, 0}, {"q/2", "", 1, 65535}, {"q/3", "A", 0, 0}, {"q/4", "A", 0, 0}},
           false},
          {std::string(127, 'k'), {}, {}, false},
      }));
  EXPECT_EQ(loaded_sessions(), 3);
  EXPECT_EQ(warning(), "storage: 12 malformed session entries skipped");
  lock_guard lock(s_mutex);
  EXPECT_EQ(s_out_pkt_id, 1) << "highest pid 65535 leaves the counter alone";
}

// The counter ends one past the larger of next_pid and the highest queued pid, wrapping 65535 to
// 1, and never moves back from a higher start: 500 from start 1 gives 501, start 600 stays 600,
// queued 700 gives 701, and 0 with 3, 9, 4 queued gives 10; a quoted, fractional, negative or
// over-65535 next_pid is ignored.
TEST_F(SnapshotLoad, NextPacketIdentifier) {
  struct pid_case {
    const char* next_pid;  // JSON text of the member, or null for none
    std::vector<int> queued;
    uint16_t start;
    uint16_t expected;
  };
  const pid_case cases[] = {
      {"500", {}, 1, 501},          {"65535", {}, 1, 1},
      {"65534", {}, 1, 65535},      {"500", {}, 600, 600},
      {"500", {}, 500, 501},        {"500", {700}, 1, 701},
      {nullptr, {65534}, 1, 65535}, {nullptr, {65535}, 1, 1},
      {"0", {3, 9, 4}, 1, 10},      {"\"500\"", {}, 1, 1},
      {"500.0", {}, 1, 1},          {"-3", {}, 1, 1},
      {"70000", {}, 1, 1},          {"18446744073709551615", {}, 1, 1},
  };
  // Each case starts from empty memory and rewrites sessions.json.
  for (const pid_case& c : cases) {
    SCOPED_TRACE(std::string("next_pid ") + (c.next_pid ? c.next_pid : "absent") + ", start " +
                 std::to_string(c.start));
    clear_state();
    std::string queue;
    // Builds the queue array with a comma before every entry after the first.
    for (int pid : c.queued) {
      queue += std::string(queue.empty() ? "" : ",") +
               "{\"topic\":\"t\",\"payload_b64\":\"QQ==\",\"pid\":" + std::to_string(pid) + "}";
    }
    std::string doc = "{";
    if (c.next_pid != nullptr) doc += std::string("\"next_pid\":") + c.next_pid + ",";
    doc += "\"sessions\":[{\"client_id\":\"c\",\"queue\":[" + queue + "]}]}";
    write_file(path("sessions.json"), doc);
    {
      lock_guard lock(s_mutex);
      s_out_pkt_id = c.start;
    }
    load_both();
    lock_guard lock(s_mutex);
    EXPECT_EQ(s_out_pkt_id, c.expected);
  }
}

// 1001 entries in one queue: the loader keeps 1000, drops the oldest, t/1, and counts it once in
// s_session_dropped.
TEST_F(SnapshotLoad, QueueLimitsApplyWhileLoading) {
  std::string queue;
  for (int i = 1; i <= 1001; ++i) {
    queue += std::string(i > 1 ? "," : "") + "{\"topic\":\"t/" + std::to_string(i) +
             "\",\"payload_b64\":\"QQ==\",\"pid\":0}";
  }
  write_file(path("sessions.json"),
             "{\"sessions\":[{\"client_id\":\"c\",\"queue\":[" + queue + "]}]}");
  // The fixture does not reset s_session_dropped, so the test compares against its value from
  // before the load.
  int64_t dropped_before = 0;
  {
    lock_guard lock(s_mutex);
    dropped_before = s_session_dropped;
  }
  load_both();
  auto s = session_list();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].queue.size(), 1000u);
  // t/2 at the front shows that the first entry read was the one dropped.
  EXPECT_EQ(s[0].queue.front().topic, "t/2");
  lock_guard lock(s_mutex);
  EXPECT_EQ(s_session_dropped, dropped_before + 1);
}

// Write, reset, load, twice: each load reverses the lists, so the third
// document equals the first byte for byte, and the loaded state equals the
// original in content.
TEST_F(SnapshotLoad, RoundTripKeepsEveryByte) {
  // A fixed seed makes the random topics and payloads the same on every run.
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
  };
  // A client on the stack owns the session "bound", so the written state holds a bound session
  // whose listed subscriptions are the client's.
  mqtt_client live;
  {
    lock_guard lock(s_mutex);
    const std::string big = random_bytes(1048576);
    // The topic's control bytes, quote and backslash need escaping in JSON, and the payload is the
    // 1048576-byte size that PayloadSizeLimits accepts.
    set_retained_message("big/\x01\x1f\"\\", reinterpret_cast<const uint8_t*>(big.data()),
                         big.size(), 1);
    for (int i = 0; i < 20; ++i) {
      std::string topic = "r/" + std::to_string(i) + "/" + random_bytes(4);
      // Payload sizes run 1, 38, 75 and so on up to 704 bytes, with qos alternating 0 and 1.
      std::string payload = random_bytes(1 + static_cast<size_t>(i) * 37);
      set_retained_message(topic.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                           payload.size(), i % 2);
    }
    mqtt_session* a = session_create("\xc3\xa9t\xc3\xa9");
    mqtt_session* b = session_create("bin-\x80");
    for (int i = 0; i < 5; ++i) {
      // Each new subscription is given the list so far and becomes its head; the fourth filter
      // ends in a 0xff byte.
      a->subs = snaptest::make_sub(("f/" + std::to_string(i) + (i == 3 ? "/\xff" : "/#")).c_str(),
                                   i % 2, a->subs);
      std::string payload = random_bytes(static_cast<size_t>(i) * 100);
      // Queued pids run 0, 1000, up to 4000, all below the counter value 4242 set below, so the
      // load should leave the counter at 4243.
      session_enqueue(a, ("q/" + std::to_string(i)).c_str(),
                      reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), i % 2,
                      static_cast<uint16_t>(i * 1000));
    }
    mqtt_session* c = session_create("bound");
    live.subs = snaptest::make_sub("live/+", 1);
    c->owner = &live;
    live.session = c;
    session_enqueue(b, "x", reinterpret_cast<const uint8_t*>("y"), 1, 1, 9);
    s_out_pkt_id = 4242;
  }
  auto original_retained = retained_list();
  auto original_sessions = session_list();
  original_sessions[0].bound = false;  // loaded sessions are detached

  pass(true);
  // The range is left open because only the rest of the document is compared.
  const std::string first_ret = normalise_saved_ms(read_file(path("retained.json")), 0, INT64_MAX);
  const std::string first_sess = normalise_saved_ms(read_file(path("sessions.json")), 0, INT64_MAX);
  clear_state();

  {
    lock_guard lock(s_mutex);
    // Back to 1 so that the counter after loading comes from the file alone.
    s_out_pkt_id = 1;
  }
  load_both();
  EXPECT_EQ(warning(), "");
  auto loaded_retained_list = retained_list();
  auto loaded_session_list = session_list();
  // Loading reverses both lists, so reversing them again restores the original order for
  // comparison.
  std::reverse(loaded_retained_list.begin(), loaded_retained_list.end());
  std::reverse(loaded_session_list.begin(), loaded_session_list.end());
  EXPECT_TRUE(loaded_retained_list == original_retained);
  EXPECT_TRUE(loaded_session_list == original_sessions);
  // Each load moves the counter past the saved one; put it back so that the
  // documents can be compared.
  auto restore_pid = [] {
    lock_guard lock(s_mutex);
    // 4243 is one past the 4242 saved as next_pid, since no queued pid goes above 4000.
    EXPECT_EQ(s_out_pkt_id, 4243);
    s_out_pkt_id = 4242;
  };
  restore_pid();

  // Second write and load, from the reversed lists: the third pass writes in the first order
  // again.
  pass(true);
  clear_state();
  load_both();
  restore_pid();
  pass(true);
  // Compared without printing: the documents are megabytes long.
  EXPECT_TRUE(normalise_saved_ms(read_file(path("retained.json")), 0, INT64_MAX) == first_ret);
  EXPECT_TRUE(normalise_saved_ms(read_file(path("sessions.json")), 0, INT64_MAX) == first_sess);
}

}  // namespace
}  // namespace bvm
