// process_* metrics from /proc/self/stat, /proc/self/fd, /proc/stat and the
// resource limits, the way the usual client libraries compute them.
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace bvm::mqttd {
namespace {

std::string read_file(const char* path) {
  std::string text;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  (void)std::fclose(file);
  return text;
}

// The words of text, split at blanks and line ends.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  constexpr std::string_view BLANKS = " \t\n";
  size_t at = text.find_first_not_of(BLANKS);
  while (at != std::string_view::npos) {
    const size_t end = text.find_first_of(BLANKS, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = text.find_first_not_of(BLANKS, end);
  }
  return words;
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold spaces and parentheses: the fields start
// after the last ')'. fields[0] is then field 3 (state).
std::vector<std::string> stat_fields() {
  const std::string text = read_file("/proc/self/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  return words_of(std::string_view(text).substr(close + 1));
}

// Field n of proc(5)'s numbering (1-based: 14 is utime).
bool stat_field(const std::vector<std::string>& fields, size_t n, double* out) {
  if (n < 3 || n - 3 >= fields.size()) return false;
  char* end = nullptr;
  *out = std::strtod(fields[n - 3].c_str(), &end);
  return end != nullptr && *end == '\0';
}

// The boot time, seconds since 1970, from /proc/stat's btime line.
bool boot_time(double* out) {
  const std::vector<std::string> words = words_of(read_file("/proc/stat"));
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "btime") continue;
    char* end = nullptr;
    *out = std::strtod(words[i + 1].c_str(), &end);
    return end != nullptr && *end == '\0';
  }
  return false;
}

bool open_fds(double* out) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') count += 1;
  }
  closedir(dir);
  *out = count - 1;  // the descriptor this listing used
  return true;
}

void family(std::string& out, const char* name, const char* type, const char* help, double value) {
  char number[64];
  (void)std::snprintf(number, sizeof number, "%.17g", value);
  out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n' +
         name + ' ' + number + '\n';
}

}  // namespace

void render_process_metrics(std::string& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::vector<std::string> fields = stat_fields();
  double utime = 0;
  double stime = 0;
  double start_ticks = 0;
  double vsize = 0;
  double rss_pages = 0;
  double boot = 0;
  if (ticks > 0 && stat_field(fields, 14, &utime) && stat_field(fields, 15, &stime)) {
    family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", (utime + stime) / ticks);
  }
  if (stat_field(fields, 23, &vsize)) {
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", vsize);
  }
  if (page > 0 && stat_field(fields, 24, &rss_pages)) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           rss_pages * page);
  }
  if (ticks > 0 && stat_field(fields, 22, &start_ticks) && boot_time(&boot)) {
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.", boot + start_ticks / ticks);
  }
  double fds = 0;
  if (open_fds(&fds)) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.", fds);
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<double>(files.rlim_cur));
  }
}

}  // namespace bvm::mqttd
