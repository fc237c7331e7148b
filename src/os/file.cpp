#include "os/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "os/file_system.h"
#include "os/socket.h"

namespace bvm::os {
namespace {

// Failure injection for write-type operations: g_fail_skip operations pass,
// then g_fail_count fail.
constinit std::atomic<int> g_fail_skip{0};
constinit std::atomic<int> g_fail_count{0};
constinit std::mutex g_fail_mutex;

bool injected_write_failure() noexcept {
  if (g_fail_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(g_fail_mutex);
  if (g_fail_count.load(std::memory_order_relaxed) == 0) return false;
  if (g_fail_skip.load(std::memory_order_relaxed) > 0) {
    g_fail_skip.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  g_fail_count.fetch_sub(1, std::memory_order_relaxed);
  errno = ENOSPC;
  return true;
}

// The installed replacement, or null for the real file system: one relaxed
// load and a predictable branch per call.
constinit std::atomic<file_system*> g_file_system{nullptr};

file_system* replacement() noexcept { return g_file_system.load(std::memory_order_relaxed); }

}  // namespace

void install_file_system(file_system* fs) noexcept {
  g_file_system.store(fs, std::memory_order_relaxed);
}

void test_fail_file_writes(int n, int count) noexcept {
  std::lock_guard lock(g_fail_mutex);
  g_fail_skip.store(n > 0 ? n - 1 : 0, std::memory_order_relaxed);
  g_fail_count.store(n > 0 && count > 0 ? count : 0, std::memory_order_relaxed);
}

std::FILE* open_file(const char* path, const char* mode) noexcept {
  if (file_system* fs = replacement()) return fs->open(path, mode);
  char m[16];
  size_t n = strnlen(mode, 13);
  std::memcpy(m, mode, n);
  m[n] = 'e';  // O_CLOEXEC
  m[n + 1] = '\0';
  return std::fopen(path, m);
}

bool write_all(std::FILE* f, const void* bytes, size_t n) noexcept {
  if (injected_write_failure()) return false;
  return std::fwrite(bytes, 1, n, f) == n;
}

bool flush_file(std::FILE* f) noexcept {
  if (injected_write_failure()) {
    ::__fpurge(f);  // the buffered bytes are lost, as after a real failure
    return false;
  }
  return std::fflush(f) == 0;
}

bool close_file(std::FILE* f) noexcept {
  bool ok = true;
  if (injected_write_failure()) {
    ::__fpurge(f);
    ok = false;
  }
  return std::fclose(f) == 0 && ok;
}

int64_t seek_end(std::FILE* f) noexcept {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  long pos = std::ftell(f);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

bool read_at(std::FILE* f, int64_t offset, void* out, size_t n) noexcept {
  if (offset < 0 || ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, f) == n;
}

int read_last_byte(const char* path, uint8_t* byte) noexcept {
  if (file_system* fs = replacement()) return fs->read_last_byte(path, byte);
  int fd;
  do {
    // O_NONBLOCK: a FIFO under the name must not hang the caller.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st {};
  int result = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      result = 0;
    } else {
      for (;;) {
        ssize_t n = ::pread(fd, byte, 1, st.st_size - 1);
        if (n < 0 && errno == EINTR) continue;
        result = n == 1 ? 1 : -1;
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

bool sync_file(std::FILE* f) noexcept {
  if (injected_write_failure()) {
    ::__fpurge(f);
    return false;
  }
  if (std::fflush(f) != 0) return false;
  if (file_system* fs = replacement()) return fs->sync(f);
  for (;;) {
    if (::fsync(::fileno(f)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void start_writeback(std::FILE* f) noexcept {
  if (replacement() != nullptr) return;  // a hint the replacement has no use for
  // Whole file (length 0: to its end); pages already being written are
  // left alone rather than waited for.
  (void)::sync_file_range(::fileno(f), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool sync_directory(const char* dir) noexcept {
  if (file_system* fs = replacement()) return fs->sync_directory(dir);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool rename_over(const char* from, const char* to) noexcept {
  if (file_system* fs = replacement()) {
    if (!fs->rename(from, to)) return false;
  } else if (::rename(from, to) != 0) {
    return false;
  }
  std::string dir(to);
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  sync_directory(dir.c_str());
  return true;
}

bool replace_file(const char* path, const void* bytes, size_t n) noexcept {
  if (replacement() != nullptr) {
    // The same steps through the replacement; it keeps no permission bits.
    std::string tmp;
    try {
      tmp = std::string(path) + ".tmp";
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
    std::FILE* f = open_file(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = write_all(f, bytes, n) && sync_file(f);
    ok = close_file(f) && ok;
    if (ok && rename_over(tmp.c_str(), path)) return true;
    remove_file(tmp.c_str());
    return false;
  }
  std::string temp;
  try {
    temp = std::string(path) + ".tmp";
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  struct stat st {};
  mode_t mode = ::stat(path, &st) == 0 ? (st.st_mode & 0777) : 0600;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // O_CREAT's mode passes through the umask, and an old temporary file keeps
  // its own: both are set here.
  bool ok = ::fchmod(fd, mode) == 0;
  std::FILE* f = ok ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  ok = write_all(f, bytes, n) && sync_file(f);
  ok = close_file(f) && ok;
  if (ok && rename_over(temp.c_str(), path)) return true;
  int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

std::string unreadable_reason(const std::string& path) {
  std::FILE* f = open_file(path.c_str(), "rb");
  if (f == nullptr) return "cannot read " + path + ": " + error_text(errno);
  (void)std::fclose(f);  // opened for reading only
  return {};
}

bool is_directory(const char* path) noexcept {
  if (file_system* fs = replacement()) return fs->is_directory(path);
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const char* path) noexcept {
  if (file_system* fs = replacement()) return fs->make_directory(path);
  return ::mkdir(path, 0777) == 0;
}

void remove_file(const char* path) noexcept {
  if (file_system* fs = replacement()) return fs->remove(path);
  ::unlink(path);
}

int64_t file_size(const char* path) noexcept {
  if (file_system* fs = replacement()) return fs->file_size(path);
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool list_files(const char* dir, const char* suffix, size_t max, std::vector<dir_entry>* out) {
  return list_files(dir, suffix, max, nullptr, out);
}

bool list_files(const char* dir, const char* suffix, size_t max, bool (*accept)(const char* name),
                std::vector<dir_entry>* out) {
  if (file_system* fs = replacement()) return fs->list_files(dir, suffix, max, accept, out);
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  size_t suffix_len = std::strlen(suffix);
  std::string path;
  try {
    // readdir is safe on a stream of our own; readdir_r is deprecated.
    while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      if (out->size() >= max) break;
      size_t len = std::strlen(e->d_name);
      if (len < suffix_len || std::memcmp(e->d_name + len - suffix_len, suffix, suffix_len) != 0) {
        continue;
      }
      if (accept != nullptr && !accept(e->d_name)) continue;
      path.assign(dir);
      if (!path.empty() && path.back() != '/') path += '/';
      path += e->d_name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out->push_back(dir_entry{e->d_name, static_cast<uint64_t>(st.st_size)});
    }
  } catch (...) {
    ::closedir(d);  // the caller sees the exception; the directory is not leaked
    throw;
  }
  ::closedir(d);
  return true;
}

namespace {
bool fill(const struct tm& t, calendar* out) {
  *out = calendar{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  return true;
}
}  // namespace

bool local_calendar(int64_t unix_seconds, calendar* out) noexcept {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  return fill(tm, out);
}

bool utc_calendar(int64_t unix_seconds, calendar* out) noexcept {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return false;
  return fill(tm, out);
}

std::string last_error_text() { return error_text(errno); }

}  // namespace bvm::os

// --- whole-file reading (snapshot loading) ----------------------------------
namespace bvm::os {

read_status read_whole_file(const char* path, size_t max_size, std::string* out) noexcept {
  if (file_system* fs = replacement()) return fs->read_whole_file(path, max_size, out);
  int fd = -1;
  do {
    // O_NONBLOCK so that a FIFO planted under the name cannot hang the open;
    // it has no effect on reading a regular file.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? read_status::absent : read_status::unreadable;

  read_status result = read_status::unreadable;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= max_size) {
    const auto size = static_cast<size_t>(st.st_size);
    std::string bytes;
    bool allocated = true;
    try {
      bytes.resize(size);
    } catch (...) {
      allocated = false;
    }
    size_t got = 0;
    while (allocated && got < size) {
      ssize_t r = ::read(fd, bytes.data() + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // an error, or the file shrank under us
      got += static_cast<size_t>(r);
    }
    if (allocated && got == size) {
      *out = std::move(bytes);
      result = read_status::ok;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace bvm::os
