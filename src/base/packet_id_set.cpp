/*
 * Keeps the identifiers in a vector sorted ascending: lookup is a binary search, and insert and
 * erase find each position with lower_bound, so the order holds without re-sorting.
 */
#include "base/packet_id_set.h"

#include <algorithm>

#include "base/alloc.h"

namespace bvm {

bool packet_id_set::contains(uint16_t id) const noexcept {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

bool packet_id_set::insert(uint16_t id, size_t limit) noexcept {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  // An identifier already held is accepted even when the set is full.
  if (at != ids_.end() && *at == id) return true;
  if (ids_.size() >= limit || alloc_should_fail()) return false;
  try {
    ids_.insert(at, id);
  } catch (...) {
    return false;
  }
  return true;
}

bool packet_id_set::erase(uint16_t id) noexcept {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (at == ids_.end() || *at != id) return false;
  ids_.erase(at);
  return true;
}

}  // namespace bvm
