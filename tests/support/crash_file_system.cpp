/*
 * An in-memory file system in which each file is an inode holding its live bytes and its durable
 * bytes, and two path-to-inode maps hold the names: live_, which every read and write sees, and
 * durable_, which keeps each directory's entries as of its latest directory sync. Streams come
 * from fopencookie, and their static callbacks lock the shared recursive mutex and edit the
 * inode's live string. sync copies one file's live bytes to durable, and sync_directory copies one
 * directory's entries from live_ to durable_. Each changing operation ends in counted(), which can
 * fire cut_locked(): live_ is rebuilt from durable_, and files drop back to their durable bytes
 * plus a possible torn tail. A power-cycle stamp taken at open keeps streams from before a cut
 * failing after power_on().
 */
#include "support/crash_file_system.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>

namespace bvt {
namespace {

using bvm::os::read_status;

// Repeated separators collapse and a trailing one goes, so that "d//x" and
// "d/x" name the same file.
std::string normal(const char* path) {
  // For example, "d//x/" becomes "d/x". An empty path stays empty.
  std::string out;
  for (const char* p = path; *p != '\0'; ++p) {
    // A separator is skipped only when the output already ends in one, so runs collapse to a
    // single slash.
    if (*p == '/' && !out.empty() && out.back() == '/') continue;
    out += *p;
  }
  // The size check keeps "/" itself as "/", where the root would otherwise turn into an empty
  // string.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parent_of(const std::string& path) {
  // For example, "d/x" gives "d", "x" gives "." and "/x" gives "/". These last two are the parents
  // the constructor registers as directories.
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

crash_file_system::crash_file_system() {
  // These are the parents parent_of returns for root-level and bare names, so creating such files
  // passes open's directory check.
  directories_.insert("/");
  directories_.insert(".");
  bvm::os::install_file_system(this);
}

crash_file_system::~crash_file_system() { bvm::os::install_file_system(nullptr); }

bool crash_file_system::usable() const {
  if (!power_off_) return true;
  errno = EIO;
  return false;
}

void crash_file_system::counted() {
  ++operations_;
  // Only an exact match fires, so a cut fires once at most. With operations_ at 5,
  // cut_power_after(2) sets 7, and the cut lands right after the seventh operation has already
  // changed the live state.
  if (cut_at_ != 0 && operations_ == cut_at_) cut_locked();
}

void crash_file_system::cut_locked() {
  // This copies the map of shared pointers, so the surviving names keep the same inode objects
  // that open streams and durable_ point to. Files never made durable by a directory sync vanish,
  // and removed or renamed-away names come back.
  live_ = durable_;  // the same files under their durable names
  for (auto& [path, file] : live_) {
    (void)path;
    inode& f = *file;
    // An append is assumed when the durable bytes are a strict prefix of the live ones. For
    // example, durable "ab" with live "abcde" and torn_tail_ 2 keeps "abcd", while an overwrite
    // such as live "xbc" falls back to "ab".
    bool appended =
        f.live.size() > f.durable.size() && f.live.compare(0, f.durable.size(), f.durable) == 0;
    size_t keep = appended ? std::min(torn_tail_, f.live.size() - f.durable.size()) : 0;
    f.live = f.durable + f.live.substr(f.durable.size(), keep);
    // The torn bytes become durable too, so a later cut keeps them.
    f.durable = f.live;
  }
  // Bumping the cycle makes every stream opened earlier fail live_stream for good, even after
  // power_on().
  ++power_cycle_;
  power_off_ = true;
  // Clearing the plan keeps the next power cycle from cutting again at the same count.
  cut_at_ = 0;
}

void crash_file_system::cut_power() {
  std::lock_guard lock(mutex_);
  cut_locked();
}

void crash_file_system::cut_power_after(uint64_t n) {
  std::lock_guard lock(mutex_);
  // The target is relative to the count now. For example, n 1 cuts at the next changing operation,
  // and n 0 cancels any plan.
  cut_at_ = n == 0 ? 0 : operations_ + n;
}

void crash_file_system::power_on() {
  std::lock_guard lock(mutex_);
  power_off_ = false;
}

bool crash_file_system::power_is_off() const {
  std::lock_guard lock(mutex_);
  return power_off_;
}

void crash_file_system::set_torn_tail(size_t n) {
  std::lock_guard lock(mutex_);
  torn_tail_ = n;
}

uint64_t crash_file_system::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::optional<std::string> crash_file_system::contents(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // This reads the live state without checking power, so a test can inspect files while the power
  // is off.
  auto it = live_.find(normal(path.c_str()));
  if (it == live_.end()) return std::nullopt;
  return it->second->live;
}

void crash_file_system::put(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  // The same inode goes under the path in both maps with equal live and durable bytes, so the file
  // survives a cut at once.
  auto file = std::make_shared<inode>(inode{bytes, bytes});
  std::string p = normal(path.c_str());
  live_[p] = file;
  durable_[p] = file;
}

std::vector<std::string> crash_file_system::names(const std::string& dir) const {
  std::lock_guard lock(mutex_);
  std::string d = normal(dir.c_str());
  std::vector<std::string> out;
  // live_ is ordered by path, so the names of one directory come out in name order.
  for (const auto& [path, file] : live_) {
    (void)file;
    if (parent_of(path) == d) out.push_back(name_of(path));
  }
  return out;
}

bool crash_file_system::live_stream(const stream& s) const {
  // Both a matching cycle and the power being on are needed. A stream from before a cut stays dead
  // after power_on().
  if (s.power_cycle == power_cycle_ && !power_off_) return true;
  errno = EIO;
  return false;
}

ssize_t crash_file_system::stream_read(void* cookie, char* buf, size_t n) {
  auto* s = static_cast<stream*>(cookie);
  // The callbacks are static, so the file system and its lock are reached through the stream.
  std::lock_guard lock(s->fs->mutex_);
  if (!s->fs->live_stream(*s) || !s->readable) return -1;
  const std::string& bytes = s->file->live;
  // A position at or past the end, for instance after seeking beyond it, reads as end of file.
  if (s->position >= static_cast<int64_t>(bytes.size())) return 0;
  size_t pos = static_cast<size_t>(s->position);
  size_t got = std::min(n, bytes.size() - pos);
  std::memcpy(buf, bytes.data() + pos, got);
  s->position += static_cast<int64_t>(got);
  return static_cast<ssize_t>(got);
}

ssize_t crash_file_system::stream_write(void* cookie, const char* buf, size_t n) {
  auto* s = static_cast<stream*>(cookie);
  std::lock_guard lock(s->fs->mutex_);
  // A write callback returning 0 is how stdio learns a write failed.
  if (!s->fs->live_stream(*s) || !s->writable) return 0;  // 0: a failed write
  std::string& bytes = s->file->live;
  // In append mode every write lands at the current end, whatever position was seeked to.
  if (s->appending) s->position = static_cast<int64_t>(bytes.size());
  size_t pos = static_cast<size_t>(s->position);
  // A write past the end fills the gap with NULs. For example, position 10 on a 4-byte file with n
  // 2 grows it to 12.
  if (bytes.size() < pos + n) bytes.resize(pos + n, '\0');
  bytes.replace(pos, n, buf, n);
  s->position += static_cast<int64_t>(n);
  // The bytes are already in the live string, so a cut fired here loses them unless the torn tail
  // keeps part of them.
  s->fs->counted();
  return static_cast<ssize_t>(n);
}

int crash_file_system::stream_seek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<stream*>(cookie);
  std::lock_guard lock(s->fs->mutex_);
  if (!s->fs->live_stream(*s)) return -1;
  // For SEEK_END the base is the live size, so another stream's writes move it.
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? s->position
                                      : static_cast<int64_t>(s->file->live.size());
  // Only a negative result is refused. For example, base 4 with offset -5 gives EINVAL, while
  // seeking past the end is allowed.
  if (*offset < -base) {
    errno = EINVAL;
    return -1;
  }
  s->position = base + *offset;
  *offset = s->position;
  return 0;
}

int crash_file_system::stream_close(void* cookie) {
  auto* s = static_cast<stream*>(cookie);
  // fs is saved first because erasing from streams_ destroys the stream while the lock on its
  // mutex is still held.
  crash_file_system* fs = s->fs;
  std::lock_guard lock(fs->mutex_);
  // Closing skips the power check, so streams dead from a cut can still be torn down and freed.
  for (auto it = fs->by_file_.begin(); it != fs->by_file_.end(); ++it) {
    if (it->second == s) {
      fs->by_file_.erase(it);
      break;
    }
  }
  fs->streams_.erase(s);
  return 0;
}

std::FILE* crash_file_system::open(const char* path, const char* mode) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // With the power off this fails with EIO before anything is created.
    if (!usable()) return nullptr;
    std::string p = normal(path);
    bool plus = std::strchr(mode, '+') != nullptr;
    auto s = std::make_unique<stream>();
    s->fs = this;
    s->power_cycle = power_cycle_;
    // "r" reads, "w" and "a" write, and a '+' anywhere adds the other direction.
    s->readable = mode[0] == 'r' || plus;
    s->writable = mode[0] != 'r' || plus;
    s->appending = mode[0] == 'a';
    auto it = live_.find(p);
    if (mode[0] == 'r') {
      if (it == live_.end()) {
        errno = ENOENT;
        return nullptr;
      }
      s->file = it->second;
    } else {
      // The parent must be a known directory and the path must not be one. errno then tells these
      // two cases apart.
      if (directories_.count(parent_of(p)) == 0 || directories_.count(p) != 0) {
        errno = directories_.count(p) != 0 ? EISDIR : ENOENT;
        return nullptr;
      }
      // A new file exists only in live_ until sync_directory of its parent, so a cut before that
      // removes it.
      if (it == live_.end()) it = live_.emplace(p, std::make_shared<inode>()).first;
      s->file = it->second;
      // "w" truncates only the live bytes. The durable ones stay until a sync.
      if (mode[0] == 'w') s->file->live.clear();
      // Creates, truncates and appending opens are counted, while read-only opens never are.
      counted();
      // If this open was the planned cut, the caller gets a null stream.
      if (power_off_) return nullptr;  // the cut came with this very open
    }
    cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
    std::FILE* f = ::fopencookie(s.get(), mode, io);
    // Here and on any exception the unique_ptr frees the unregistered stream.
    if (f == nullptr) return nullptr;
    by_file_[f] = s.get();
    // The key is taken before the move because s is null after it.
    const stream* key = s.get();
    streams_[key] = std::move(s);
    return f;
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

bool crash_file_system::sync(std::FILE* f) noexcept {
  std::lock_guard lock(mutex_);
  auto it = by_file_.find(f);
  if (it == by_file_.end()) {
    errno = EBADF;
    return false;
  }
  // A stream from before a cut fails with EIO.
  if (!live_stream(*it->second)) return false;
  inode& file = *it->second->file;
  // This makes the file's bytes durable, but not its name: a file that is new or renamed still
  // needs sync_directory.
  file.durable = file.live;
  counted();
  return true;
}

bool crash_file_system::sync_directory(const char* dir) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return false;
  std::string d = normal(dir);
  if (directories_.count(d) == 0) {
    errno = ENOENT;
    return false;
  }
  // The directory's durable entries are rebuilt from the live ones, so names removed or renamed
  // away are dropped and new names are added. Subdirectories' entries are untouched.
  for (auto it = durable_.begin(); it != durable_.end();) {
    it = parent_of(it->first) == d ? durable_.erase(it) : std::next(it);
  }
  for (const auto& [path, file] : live_) {
    if (parent_of(path) == d) durable_[path] = file;
  }
  counted();
  return true;
}

bool crash_file_system::rename(const char* from, const char* to) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return false;
  std::string f = normal(from);
  std::string t = normal(to);
  auto it = live_.find(f);
  // The source must be a live file and the target's parent a directory. Both failures report
  // ENOENT.
  if (it == live_.end() || directories_.count(parent_of(t)) == 0) {
    errno = ENOENT;
    return false;
  }
  std::shared_ptr<inode> file = it->second;
  live_.erase(it);
  // An existing file at the target is replaced. durable_ is left alone, so a cut before
  // sync_directory undoes the rename.
  live_[t] = std::move(file);
  counted();
  return true;
}

