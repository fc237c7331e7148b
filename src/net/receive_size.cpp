#include "net/receive_size.h"

namespace bvm {

size_t next_receive_size(size_t current, size_t asked, size_t received, size_t ceiling) noexcept {
  size_t next = current;
  if (received >= asked && asked >= current) {
    next = current * 2;
  } else if (received < asked && received < current / 4) {
    next = current / 2;
  }
  if (next > ceiling) next = ceiling;
  return next < RECEIVE_START ? RECEIVE_START : next;
}

}  // namespace bvm
