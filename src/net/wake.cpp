#include "net/wake.h"

#include <atomic>

#include "os/poller.h"
#include "state/state.h"

namespace bvm {
namespace {
constinit std::atomic<os::poller*> g_target{nullptr};
}  // namespace

void loop_wake() noexcept {
  os::poller* p = g_target.load(std::memory_order_acquire);
  if (p != nullptr && broker_running()) p->wake();
}

void loop_forget(int fd) noexcept {
  // Removing a descriptor the poller does not hold, or from a poller that
  // is closed (the broker stopped), fails harmlessly.
  os::poller* p = g_target.load(std::memory_order_acquire);
  if (p != nullptr) p->remove(fd);
}

void loop_wake_target(os::poller* p) noexcept { g_target.store(p, std::memory_order_release); }

}  // namespace bvm
