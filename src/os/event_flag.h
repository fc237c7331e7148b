// A level flag a poll loop can watch: a non-blocking, close-on-exec eventfd
// that is readable exactly between set() and clear(). The caller serialises
// set and clear (the host's event queue does both under its lock).
#pragma once

#include "os/socket.h"

namespace bvm::os {

class event_flag {
 public:
  // Creates the descriptor; false when the system refuses one.
  bool open() noexcept;
  int fd() const noexcept { return fd_.get(); }
  // Makes the descriptor readable (nothing when it already is).
  void set() noexcept;
  // Makes it unreadable again.
  void clear() noexcept;

 private:
  unique_fd fd_;
  bool raised_ = false;
};

}  // namespace bvm::os
