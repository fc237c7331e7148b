// The in-memory file system the crash tests run on: what a power cut keeps.
#include "support/crash_file_system.h"

#include <gtest/gtest.h>

#include <string>

#include "os/file.h"

namespace {

using bvt::crash_file_system;
namespace os = bvm::os;

// Opens in append mode, so repeated calls on one path add to what is already there; the stream is
// flushed before any sync so the bytes reach the file system, and the file is closed even when a
// step failed, with the close result combined into the answer.
bool write_file(const char* path, const std::string& bytes, bool sync) {
  std::FILE* f = os::open_file(path, "ab");
  if (f == nullptr) return false;
  bool ok = os::write_all(f, bytes.data(), bytes.size()) && os::flush_file(f);
  if (sync) ok = ok && os::sync_file(f);
  return os::close_file(f) && ok;
}

// A cut followed by power-on leaves only what survived, so the contents read here are the
// post-crash state; a file whose entry was lost reads as "<missing>" instead of an empty optional.
std::string after_cut(crash_file_system& fs, const char* path) {
  fs.cut_power();
  fs.power_on();
  return fs.contents(path).value_or("<missing>");
}

TEST(CrashFileSystem, KeepsWhatWasSyncedAndLosesTheRest) {
  crash_file_system fs;
  ASSERT_TRUE(os::make_directory("/d"));
  ASSERT_TRUE(write_file("/d/f", "synced", true));
  // Syncing the directory makes the entry for f survive the cut; the directory test below shows a
  // synced file whose entry was never synced is gone afterwards.
  ASSERT_TRUE(os::sync_directory("/d"));
  ASSERT_TRUE(write_file("/d/f", "+written", false));
  ASSERT_EQ(fs.contents("/d/f"), "synced+written");  // readers see the live bytes
  EXPECT_EQ(after_cut(fs, "/d/f"), "synced");
}

TEST(CrashFileSystem, KeepsATornTailOfAnUnsyncedAppend) {
  crash_file_system fs;
  ASSERT_TRUE(os::make_directory("/d"));
  ASSERT_TRUE(write_file("/d/f", "base", true));
  ASSERT_TRUE(os::sync_directory("/d"));
  ASSERT_TRUE(write_file("/d/f", "123456", false));
  // Set after the write and before the cut: two bytes of the unsynced "123456" are kept, so "base"
  // plus "12" is what remains.
  fs.set_torn_tail(2);
  EXPECT_EQ(after_cut(fs, "/d/f"), "base12");
}

TEST(CrashFileSystem, DirectoryChangesLastOnlyOnceTheDirectoryIsSynced) {
  crash_file_system fs;
  ASSERT_TRUE(os::make_directory("/d"));
  ASSERT_TRUE(write_file("/d/old", "old", true));
  ASSERT_TRUE(os::sync_directory("/d"));
  // A file synced but its entry not: gone. A rename not committed: undone.
  ASSERT_TRUE(write_file("/d/new", "new", true));
  ASSERT_TRUE(write_file("/d/tmp", "replacement", true));
  // A plain rename with no directory sync afterwards: the live view shows the replacement, but the
  // cut restores the last committed entry.
  ASSERT_TRUE(fs.rename("/d/tmp", "/d/old"));
  EXPECT_EQ(fs.contents("/d/old"), "replacement");
  EXPECT_EQ(after_cut(fs, "/d/old"), "old");
  EXPECT_EQ(fs.contents("/d/new"), std::nullopt);
  // rename_over commits the directory: the replacement stays.
  ASSERT_TRUE(write_file("/d/tmp", "replacement", true));
  ASSERT_TRUE(os::rename_over("/d/tmp", "/d/old"));
  EXPECT_EQ(after_cut(fs, "/d/old"), "replacement");
  // tmp was consumed by the committed rename, so only the one entry is left.
  EXPECT_EQ(fs.names("/d"), std::vector<std::string>{"old"});
}

TEST(CrashFileSystem, ACutAfterTheNthOperationStopsEverythingUntilPowerOn) {
  crash_file_system fs;
  ASSERT_TRUE(os::make_directory("/d"));
  std::FILE* f = os::open_file("/d/f", "wb");  // the create
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(os::sync_directory("/d"));
  // Counting starts here: operation one is the write reaching the file when it is flushed,
  // operation two is the sync, so the sync still reports success and the power goes right after
  // it.
  fs.cut_power_after(2);  // the write reaching the file, then its sync
  ASSERT_TRUE(os::write_all(f, "abc", 3) && os::flush_file(f));
  EXPECT_TRUE(os::sync_file(f));
  EXPECT_TRUE(fs.power_is_off());
  // The machine is off: nothing the code does now has any effect.
  EXPECT_FALSE(os::write_all(f, "def", 3) && os::flush_file(f));
  EXPECT_EQ(os::open_file("/d/g", "wb"), nullptr);
  // Has no effect while the power is off, which is why f is still listed after power-on.
  os::remove_file("/d/f");
  (void)os::close_file(f);
  fs.power_on();
  // "abc" survives because its sync was the last operation before the cut; "def" never reached the
  // file.
  EXPECT_EQ(fs.contents("/d/f"), "abc");
  EXPECT_EQ(fs.names("/d"), std::vector<std::string>{"f"});
}

TEST(CrashFileSystem, StreamsReadSeekAndReplaceFileAsOnDisk) {
  crash_file_system fs;
  ASSERT_TRUE(os::make_directory("/d"));
  ASSERT_TRUE(os::replace_file("/d/f", "0123456789", 10));
  std::FILE* f = os::open_file("/d/f", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os::seek_end(f), 10);
  char buf[3] = {};
  ASSERT_TRUE(os::read_at(f, 4, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "456");
  // Only one byte lies at offset 9 of a 10-byte file, so a 3-byte read fails instead of returning
  // a short read.
  EXPECT_FALSE(os::read_at(f, 9, buf, 3));
  os::close_file(f);
  uint8_t last = 0;
  EXPECT_EQ(os::read_last_byte("/d/f", &last), 1);
  EXPECT_EQ(last, '9');
  EXPECT_EQ(os::file_size("/d/f"), 10);
  // No explicit sync was made, yet the whole contents survive the cut, so replace_file leaves both
  // data and entry durable.
  EXPECT_EQ(after_cut(fs, "/d/f"), "0123456789");
}

}  // namespace
