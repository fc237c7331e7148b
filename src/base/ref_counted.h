// Intrusive reference counting for immutable values shared between threads.
//
// A routed message is kept by the history, the retained store, session
// queues, the storage log queue and clients' pending output at once; each
// holds a ref_ptr instead of a copy. The count is atomic because the last
// holder may be any thread (the storage writer, a host thread building a
// report). Values are created through their own factories, which allocate
// the object and its variable-sized tail in one block and return null when
// memory is short.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace bvm {

class ref_counted {
 public:
  ref_counted(const ref_counted&) = delete;
  ref_counted& operator=(const ref_counted&) = delete;

  void add_ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the object through the
  // function its factory gave.
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) free_(this);
  }
  uint32_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }
  // Drops one reference like release(), but leaves the object to the caller
  // when that was the last one (true): the caller frees it with dispose(),
  // on the thread it chooses.
  [[nodiscard]] bool release_to_caller() const noexcept {
    return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  // Frees an object whose last reference release_to_caller() handed over.
  void dispose() const noexcept { free_(this); }

 protected:
  using free_fn = void (*)(const ref_counted*) noexcept;
  explicit ref_counted(free_fn f) noexcept : free_(f) {}
  ~ref_counted() = default;

 private:
  mutable std::atomic<uint32_t> refs_{1};
  free_fn free_;
};

// An owning pointer to a ref_counted value (of type T or derived from it).
template <class T>
class ref_ptr {
 public:
  ref_ptr() noexcept = default;
  // Takes over the reference a factory returned.
  static ref_ptr adopt(const T* p) noexcept {
    ref_ptr r;
    r.p_ = p;
    return r;
  }
  ref_ptr(const ref_ptr& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->add_ref();
  }
  ref_ptr(ref_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ref_ptr(const ref_ptr<U>& o) noexcept : p_(o.get()) {  // NOLINT: implicit like a pointer
    if (p_ != nullptr) p_->add_ref();
  }
  ref_ptr& operator=(ref_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref_ptr() { reset(); }

  void reset() noexcept {
    if (p_ != nullptr) std::exchange(p_, nullptr)->release();
  }
  // Drops the reference; the object when it was the last one, for the
  // caller to dispose(), else null.
  [[nodiscard]] const T* release_if_last() noexcept {
    if (p_ == nullptr) return nullptr;
    const T* p = std::exchange(p_, nullptr);
    return p->release_to_caller() ? p : nullptr;
  }
  const T* get() const noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  const T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const ref_ptr& a, const ref_ptr& b) noexcept { return a.p_ == b.p_; }

 private:
  const T* p_ = nullptr;
};

}  // namespace bvm
