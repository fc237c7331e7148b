/*
 * Keeps the writer's single wake-up object for the library's lifetime; a nudge sets its drain
 * flag, then wakes one waiter.
 */
#include "storage/writer_wake.h"

#include "base/no_destructor.h"

namespace bvm {

writer_wake& fs_writer_wake() noexcept {
  static no_destructor<writer_wake> w;
  return *w;
}

void fs_writer_nudge() noexcept {
  writer_wake& w = fs_writer_wake();
  w.drain_wanted.store(1, std::memory_order_relaxed);
  w.cv.notify_one();
}

}  // namespace bvm
