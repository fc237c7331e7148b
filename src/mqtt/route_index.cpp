// The index behind the fan-out. It is rebuilt whole from the lists rather
// than kept up to date change by change: subscriptions change seldom next to
// the messages routed through them, and a rebuild that reads only the lists
// themselves cannot drift from them.
//
// Every subscription is posted once, under its position in the fan-out's
// order (lists in order, entries in list order): exact filters by the hash
// of their text, wildcard filters in a tree with one level of the filter per
// edge. A lookup gathers the positions of every filter that matches the
// topic, in sorted runs, merges them, and keeps the first position of each
// list: the same lists in the same order with the same first match as the
// plain walk, at a cost that follows the filters that can match.
#include "mqtt/route_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "base/no_destructor.h"
#include "message/subscription.h"
#include "mqtt/session.h"
#include "mqtt/topic.h"
#include "net/client.h"

namespace bvm {
namespace {

// A fan-out after a change walks the lists until the walks have cost about
// as much as a rebuild (hashing every filter into its bucket or its tree
// node: about one and a half to three plain walks, BM_dispatch_after_change
// and BM_route_scale_after_change), so a burst of connections or
// subscriptions between messages is not paid for with a rebuild per
// message, and steady churn costs at most about one and a half plain walks
// per message.
constexpr uint32_t DEFAULT_REBUILD_AFTER = 4;

constexpr uint32_t NO_NODE = UINT32_MAX;
constexpr uint32_t ROOT = 0;

enum class filter_kind : uint8_t { exact, tree, unindexed };

// One subscription, at its position in the fan-out's order.
struct entry {
  const subscription* sub;
  uint32_t holder;
  uint16_t len;  // filter length; sizeof filter when not terminated
  filter_kind kind;
};

// One non-empty list, in the fan-out's order; its entries are
// entries[first .. first + count), in list order. A list holding a filter
// the tree cannot take (not terminated, or a wildcard where the filter
// check would not have let one be) is matched in full by the matcher, as
// the plain walk does, and has none of its entries posted.
struct holder {
  mqtt_client* client;
  mqtt_session* session;
  uint32_t first;
  uint32_t count;
};

// An exact filter, in the bucket its hash selects.
struct posting {
  size_t hash;
  uint32_t entry;
};

// A node of the wildcard tree: the filters whose levels so far lead here.
// Its postings are tree_postings[hash_first ..) for the filters whose next
// and last level is "#" (matching whatever is left of the topic, nothing
// included), then [end_first ..) for the filters that end here; both in
// entry order.
struct tree_node {
  uint32_t plus = NO_NODE;  // the child for a "+" level
  uint32_t hash_first = 0;
  uint32_t hash_count = 0;
  uint32_t end_first = 0;
  uint32_t end_count = 0;
};

// A literal level below a node, in an open-addressed table keyed by the
// parent and the level's text (which stays inside the subscription's filter).
struct tree_edge {
  const char* text = nullptr;
  uint32_t len = 0;
  uint32_t parent = 0;
  uint32_t child = NO_NODE;  // NO_NODE: a free slot
  uint32_t tag = 0;          // high hash bits, to skip most text compares
};

// Where a built filter lands: its node, and whether under "#".
struct tree_mark {
  uint32_t node;
  uint32_t entry;
  bool hash;
};

struct index_state {
  uint64_t built = 0;  // generation mirrored; 0 = none
  const mqtt_client* clients_head = nullptr;
  const mqtt_session* sessions_head = nullptr;
  // The change the stale fan-outs below are counted against.
  uint64_t seen = 0;
  const mqtt_client* seen_clients_head = nullptr;
  const mqtt_session* seen_sessions_head = nullptr;
  uint32_t stale_uses = 0;
  uint32_t rebuild_after = DEFAULT_REBUILD_AFTER;
  uint64_t rebuilds = 0;

