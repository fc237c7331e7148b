#include "os/event_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace bvm::os {

bool event_flag::open() noexcept {
  fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  raised_ = false;
  return fd_.valid();
}

void event_flag::set() noexcept {
  if (raised_ || !fd_.valid()) return;
  uint64_t one = 1;
  // Only fails when the counter would overflow, which one raise cannot do.
  if (::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) raised_ = true;
}

void event_flag::clear() noexcept {
  if (!raised_ || !fd_.valid()) return;
  uint64_t value = 0;
  // Reading resets the counter to zero: the descriptor is no longer readable.
  (void)::read(fd_.get(), &value, sizeof value);
  raised_ = false;
}

}  // namespace bvm::os
