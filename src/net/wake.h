// Waking the network loop from another thread: a host thread that queued
// output the socket did not take at once (mqtt_publish) asks the loop to
// wait for writability instead of sleeping out its readiness wait.
#pragma once

namespace bvm::os {
class poller;
}

namespace bvm {

// Cuts the loop's current readiness wait short (any thread); nothing while
// the broker is stopped.
void loop_wake() noexcept;

// Takes a client's socket off the loop's poller before the socket is closed
// (nothing without a poller). Closing alone is not enough: epoll forgets a
// descriptor only when the last reference to its socket goes, and a child
// the host forks holds one until it execs, in which time the wait would
// still report the record the socket belonged to after it was freed.
void loop_forget(int fd) noexcept;

// The poller the loop waits on. Set once by the loop before its first start;
// the poller lives as long as the library.
void loop_wake_target(os::poller* p) noexcept;

}  // namespace bvm
