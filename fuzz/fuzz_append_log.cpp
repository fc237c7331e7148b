// The append log's opener on any bytes, as its one segment file (named for
// sequence number 1). Checks: opening never fails or crashes; the records it
// replays are numbered from 1 without a gap; a second open finds nothing
// more to repair and replays the same; a group appended afterwards is
// replayed after them.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "storage/append_log.h"

namespace {

void remove_scratch_dir();

const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/bv_fuzz_log_XXXXXX";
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

struct replay {
  std::vector<uint64_t> seqs;
  std::vector<std::string> records;
};

std::unique_ptr<bvm::append_log> open(replay* out) {
  bvm::append_log_options options;
  options.max_group_bytes = 1u << 20;
  std::string error;
  auto log = bvm::append_log::open(
      scratch_dir(), options, 0,
      [out](uint64_t seq, std::string_view r) {
        out->seqs.push_back(seq);
        out->records.emplace_back(r);
      },
      &error);
  FUZZ_CHECK(log != nullptr);
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string& dir = scratch_dir();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  {
    std::ofstream out(dir + "/00000000000000000001.log", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  replay first;
  auto log = open(&first);
  for (size_t i = 0; i < first.seqs.size(); ++i) FUZZ_CHECK(first.seqs[i] == i + 1);
  FUZZ_CHECK(log->next_seq() == first.seqs.size() + 1);
  const uint64_t next = log->next_seq();
  bvm::log_group group;
  FUZZ_CHECK(group.add("after"));
  FUZZ_CHECK(log->append(group, false) == bvm::append_log::append_result::written);
  log.reset();

  replay second;
  log = open(&second);
  FUZZ_CHECK(log->open_report().cuts == 0 && log->open_report().bad_segments == 0);
  FUZZ_CHECK(second.records.size() == first.records.size() + 1);
  for (size_t i = 0; i < first.records.size(); ++i) {
    FUZZ_CHECK(second.seqs[i] == first.seqs[i] && second.records[i] == first.records[i]);
  }
  FUZZ_CHECK(second.seqs.back() == next && second.records.back() == "after");
  return 0;
}
