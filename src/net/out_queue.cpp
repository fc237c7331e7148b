#include "net/out_queue.h"

#include <new>
#include <utility>

namespace bvm {
namespace {

// Written segments are dropped from the front of the list in batches.
constexpr size_t SEGMENTS_DROPPED_AT = 32;

// Room for need bytes: doubling, or what is needed.
bool reserve_for(byte_buf* b, size_t need) noexcept {
  if (need <= b->capacity()) return true;
  size_t want = b->capacity() * 2;
  if (want < need) want = need;
  return b->reserve_exact(want);
}

}  // namespace

bool out_queue::append_copy(const uint8_t* head, size_t head_len, const uint8_t* body,
                            size_t body_len) noexcept {
  size_t len = head_len + body_len;
  if (len == 0) return true;
  if (!reserve_for(&owned_, owned_.size() + len)) return false;
  bool extend = segs_.size() > first_ && !segs_.back().keep;
  if (!extend) {
    try {
      segs_.push_back(segment{});
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (head_len > 0) owned_.append_within_capacity(head, head_len);
  if (body_len > 0) owned_.append_within_capacity(body, body_len);
  segs_.back().len += len;
  pending_ += len;
  return true;
}

bool out_queue::append_shared(ref_ptr<ref_counted> keep, const uint8_t* data, size_t len) noexcept {
  if (len == 0) return true;
  try {
    segs_.push_back(segment{std::move(keep), data, len});
  } catch (const std::bad_alloc&) {
    return false;
  }
  pending_ += len;
  return true;
}

size_t out_queue::gather(os::io_piece* pieces, size_t max) const noexcept {
  size_t n = 0;
  size_t owned_at = owned_off_;
  for (size_t i = first_; i < segs_.size() && n < max; ++i) {
    const segment& s = segs_[i];
    size_t skip = i == first_ ? first_done_ : 0;
    size_t len = s.len - skip;
    if (s.keep) {
      pieces[n++] = os::io_piece{s.data + skip, len};
    } else {
      pieces[n++] = os::io_piece{owned_.data() + owned_at, len};
      owned_at += len;
    }
  }
  return n;
}

void out_queue::consume(size_t n) noexcept {
  pending_ -= n;
  while (n > 0) {
    segment& s = segs_[first_];
    size_t take = s.len - first_done_;
    if (take > n) take = n;
    if (!s.keep) owned_off_ += take;
    first_done_ += take;
    n -= take;
    if (first_done_ == s.len) {
      s.keep.reset();
      first_ += 1;
      first_done_ = 0;
    }
  }
  if (first_ == segs_.size()) {
    segs_.clear();
    first_ = 0;
  } else if (first_ >= SEGMENTS_DROPPED_AT && first_ >= segs_.size() / 2) {
    segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

void out_queue::settle(size_t keep_capacity) noexcept {
  if (pending_ == 0) {
    if (owned_.capacity() > keep_capacity) {
      owned_.reset();
    } else {
      owned_.clear();
    }
    owned_off_ = 0;
  } else if (owned_off_ > 0 && owned_off_ >= owned_.size() / 2) {
    owned_.consume_front(owned_off_);
    owned_off_ = 0;
  }
}

bool out_queue::well_formed() const noexcept {
  if (first_ > segs_.size() || owned_off_ > owned_.size()) return false;
  size_t total = 0;
  size_t owned = 0;
  for (size_t i = first_; i < segs_.size(); ++i) {
    size_t skip = i == first_ ? first_done_ : 0;
    if (segs_[i].len == 0 || skip >= segs_[i].len) return false;
    total += segs_[i].len - skip;
    if (!segs_[i].keep) owned += segs_[i].len - skip;
  }
  return total == pending_ && owned == owned_.size() - owned_off_;
}

void out_queue::reset() noexcept {
  segs_.clear();
  first_ = 0;
  first_done_ = 0;
  owned_.reset();
  owned_off_ = 0;
  pending_ = 0;
}

}  // namespace bvm
