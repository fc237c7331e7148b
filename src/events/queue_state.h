// The queue's shared state, for queue.cpp and the callback thread
// (callback.cpp) only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "events/queue.h"
#include "os/event_flag.h"
#include "state/sync.h"

namespace bvm {

inline constexpr size_t EVENTS_DEFAULT_MAX = 65536;
inline constexpr size_t EVENTS_DEFAULT_MAX_BYTES = size_t{64} * 1024 * 1024;

struct event_queue {
  mutex m;
  // Wakes the callback thread: an event queued, or the callback changed.
  std::condition_variable cv;
  std::deque<event_record> q GUARDED_BY(m);
  size_t bytes GUARDED_BY(m) = 0;
  size_t max_events GUARDED_BY(m) = EVENTS_DEFAULT_MAX;
  size_t max_bytes GUARDED_BY(m) = EVENTS_DEFAULT_MAX_BYTES;
  // Events lost with nothing queued after them yet (memory was short): they
  // count against the next event queued.
  uint64_t lost_tail GUARDED_BY(m) = 0;
  os::event_flag ready GUARDED_BY(m);
  bool fd_open GUARDED_BY(m) = false;

  // The callback and the state of its thread.
  event_callback cb GUARDED_BY(m) = nullptr;
  void* user GUARDED_BY(m) = nullptr;
  // The thread runs while this is set; cleared, it ends after the callback
  // in progress.
  bool thread_wanted GUARDED_BY(m) = false;

  // Removes the front event into *out, keeping the descriptor's state.
  void take_front(event_record* out) REQUIRES(m);
};

// The one queue; never destroyed (a thread may use it during exit).
event_queue& events_queue() noexcept;

}  // namespace bvm
