// The forward queue with an fsync on every call, its power cut after each
// file operation of a run of appends, acknowledgements, rotations and
// segment deletions: whatever it reported stored or acknowledged holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/forward_queue.h"
#include "support/crash_file_system.h"
#include "support/forward_queue_records.h"

namespace {

using namespace bvm;
using bvt::crash_file_system;

constexpr char DIR[] = "/fq";

forward_queue_options syncing_options() {
  forward_queue_options o;
  o.sync_interval_ms = 0;  // fsync on every append and acknowledgement
  o.segment_bytes = 160;   // a few records each: rotations and deletions
  return o;
}

std::unique_ptr<forward_queue> open_queue() {
  std::string error;
  auto q = forward_queue::open(DIR, syncing_options(), &error);
  EXPECT_NE(q, nullptr) << error;
  return q;
}

// What the queue reported before the power went.
struct promises {
  std::vector<uint64_t> stored;
  uint64_t acknowledged = 0;
  uint64_t attempted = 0;  // the highest number an append was tried for
};

// Appends 1-6, acknowledges 3, appends 7-10, acknowledges 8, appends 11-12.
promises run(crash_file_system& fs, uint64_t cut_after) {
  promises p;
  auto q = open_queue();
  fs.cut_power_after(cut_after);
  auto append = [&](uint64_t seq) {
    if (fs.power_is_off()) return;
    p.attempted = seq;
    auto payload = bvt::fq_payload_of(seq);
    auto result =
        q->append(bvt::fq_topic_of(seq), payload, bvt::fq_qos_of(seq), bvt::fq_retain_of(seq));
    // The process dies with the power: a result after the cut is never seen.
    if (!fs.power_is_off() && result == forward_queue::append_result::stored)
      p.stored.push_back(seq);
  };
  auto acknowledge = [&](uint64_t seq) {
    if (fs.power_is_off()) return;
    bool ok = q->acknowledge(seq);
    if (!fs.power_is_off() && ok) p.acknowledged = seq;
  };
  for (uint64_t s = 1; s <= 6; ++s) append(s);
  acknowledge(3);
  for (uint64_t s = 7; s <= 10; ++s) append(s);
  acknowledge(8);
  for (uint64_t s = 11; s <= 12; ++s) append(s);
  if (!fs.power_is_off()) fs.cut_power();
  q.reset();
  fs.power_on();
  return p;
}

TEST(ForwardQueuePowerCut, KeepsEveryStoredRecordAndEveryAcknowledgementAtEachCutPoint) {
  uint64_t total_ops = 0;
  {
    crash_file_system fs;
    promises all = run(fs, 0);
    ASSERT_EQ(all.stored.size(), 12u);
    total_ops = fs.operations();
  }
  for (size_t torn : {size_t{0}, size_t{7}}) {
    for (uint64_t cut = 1; cut <= total_ops; ++cut) {
      SCOPED_TRACE("torn tail " + std::to_string(torn) + ", cut after operation " +
                   std::to_string(cut));
      crash_file_system fs;
      fs.set_torn_tail(torn);
      promises p = run(fs, cut);
      auto q = open_queue();
      ASSERT_NE(q, nullptr);
      std::vector<forward_record> kept;
      ASSERT_TRUE(q->peek(SIZE_MAX, &kept));
      EXPECT_GE(q->consumed_seq(), p.acknowledged) << "an acknowledgement was lost";
      for (size_t i = 0; i < kept.size(); ++i) {
        const forward_record& r = kept[i];
        EXPECT_TRUE(i == 0 || r.seq == kept[i - 1].seq + 1) << r.seq;
        EXPECT_GT(r.seq, q->consumed_seq());
        EXPECT_LE(r.seq, p.attempted);
        EXPECT_EQ(r.topic, bvt::fq_topic_of(r.seq));
        EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.end()),
                  bvt::fq_payload_of(r.seq));
      }
      for (uint64_t s : p.stored) {
        if (s <= q->consumed_seq()) continue;
        EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                                [s](const forward_record& r) { return r.seq == s; }))
            << "stored record " << s << " was lost";
      }
    }
  }
}

}  // namespace
