// The forward queue under SIGKILL: a helper program appends and acknowledges
// in a loop and is killed at random moments, several times over the same
// directory. Whatever it reported as acknowledged must be gone, whatever it
// reported as stored and not acknowledged must be there, intact, in order
// and once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "storage/forward_queue.h"
#include "support/forward_queue_records.h"

extern char** environ;

namespace {

using namespace bvm;

struct progress {
  uint64_t stored = 0;  // highest seq reported stored
  uint64_t acked = 0;   // highest seq reported acknowledged
};

progress read_progress(const std::string& path) {
  progress p;
  std::ifstream in(path);
  char kind = 0;
  uint64_t seq = 0;
  while (in >> kind >> seq) {
    if (kind == 's') p.stored = std::max(p.stored, seq);
    if (kind == 'a') p.acked = std::max(p.acked, seq);
  }
  return p;
}

pid_t spawn_helper(const std::string& dir, const std::string& log, uint64_t seed) {
  std::string seed_text = std::to_string(seed);
  const char* argv[] = {BV_FQ_CRASH_HELPER, dir.c_str(), log.c_str(), seed_text.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, BV_FQ_CRASH_HELPER, nullptr, nullptr, const_cast<char* const*>(argv),
                         environ);
  return rc == 0 ? pid : -1;
}

TEST(ForwardQueueCrash, NothingAcknowledgedComesBackNothingStoredIsLost) {
  char tmpl[] = "/tmp/bv_fq_crash_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string dir = root + "/queue";
  std::string log = root + "/progress";
  std::mt19937 rng(20261213);

  for (int round = 0; round < 8; ++round) {
    pid_t pid = spawn_helper(dir, log, rng());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A helper that stopped by itself found an error: it must die by the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);

    progress p = read_progress(log);
    std::string error;
    forward_queue_options options;
    options.segment_bytes = 4096;
    options.max_bytes = 1ull << 30;
    auto q = forward_queue::open(dir, options, &error);
    ASSERT_NE(q, nullptr) << error;
    const auto& report = q->open_report();
    EXPECT_LE(report.cuts, 1u) << "round " << round;  // at most the torn tail
    EXPECT_EQ(report.lost_records, 0u);
    EXPECT_EQ(report.bad_segments, 0u);
    EXPECT_EQ(report.ack_cut_bytes, 0u);  // one write per acknowledgement
    EXPECT_GE(q->consumed_seq(), p.acked) << "round " << round;

    std::vector<forward_record> records;
    ASSERT_TRUE(q->peek(SIZE_MAX, &records));
    uint64_t expect = q->consumed_seq() + 1;
    for (const auto& r : records) {
      ASSERT_EQ(r.seq, expect) << "round " << round;  // in order, no gap, no duplicate
      EXPECT_EQ(r.topic, bvt::fq_topic_of(r.seq));
      EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.end()),
                bvt::fq_payload_of(r.seq));
      EXPECT_EQ(r.qos, bvt::fq_qos_of(r.seq));
      EXPECT_EQ(r.retain, bvt::fq_retain_of(r.seq));
      ++expect;
    }
    // Everything reported stored is still there (or was acknowledged); a
    // record written but not yet reported may be there too.
    EXPECT_GE(expect - 1, p.stored) << "round " << round;
  }
  EXPECT_GT(read_progress(log).stored, 0u);  // the helper got to work at all
  std::filesystem::remove_all(root);
}

}  // namespace
