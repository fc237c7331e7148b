/*
 * Stores a topic inline up to 255 bytes and in a heap buffer of n plus one bytes beyond that,
 * always ending it with a NUL.
 */
#include "base/topic_text.h"

#include <cstring>

#include "base/alloc.h"

namespace bvm {

bool topic_text::assign(const void* src, size_t len, bool whole) noexcept {
  const size_t limit = whole || len <= TOPIC_TEXT_INLINE_MAX ? len : TOPIC_TEXT_INLINE_MAX;
  const size_t n = src == nullptr ? 0 : strnlen(static_cast<const char*>(src), limit);
  // The old text is cleared before allocating, so a failed allocation leaves the text empty.
  heap_.reset();
  size_ = 0;
  inline_[0] = '\0';
  char* dst = inline_;
  if (n > TOPIC_TEXT_INLINE_MAX) {
    if (alloc_should_fail()) return false;
    try {
      heap_ = std::make_unique_for_overwrite<char[]>(n + 1);
    } catch (...) {
      return false;
    }
    dst = heap_.get();
  }
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = '\0';
  size_ = n;
  return true;
}

}  // namespace bvm
