// Lines for the operator on stderr, in the form the service journal reads.
//
// Under systemd, stderr is a stream to the journal (JOURNAL_STREAM names it);
// a "<N>" prefix there gives the line its syslog priority, so errors and
// warnings stand out in `journalctl -p warning`. Anywhere else the lines are
// plain, as a terminal or a log file expects.
#pragma once

namespace bvm::mqttd {

enum class priority { error = 3, warning = 4, notice = 5, info = 6 };

// Decides once, at start, whether stderr is the journal: JOURNAL_STREAM holds
// "device:inode" of the stream systemd connected, which stderr must still be
// (a shell redirection inside the service would replace it).
void detect_journal();

// Writes one line to stderr: the priority prefix when stderr is the journal,
// then the formatted text (which ends in a newline).
[[gnu::format(printf, 2, 3)]] void report(priority level, const char* format, ...);

}  // namespace bvm::mqttd
