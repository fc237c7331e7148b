// What the library pushes (brelvane_events_*), taken by the main loop: the
// messages --watch prints, and the connection events the metrics count
// exactly. Nothing is re-read and nothing runs while nothing happens: the
// loop waits on the queue's descriptor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace bvm::mqttd {

// Counts of connection events since the program started.
struct connection_counts {
  int64_t accepted = 0;
  std::map<std::string, int64_t> refused;       // by reason
  std::map<std::string, int64_t> disconnected;  // by reason
  int64_t events_lost = 0;                      // dropped by a full queue
};

class broker_events {
 public:
  // Takes every message when watch is set and the connection events when
  // count is set, with at most queue_bound events waiting (0: the library's
  // bound). Returns an empty text, or the library's refusal.
  std::string start(bool watch, bool count, int queue_bound);
  // Readable while events wait; -1 when nothing was asked for.
  int fd() const { return fd_; }
  // Takes the pending events (a few thousand at most per call): prints the
  // messages (watch) and counts the rest. True when more may wait.
  bool drain(std::FILE* out);
  // Any thread.
  connection_counts counts() const;
  bool counting() const { return counting_; }

 private:
  int fd_ = -1;
  bool watching_ = false;
  bool counting_ = false;
  mutable std::mutex mutex_;
  connection_counts counts_;
};

}  // namespace bvm::mqttd
