// The bridge's on-disk forward queue: order, acknowledgement, bounds,
// rotation, and what opening does with damaged files.
#include "storage/forward_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "os/file.h"
#include "support/forward_queue_records.h"

namespace {

using namespace bvm;
namespace fs = std::filesystem;

using bvt::fq_payload_of;
using bvt::fq_topic_of;
// Inclusive at both ends, e.g. range(6, 10) is {6, 7, 8, 9, 10}; from greater than to yields an
// empty vector.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t s = from; s <= to; ++s) v.push_back(s);
  return v;
}

// Every field is compared with the generators for that seq, so a record read back must equal
// exactly what append wrote.
void expect_record(const forward_record& r, uint64_t seq) {
  EXPECT_EQ(r.seq, seq);
  EXPECT_EQ(r.topic, fq_topic_of(seq));
  EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.end()), fq_payload_of(seq));
  EXPECT_EQ(r.qos, bvt::fq_qos_of(seq));
  EXPECT_EQ(r.retain, bvt::fq_retain_of(seq));
}

// Each test gets a fresh temporary directory; TearDown resets write-failure injection so a failure
// armed in one test cannot reach the next, then removes the directory.
class ForwardQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bv_fq_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.sync_interval_ms = -1;
  }
  void TearDown() override {
    os::test_fail_file_writes(0);
    fs::remove_all(dir_);
  }

  // Reads options_ at the call, so a test changes options_ before open() and can change them
  // between reopens, as the max_bytes test does.
  std::unique_ptr<forward_queue> open() {
    std::string error;
    auto q = forward_queue::open(dir_, options_, &error);
    EXPECT_NE(q, nullptr) << error;
    return q;
  }
  // The ASSERTs inside return only from this helper; the check that the assigned number equals seq
  // makes every test rely on gap-free numbering from 1.
  static void append(forward_queue& q, uint64_t seq) {
    uint64_t got = 0;
    auto p = fq_payload_of(seq);
    ASSERT_EQ(q.append(fq_topic_of(seq), p, bvt::fq_qos_of(seq), bvt::fq_retain_of(seq), &got),
              forward_queue::append_result::stored);
    ASSERT_EQ(got, seq);
  }
  // A limit of 1 << 20 records is far above any test's count, so this returns the whole
  // unacknowledged queue, each record checked against its generators.
  static std::vector<uint64_t> seqs(forward_queue& q) {
    std::vector<forward_record> records;
    EXPECT_TRUE(q.peek(1u << 20, &records));
    std::vector<uint64_t> out;
    for (const auto& r : records) {
      expect_record(r, r.seq);
      out.push_back(r.seq);
    }
    return out;
  }
  // Only .fqs names are listed, so acked.log and leftover .tmp files are excluded; the zero-padded
  // names sort in sequence order.
  std::vector<std::string> segment_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".fqs") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
  forward_queue_options options_;
};

TEST_F(ForwardQueue, KeepsOrderAcrossPeekAckAndReopen) {
  {
    auto q = open();
    for (uint64_t s = 1; s <= 10; ++s) append(*q, s);
    std::vector<forward_record> records;
    ASSERT_TRUE(q->peek(3, &records));
    ASSERT_EQ(records.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) expect_record(records[i], i + 1);
    // The third argument starts the peek after seq 8, so 9 and 10 come back although 1 to 8 are
    // still unacknowledged.
    ASSERT_TRUE(q->peek(2, &records, 8));  // what follows the records in flight
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seq, 9u);
    // Acknowledgement is cumulative: 1 to 5 all leave the queue, as the peek and the reopen both
    // show.
    EXPECT_TRUE(q->acknowledge(5));
    EXPECT_EQ(seqs(*q), range(6, 10));
  }
  auto q = open();
  EXPECT_EQ(seqs(*q), range(6, 10));
  EXPECT_EQ(q->consumed_seq(), 5u);
  EXPECT_EQ(q->next_seq(), 11u);
  EXPECT_EQ(q->open_report().cuts, 0u);
  EXPECT_TRUE(q->acknowledge(999));  // past the end: taken as the last record
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(q->bytes(), 0u);
  // The helper asserts the new record gets 11, so the acknowledgement of 999 did not move
  // numbering to 1000.
  append(*q, 11);
}

