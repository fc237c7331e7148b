// An immutable, reference-counted block of bytes: an encoded packet or a
// compressed frame that several clients' pending output can hold at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ref_counted.h"

namespace bvm {

class shared_bytes;
using shared_bytes_ref = ref_ptr<shared_bytes>;

class shared_bytes final : public ref_counted {
 public:
  // A block of n bytes to fill through data() before it is shared; null
  // when memory is short.
  struct writable {
    shared_bytes_ref ref;
    uint8_t* data = nullptr;
  };
  static writable make(size_t n) noexcept;
  // A block holding a copy of the bytes; null when memory is short.
  static shared_bytes_ref copy_of(std::span<const uint8_t> bytes) noexcept;

  const uint8_t* data() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t size() const noexcept { return size_; }
  std::span<const uint8_t> view() const noexcept { return {data(), size_}; }

 private:
  explicit shared_bytes(size_t n) noexcept;
  static void free_self(const ref_counted* self) noexcept;
  size_t size_;
};

}  // namespace bvm
