// A client's pending output: the bytes accepted for sending and not yet
// written, in order.
//
// Most packets are small; they are copied into one contiguous owned buffer,
// so a run of them leaves as one piece. A packet that many clients send at
// once (a QoS 0 encoding shared by every subscriber of a level, a compressed
// frame, a large payload) is queued as a reference to its shared block
// instead, so it is kept once however many clients still have to write it.
// The socket gets the pieces in one gathered write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_buf.h"
#include "base/ref_counted.h"
#include "os/socket.h"

namespace bvm {

class out_queue {
 public:
  // Pieces one gathered write offers at most.
  static constexpr size_t MAX_PIECES = 64;

  out_queue() = default;
  out_queue(const out_queue&) = delete;
  out_queue& operator=(const out_queue&) = delete;

  // Bytes accepted and not yet written.
  size_t pending() const noexcept { return pending_; }
  // Capacity of the owned buffer (the memory a burst of copies left).
  size_t owned_capacity() const noexcept { return owned_.capacity(); }

  // Copies the two pieces behind the pending output. False when memory is
  // short; nothing is queued then.
  [[nodiscard]] bool append_copy(const uint8_t* head, size_t head_len, const uint8_t* body,
                                 size_t body_len) noexcept;
  // Queues len bytes at data, which `keep` holds alive, without copying
  // them. False when memory is short; nothing is queued then.
  [[nodiscard]] bool append_shared(ref_ptr<ref_counted> keep, const uint8_t* data,
                                   size_t len) noexcept;

  // The pending bytes from the front as at most max pieces; returns how
  // many pieces were filled.
  size_t gather(os::io_piece* pieces, size_t max) const noexcept;
  // Drops n written bytes (n <= pending()) from the front, releasing the
  // shared blocks written in full.
  void consume(size_t n) noexcept;
  // After a round of writes: once everything is written the owned buffer is
  // freed when it grew past keep_capacity (one burst must not hold memory for
  // the life of the connection), else kept empty; otherwise written bytes
  // are moved out of it once they are half of it.
  void settle(size_t keep_capacity) noexcept;
  // Drops everything (the connection failed).
  void reset() noexcept;

  // The bookkeeping agrees with itself: the segments add up to pending()
  // and the owned ones to the unwritten part of the owned buffer. For
  // checks in tests and fuzzing.
  bool well_formed() const noexcept;

 private:
  struct segment {
    ref_ptr<ref_counted> keep;      // null: the next `len` bytes of owned_
    const uint8_t* data = nullptr;  // the shared bytes
    size_t len = 0;
  };

  byte_buf owned_;
  size_t owned_off_ = 0;  // bytes of owned_ already written
  std::vector<segment> segs_;
  size_t first_ = 0;       // segments before this one are written
  size_t first_done_ = 0;  // bytes of segs_[first_] already written
  size_t pending_ = 0;
};

}  // namespace bvm