TEST_F(ForwardQueue, RotatesSegmentsAndDeletesThemOnceAcknowledged) {
  // With 200-byte segments each file holds only a few records, so 40 appends spread over more than
  // five files.
  options_.segment_bytes = 200;
  {
    auto q = open();
    for (uint64_t s = 1; s <= 40; ++s) append(*q, s);
    EXPECT_GT(segment_files().size(), 5u);
    EXPECT_EQ(seqs(*q), range(1, 40));
    ASSERT_TRUE(q->acknowledge(30));
  }
  // Files holding only records up to 30 are gone; what remains holds 31 to 40.
  EXPECT_LE(segment_files().size(), 4u);
  auto q = open();
  EXPECT_EQ(seqs(*q), range(31, 40));
  for (uint64_t s = 41; s <= 60; ++s) append(*q, s);
  EXPECT_EQ(seqs(*q), range(31, 60));
  ASSERT_TRUE(q->acknowledge(60));
  EXPECT_TRUE(segment_files().empty());
  q.reset();
  // No segment file is left, so the next number must come from something other than the segment
  // files.
  q = open();  // sequence numbers go on after everything was deleted
  EXPECT_EQ(q->next_seq(), 61u);
}

TEST_F(ForwardQueue, DropsTheOldestWhenFullAndCountsThem) {
  // Records of seq 1..15 with these payloads are 22..62 bytes; 400 holds
  // about ten of them.
  options_.max_bytes = 400;
  options_.segment_bytes = 150;
  uint64_t dropped = 0;
  std::vector<uint64_t> kept;
  {
    auto q = open();
    for (uint64_t s = 1; s <= 15; ++s) append(*q, s);
    // Dropping always takes the oldest, starting at 1, so the kept records are the contiguous run
    // from dropped + 1 up to 15.
    EXPECT_LE(q->bytes(), 400u);
    dropped = q->counters().dropped_records;
    EXPECT_GT(dropped, 0u);
    kept = seqs(*q);
    EXPECT_EQ(kept, range(dropped + 1, 15));  // the newest survive
    EXPECT_GT(q->counters().dropped_bytes, 0u);

    // A 500-byte payload exceeds max_bytes 400 and is too_large; qos 3 and a 70000-byte topic are
    // invalid. Each refusal is counted and none changes the kept records.
    std::vector<uint8_t> big(500);
    EXPECT_EQ(q->append("t", big, 1, false), forward_queue::append_result::too_large);
    EXPECT_EQ(q->append("t", {}, 3, false), forward_queue::append_result::invalid);
    EXPECT_EQ(q->append(std::string(70000, 'x'), {}, 1, false),
              forward_queue::append_result::invalid);
    EXPECT_EQ(q->counters().refused_records, 3u);
    EXPECT_EQ(seqs(*q), kept);
  }
  {
    auto q = open();  // the drops were persisted like acknowledgements
    EXPECT_EQ(seqs(*q), kept);
  }
  // Opening with a smaller bound drops oldest records until the queue fits in 150 bytes, and
  // reports how many; the newest, 15, stays.
  options_.max_bytes = 150;  // lowered between runs
  auto q = open();
  EXPECT_GT(q->open_report().dropped_records, 0u);
  EXPECT_LE(q->bytes(), 150u);
  EXPECT_EQ(q->size(), q->open_report().records);
  auto now = seqs(*q);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.back(), 15u);
}

TEST_F(ForwardQueue, KeepsAcknowledgementsAcrossManyReopensAndCompactsTheAckLog) {
  {
    auto q = open();
    // Each acknowledgement record is 16 bytes, so 2400 of them appended one by one would make a
    // 38400-byte acked.log; the 16 KiB bound shows the log was compacted.
    for (uint64_t s = 1; s <= 2500; ++s) append(*q, s);
    for (uint64_t s = 1; s <= 2400; ++s) ASSERT_TRUE(q->acknowledge(s));
  }
  EXPECT_LE(os::file_size((dir_ + "/acked.log").c_str()), 16 * 1024);
  // Reopening three times must give the same consumed seq each time with nothing cut from the ack
  // log.
  for (int round = 0; round < 3; ++round) {
    auto q = open();
    EXPECT_EQ(q->consumed_seq(), 2400u);
    EXPECT_EQ(seqs(*q), range(2401, 2500));
    EXPECT_EQ(q->open_report().ack_cut_bytes, 0u);
  }
}

TEST_F(ForwardQueue, AFailedWriteLeavesNoHoleForLaterRecords) {
  {
    auto q = open();
    append(*q, 1);
    // Makes the next single write fail, so only the append of 2 below is refused.
    os::test_fail_file_writes(1);
    auto p = fq_payload_of(2);
    EXPECT_EQ(q->append(fq_topic_of(2), p, 2, true), forward_queue::append_result::write_failed);
    EXPECT_EQ(q->counters().write_errors, 1u);
    // The helper asserts the number 2 is assigned, so the failed append did not consume it.
    append(*q, 2);  // the number was not used up
    append(*q, 3);
    EXPECT_EQ(seqs(*q), range(1, 3));
  }
  auto q = open();
  EXPECT_EQ(seqs(*q), range(1, 3));
}

