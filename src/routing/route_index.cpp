// The index behind the fan-out, kept in step with the lists. It is built
// whole from the lists when it has lost track of them (at the start, after
// a change it was not told about), and otherwise follows each change in
// place (routing/routing_change.h): the touched lists' entries are taken out
// and filed again, at a cost that follows those lists, not all of them.
//
// Every subscription is filed once under its place in the fan-out's order:
// its list's rank (s_clients from the head, then s_sessions from the head)
// and its position in the list. Exact filters are filed by the hash of
// their text, wildcard filters in a tree with one level of the filter per
// edge; every filing keeps its entries sorted by that order. A lookup
// gathers the sorted runs of every filter that matches the topic, merges
// them, and keeps the first entry of each list: the same lists in the same
// order with the same first match as the plain walk, at a cost that follows
// the filters that can match.
//
// Ranks that new lists can take without renumbering the others: new
// connections go to the head of s_clients with a higher accept serial, so a
// client's rank is minus its serial; new sessions go to the head of
// s_sessions and take a rank below every session's, all above every
// client's. A list filed whole takes positions POS_BASE, POS_BASE + 1, ...
// down the list; entries a client then adds at the head of its list take
// positions below the lowest, and entries it removes leave their place
// empty, so a SUBSCRIBE or UNSUBSCRIBE costs what it touched, not what the
// list holds.
#include "routing/route_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/no_destructor.h"
#include "message/subscription.h"
#include "net/client.h"
#include "routing/routing_change.h"
#include "session/session.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

// A fan-out after a change the index could not follow walks the lists until
// the walks have cost about as much as a rebuild (hashing every filter into
// its bucket or its tree node: about one and a half to three plain walks,
// BM_dispatch_after_change and BM_route_scale_after_change), so a burst of
// such changes between messages is not paid for with a rebuild per message.
constexpr uint32_t DEFAULT_REBUILD_AFTER = 4;

constexpr uint32_t NONE = UINT32_MAX;
constexpr uint32_t ROOT = 0;
// Sessions rank above every client (clients rank at minus their serial);
// new sessions count down from here.
constexpr int64_t SESSION_RANK_BASE = int64_t{1} << 48;
// The position of a list's first entry when it is filed whole: the room
// below it is for entries added at the head later.
constexpr uint32_t POS_BASE = uint32_t{1} << 31;

enum class filter_kind : uint8_t { exact, tree, unindexed };

// One subscription. Its place in the fan-out's order is its list's rank
// and its position in the list (its id less the list's first).
struct entry {
  const subscription* sub = nullptr;
  uint32_t holder = NONE;
  uint32_t node = NONE;     // tree: the node it is filed under
  size_t hash = 0;          // exact: the filter's hash
  uint32_t pos = 0;         // place in the list's order (ascending down the list)
  uint16_t len = 0;         // filter length (an MQTT string: at most 65,535 bytes)
  bool under_hash = false;  // tree: filed as the node's "#"
  filter_kind kind = filter_kind::exact;
};

// One non-empty list; its entries are entries[first, first + count), in
// list order, so a list costs one block and no allocation of its own, and
// those added at its head since it was filed whole (`added`, one-entry
// blocks). Entries removed since leave empty slots (no subscription);
// `live` counts the others. A
// list holding a filter the tree cannot take (not terminated, longer than an MQTT string, or a
// wildcard where the filter check would not have let one be) is matched in full by the matcher, as
// the plain walk does, and has none of its entries filed.
struct holder {
  mqtt_client* client = nullptr;
  mqtt_session* session = nullptr;
  int64_t rank = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  bool unindexed = false;
  uint32_t live = 0;
  uint32_t lowest_pos = POS_BASE;
  std::vector<uint32_t> added;
};

// An entry as filed: its order key, its list and its subscription, so that
// sorting, merging, keeping the first hit of each list (ranks are unique to
// a list) and building the hits never reach into the entries. A
// subscription is filed at most once, so it names the filing.
struct filing {
  int64_t rank = 0;
  uint32_t pos = 0;
  uint32_t holder = NONE;
  const subscription* sub = nullptr;
};

bool in_order(const filing& a, const filing& b) noexcept {
  return a.rank != b.rank ? a.rank < b.rank : a.pos < b.pos;
}

// Filings sorted by the fan-out's order, with room for one in place: most
// exact filters and most tree nodes hold a single subscription, and those
// then cost no allocation to file, and no pointer to follow to read.
class filing_list {
 public:
  const filing* begin() const noexcept { return many_.empty() ? &one_ : many_.data(); }
  const filing* end() const noexcept { return begin() + size(); }
  size_t size() const noexcept {
    if (!many_.empty()) return many_.size();
    return one_.sub != nullptr ? 1 : 0;
  }
  bool empty() const noexcept { return size() == 0; }

  void insert(const filing& f) {
    if (many_.empty()) {
      if (one_.sub == nullptr) {
        one_ = f;
        return;
      }
      many_.reserve(2);
      many_.push_back(one_);
      one_ = filing{};
    }
    if (in_order(many_.back(), f)) {
      many_.push_back(f);  // a rebuild files in order
      return;
    }
    many_.insert(std::upper_bound(many_.begin(), many_.end(), f, in_order), f);
  }