  std::vector<holder> holders;
  std::vector<entry> entries;
  std::vector<uint32_t> unindexed;  // holders matched in full, ascending
  // Exact filters by bucket (the low bits of the hash), each bucket in
  // entry order: bucket b is exact[b == 0 ? 0 : bucket_ends[b - 1] ..
  // bucket_ends[b]). Filled by counting, which keeps a rebuild linear.
  std::vector<posting> exact;
  std::vector<uint32_t> bucket_ends;
  std::vector<tree_node> nodes;  // [ROOT] always present once built
  std::vector<tree_edge> edges;  // size a power of two, at most half full
  std::vector<uint32_t> tree_postings;
  // Rebuild scratch: the exact filters in entry order, and where the
  // wildcard filters went in the tree.
  std::vector<posting> unbucketed;
  std::vector<tree_mark> marks;
  size_t edge_mask = 0;
  size_t edge_count = 0;
  size_t bucket_mask = 0;

  // Lookup scratch: matching entries in sorted runs (run_ends), merged.
  std::vector<uint32_t> found;
  std::vector<uint32_t> merged;
  std::vector<size_t> run_ends;
  std::vector<std::pair<uint32_t, size_t>> walk;  // nodes to visit, with where the level begins
  std::vector<route_hit> hits;                    // the last lookup's result
};

index_state& state() noexcept {
  static no_destructor<index_state> s;
  return *s;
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

uint32_t find_edge(const index_state& x, uint32_t parent, const char* p, size_t n) noexcept {
  if (x.edges.empty()) return NO_NODE;
  uint64_t h = edge_hash(parent, p, n);
  auto tag = static_cast<uint32_t>(h >> 32);
  for (size_t i = h & x.edge_mask;; i = (i + 1) & x.edge_mask) {
    const tree_edge& e = x.edges[i];
    if (e.child == NO_NODE) return NO_NODE;
    if (e.tag == tag && e.parent == parent && e.len == n && std::memcmp(e.text, p, n) == 0) {
      return e.child;
    }
  }
}

// Doubles the edge table, keeping it at most half full.
void grow_edges(index_state& x) {
  std::vector<tree_edge> old(x.edges.size() * 2);
  old.swap(x.edges);
  x.edge_mask = x.edges.size() - 1;
  for (const tree_edge& e : old) {
    if (e.child == NO_NODE) continue;
    size_t i = edge_hash(e.parent, e.text, e.len) & x.edge_mask;
    while (x.edges[i].child != NO_NODE) i = (i + 1) & x.edge_mask;
    x.edges[i] = e;
  }
}

// The child of parent for this literal level, created if missing.
uint32_t edge_child(index_state& x, uint32_t parent, const char* p, size_t n) {
  if (2 * (x.edge_count + 1) > x.edges.size()) grow_edges(x);
  uint64_t h = edge_hash(parent, p, n);
  auto tag = static_cast<uint32_t>(h >> 32);
  size_t i = h & x.edge_mask;
  for (;; i = (i + 1) & x.edge_mask) {
    const tree_edge& e = x.edges[i];
    if (e.child == NO_NODE) break;
    if (e.tag == tag && e.parent == parent && e.len == n && std::memcmp(e.text, p, n) == 0) {
      return e.child;
    }
  }
  auto child = static_cast<uint32_t>(x.nodes.size());
  x.nodes.emplace_back();
  x.edges[i] = tree_edge{p, static_cast<uint32_t>(n), parent, child, tag};
  x.edge_count += 1;
  return child;
}

uint32_t plus_child(index_state& x, uint32_t parent) {
  if (x.nodes[parent].plus == NO_NODE) {
    auto child = static_cast<uint32_t>(x.nodes.size());
    x.nodes.emplace_back();
    x.nodes[parent].plus = child;
  }
  return x.nodes[parent].plus;
}

// Files a wildcard filter (one the filter check accepts) under the node its
// levels lead to.
void tree_insert(index_state& x, uint32_t entry_index, const char* filter, size_t len) {
  uint32_t node = ROOT;
  size_t p = 0;
  for (;;) {
    const void* slash = std::memchr(filter + p, '/', len - p);
    size_t end =
        slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - filter) : len;
    size_t n = end - p;
    if (n == 1 && filter[p] == '#') {  // always the last level
      x.nodes[node].hash_count += 1;
      x.marks.push_back(tree_mark{node, entry_index, true});
      return;
    }
    node = n == 1 && filter[p] == '+' ? plus_child(x, node) : edge_child(x, node, filter + p, n);
    if (end == len) {
      x.nodes[node].end_count += 1;
      x.marks.push_back(tree_mark{node, entry_index, false});
      return;
    }
    p = end + 1;
  }
}

// What one pass over a filter tells: its length (sizeof filter when not
// terminated), and how it is indexed.
struct filter_scan {
  size_t len;
  filter_kind kind;
};

filter_scan scan(const subscription& sub) noexcept {
  const char* f = sub.filter;
  size_t len = 0;
  bool wild = false;
  for (; len < sizeof sub.filter && f[len] != '\0'; ++len) {
    wild = wild || f[len] == '+' || f[len] == '#';
  }
  if (len == sizeof sub.filter) return filter_scan{len, filter_kind::unindexed};
  if (!wild) return filter_scan{len, filter_kind::exact};
  return filter_scan{len, topic_filter_valid(f) ? filter_kind::tree : filter_kind::unindexed};
}

// Adds one list's entries and files them, while the list is still in the
// cache.
void add_list(index_state& x, mqtt_client* c, mqtt_session* s, const subscription* list)
    REQUIRES(s_mutex) {
  if (list == nullptr) return;
  auto h = static_cast<uint32_t>(x.holders.size());
  auto first = static_cast<uint32_t>(x.entries.size());
  bool indexable = true;
  for (const subscription* sub = list; sub != nullptr; sub = sub->next) {
    // Shared subscriptions deliver through their groups (mqtt/shared_groups.h).
    if (subscription_is_shared(*sub)) continue;
    filter_scan f = scan(*sub);
    indexable = indexable && f.kind != filter_kind::unindexed;
    x.entries.push_back(entry{sub, h, static_cast<uint16_t>(f.len), f.kind});
  }
  auto count = static_cast<uint32_t>(x.entries.size()) - first;
  x.holders.push_back(holder{c, s, first, count});
  if (!indexable) {
    x.unindexed.push_back(h);
    return;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    const entry& e = x.entries[i];
    if (e.kind == filter_kind::exact) {
      x.unbucketed.push_back(posting{text_hash(e.sub->filter, e.len), i});
    } else {
      tree_insert(x, i, e.sub->filter, e.len);
    }
  }
}

// Files the exact filters add_list set aside into their buckets.
void build_buckets(index_state& x) {
  size_t buckets = 16;
  while (buckets < x.unbucketed.size()) buckets *= 2;
  x.bucket_mask = buckets - 1;
  x.bucket_ends.assign(buckets, 0);
  for (const posting& p : x.unbucketed) x.bucket_ends[p.hash & x.bucket_mask] += 1;
  uint32_t at = 0;
  for (uint32_t& end : x.bucket_ends) {  // each bucket's start, for now
    uint32_t count = end;
    end = at;
    at += count;
  }
  x.exact.resize(at);
  // Filling moves every start to its bucket's end.
  for (const posting& p : x.unbucketed) x.exact[x.bucket_ends[p.hash & x.bucket_mask]++] = p;
}

// An empty tree, its edge table sized for as many edges as the last one had
// (growing when there are more).
void start_tree(index_state& x) {
  size_t slots = 16;
  while (slots < 2 * x.edge_count) slots *= 2;
  x.edges.assign(slots, tree_edge{});
  x.edge_mask = slots - 1;
  x.edge_count = 0;
  x.nodes.assign(1, tree_node{});
}

// Gives every node its share of the wildcard filters' postings.
void finish_tree(index_state& x) {
  // Every node's postings in one array, by counting; the marks are in entry
  // order, and so is each node's share.
  uint32_t at = 0;
  for (tree_node& n : x.nodes) {
    n.hash_first = at;
    at += n.hash_count;
    n.end_first = at;
    at += n.end_count;
    n.hash_count = 0;
    n.end_count = 0;
  }
  x.tree_postings.resize(at);
  for (const tree_mark& m : x.marks) {
    tree_node& n = x.nodes[m.node];
    if (m.hash) {
      x.tree_postings[n.hash_first + n.hash_count++] = m.entry;
    } else {
      x.tree_postings[n.end_first + n.end_count++] = m.entry;
    }
  }
}

template <class T>
void trim(std::vector<T>& v) {
  // Gives back what a burst (thousands of filters, then gone) left behind.
  if (v.capacity() > 4096 && v.capacity() > 4 * v.size()) v.shrink_to_fit();
}

bool rebuild(index_state& x, uint64_t gen) noexcept REQUIRES(s_mutex) {
  x.built = 0;
  x.holders.clear();
  x.entries.clear();
  x.unindexed.clear();
  x.exact.clear();
  x.unbucketed.clear();
  x.marks.clear();
  try {
    start_tree(x);
    for (mqtt_client* c = s_clients; c != nullptr; c = c->next) add_list(x, c, nullptr, c->subs);
    for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      add_list(x, nullptr, s, s->subs);
    }
    build_buckets(x);
    finish_tree(x);
    trim(x.holders);
    trim(x.entries);
    trim(x.unindexed);
    trim(x.exact);
    trim(x.unbucketed);
    trim(x.bucket_ends);
    trim(x.nodes);
    trim(x.edges);
    trim(x.tree_postings);
    trim(x.marks);
    trim(x.walk);
    trim(x.found);
    trim(x.merged);
    trim(x.hits);
  } catch (...) {
    return false;
  }
  x.built = gen;
  x.clients_head = s_clients;
  x.sessions_head = s_sessions;
  x.rebuilds += 1;
  return true;
}

// The position of the first entry of an unindexed holder's list that
// matches, as the plain walk finds it; NO_NODE when none does.
uint32_t first_match(const index_state& x, const holder& h, const char* topic) noexcept {
  for (uint32_t i = h.first; i < h.first + h.count; ++i) {
    if (mqtt_topic_matches(x.entries[i].sub->filter, topic) != 0) return i;
  }
  return NO_NODE;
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

void take_postings(index_state& x, uint32_t first, uint32_t count) {
  if (count == 0) return;
  x.found.insert(x.found.end(), x.tree_postings.begin() + first,
                 x.tree_postings.begin() + first + count);
  end_run(x);
}

// Every wildcard filter matching the topic, level by level. A node is
// reached by at most one path for a given topic, so the walk visits each
// node at most once. Filters beginning with "#" or "+" leave out the topics
// beginning with "$".
void tree_lookup(index_state& x, const char* topic, size_t topic_len) {
  if (x.nodes.empty()) return;
  bool dollar = topic[0] == '$';
  x.walk.clear();
  x.walk.emplace_back(ROOT, 0);
  while (!x.walk.empty()) {
    auto [node_index, p] = x.walk.back();
    x.walk.pop_back();
    const tree_node& n = x.nodes[node_index];
    bool wildcards_allowed = node_index != ROOT || !dollar;
    if (wildcards_allowed) take_postings(x, n.hash_first, n.hash_count);
    if (p > topic_len) {  // every level taken
      take_postings(x, n.end_first, n.end_count);
      continue;
    }
    const void* slash = std::memchr(topic + p, '/', topic_len - p);
    size_t end =
        slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - topic) : topic_len;
    uint32_t literal = find_edge(x, node_index, topic + p, end - p);
    if (literal != NO_NODE) x.walk.emplace_back(literal, end + 1);
    if (n.plus != NO_NODE && wildcards_allowed) x.walk.emplace_back(n.plus, end + 1);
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
                 x.merged.begin() + static_cast<ptrdiff_t>(begin));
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
  size_t b = hash & x.bucket_mask;
  for (uint32_t i = b == 0 ? 0 : x.bucket_ends[b - 1]; i < x.bucket_ends[b]; ++i) {
    const posting& p = x.exact[i];
    const entry& e = x.entries[p.entry];
    if (p.hash == hash && e.len == topic_len && std::memcmp(e.sub->filter, topic, topic_len) == 0) {
      x.found.push_back(p.entry);
    }
  }
  end_run(x);
  tree_lookup(x, topic, topic_len);
  for (uint32_t h : x.unindexed) {
    uint32_t i = first_match(x, x.holders[h], topic);
    if (i != NO_NODE) x.found.push_back(i);
  }
  end_run(x);
  merge_runs(x);
  // The first position of each list is its first matching entry.
  uint32_t last = NO_NODE;
  for (uint32_t i : x.found) {
    const entry& e = x.entries[i];
    if (e.holder == last) continue;
    last = e.holder;
    const holder& h = x.holders[e.holder];
    x.hits.push_back(route_hit{h.client, h.session, e.sub});
  }
}

}  // namespace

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

}  // namespace bvm
