// A file system in memory that can lose power: the replacement tests
// install under os/file.h to check that stored data survives a crash at any
// point of a sequence of file operations.
//
// What is durable, and so survives cut_power():
//  - a file's bytes as of its latest sync_file; bytes written (handed to
//    the "kernel" by a flush) but not synced are lost, except for the first
//    torn_tail bytes of an unsynced append (a torn write, see below);
//  - a directory's entries as of its latest sync_directory: a file created,
//    renamed or removed since then is, after the cut, as it was at that
//    sync (a rename-over not followed by sync_directory may be undone);
//  - directories themselves from their creation (the code under test
//    creates its directory once; its entries are what matters).
// Reading sees the live state, as a running system does.
//
// Power cuts: cut_power() now, or cut_power_after(n) right after the n-th
// following operation that changes something (a stream's write reaching
// the file, a sync, a directory sync, a create or truncate, a rename, a
// remove, a mkdir), so a test can cut at every point of a sequence. From
// the cut until power_on() every call fails with EIO and changes nothing,
// and streams opened before the cut stay dead for good: the code under test
// can be torn down without its destructors writing anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace bvt {

class crash_file_system final : public bvm::os::file_system {
 public:
  // Installs itself for every file call of the process until destroyed.
  // Streams it opened must be closed before it is destroyed.
  crash_file_system();
  ~crash_file_system() override;
  crash_file_system(const crash_file_system&) = delete;
  crash_file_system& operator=(const crash_file_system&) = delete;

  // Loses everything that is not durable and turns the power off.
  void cut_power();
  // Cuts the power right after the n-th following changing operation
  // (1: the next one); 0 cancels.
  void cut_power_after(uint64_t n);
  void power_on();
  bool power_is_off() const;
  // Of an unsynced append (the durable bytes a prefix of the live ones), a
  // cut keeps the first n bytes past the durable ones: a torn write. 0 (the
  // default) keeps none.
  void set_torn_tail(size_t n);
  // Changing operations so far.
  uint64_t operations() const;

  // Test access, outside the code under test. contents(): the live bytes of
  // a file. put(): a durable file with these bytes (its directory must
  // exist). names(): the files directly in dir, sorted.
  std::optional<std::string> contents(const std::string& path) const;
  void put(const std::string& path, const std::string& bytes);
  std::vector<std::string> names(const std::string& dir) const;

  // bvm::os::file_system
  std::FILE* open(const char* path, const char* mode) noexcept override;
  bool sync(std::FILE* f) noexcept override;
  bool sync_directory(const char* dir) noexcept override;
  bool rename(const char* from, const char* to) noexcept override;
  void remove(const char* path) noexcept override;
  bool make_directory(const char* path) noexcept override;
  bool is_directory(const char* path) noexcept override;
  int64_t file_size(const char* path) noexcept override;
  bool list_files(const char* dir, const char* suffix, size_t max, bool (*accept)(const char* name),
                  std::vector<bvm::os::dir_entry>* out) override;
  bvm::os::read_status read_whole_file(const char* path, size_t max_size,
                                       std::string* out) noexcept override;
  int read_last_byte(const char* path, uint8_t* byte) noexcept override;

  struct inode {
    std::string live;
    std::string durable;
  };
  struct stream {
    crash_file_system* fs = nullptr;
    std::shared_ptr<inode> file;
    uint64_t power_cycle = 0;  // dead once the power was cut after opening
    int64_t position = 0;
    bool readable = false;
    bool writable = false;
    bool appending = false;
  };

 private:
  using entries = std::map<std::string, std::shared_ptr<inode>>;

  bool usable() const;  // power on; sets errno otherwise
  void counted();       // one changing operation done: cuts when it is the chosen one
  void cut_locked();
  bool live_stream(const stream& s) const;

  // Stream callbacks (fopencookie).
  static ssize_t stream_read(void* cookie, char* buf, size_t n);
  static ssize_t stream_write(void* cookie, const char* buf, size_t n);
  static int stream_seek(void* cookie, off64_t* offset, int whence);
  static int stream_close(void* cookie);

  mutable std::recursive_mutex mutex_;
  entries live_;     // full path -> file
  entries durable_;  // as of each directory's latest sync
  std::set<std::string> directories_;
  std::map<const stream*, std::unique_ptr<stream>> streams_;
  std::map<std::FILE*, stream*> by_file_;
  uint64_t power_cycle_ = 0;
  bool power_off_ = false;
  uint64_t operations_ = 0;
  uint64_t cut_at_ = 0;  // 0: no cut planned
  size_t torn_tail_ = 0;
};

}  // namespace bvt