  void erase(const filing& f) noexcept {
    if (many_.empty()) {
      if (one_.sub == f.sub) one_ = filing{};
      return;
    }
    auto it = std::lower_bound(many_.begin(), many_.end(), f, in_order);
    if (it == many_.end() || it->sub != f.sub) return;
    many_.erase(it);
    if (many_.size() == 1) {
      one_ = many_.front();
      std::vector<filing>().swap(many_);
    }
  }

 private:
  filing one_;                // the only filing while many_ is empty; no sub when none
  std::vector<filing> many_;  // every filing once there are two or more
};

// A node of the wildcard tree: the filters whose levels so far lead here,
// those whose next and last level is "#" (matching whatever is left of the
// topic, nothing included) and those ending here, each in entry order.
struct tree_node {
  uint32_t parent = NONE;
  uint32_t children = 0;   // literal and "+" children
  bool plus_edge = false;  // the parent's "+" child
  std::string level;       // the literal level of the edge from the parent
  uint32_t plus = NONE;    // the child for a "+" level
  filing_list hash_entries;
  filing_list end_entries;
};

// Entry blocks of this many entries or fewer are kept for reuse when their
// list goes; larger ones are left until the next rebuild.
constexpr uint32_t POOLED_BLOCK_MAX = 64;

// A table of (hash, value) slots with linear probing, for the lookups on
// every message: one array, no node to chase. Hashes are well mixed, so
// their low bits pick the slot; several slots may hold the same hash (the
// caller tells their values apart). Erasing moves the later slots of the
// probe sequence back, so no probe ever meets a tombstone.
class hash_slots {
 public:
  // The first value stored under hash that `match` accepts, or NONE.
  template <class Match>
  uint32_t find(uint64_t hash, Match&& match) const noexcept {
    if (slots_.empty()) return NONE;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.value == NONE) return NONE;
      if (s.hash == hash && match(s.value)) return s.value;
    }
  }

  void insert(uint64_t hash, uint32_t value) {
    if (2 * (used_ + 1) > slots_.size()) resize(slots_.empty() ? 16 : 2 * slots_.size());
    place(hash, value);
    used_ += 1;
  }

  void erase(uint64_t hash, uint32_t value) noexcept {
    if (slots_.empty()) return;
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].value == NONE) return;
      if (slots_[i].hash == hash && slots_[i].value == value) break;
    }
    for (size_t j = (i + 1) & mask_; slots_[j].value != NONE; j = (j + 1) & mask_) {
      // The slot at j may fill the hole at i unless its own start lies
      // cyclically within (i, j].
      size_t home = slots_[j].hash & mask_;
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = slot{};
    used_ -= 1;
  }

  // Empties the table, sized for about n values.
  void reset(size_t n) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, slot{});
    mask_ = size - 1;
    used_ = 0;
  }

  size_t size() const noexcept { return used_; }

  // Starts loading the slot a probe for hash begins at, so that filing a
  // list's filters overlaps their cache misses instead of taking them in
  // turn.
  void prefetch(uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // Room for n values in all without growing again.
  void reserve(size_t n) {
    size_t size = slots_.empty() ? 16 : slots_.size();
    while (size < 2 * n) size *= 2;
    if (size > slots_.size()) resize(size);
  }

  // Empties the table and gives its storage back: emptying it in place
  // writes every slot, a cost that follows its size.
  void release() noexcept {
    std::vector<slot>().swap(slots_);
    mask_ = 0;
    used_ = 0;
  }

 private:
  struct slot {
    uint64_t hash = 0;
    uint32_t value = NONE;
  };

  void place(uint64_t hash, uint32_t value) noexcept {
    size_t i = hash & mask_;
    while (slots_[i].value != NONE) i = (i + 1) & mask_;
    slots_[i] = slot{hash, value};
  }

  void resize(size_t size) {
    std::vector<slot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    for (const slot& s : old) {
      if (s.value != NONE) place(s.hash, s.value);
    }
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

struct index_state {
  uint64_t built = 0;  // generation mirrored; 0 = none
  const mqtt_client* clients_head = nullptr;
  const mqtt_session* sessions_head = nullptr;
  // False when the lists are not in the order the ranks assume (records
  // linked by hand): every change then leaves the index stale.
  bool followable = false;
  // The change the stale fan-outs below are counted against.
  uint64_t seen = 0;
  const mqtt_client* seen_clients_head = nullptr;
  const mqtt_session* seen_sessions_head = nullptr;
  uint32_t stale_uses = 0;
  uint32_t rebuild_after = DEFAULT_REBUILD_AFTER;
  uint64_t rebuilds = 0;
  uint64_t followed = 0;
  // Changes begun and not yet ended; those begun inside another are part of
  // the outermost one and share its begin.
  int open_changes = 0;
  routing_change outermost;

  std::vector<entry> entries;  // blocks, one per list; free ones have holder NONE
  size_t live_entries = 0;
  // Entries emptied by a removal while their list stays (unfile_one): given
  // back when the list goes.
  size_t holes = 0;
  // Free blocks by size (up to POOLED_BLOCK_MAX), and how many blocks of
  // each size exist, so that a list going can always return its block.
  std::vector<std::vector<uint32_t>> free_blocks;
  std::vector<size_t> blocks_made;
  std::vector<holder> holders;  // slots; free ones have no client or session
  std::vector<uint32_t> free_holders;
  hash_slots holder_of;  // record_hash(client or session) -> holder
  std::unordered_map<const mqtt_session*, int64_t> session_rank;
  int64_t lowest_session_rank = SESSION_RANK_BASE;
  std::vector<uint32_t> unindexed;  // holders matched in full, by rank
  // Exact filters: their hash -> a list in exact_lists, in entry order.
  hash_slots exact;
  std::vector<filing_list> exact_lists;
  std::vector<uint32_t> free_exact_lists;
  std::vector<tree_node> nodes;      // [ROOT] always present once built
  std::vector<uint32_t> free_nodes;  // emptied by removals, for reuse
  hash_slots edges;                  // edge_hash(parent, level) -> child
  size_t tree_entries = 0;
  size_t nodes_at_rebuild = 0;

  // Lookup scratch: matching entries in sorted runs (run_ends), merged.
  std::vector<filing> found;
  std::vector<filing> merged;
  std::vector<size_t> run_ends;
  std::vector<std::pair<uint32_t, size_t>> walk;  // nodes to visit, with where the level begins
  std::vector<route_hit> hits;                    // the last lookup's result
};

index_state& state() noexcept REQUIRES(s_mutex) {
  static no_destructor<index_state> s;
  return *s;
}

// Room for `need` elements, growing geometrically: reserving exactly what
// each step needs would copy the vector at every step.
template <class T>
void reserve_for(std::vector<T>& v, size_t need) {
  if (v.capacity() < need) v.reserve(std::max(need, 2 * v.capacity()));
}

size_t text_hash(const char* p, size_t n) noexcept {
  return std::hash<std::string_view>{}(std::string_view(p, n));
}

uint64_t edge_hash(uint32_t parent, const char* p, size_t n) noexcept {
  uint64_t h = text_hash(p, n) ^ ((uint64_t{parent} + 1) * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

uint64_t record_hash(const void* record) noexcept {
  uint64_t h = reinterpret_cast<uintptr_t>(record);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// The holder of a client's or session's list, or NONE.
uint32_t holder_of(const index_state& x, const void* record) noexcept {
  return x.holder_of.find(record_hash(record), [&](uint32_t h) {
    const holder& hd = x.holders[h];
    return hd.client == record || hd.session == record;
  });
}

filing filing_of(const index_state& x, uint32_t id) noexcept {
  const entry& e = x.entries[id];
  const holder& h = x.holders[e.holder];
  return filing{h.rank, e.pos, e.holder, e.sub};
}

uint32_t find_edge(const index_state& x, uint32_t parent, const char* p, size_t n) noexcept {
  return x.edges.find(edge_hash(parent, p, n), [&](uint32_t id) {
    const tree_node& child = x.nodes[id];
    return child.parent == parent && child.level.size() == n &&
           std::memcmp(child.level.data(), p, n) == 0;
  });
}

// A fresh node under parent, reusing an emptied one when there is one.
uint32_t new_node(index_state& x, uint32_t parent, const char* p, size_t n, bool plus_edge) {
  reserve_for(x.free_nodes, x.nodes.size() + 1);  // so that pruning never allocates
  uint32_t id;
  if (!x.free_nodes.empty()) {
    id = x.free_nodes.back();
    x.nodes[id].level.assign(p, n);
    x.free_nodes.pop_back();
  } else {
    tree_node node;
    node.level.assign(p, n);
    x.nodes.push_back(std::move(node));
    id = static_cast<uint32_t>(x.nodes.size() - 1);
  }
  tree_node& node = x.nodes[id];
  node.parent = parent;
  node.plus_edge = plus_edge;
  return id;
}

// The child of parent for this literal level, created if missing.
uint32_t edge_child(index_state& x, uint32_t parent, const char* p, size_t n) {
  uint32_t found = find_edge(x, parent, p, n);
  if (found != NONE) return found;
  uint32_t child = new_node(x, parent, p, n, false);
  try {
    x.edges.insert(edge_hash(parent, p, n), child);
  } catch (...) {
    x.free_nodes.push_back(child);
    throw;
  }
  x.nodes[parent].children += 1;
  return child;
}

uint32_t plus_child(index_state& x, uint32_t parent) {
  if (x.nodes[parent].plus == NONE) {
    uint32_t child = new_node(x, parent, "", 0, true);
    x.nodes[parent].plus = child;
    x.nodes[parent].children += 1;
  }
  return x.nodes[parent].plus;
}

// Takes emptied nodes out of the tree, from node up towards the root.
void prune(index_state& x, uint32_t node) noexcept {
  while (node != ROOT) {
    tree_node& n = x.nodes[node];
    if (!n.hash_entries.empty() || !n.end_entries.empty() || n.children != 0) return;
    uint32_t parent = n.parent;
    if (n.plus_edge) {
      x.nodes[parent].plus = NONE;
    } else {
      x.edges.erase(edge_hash(parent, n.level.data(), n.level.size()), node);
    }
    x.nodes[parent].children -= 1;
    n.parent = NONE;
    n.plus_edge = false;
    n.plus = NONE;
    n.level.clear();
    x.free_nodes.push_back(node);  // room reserved when the node was made
    node = parent;
  }
}

// Files a wildcard filter (one the filter check accepts) under the node its
// levels lead to.
void tree_insert(index_state& x, uint32_t id, const char* filter, size_t len) {
  uint32_t node = ROOT;
  size_t p = 0;
  for (;;) {
    const void* slash = std::memchr(filter + p, '/', len - p);
    size_t end =
        slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - filter) : len;
    size_t n = end - p;
    if (n == 1 && filter[p] == '#') {  // always the last level
      x.nodes[node].hash_entries.insert(filing_of(x, id));
      x.entries[id].node = node;
      x.entries[id].under_hash = true;
      x.tree_entries += 1;
      return;
    }
    node = n == 1 && filter[p] == '+' ? plus_child(x, node) : edge_child(x, node, filter + p, n);
    if (end == len) {
      x.nodes[node].end_entries.insert(filing_of(x, id));
      x.entries[id].node = node;
      x.entries[id].under_hash = false;
      x.tree_entries += 1;
      return;
    }
    p = end + 1;
  }
}

// What one pass over a filter tells: its length (sizeof filter when the
// fixed field is not terminated), and how it is indexed.
struct filter_scan {
  size_t len;
  filter_kind kind;
};

filter_scan scan(const subscription& sub) noexcept {
  const char* f = sub.filter_text();
  // A fixed field that is not terminated, or a long text that is no MQTT
  // string, is left to the plain match.
  const size_t len = sub.long_filter ? std::strlen(f) : strnlen(f, sizeof sub.filter);
  if (len == sizeof sub.filter && !sub.long_filter) {
    return filter_scan{len, filter_kind::unindexed};
  }
  if (len > UINT16_MAX) return filter_scan{0, filter_kind::unindexed};
  bool wild = false;
  for (size_t i = 0; i < len && !wild; ++i) wild = f[i] == '+' || f[i] == '#';
  if (!wild) return filter_scan{len, filter_kind::exact};
  return filter_scan{len, topic_filter_valid(f) ? filter_kind::tree : filter_kind::unindexed};
}

// A block of count entries: a freed one of that size, or fresh ones at the
// end. Room is reserved for the block's return, so that removal never
// allocates.
uint32_t new_block(index_state& x, uint32_t count) {
  if (count == 0) return 0;
  if (count <= POOLED_BLOCK_MAX) {
    if (x.free_blocks.size() <= count) {
      x.free_blocks.resize(POOLED_BLOCK_MAX + 1);
      x.blocks_made.resize(POOLED_BLOCK_MAX + 1);
    }
    std::vector<uint32_t>& pool = x.free_blocks[count];
    if (!pool.empty()) {
      uint32_t first = pool.back();
      pool.pop_back();
      return first;
    }
    reserve_for(pool, x.blocks_made[count] + 1);
  }
  size_t first = x.entries.size();
  if (first + count >= NONE) throw std::length_error("route index entries");
  reserve_for(x.entries, first + count);
  x.entries.resize(first + count);
  if (count <= POOLED_BLOCK_MAX) x.blocks_made[count] += 1;
  return static_cast<uint32_t>(first);
}

uint32_t new_holder(index_state& x) {
  if (!x.free_holders.empty()) {
    uint32_t id = x.free_holders.back();
    x.free_holders.pop_back();
    return id;
  }
  x.holders.emplace_back();
  return static_cast<uint32_t>(x.holders.size() - 1);
}

// The list of the exact filters with this hash, or NONE.
uint32_t exact_list(const index_state& x, size_t hash) noexcept {
  return x.exact.find(hash, [](uint32_t) { return true; });
}

// The list for this hash, made if missing.
filing_list& exact_list_for(index_state& x, size_t hash) {
  uint32_t list = exact_list(x, hash);
  if (list != NONE) return x.exact_lists[list];
  reserve_for(x.free_exact_lists, x.exact_lists.size() + 1);  // so that removal never allocates
  if (!x.free_exact_lists.empty()) {
    list = x.free_exact_lists.back();
    x.free_exact_lists.pop_back();
  } else {
    x.exact_lists.emplace_back();
    list = static_cast<uint32_t>(x.exact_lists.size() - 1);
  }
  try {
    x.exact.insert(hash, list);
  } catch (...) {
    x.free_exact_lists.push_back(list);
    throw;
  }
  return x.exact_lists[list];
}

void unfile(index_state& x, uint32_t id) noexcept {
  entry& e = x.entries[id];
  if (e.kind == filter_kind::exact) {
    uint32_t list = exact_list(x, e.hash);
    if (list != NONE) {
      x.exact_lists[list].erase(filing_of(x, id));
      if (x.exact_lists[list].empty()) {
        x.exact.erase(e.hash, list);
        x.free_exact_lists.push_back(list);  // room reserved when the list was made
      }
    }
  } else if (e.kind == filter_kind::tree && e.node != NONE) {
    tree_node& n = x.nodes[e.node];
    (e.under_hash ? n.hash_entries : n.end_entries).erase(filing_of(x, id));
    x.tree_entries -= 1;
    prune(x, e.node);
  }
}

// Takes a list's entries out of the index (reading nothing of the list, so
// it may already be freed).
void remove_holder(index_state& x, const void* record) noexcept {
  uint32_t h = holder_of(x, record);
  if (h == NONE) return;
  x.holder_of.erase(record_hash(record), h);
  holder& hd = x.holders[h];
  if (hd.unindexed) {
    auto u = std::find(x.unindexed.begin(), x.unindexed.end(), h);
    if (u != x.unindexed.end()) x.unindexed.erase(u);
  } else {
    for (uint32_t id = hd.first; id < hd.first + hd.count; ++id) {
      if (x.entries[id].sub != nullptr) unfile(x, id);
    }
    for (uint32_t id : hd.added) {
      if (x.entries[id].sub != nullptr) unfile(x, id);
    }
  }
  for (uint32_t id = hd.first; id < hd.first + hd.count; ++id) x.entries[id] = entry{};
  if (hd.count != 0 && hd.count <= POOLED_BLOCK_MAX) {
    x.free_blocks[hd.count].push_back(hd.first);  // room reserved when the block was made
  }
  for (uint32_t id : hd.added) {
    x.entries[id] = entry{};
    x.free_blocks[1].push_back(id);  // room reserved when the block was made
  }
  x.live_entries -= hd.live;
  x.holes -= hd.count + hd.added.size() - hd.live;
  hd = holder{};
  x.free_holders.push_back(h);
}

// Files a list's entries under the given rank; lists are filed in rank
// order by a rebuild, in any order when following a change.
void add_holder(index_state& x, mqtt_client* c, mqtt_session* s, const subscription* list,
                int64_t rank) REQUIRES(s_mutex) {
  if (list == nullptr) return;
  const void* record = c != nullptr ? static_cast<const void*>(c) : s;
  uint32_t count = 0;
  for (const subscription* sub = list; sub != nullptr; sub = sub->next) {
    // The filter text lies on another cache line than the link: fetched
    // now, it arrives while the walk follows the links.
    __builtin_prefetch(sub->filter);
    // Shared subscriptions deliver through their groups (routing/shared_groups.h).
    if (!subscription_is_shared(*sub)) count += 1;
  }
  // Positions run up from POS_BASE; the entry vector cannot hold more.
  if (count > UINT32_MAX - POS_BASE) throw std::length_error("route index list");
  reserve_for(x.free_holders, x.holders.size() + 1);  // so that removal never allocates
  uint32_t first = new_block(x, count);
  uint32_t h = NONE;
  try {
    h = new_holder(x);
    x.holder_of.insert(record_hash(record), h);
  } catch (...) {
    if (h != NONE) x.free_holders.push_back(h);
    if (count != 0 && count <= POOLED_BLOCK_MAX) x.free_blocks[count].push_back(first);
    throw;
  }
  x.holders[h] = holder{c, s, rank, first, count, false, count, POS_BASE, {}};
  x.live_entries += count;
  uint32_t id = first;
  bool indexable = true;
  for (const subscription* sub = list; sub != nullptr; sub = sub->next) {
    if (subscription_is_shared(*sub)) continue;
    filter_scan f = scan(*sub);
    indexable = indexable && f.kind != filter_kind::unindexed;
    entry& e = x.entries[id++];
    e = entry{};
    e.sub = sub;
    e.holder = h;
    e.pos = POS_BASE + (id - 1 - first);
    sub->route_entry = id - 1;
    e.len = static_cast<uint16_t>(f.len);
    e.kind = f.kind;
    if (f.kind == filter_kind::exact) {
      e.hash = text_hash(sub->filter_text(), f.len);
      x.exact.prefetch(e.hash);
    }
  }
  if (!indexable) {
    x.holders[h].unindexed = true;
    auto at =
        std::upper_bound(x.unindexed.begin(), x.unindexed.end(), rank,
                         [&x](int64_t r, uint32_t other) { return r < x.holders[other].rank; });
    x.unindexed.insert(at, h);
    return;
  }
  for (id = first; id < first + count; ++id) {
    entry& e = x.entries[id];
    if (e.kind == filter_kind::exact) {
      exact_list_for(x, e.hash).insert(filing{rank, e.pos, h, e.sub});
    } else {
      tree_insert(x, id, e.sub->filter_text(), e.len);
    }
  }
}

bool client_linked(const mqtt_client* c) noexcept REQUIRES(s_mutex) {
  return c->prev != nullptr || s_clients == c;
}

// A client's rank, when its place in s_clients is the one its serial says.
bool client_rank(const mqtt_client* c, int64_t* rank) noexcept {
  if (c->serial == 0) return false;
  if (c->next != nullptr && c->next->serial >= c->serial) return false;
  if (c->prev != nullptr && c->prev->serial <= c->serial) return false;
  *rank = -static_cast<int64_t>(c->serial);
  return true;
}

void clear(index_state& x) noexcept {
  x.built = 0;
  x.followable = false;
  x.entries.clear();
  x.live_entries = 0;
  x.holes = 0;
  x.free_blocks.clear();
  x.blocks_made.clear();
  x.holders.clear();
  x.free_holders.clear();
  x.holder_of.release();
  x.session_rank.clear();
  x.unindexed.clear();
  x.exact.release();
  x.exact_lists.clear();
  x.free_exact_lists.clear();
  x.nodes.clear();
  x.free_nodes.clear();
  x.edges.release();
  x.tree_entries = 0;
}

template <class T>
void trim(std::vector<T>& v) {
  // Gives back what a burst (thousands of filters, then gone) left behind.
  if (v.capacity() > 4096 && v.capacity() > 4 * v.size()) v.shrink_to_fit();
}

bool rebuild(index_state& x, uint64_t gen) noexcept REQUIRES(s_mutex) {
  size_t exact_before = x.exact.size();
  size_t edges_before = x.edges.size();
  size_t holders_before = x.holder_of.size();
  clear(x);
  try {
    // Sized for what the last index held, so a rebuild of the same lists
    // does not grow them step by step.
    x.exact.reset(exact_before);
    x.edges.reset(edges_before);
    x.holder_of.reset(holders_before);
    x.nodes.emplace_back();  // ROOT
    bool ordered = true;
    int64_t rank = 0;
    for (const mqtt_client* c = s_clients; c != nullptr && ordered; c = c->next) {
      ordered = client_rank(c, &rank);
    }
    // Records linked by hand are ranked by place, and no change is followed.
    int64_t place = -(int64_t{1} << 62);
    for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
      if (!ordered || !client_rank(c, &rank)) rank = place++;
      add_holder(x, c, nullptr, c->subs, rank);
    }
    // Ranked by place from the head, above the clients (which all rank
    // below zero), leaving room below for sessions created later.
    rank = SESSION_RANK_BASE;
    for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      x.session_rank.emplace(s, rank);
      add_holder(x, nullptr, s, s->subs, rank);
      rank += 1;
    }
    x.lowest_session_rank = SESSION_RANK_BASE;
    x.followable = ordered;
    trim(x.entries);
    trim(x.holders);
    trim(x.nodes);
    trim(x.walk);
    trim(x.found);
    trim(x.merged);
    trim(x.hits);
  } catch (...) {
    clear(x);
    return false;
  }
  x.built = gen;
  x.clients_head = s_clients;
  x.sessions_head = s_sessions;
  x.nodes_at_rebuild = x.nodes.size();
  x.rebuilds += 1;
  return true;
}

// The position of the first entry of an unindexed holder's list that
// matches, as the plain walk finds it; NONE when none does.
uint32_t first_match(const index_state& x, const holder& h, const char* topic) noexcept {
  for (uint32_t id = h.first; id < h.first + h.count; ++id) {
    if (mqtt_topic_matches(x.entries[id].sub->filter_text(), topic) != 0) return id;
  }
  return NONE;
}

bool is_current(const index_state& x, uint64_t gen) noexcept REQUIRES(s_mutex) {
  return x.built == gen && x.clients_head == s_clients && x.sessions_head == s_sessions;
}

// True when the index may be used for this fan-out, rebuilding it if the
// stale fan-outs since the last change have paid for a rebuild.
bool make_current(index_state& x) noexcept REQUIRES(s_mutex) {
  uint64_t gen = routing_generation();
  if (is_current(x, gen)) return true;
  if (gen != x.seen || s_clients != x.seen_clients_head || s_sessions != x.seen_sessions_head) {
    x.seen = gen;
    x.seen_clients_head = s_clients;
    x.seen_sessions_head = s_sessions;
    x.stale_uses = 0;
  }
  x.stale_uses += 1;
  if (x.rebuild_after == 0 || x.stale_uses < x.rebuild_after) return false;
  return rebuild(x, gen);
}

void end_run(index_state& x) {
  if (x.found.size() > (x.run_ends.empty() ? 0 : x.run_ends.back())) {
    x.run_ends.push_back(x.found.size());
  }
}

void take_run(index_state& x, const filing_list& run) {
  if (run.empty()) return;
  x.found.insert(x.found.end(), run.begin(), run.end());
  end_run(x);
}

// Every wildcard filter matching the topic, level by level. A node is
// reached by at most one path for a given topic, so the walk visits each
// node at most once. Filters beginning with "#" or "+" leave out the topics
// beginning with "$".
void tree_lookup(index_state& x, const char* topic, size_t topic_len) {
  if (x.tree_entries == 0) return;
  bool dollar = topic[0] == '$';
  x.walk.clear();
  x.walk.emplace_back(ROOT, 0);
  while (!x.walk.empty()) {
    auto [node_index, p] = x.walk.back();
    x.walk.pop_back();
    const tree_node& n = x.nodes[node_index];
    bool wildcards_allowed = node_index != ROOT || !dollar;
    if (wildcards_allowed) take_run(x, n.hash_entries);
    if (p > topic_len) {  // every level taken
      take_run(x, n.end_entries);
      continue;
    }
    const void* slash = std::memchr(topic + p, '/', topic_len - p);
    size_t end =
        slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - topic) : topic_len;
    // A node whose only child is "+" (or that has none) has no literal
    // edge to look for.
    if (n.children > (n.plus != NONE ? 1u : 0u)) {
      uint32_t literal = find_edge(x, node_index, topic + p, end - p);
      if (literal != NONE) x.walk.emplace_back(literal, end + 1);
    }
    if (n.plus != NONE && wildcards_allowed) x.walk.emplace_back(n.plus, end + 1);
  }
}

// Merges the sorted runs of found, pairwise, until one is left.
void merge_runs(index_state& x) {
  while (x.run_ends.size() > 1) {
    x.merged.resize(x.found.size());
    size_t kept = 0;
    size_t begin = 0;
    for (size_t r = 0; r < x.run_ends.size(); r += 2) {
      size_t mid = x.run_ends[r];
      size_t end = r + 1 < x.run_ends.size() ? x.run_ends[r + 1] : mid;
      std::merge(x.found.begin() + static_cast<ptrdiff_t>(begin),
                 x.found.begin() + static_cast<ptrdiff_t>(mid),
                 x.found.begin() + static_cast<ptrdiff_t>(mid),
                 x.found.begin() + static_cast<ptrdiff_t>(end),
                 x.merged.begin() + static_cast<ptrdiff_t>(begin), in_order);
      x.run_ends[kept++] = end;
      begin = end;
    }
    x.run_ends.resize(kept);
    x.found.swap(x.merged);
  }
}

void lookup(index_state& x, const char* topic) {
  x.hits.clear();
  x.found.clear();
  x.run_ends.clear();
  size_t topic_len = std::strlen(topic);
  size_t hash = text_hash(topic, topic_len);
  uint32_t list = exact_list(x, hash);
  if (list != NONE) {
    // A short filter is terminated within its array (initialized whole),
    // so comparing the topic's terminator too compares the lengths; the
    // array of a long one holds its first 255 bytes, so a long filter is
    // compared whole, and only with a long topic.
    for (const filing& f : x.exact_lists[list]) {
      if (f.sub == nullptr) continue;
      const bool same =
          topic_len < sizeof f.sub->filter
              ? std::memcmp(f.sub->filter, topic, topic_len + 1) == 0 && !f.sub->long_filter
              : f.sub->long_filter && std::strcmp(f.sub->long_filter.get(), topic) == 0;
      if (same) {
        x.found.push_back(f);
      }
    }
  }
  end_run(x);
  tree_lookup(x, topic, topic_len);
  for (uint32_t h : x.unindexed) {
    const holder& hd = x.holders[h];
    uint32_t id = first_match(x, hd, topic);
    if (id != NONE) x.found.push_back(filing{hd.rank, x.entries[id].pos, h, x.entries[id].sub});
  }
  end_run(x);
  merge_runs(x);
  // The first entry of each list is its first matching one; a list's
  // entries share its rank, which no other list has.
  const filing* last = nullptr;
  for (const filing& f : x.found) {
    if (last != nullptr && last->rank == f.rank) continue;
    last = &f;
    const holder& h = x.holders[f.holder];
    x.hits.push_back(route_hit{h.client, h.session, f.sub});
  }
}

// True when the change that began at `change` can still be followed.
bool following(const index_state& x, const routing_change& change) noexcept {
  return change.followable && x.followable && x.built == change.generation;
}

// Files a client's list again under its rank; false when its place in
// s_clients is not the one its serial says.
bool refile_client(index_state& x, mqtt_client* c) REQUIRES(s_mutex) {
  remove_holder(x, c);
  if (!client_linked(c)) return true;
  int64_t rank = 0;
  if (!client_rank(c, &rank)) return false;
  add_holder(x, c, nullptr, c->subs, rank);
  return true;
}

// Files a session's list again; a session new to the index must be the head
// of s_sessions, where session_create puts it.
bool refile_session(index_state& x, mqtt_session* s) REQUIRES(s_mutex) {
  remove_holder(x, s);
  auto known = x.session_rank.find(s);
  int64_t rank = 0;
  if (known != x.session_rank.end()) {
    rank = known->second;
  } else {
    if (s != s_sessions || x.lowest_session_rank <= 1) return false;
    rank = --x.lowest_session_rank;
    x.session_rank.emplace(s, rank);
  }
  add_holder(x, nullptr, s, s->subs, rank);
  return true;
}

// Files the `added` entries at the head of a client's list, put there since
// its list was last filed, below its lowest position. A list the index
// holds in full (unindexed), a client not ranked as filed, or a new filter
// the index cannot take has the list filed again whole instead.
bool file_head(index_state& x, mqtt_client* c, size_t added) REQUIRES(s_mutex) {
  const uint32_t h = holder_of(x, c);
  int64_t rank = 0;
  if (h == NONE || x.holders[h].unindexed || !client_linked(c) || !client_rank(c, &rank) ||
      rank != x.holders[h].rank) {
    return refile_client(x, c);
  }
  uint32_t filed = 0;
  size_t seen = 0;
  for (const subscription* sub = c->subs; sub != nullptr && seen < added; sub = sub->next, ++seen) {
    if (subscription_is_shared(*sub)) continue;
    if (scan(*sub).kind == filter_kind::unindexed) return refile_client(x, c);
    filed += 1;
  }
  if (x.holders[h].lowest_pos <= filed) return refile_client(x, c);
  reserve_for(x.holders[h].added, x.holders[h].added.size() + filed);
  uint32_t pos = x.holders[h].lowest_pos - filed;
  x.holders[h].lowest_pos = pos;
  seen = 0;
  for (const subscription* sub = c->subs; sub != nullptr && seen < added; sub = sub->next, ++seen) {
    if (subscription_is_shared(*sub)) continue;
    const filter_scan f = scan(*sub);
    const uint32_t id = new_block(x, 1);
    x.holders[h].added.push_back(id);  // within the room reserved above
    entry& e = x.entries[id];
    e = entry{};
    e.sub = sub;
    e.holder = h;
    e.pos = pos++;
    e.len = static_cast<uint16_t>(f.len);
    e.kind = f.kind;
    sub->route_entry = id;
    x.holders[h].live += 1;
    x.live_entries += 1;
    if (f.kind == filter_kind::exact) {
      e.hash = text_hash(sub->filter_text(), f.len);
      exact_list_for(x, e.hash).insert(filing_of(x, id));
    } else {
      tree_insert(x, id, sub->filter_text(), f.len);
    }
  }
  return true;
}

// Takes one entry of a client's list out, leaving its place empty; false
// when the index does not hold it where the entry says.
bool unfile_one(index_state& x, const mqtt_client* c, const subscription* sub) noexcept
    REQUIRES(s_mutex) {
  if (subscription_is_shared(*sub)) return true;  // never filed
  const uint32_t h = holder_of(x, c);
  if (h == NONE || x.holders[h].unindexed) return false;
  const uint32_t id = sub->route_entry;
  if (id >= x.entries.size() || x.entries[id].sub != sub || x.entries[id].holder != h) {
    return false;
  }
  unfile(x, id);
  x.entries[id] = entry{};
  x.live_entries -= 1;
  x.holes += 1;
  if (--x.holders[h].live == 0) remove_holder(x, c);
  return true;
}

}  // namespace