void crash_file_system::remove(const char* path) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return;
  // Only an actual removal counts as a changing operation.
  if (live_.erase(normal(path)) != 0) counted();
}

bool crash_file_system::make_directory(const char* path) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return false;
  std::string p = normal(path);
  if (directories_.count(p) != 0 || live_.count(p) != 0) {
    errno = EEXIST;
    return false;
  }
  if (directories_.count(parent_of(p)) == 0) {
    errno = ENOENT;
    return false;
  }
  // cut_locked never touches directories_, so a directory is durable from its creation.
  directories_.insert(p);
  counted();
  return true;
}

bool crash_file_system::is_directory(const char* path) noexcept {
  std::lock_guard lock(mutex_);
  return usable() && directories_.count(normal(path)) != 0;
}

int64_t crash_file_system::file_size(const char* path) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return -1;
  auto it = live_.find(normal(path));
  return it == live_.end() ? -1 : static_cast<int64_t>(it->second->live.size());
}

bool crash_file_system::list_files(const char* dir, const char* suffix, size_t max,
                                   bool (*accept)(const char* name),
                                   std::vector<bvm::os::dir_entry>* out) {
  std::lock_guard lock(mutex_);
  std::string d = normal(dir);
  if (!usable()) return false;
  if (directories_.count(d) == 0) {
    errno = ENOENT;
    return false;
  }
  std::string_view wanted(suffix);
  for (const auto& [path, file] : live_) {
    // The bound is checked before each entry, so at most max are added, and max 0 adds none yet
    // still succeeds.
    if (out->size() >= max) break;
    if (parent_of(path) != d) continue;
    std::string name = name_of(path);
    // The name must end in the suffix. An empty suffix matches every file.
    if (name.size() < wanted.size() ||
        name.compare(name.size() - wanted.size(), wanted.size(), wanted) != 0) {
      continue;
    }
    if (accept != nullptr && !accept(name.c_str())) continue;
    out->push_back(bvm::os::dir_entry{name, file->live.size()});
  }
  return true;
}

read_status crash_file_system::read_whole_file(const char* path, size_t max_size,
                                               std::string* out) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!usable()) return read_status::unreadable;
    std::string p = normal(path);
    // A directory reads as unreadable, not absent.
    if (directories_.count(p) != 0) return read_status::unreadable;
    auto it = live_.find(p);
    if (it == live_.end()) return read_status::absent;
    // A file bigger than max_size is unreadable, and out is left unchanged.
    if (it->second->live.size() > max_size) return read_status::unreadable;
    *out = it->second->live;
    return read_status::ok;
  } catch (...) {
    return read_status::unreadable;
  }
}

int crash_file_system::read_last_byte(const char* path, uint8_t* byte) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable()) return -1;
  auto it = live_.find(normal(path));
  // 0 means absent or empty, 1 means byte was set, and -1 means the power is off.
  if (it == live_.end() || it->second->live.empty()) return 0;
  *byte = static_cast<uint8_t>(it->second->live.back());
  return 1;
}

}  // namespace bvt
