// Appends to and acknowledges from a forward queue until it is killed, for
// the crash test. After each call returns it writes one line to the progress
// file: "s <seq>" for a stored record, "a <seq>" for an acknowledgement, so
// every line names something the queue must still know after a SIGKILL.
//
// Usage: forward_queue_crash_helper <queue dir> <progress file> <seed>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/forward_queue.h"
#include "support/forward_queue_records.h"

namespace {

void note(int fd, char kind, uint64_t seq) {
  char line[32];
  int n = std::snprintf(line, sizeof line, "%c %llu\n", kind, static_cast<unsigned long long>(seq));
  if (::write(fd, line, static_cast<size_t>(n)) != n) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  bvm::forward_queue_options options;
  options.max_bytes = 1ull << 30;
  // Odd seeds rotate often and fsync on time, so kills land in rotations and
  // syncs; even seeds spend their time in plain appends, where a record
  // still in a user-space buffer would be lost.
  bool busy_disk = rng() % 2 == 1;
  options.segment_bytes = busy_disk ? 4096 : 1u << 20;
  options.sync_interval_ms = busy_disk ? 100 : -1;
  std::string error;
  auto q = bvm::forward_queue::open(argv[1], options, &error);
  if (q == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (;;) {
    uint64_t seq = 0;
    uint64_t next = q->next_seq();
    auto payload = bvt::fq_payload_of(next);
    if (q->append(bvt::fq_topic_of(next), payload, bvt::fq_qos_of(next), bvt::fq_retain_of(next),
                  &seq) != bvm::forward_queue::append_result::stored) {
      return 1;
    }
    note(fd, 's', seq);
    if (rng() % 8 == 0) {
      uint64_t lag = rng() % 16;
      uint64_t upto = seq > lag ? seq - lag : 0;
      if (upto > q->consumed_seq()) {
        if (!q->acknowledge(upto)) return 1;
        note(fd, 'a', upto);
      }
    }
  }
}
