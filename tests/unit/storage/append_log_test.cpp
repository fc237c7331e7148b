// The segmented append log: replay in order, checkpoints, power cuts at
// every point of a sequence of appends, and what opening does with damage.
#include "storage/append_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/file.h"
#include "support/crash_file_system.h"

namespace {

using namespace bvm;
using bvt::crash_file_system;

constexpr char DIR[] = "/log";

// Record i of a test sequence: its length varies so frames differ in size.
std::string record_of(uint64_t i) { return "r" + std::to_string(i) + std::string(i % 23, 'x'); }

struct replayed {
  std::vector<uint64_t> seqs;
  std::vector<std::string> records;
};

struct opened {
  std::unique_ptr<append_log> log;
  replayed got;
};

opened open_log(const append_log_options& options, uint64_t replay_from = 0) {
  opened o;
  std::string error;
  o.log = append_log::open(
      DIR, options, replay_from,
      [&o](uint64_t seq, std::string_view r) {
        o.got.seqs.push_back(seq);
        o.got.records.emplace_back(r);
      },
      &error);
  EXPECT_NE(o.log, nullptr) << error;
  return o;
}

// Groups of 1..3 records; group g holds the records numbered from first.
std::vector<std::vector<std::string>> make_groups(size_t n) {
  std::vector<std::vector<std::string>> groups;
  uint64_t next = 1;
  for (size_t g = 0; g < n; ++g) {
    std::vector<std::string> group;
    for (size_t k = 0; k <= g % 3; ++k) group.push_back(record_of(next++));
    groups.push_back(group);
  }
  return groups;
}

append_log::append_result append_group(append_log& log, const std::vector<std::string>& records,
                                       bool fsync, uint64_t* first = nullptr) {
  log_group g;
  for (const auto& r : records) EXPECT_TRUE(g.add(r));
  return log.append(g, fsync, first);
}

append_log_options small_segments() {
  append_log_options o;
  o.segment_bytes = 120;  // a few groups each
  return o;
}

TEST(AppendLog, ReplaysGroupsInOrderAcrossReopenAndRotation) {
  crash_file_system fs;
  auto groups = make_groups(10);
  {
    opened o = open_log(small_segments());
    for (size_t g = 0; g < groups.size(); ++g) {
      uint64_t first = 0;
      ASSERT_EQ(append_group(*o.log, groups[g], g % 2 == 0, &first),
                append_log::append_result::written);
      EXPECT_EQ(first + groups[g].size(), o.log->next_seq());
    }
    EXPECT_GT(o.log->segment_count(), 3u);
  }
  opened o = open_log(small_segments());
  std::vector<std::string> all;
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  EXPECT_EQ(o.got.records, all);
  ASSERT_EQ(o.got.seqs.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(o.got.seqs[i], i + 1);
  EXPECT_EQ(o.log->open_report().groups, groups.size());
  EXPECT_EQ(o.log->open_report().cuts, 0u);
  EXPECT_EQ(o.log->next_seq(), all.size() + 1);
}

TEST(AppendLog, ACheckpointMarkDeletesCoveredSegmentsAndSkipsThemOnReplay) {
  crash_file_system fs;
  uint64_t mark = 0;
  {
    opened o = open_log(small_segments());
    for (uint64_t i = 1; i <= 5; ++i) append_group(*o.log, {record_of(i)}, false);
    ASSERT_TRUE(o.log->start_segment(&mark));
    EXPECT_EQ(mark, 6u);
    uint64_t again = 0;
    ASSERT_TRUE(o.log->start_segment(&again));  // still empty: the same segment
    EXPECT_EQ(again, mark);
    append_group(*o.log, {record_of(6), record_of(7)}, true);
  }
  // The checkpoint stored but the deletion lost in a crash: replay skips.
  opened o = open_log(small_segments(), mark);
  EXPECT_EQ(o.got.seqs, (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(o.log->open_report().skipped_records, 5u);
  o.log->delete_before(mark);
  EXPECT_EQ(fs.names(DIR), std::vector<std::string>{"00000000000000000006.log"});
  // An empty newest segment keeps the numbering when all else is deleted.
  ASSERT_TRUE(o.log->start_segment(&mark));
  EXPECT_EQ(mark, 8u);
  o.log->delete_before(mark);
  o.log.reset();
  opened again = open_log(small_segments());
  EXPECT_TRUE(again.got.seqs.empty());
  EXPECT_EQ(again.log->next_seq(), 8u);
}

TEST(AppendLog, RefusesAGroupOverTheLimitAndWritesNothingForAnEmptyOne) {
  crash_file_system fs;
  append_log_options options;
  options.max_group_bytes = 64;
  opened o = open_log(options);
  log_group empty;
  EXPECT_EQ(o.log->append(empty, true), append_log::append_result::written);
  EXPECT_EQ(o.log->next_seq(), 1u);
  EXPECT_EQ(append_group(*o.log, {std::string(100, 'a')}, false),
            append_log::append_result::too_large);
  EXPECT_EQ(append_group(*o.log, {"fits"}, false), append_log::append_result::written);
  EXPECT_EQ(o.log->next_seq(), 2u);
}

TEST(AppendLog, AFailedWriteEndsItsSegmentAndItsNumbersAreNotReused) {
  crash_file_system fs;
  {
    opened o = open_log(append_log_options{});
    ASSERT_EQ(append_group(*o.log, {"before"}, false), append_log::append_result::written);
    os::test_fail_file_writes(1);
    EXPECT_EQ(append_group(*o.log, {"failed"}, false), append_log::append_result::write_failed);
    EXPECT_EQ(o.log->counters().write_errors, 1u);
    uint64_t first = 0;
    ASSERT_EQ(append_group(*o.log, {"after"}, true, &first), append_log::append_result::written);
    EXPECT_EQ(first, 3u);
  }
  opened o = open_log(append_log_options{});
  EXPECT_EQ(o.got.records, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(o.got.seqs, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(o.log->open_report().lost_records, 1u);
  EXPECT_EQ(o.log->open_report().cuts, 0u);
}

// One point of the crash sequence: how the groups were written and where the
// power went.
struct crash_run {
  std::vector<append_log::append_result> results;
  size_t promised = 0;  // groups up to here were fsynced and reported so
  size_t attempted = 0;
};

// Appends the groups, fsyncing every third and the last, starting a
// checkpoint segment halfway; the power goes after `cut_after` changing
// operations (0: never, the run counts them instead).
crash_run run_sequence(crash_file_system& fs, const std::vector<std::vector<std::string>>& groups,
                       uint64_t cut_after) {
  crash_run run;
  opened o = open_log(small_segments());
  fs.cut_power_after(cut_after);
  for (size_t g = 0; g < groups.size() && !fs.power_is_off(); ++g) {
    bool fsync = g % 3 == 2 || g + 1 == groups.size();
    if (g == groups.size() / 2) {
      uint64_t mark = 0;
      (void)o.log->start_segment(&mark);
      if (fs.power_is_off()) break;
    }
    ++run.attempted;
    auto result = append_group(*o.log, groups[g], fsync);
    // The process dies with the power: a result after the cut is never seen.
    if (fs.power_is_off()) break;
    EXPECT_EQ(result, append_log::append_result::written);
    if (fsync) run.promised = g + 1;
  }
  if (!fs.power_is_off()) fs.cut_power();
  o.log.reset();  // streams are dead: nothing is written or synced here
  fs.power_on();
  return run;
}

uint64_t log_bytes(const crash_file_system& fs) {
  uint64_t n = 0;
  for (const auto& name : fs.names(DIR)) n += fs.contents(std::string(DIR) + "/" + name)->size();
  return n;
}

TEST(AppendLog, APowerCutAtAnyPointLosesOnlyTheUnsyncedTailInWholeGroups) {
  auto groups = make_groups(12);
  uint64_t total_ops = 0;
  {
    crash_file_system fs;
    (void)run_sequence(fs, groups, 0);
    total_ops = fs.operations();
  }
  ASSERT_GT(total_ops, 30u);
  // Torn tails: none of an unsynced write kept, a few bytes, all of it.
  for (size_t torn : {size_t{0}, size_t{5}, SIZE_MAX}) {
    for (uint64_t cut = 1; cut <= total_ops; ++cut) {
      SCOPED_TRACE("torn tail " + std::to_string(torn) + ", cut after operation " +
                   std::to_string(cut));
      crash_file_system fs;
      fs.set_torn_tail(torn);
      crash_run run = run_sequence(fs, groups, cut);
      uint64_t bytes_before = fs.names(DIR).empty() ? 0 : log_bytes(fs);
      opened o = open_log(small_segments());
      // What is replayed is a whole number of groups from the start, in order.
      size_t g = 0;
      size_t r = 0;
      while (g < groups.size() && r + groups[g].size() <= o.got.records.size()) {
        for (const auto& rec : groups[g]) EXPECT_EQ(o.got.records[r++], rec);
        ++g;
      }
      EXPECT_EQ(r, o.got.records.size()) << "a group is partly present";
      for (size_t i = 0; i < o.got.seqs.size(); ++i) EXPECT_EQ(o.got.seqs[i], i + 1);
      EXPECT_GE(g, run.promised) << "an fsynced group was lost";
      EXPECT_LE(g, run.attempted);
      // Every byte cut off is counted, and counted as a cut.
      const append_log_open_report& report = o.log->open_report();
      EXPECT_EQ(report.cut_bytes, bytes_before - log_bytes(fs));
      EXPECT_TRUE(report.cut_bytes == 0 || report.cuts > 0);
      EXPECT_EQ(report.bad_segments, 0u);
      // The repaired log takes new groups after the kept ones; a second open
      // finds nothing to repair.
      uint64_t next = o.log->next_seq();
      ASSERT_EQ(append_group(*o.log, {"after"}, true), append_log::append_result::written);
      o.log.reset();
      opened again = open_log(small_segments());
      EXPECT_EQ(again.log->open_report().cuts, 0u);
      ASSERT_EQ(again.got.records.size(), o.got.records.size() + 1);
      EXPECT_EQ(again.got.records.back(), "after");
      EXPECT_EQ(again.got.seqs.back(), next);
    }
  }
}

// --- damaged files -------------------------------------------------------------

// Three segments: records 1-4, 5-8 and 9-12, one record per group.
void write_three_segments() {
  opened o = open_log(append_log_options{});
  for (uint64_t i = 1; i <= 12; ++i) {
    if (i == 5 || i == 9) {
      uint64_t mark = 0;
      ASSERT_TRUE(o.log->start_segment(&mark));
    }
    append_group(*o.log, {record_of(i)}, false);
  }
}

std::string seg(uint64_t first) {
  char name[64];
  (void)std::snprintf(name, sizeof name, "%s/%020llu.log", DIR,
                      static_cast<unsigned long long>(first));
  return name;
}

struct damage_case {
  const char* name;
  void (*damage)(crash_file_system& fs);
  std::vector<uint64_t> kept;
  uint64_t cuts;
  uint64_t bad_segments;
  uint64_t lost_records;
  std::vector<std::string> files_after;
};

const damage_case DAMAGE[] = {
    {"torn_tail",
     [](crash_file_system& fs) {
       std::string s = *fs.contents(seg(9));
       fs.put(seg(9), s.substr(0, s.size() - 3));
     },
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
     1,
     0,
     0,
     {"00000000000000000001.log", "00000000000000000005.log", "00000000000000000009.log"}},
    {"flipped_bit_in_the_middle_segment",
     [](crash_file_system& fs) {
       std::string s = *fs.contents(seg(5));
       // Record 8's group is the last 34 bytes; 10 before it lies in record 7's.
       size_t at = s.size() - 34 - 10;
       s[at] = static_cast<char>(s[at] ^ 0x10);
       fs.put(seg(5), s);
     },
     {1, 2, 3, 4, 5, 6, 9, 10, 11, 12},
     1,
     0,
     2,
     {"00000000000000000001.log", "00000000000000000005.log", "00000000000000000009.log"}},
    {"zero_length_segment",
     [](crash_file_system& fs) { fs.put(seg(5), ""); },
     {1, 2, 3, 4, 9, 10, 11, 12},
     1,
     0,
     4,
     {"00000000000000000001.log", "00000000000000000009.log"}},
    {"foreign_header",
     [](crash_file_system& fs) {
       std::string s = *fs.contents(seg(5));
       s[0] = 'X';
       fs.put(seg(5), s);
     },
     {1, 2, 3, 4, 9, 10, 11, 12},
     0,
     1,
     4,
     {"00000000000000000001.log", "00000000000000000005.log.bad", "00000000000000000009.log"}},
    {"garbage_file_names",
     [](crash_file_system& fs) {
       fs.put(std::string(DIR) + "/notes.log", "not a segment");
       fs.put(std::string(DIR) + "/0000000000000000000x.log", "neither");
       fs.put(std::string(DIR) + "/00000000000000000013.log.tmp", "a cut's leftover");
     },
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
     0,
     0,
     0,
     {"00000000000000000001.log", "00000000000000000005.log", "00000000000000000009.log",
      "0000000000000000000x.log", "notes.log"}},
};

class AppendLogDamage : public ::testing::TestWithParam<damage_case> {};

TEST_P(AppendLogDamage, OpensCutsAndCounts) {
  const damage_case& c = GetParam();
  crash_file_system fs;
  write_three_segments();
  c.damage(fs);
  opened o = open_log(append_log_options{});
  EXPECT_EQ(o.got.seqs, c.kept);
  for (size_t i = 0; i < o.got.seqs.size(); ++i)
    EXPECT_EQ(o.got.records[i], record_of(o.got.seqs[i]));
  const append_log_open_report& report = o.log->open_report();
  EXPECT_EQ(report.cuts, c.cuts);
  EXPECT_EQ(report.bad_segments, c.bad_segments);
  EXPECT_EQ(report.lost_records, c.lost_records);
  EXPECT_EQ(fs.names(DIR), c.files_after);
  // Appends continue after the highest number kept, and the repair holds.
  EXPECT_EQ(o.log->next_seq(), c.kept.back() + 1);
  o.log.reset();
  opened again = open_log(append_log_options{});
  EXPECT_EQ(again.got.seqs, c.kept);
  EXPECT_EQ(again.log->open_report().cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Damage, AppendLogDamage, ::testing::ValuesIn(DAMAGE),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
