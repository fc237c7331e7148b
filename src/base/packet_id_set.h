// A small set of 16-bit packet identifiers: the QoS 2 messages a client has
// published and not yet released. It stays tiny (a client rarely has more
// than a few in flight), so a sorted vector beats any tree or bitmap, and an
// empty set costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bvm {

class packet_id_set {
 public:
  bool contains(uint16_t id) const noexcept;
  // False when the set already holds `limit` identifiers or memory is
  // short; the caller decides what a refused identifier means.
  [[nodiscard]] bool insert(uint16_t id, size_t limit) noexcept;
  // True when the identifier was there.
  bool erase(uint16_t id) noexcept;
  void clear() noexcept { ids_.clear(); }
  bool empty() const noexcept { return ids_.empty(); }
  size_t size() const noexcept { return ids_.size(); }
  // Ascending.
  const std::vector<uint16_t>& ids() const noexcept { return ids_; }

 private:
  std::vector<uint16_t> ids_;
};

}  // namespace bvm