TEST_F(ForwardQueue, AFailedAcknowledgementWriteDoesNotMisalignTheLog) {
  {
    auto q = open();
    for (uint64_t s = 1; s <= 6; ++s) append(*q, s);
    ASSERT_TRUE(q->acknowledge(1));
    ASSERT_TRUE(q->acknowledge(2));  // now appended to the open log
    // The next append to the log fails; the log is rewritten whole instead
    // of later records landing after a partial one.
    os::test_fail_file_writes(1);
    // Returns true although its write failed, because the log is rewritten whole; the reopen below
    // confirms 3 and 4 both hold.
    EXPECT_TRUE(q->acknowledge(3));
    ASSERT_TRUE(q->acknowledge(4));
  }
  auto q = open();
  EXPECT_EQ(q->consumed_seq(), 4u);
  EXPECT_EQ(q->open_report().ack_cut_bytes, 0u);
  EXPECT_EQ(seqs(*q), range(5, 6));
}

// Damage done to a closed queue of 12 records in three segments of four
// (segment files 1, 5 and 9), nothing acknowledged, and what opening makes
// of it.
struct corruption_case {
  // The name doubles as the test name; kept lists the seqs expected from peek, and cuts, lost and
  // bad are the expected open_report counts.
  const char* name;
  std::function<void(const std::string& dir)> damage;
  std::vector<uint64_t> kept;
  uint64_t cuts, lost, bad;
  // Expected open_report flag, set when the ack log names a seq past the last record.
  bool ack_beyond_end;
  // Where numbering continues after the open, e.g. 1001 after an acknowledgement of 1000.
  uint64_t next_seq;
};

// Builds "/" plus the first seq zero-padded to 20 digits plus ".fqs": 25 characters and the
// terminator fit in 32.
std::string seg(const std::string& dir, uint64_t first) {
  char name[32];
  std::snprintf(name, sizeof name, "/%020llu.fqs", static_cast<unsigned long long>(first));
  return dir + name;
}
// n must not exceed the file size, or the subtraction wraps.
void truncate_by(const std::string& path, uintmax_t n) {
  fs::resize_file(path, fs::file_size(path) - n);
}
// Append mode creates the file if it is missing, which is how the leftover .tmp case makes its
// file.
void append_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
// Offset of the record `index` (0-based) in a segment written by the fixture.
uintmax_t record_offset(uint64_t first, int index) {
  // Records lie back to back after the segment magic, so the offset sums the sizes of the records
  // before index; record_offset(9, 3) skips records 9, 10 and 11.
  uintmax_t off = forward_record_format::SEGMENT_MAGIC_LEN;
  for (int i = 0; i < index; ++i) {
    uint64_t s = first + static_cast<uint64_t>(i);
    off += forward_record_format::HEADER + forward_record_format::BODY_FIXED +
           fq_topic_of(s).size() + fq_payload_of(s).size();
  }
  return off;
}
void flip_byte(const std::string& path, uintmax_t offset) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  // XOR with 0x5A always changes the byte and keeps the file size.
  f.put(static_cast<char>(c ^ 0x5A));
}
// An acknowledgement record as the queue writes them: magic, seq, CRC-32.
std::string ack_bytes(uint64_t seq) {
  // A 4-byte magic, the seq in 8 little-endian bytes, then the CRC-32 of those 12 bytes in 4
  // little-endian bytes: 16 bytes per record.
  std::string r = "BVFA";
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((seq >> (8 * i)) & 0xFF));
  auto crc = static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(r.data()), 12));
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  return r;
}
std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Inherits the fixture, so each damage case runs in its own fresh directory.
class ForwardQueueCorruption : public ForwardQueue,
                               public ::testing::WithParamInterface<corruption_case> {};

