// How the storage writer thread is woken before its tick is over: by a stop,
// or by a log queue filling up (at high message rates 50 ms of records can
// exceed the queue's limits, and a record refused there is lost).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace bvm {

struct writer_wake {
  std::mutex mutex;  // pairs with cv so a stop is never missed
  std::condition_variable cv;
  // Set by a producer that wants the queue drained before the tick is over.
  std::atomic<int> drain_wanted{0};
};

// The one wake-up of the writer thread; lives as long as the library.
writer_wake& fs_writer_wake() noexcept;

// Asks the writer thread to drain before its tick is over. The flag is set
// without the mutex, so a nudge that lands just before the writer starts to
// wait is missed; the writer then drains at the end of its tick as it would
// have anyway.
void fs_writer_nudge() noexcept;

}  // namespace bvm