routing_change routing_change_begin() noexcept {
  index_state& x = state();
  if (x.open_changes++ > 0) return x.outermost;
  uint64_t gen = routing_generation();
  x.outermost = routing_change{gen, x.followable && is_current(x, gen)};
  return x.outermost;
}

void routing_change_drop(const routing_change& change, const mqtt_client* c) noexcept {
  index_state& x = state();
  if (c != nullptr && following(x, change)) remove_holder(x, c);
}

void routing_change_drop(const routing_change& change, const mqtt_session* s) noexcept {
  index_state& x = state();
  if (s == nullptr || !following(x, change)) return;
  remove_holder(x, s);
  x.session_rank.erase(s);
}

void routing_change_end(const routing_change& change, mqtt_client* c, mqtt_session* s) noexcept {
  index_state& x = state();
  const bool outermost = --x.open_changes == 0;
  if (!following(x, change)) return;
  bool kept = true;
  try {
    if (c != nullptr) kept = refile_client(x, c);
    if (kept && s != nullptr) kept = refile_session(x, s);
  } catch (...) {
    kept = false;
  }
  // Emptied nodes are reused; should the tree's storage still grow far
  // past its size at the last rebuild, a rebuild gives it back.
  if (x.nodes.size() > 2 * x.nodes_at_rebuild + 4096 && x.free_nodes.size() > x.nodes.size() / 2) {
    kept = false;
  }
  // Likewise for entry blocks no list of the same size came back for (the
  // places of entries removed from lists that stay count as used: a list
  // emptied a slice at a time is not rebuilt from half-way).
  if (x.entries.size() > 2 * (x.live_entries + x.holes) + 4096) kept = false;
  if (!kept) {
    clear(x);
    return;
  }
  // Only the outermost end has seen the whole change.
  if (!outermost) return;
  x.built = routing_generation();
  x.clients_head = s_clients;
  x.sessions_head = s_sessions;
  x.followed += 1;
}

