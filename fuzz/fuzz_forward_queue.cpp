// The forward queue's opener on any bytes. Layout: the first byte times 4
// (at most what follows) is how many of the next bytes become acked.log;
// the rest is the queue's one segment file, named for sequence number 1.
// Checks: opening never fails or crashes; what it keeps reads back in order
// with consecutive sequence numbers and within the bound; a second open
// finds nothing more to repair and the same records; appending works after.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "storage/forward_queue.h"

namespace {

void remove_scratch_dir();

const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/bv_fuzz_fq_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  // Registered after the string's destructor, so it runs before it.
  static const bool cleanup_registered = std::atexit(remove_scratch_dir) == 0;
  (void)cleanup_registered;
  return dir;
}

void remove_scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir(), ignored);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<bvm::forward_record> all(bvm::forward_queue& q) {
  std::vector<bvm::forward_record> records;
  FUZZ_CHECK(q.peek(SIZE_MAX, &records));
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using namespace bvm;
  const std::string& dir = scratch_dir();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());

  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t ack_len = input.empty() ? 0 : std::min<size_t>(size_t{data[0]} * 4, size - 1);
  if (!input.empty()) input.remove_prefix(1);
  if (ack_len > 0) write_file(dir + "/acked.log", input.substr(0, ack_len));
  write_file(dir + "/00000000000000000001.fqs", input.substr(ack_len));

  forward_queue_options options;
  options.max_bytes = 1 << 16;
  options.segment_bytes = 1 << 12;
  options.sync_interval_ms = -1;
  std::string error;
  std::vector<forward_record> first;
  {
    auto q = forward_queue::open(dir, options, &error);
    FUZZ_CHECK(q != nullptr);
    FUZZ_CHECK(q->bytes() <= options.max_bytes);
    first = all(*q);
    FUZZ_CHECK(first.size() == q->size());
    for (size_t i = 0; i < first.size(); ++i) {
      FUZZ_CHECK(first[i].seq > q->consumed_seq());
      FUZZ_CHECK(i == 0 || first[i].seq == first[i - 1].seq + 1);
      FUZZ_CHECK(first[i].qos <= 2);
    }
    FUZZ_CHECK(first.empty() || first.back().seq < q->next_seq());
  }
  auto q = forward_queue::open(dir, options, &error);
  FUZZ_CHECK(q != nullptr);
  FUZZ_CHECK(q->open_report().cuts == 0 && q->open_report().bad_segments == 0);
  FUZZ_CHECK(q->open_report().ack_cut_bytes == 0);
  std::vector<forward_record> again = all(*q);
  FUZZ_CHECK(again.size() == first.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].seq == first[i].seq && again[i].topic == first[i].topic &&
               again[i].payload == first[i].payload && again[i].retain == first[i].retain);
  }
  uint64_t seq = 0;
  uint64_t expected = q->next_seq();
  FUZZ_CHECK(q->append("t", {}, 1, false, &seq) == forward_queue::append_result::stored);
  FUZZ_CHECK(seq == expected);
  return 0;
}
