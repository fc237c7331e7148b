// The file system the functions of os/file.h act on. The real one is used
// unless a replacement is installed; tests install one that keeps files in
// memory and can lose, at any chosen point, everything that was not made
// durable, to show that code which stores data survives a power cut there.
//
// A replacement serves the calls below; the stream calls of os/file.h
// (write_all, flush_file, close_file, seek_end, read_at) then work on the
// streams its open() returns, as on any stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "os/file.h"

namespace bvm::os {

class file_system {
 public:
  virtual ~file_system() = default;
  // Each does what the function of os/file.h with the same name does.
  virtual std::FILE* open(const char* path, const char* mode) noexcept = 0;
  // Commits the stream's bytes (already flushed by the caller) to disk.
  virtual bool sync(std::FILE* f) noexcept = 0;
  virtual bool sync_directory(const char* dir) noexcept = 0;
  // Replaces `to` with `from`; the directory is not committed here.
  virtual bool rename(const char* from, const char* to) noexcept = 0;
  virtual void remove(const char* path) noexcept = 0;
  virtual bool make_directory(const char* path) noexcept = 0;
  virtual bool is_directory(const char* path) noexcept = 0;
  virtual int64_t file_size(const char* path) noexcept = 0;
  virtual bool list_files(const char* dir, const char* suffix, size_t max,
                          bool (*accept)(const char* name), std::vector<dir_entry>* out) = 0;
  virtual read_status read_whole_file(const char* path, size_t max_size,
                                      std::string* out) noexcept = 0;
  virtual int read_last_byte(const char* path, uint8_t* byte) noexcept = 0;
};

// Routes every following file call to fs; null restores the real file
// system. Calls already running are not waited for, so a test installs its
// replacement before the code under test starts and removes it after.
void install_file_system(file_system* fs) noexcept;

}  // namespace bvm::os