void routing_change_file_head(const routing_change& change, mqtt_client* c, size_t added) noexcept {
  index_state& x = state();
  if (c == nullptr || added == 0 || !following(x, change)) return;
  bool kept = false;
  try {
    kept = file_head(x, c, added);
  } catch (...) {
    kept = false;
  }
  if (!kept) clear(x);
}

void routing_change_unfile(const routing_change& change, const mqtt_client* c,
                           const subscription* sub) noexcept {
  index_state& x = state();
  if (c == nullptr || sub == nullptr || !following(x, change)) return;
  if (!unfile_one(x, c, sub)) clear(x);
}

void routing_change_reserve(const routing_change& change, const routing_growth& growth) noexcept {
  index_state& x = state();
  if (!following(x, change)) return;
  try {
    x.entries.reserve(x.entries.size() + growth.entries);
    x.exact.reserve(x.exact.size() + growth.exact);
    x.exact_lists.reserve(x.exact_lists.size() + growth.exact);
    // Tree nodes are moved whole when their storage grows, so room is made
    // for every level a filter may add (memory that stays untouched until
    // used); wildcard filters share their first levels as a rule, so the
    // edge table, set up in full at once, is sized for two new levels each.
    x.nodes.reserve(x.nodes.size() + growth.levels);
    x.edges.reserve(x.edges.size() + 2 * growth.wildcard);
  } catch (...) {
    // Grows step by step instead.
  }
}

bool route_index_lookup(const char* topic, std::vector<route_hit>** hits) noexcept {
  index_state& x = state();
  if (topic == nullptr || !make_current(x)) return false;
  try {
    lookup(x, topic);
  } catch (...) {
    return false;
  }
  *hits = &x.hits;
  return true;
}

void test_route_rebuild_after(uint32_t n) noexcept { state().rebuild_after = n; }

uint64_t route_index_rebuilds() noexcept { return state().rebuilds; }

uint64_t route_index_followed() noexcept { return state().followed; }

}  // namespace bvm
