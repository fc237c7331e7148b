// A topic name or filter as the broker keeps it: held inline when it has at
// most 255 bytes, so a short text costs no allocation, and on the heap when
// it is longer, which only full protocol mode keeps (MQTT allows 65,535
// bytes). Always NUL-terminated; a NUL byte in the source ends the text, as
// it ends a C text field.
#pragma once

#include <cstddef>
#include <memory>

namespace bvm {

inline constexpr size_t TOPIC_TEXT_INLINE_MAX = 255;

class topic_text {
 public:
  topic_text() noexcept { inline_[0] = '\0'; }
  topic_text(const topic_text&) = delete;
  topic_text& operator=(const topic_text&) = delete;

  // Copies up to len bytes of src (up to a NUL among them): all of them
  // when `whole`, else at most 255. False when memory for a long text is
  // short; the text is then empty.
  [[nodiscard]] bool assign(const void* src, size_t len, bool whole) noexcept;

  const char* c_str() const noexcept { return heap_ ? heap_.get() : inline_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  char inline_[TOPIC_TEXT_INLINE_MAX + 1];
  std::unique_ptr<char[]> heap_;  // set only for a text past 255 bytes
  size_t size_ = 0;
};

}  // namespace bvm