TEST_P(ForwardQueueCorruption, OpensCutsAndCounts) {
  const corruption_case& c = GetParam();
  // Four records per segment with these topics and payloads (174, 166 and
  // 201 bytes with the segment header; a fifth never fits).
  options_.segment_bytes = 205;
  {
    auto q = open();
    for (uint64_t s = 1; s <= 12; ++s) append(*q, s);
  }
  // Every case's offsets and segment names assume exactly files 1, 5 and 9.
  ASSERT_EQ(segment_files().size(), 3u);
  // Applied to the closed queue, so the next open is what must detect and repair the damage.
  c.damage(dir_);
  {
    auto q = open();
    EXPECT_EQ(seqs(*q), c.kept);
    const auto& r = q->open_report();
    EXPECT_EQ(r.cuts, c.cuts);
    EXPECT_EQ(r.lost_records, c.lost);
    EXPECT_EQ(r.bad_segments, c.bad);
    EXPECT_EQ(r.ack_beyond_end, c.ack_beyond_end);
    EXPECT_EQ(q->next_seq(), c.next_seq);
    EXPECT_EQ(r.records, c.kept.size());
    // The queue goes on working after the repair.
    append(*q, c.next_seq);
  }
  // The repair was written: a second open finds nothing more to cut.
  auto q = open();
  // A second open cutting nothing shows the first open wrote its repair to disk.
  EXPECT_EQ(q->open_report().cuts, 0u);
  EXPECT_EQ(q->open_report().bad_segments, 0u);
  // The record appended after the repair survives too, right after the kept ones.
  EXPECT_EQ(seqs(*q), join(c.kept, {c.next_seq}));
}

// TornTail cuts into record 12, so 1 to 11 remain and 12 is numbered again; FlippedByteInTheMiddle
// hits record 6, losing 6 to 8 while segment 9 stays; MissingSegment loses 5 to 8 with no cut;
// SegmentUnderAnotherName marks the renamed file bad and numbering resumes at 9.
const corruption_case CORRUPTIONS[] = {
    {"Untouched", [](const std::string&) {}, range(1, 12), 0, 0, 0, false, 13},
    {"TornTail", [](const std::string& d) { truncate_by(seg(d, 9), 3); }, range(1, 11), 1, 0, 0,
     false, 12},
    {"TornHeaderOfTheLastRecord",
     [](const std::string& d) { fs::resize_file(seg(d, 9), record_offset(9, 3) + 5); },
     range(1, 11), 1, 0, 0, false, 12},
    {"ZerosAfterThePowerCut",
     [](const std::string& d) { append_bytes(seg(d, 9), std::string(64, '\0')); }, range(1, 12), 1,
     0, 0, false, 13},
    {"FlippedByteInTheMiddle",
     [](const std::string& d) { flip_byte(seg(d, 5), record_offset(5, 1) + 12); },
     join({1, 2, 3, 4, 5}, range(9, 12)), 1, 3, 0, false, 13},
    {"FlippedLengthInTheFirstRecord",
     [](const std::string& d) { flip_byte(seg(d, 1), record_offset(1, 0)); }, range(5, 12), 1, 0, 0,
     false, 13},
    {"ZeroLengthLastSegment", [](const std::string& d) { fs::resize_file(seg(d, 9), 0); },
     range(1, 8), 1, 0, 0, false, 9},
    {"ZeroLengthMiddleSegment", [](const std::string& d) { fs::resize_file(seg(d, 5), 0); },
     join(range(1, 4), range(9, 12)), 1, 4, 0, false, 13},
    {"MissingSegment", [](const std::string& d) { fs::remove(seg(d, 5)); },
     join(range(1, 4), range(9, 12)), 0, 4, 0, false, 13},
    {"ForeignHeader", [](const std::string& d) { flip_byte(seg(d, 5), 2); },
     join(range(1, 4), range(9, 12)), 0, 4, 1, false, 13},
    {"SegmentUnderAnotherName", [](const std::string& d) { fs::rename(seg(d, 9), seg(d, 10)); },
     range(1, 8), 0, 0, 1, false, 9},
    {"AckPastTheEnd",
     [](const std::string& d) { append_bytes(d + "/acked.log", ack_bytes(1000)); },
     {},
     0,
     0,
     0,
     true,
     1001},
    {"TornAckLog", [](const std::string& d) { append_bytes(d + "/acked.log", "BVFA\x01"); },
     range(1, 12), 0, 0, 0, false, 13},
    {"GarbageAckLog",
     [](const std::string& d) { append_bytes(d + "/acked.log", std::string(48, '\x7f')); },
     range(1, 12), 0, 0, 0, false, 13},
    {"LeftoverTemporaryFile",
     [](const std::string& d) { append_bytes(seg(d, 13) + ".tmp", "half a rewrite"); },
     range(1, 12), 0, 0, 0, false, 13},
};

// Case names become test names, so a failure names the damage that caused it.
INSTANTIATE_TEST_SUITE_P(Damage, ForwardQueueCorruption, ::testing::ValuesIn(CORRUPTIONS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
