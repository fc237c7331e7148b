// The answers to the filters of a SUBSCRIBE or UNSUBSCRIBE past the 32 that
// the ordinary path answers in place. Full protocol mode answers every
// filter a request carries, and only a request that long pays for memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buf.h"

namespace bvm {

class spilled_codes {
 public:
  // One more filter's code and, for a SUBSCRIBE, whether its retained
  // messages go out. False when memory is short.
  [[nodiscard]] bool add(uint8_t code, bool retained_wanted = false) noexcept;

  size_t size() const noexcept { return codes_.size(); }
  bool empty() const noexcept { return codes_.empty(); }
  uint8_t code(size_t i) const noexcept { return codes_.data()[i]; }
  bool retained_wanted(size_t i) const noexcept { return retained_.data()[i] != 0; }

  // The whole reply: `ack`, a complete SUBACK or UNSUBACK with a one-byte
  // Remaining Length holding the first codes, followed by these codes, under
  // a Remaining Length of as many bytes as the sum takes. False when memory
  // is short.
  [[nodiscard]] bool join(const uint8_t* ack, size_t ack_len, byte_buf* out) const noexcept;

 private:
  byte_buf codes_;
  byte_buf retained_;  // 1 or 0 for each code
};

}  // namespace bvm
