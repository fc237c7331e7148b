// Shared by the snapshot writer and loader tests: a fresh storage directory
// per test with persistence on, empty broker state, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/alloc.h"
#include "base/text.h"
#include "message/subscription.h"
#include "routing/membership.h"
#include "routing/retained.h"
#include "session/outgoing.h"
#include "session/session.h"
#include "snapshot/snapshot.h"
#include "state/last_error.h"
#include "storage/fs_state.h"

namespace bvm::snaptest {

// A file of tests/data/snapshots, found from this header's own path.
inline std::string data_path(const char* name) {
  // Three parent_path steps climb from this header through snapshot and unit to tests, so a name
  // such as "retained_valid.json" resolves to tests/data/snapshots/retained_valid.json; moving the
  // header changes the count needed.
  std::filesystem::path here(__FILE__);
  return (here.parent_path().parent_path().parent_path() / "data" / "snapshots" / name).string();
}

// Opening at the end makes tellg the file size, which sizes the buffer before one read from offset
// 0; false comes back when the file cannot be opened, tellg reports -1, or the read returns fewer
// bytes, and binary mode keeps NUL and CR bytes as they are.
inline bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff size = in.tellg();
  if (size < 0) return false;
  out->assign(static_cast<size_t>(size), '\0');
  in.seekg(0);
  return static_cast<bool>(in.read(out->data(), size));
}

// A failed read is recorded as a test failure, yet the empty text is still returned so that the
// caller's comparisons run and report too.
inline std::string read_file(const std::string& path) {
  std::string text;
  EXPECT_TRUE(read_file(path, &text)) << path;
  return text;
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT in a void helper only leaves this function; the calling test goes on unless it checks
  // for fatal failures.
  ASSERT_TRUE(out.good()) << path;
}

// A subscription record for building lists by hand.
inline subscription* make_sub(const char* filter, int qos, subscription* next = nullptr) {
  // The next argument lets calls nest, so make_sub("a", 1, make_sub("b", 0)) gives the list a then
  // b; a null from try_new aborts the whole test binary rather than failing one test.
  subscription* s = try_new<subscription>();
  if (s == nullptr) std::abort();
  copy_text(s->filter, filter);
  s->qos = qos;
  s->next = next;
  return s;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link, a directory or a FIFO all count as
  // existing; only not_found counts as absent.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Replaces the saved_ms value of a written document by 0 after checking it
// lies within [lo, hi], so the rest compares byte for byte with a golden file.
inline std::string normalise_saved_ms(const std::string& text, int64_t lo, int64_t hi) {
  // For {"format":1,"saved_ms":1712,...} the digits after the key run up to the comma, are checked
  // against the range and become 0; only the first saved_ms in the text is replaced.
  const std::string key = "\"saved_ms\":";
  size_t at = text.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no saved_ms in " << text.substr(0, 200);
    return text;
  }
  size_t start = at + key.size();
  size_t end = text.find_first_not_of("-0123456789", start);
  int64_t v = std::stoll(text.substr(start, end - start));
  EXPECT_GE(v, lo);
  EXPECT_LE(v, hi);
  return text.substr(0, start) + "0" + text.substr(end);
}

class snapshot_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (std::filesystem::temp_directory_path() / "bvm-snapshot-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so base names the created
    // directory afterwards, one per test.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir_ = base;
    copy_text(s_fs_dir, dir_.c_str());
    s_fs_usable.store(1);
    s_fs_cfg_persist.store(1);
    clear_state();
    {
      lock_guard lock(s_mutex);
      // Loads move this counter, and the corrupt-file and packet-identifier tests compare it
      // against 1.
      s_out_pkt_id = 1;
    }
    {
      lock_guard lock(s_fs_qmutex);
      s_fs_warning[0] = '\0';
      s_fs_loaded_retained = 0;
      s_fs_loaded_sessions = 0;
    }
    clear_last_error();
  }

  void TearDown() override {
    clear_state();
    s_fs_usable.store(0);
    s_fs_dir[0] = '\0';
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void clear_state() {
    lock_guard lock(s_mutex);
    retained_clear_all();
    session_clear_all();
    s_fs_dirty_ret.store(0);
    s_fs_dirty_sess.store(0);
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  static std::string warning() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_warning;
  }
  static int64_t write_errors() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_write_errors;
  }
  static int64_t snapshots() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_snapshots;
  }
  static int64_t last_snapshot_ms() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_last_snapshot_ms;
  }
  static int32_t loaded_retained() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_loaded_retained;
  }
  static int32_t loaded_sessions() {
    lock_guard lock(s_fs_qmutex);
    return s_fs_loaded_sessions;
  }

  // One pass as the writer thread or a flush runs it.
  static void pass(bool force) {
    lock_guard io(s_fs_iomutex);
    fs_snapshot(force);
  }

  static void load_both() {
    lock_guard lock(s_mutex);
    fs_load_retained();
    fs_load_sessions();
  }

  std::string dir_;
};

}  // namespace bvm::snaptest
