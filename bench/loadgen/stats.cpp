// Histogram arithmetic and the /proc readers.
#include "stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace bvm::bench {

// Values below 256 are their own bucket. Above that, e is the position of the top set bit and m is
// the seven bits just under it, so each power of two from 256 up splits into 128 equal buckets.
// Example: 1000 has e = 9 and m = (1000 >> 2) & 127 = 122, which gives bucket 256 + 128 + 122 =
// 506.
size_t latency_histogram::index(uint64_t v) {
  if (v < 256) return static_cast<size_t>(v);
  int e = 63 - std::countl_zero(v);  // 8..63
  uint64_t m = (v >> (e - 7)) & 127;
  return 256 + static_cast<size_t>(e - 8) * 128 + static_cast<size_t>(m);
}

// Inverts index. Bucket 506 gives e = 9 and m = 122, a lower bound of (128 + 122) << 2 = 1000 and
// a width of 4, so the result is 1002, inside 1000..1003.
uint64_t latency_histogram::middle(size_t i) {
  if (i < 256) return i;
  size_t e = 8 + (i - 256) / 128;
  uint64_t m = (i - 256) % 128;
  uint64_t low = (128 + m) << (e - 7);
  uint64_t width = uint64_t{1} << (e - 7);
  return low + width / 2;
}

// The rank is q times the count, truncated and clamped so that q = 1 selects the last sample. The
// scan stops at the first bucket whose running count passes the rank. Example: with 10 samples, q
// = 0.5 gives rank 5, the bucket of the sixth smallest. A bucket's middle can exceed the largest
// value recorded, hence the cap at max_.
uint64_t latency_histogram::quantile(double q) const {
  if (total_ == 0) return 0;
  auto rank = static_cast<uint64_t>(q * static_cast<double>(total_));
  if (rank >= total_) rank = total_ - 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen > rank) {
      uint64_t v = middle(i);
      return v > max_ ? max_ : v;
    }
  }
  return max_;
}

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads the file line by line. atoll skips the spaces after the label and stops at the kB unit.
// The result stays -1 when no VmRSS line is found.
long long process_rss_kib(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::atoll(line + 6);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

long long process_cpu_ns(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // n is at most sizeof buf - 1, so the terminator always fits.
  buf[n] = '\0';
  // The command name may hold spaces; the fields after it start past ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3..13 are skipped; 14 and 15 are utime and stime in clock ticks.
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  // Ticks convert by whole nanoseconds per tick. At 100 ticks a second each tick is 10,000,000 ns,
  // so utime + stime = 250 gives 2,500,000,000.
  long tick = sysconf(_SC_CLK_TCK);
  if (tick <= 0) tick = 100;
  return static_cast<long long>((utime + stime) *
                                (1000000000ull / static_cast<unsigned long long>(tick)));
}

// Counts every thread of the calling process and needs no /proc read.
long long self_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

namespace {

struct dir_closer {
  void operator()(DIR* d) const { (void)closedir(d); }
};
struct file_closer {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

// One of the first two fields of /proc/<pid>/task/*/schedstat summed over
// the process's threads: 0 the time on a CPU, 1 the time runnable but
// waiting for one (both ns).
long long schedstat_sum(int pid, int field) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, dir_closer> dir(opendir(task_dir.c_str()));
  if (!dir) return -1;
  long long total = 0;
  bool any = false;
  while (const dirent* e = readdir(dir.get())) {
    // Skips . and .. and any entry whose name does not start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = task_dir + "/" + e->d_name + "/schedstat";
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "re"));
    if (!f) continue;  // the thread ended meanwhile
    unsigned long long values[2] = {0, 0};
    if (std::fscanf(f.get(), "%llu %llu", &values[0], &values[1]) == 2) {
      total += static_cast<long long>(values[field]);
      any = true;
    }
  }
  // Returns -1 when no thread's file could be parsed, so a caller can tell an unreadable process
  // from one that used no time.
  return any ? total : -1;
}

}  // namespace

long long process_wait_ns(int pid) { return schedstat_sum(pid, 1); }

long long process_run_ns(int pid) { return schedstat_sum(pid, 0); }

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace bvm::bench
