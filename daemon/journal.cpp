// stderr lines with journal priorities when stderr is the journal.
#include "journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bvm::mqttd {
namespace {

// Set only by detect_journal(); while it stays false, report() writes plain lines with no priority
// prefix.
bool stderr_is_journal = false;

}  // namespace

void detect_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // Both numbers must parse; any other form leaves stderr plain.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return;
  // Prefixes are turned on only when device and inode both match.
  stderr_is_journal = st.st_dev == device && st.st_ino == inode;
}

void report(priority level, const char* format, ...) {
  // For example, priority::warning writes "<4>" before the text.
  if (stderr_is_journal) (void)std::fprintf(stderr, "<%d>", static_cast<int>(level));
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace bvm::mqttd
