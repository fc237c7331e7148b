#include "base/shared_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/alloc.h"

namespace bvm {

shared_bytes::shared_bytes(size_t n) noexcept : ref_counted(&shared_bytes::free_self), size_(n) {}

void shared_bytes::free_self(const ref_counted* self) noexcept {
  const auto* b = static_cast<const shared_bytes*>(self);
  b->~shared_bytes();
  std::free(const_cast<shared_bytes*>(b));  // NOLINT: the block make() allocated
}

shared_bytes::writable shared_bytes::make(size_t n) noexcept {
  if (n > SIZE_MAX - sizeof(shared_bytes)) return {};
  if (alloc_should_fail()) return {};
  void* block = std::malloc(sizeof(shared_bytes) + (n > 0 ? n : 1));
  if (block == nullptr) return {};
  auto* b = new (block) shared_bytes(n);
  return {shared_bytes_ref::adopt(b), reinterpret_cast<uint8_t*>(b + 1)};
}

// The returned reference owns the block; the analyzer cannot follow its
// release through free_self and reports a leak.
// NOLINTBEGIN(clang-analyzer-unix.Malloc)
shared_bytes_ref shared_bytes::copy_of(std::span<const uint8_t> bytes) noexcept {
  writable w = make(bytes.size());
  if (w.ref && !bytes.empty()) std::memcpy(w.data, bytes.data(), bytes.size());
  return std::move(w.ref);
}
// NOLINTEND(clang-analyzer-unix.Malloc)

}  // namespace bvm
