// The subscription index the fan-out consults instead of matching every
// list: exact filters are found by their text, wildcard filters in a tree
// by topic level, so a message costs what the filters that can match it
// cost, not what all of them do. The lists found are visited in the
// fan-out's order (s_clients, then s_sessions), each with its first matching
// subscription, exactly as a walk matching every list in turn would find
// them. A list holding a filter the subscribe check would have refused (the
// session lists a snapshot brings back are not checked again) is matched in
// full instead.
//
// The index mirrors the lists and holds raw pointers into them, so it is
// only used while it is known to be current: every change to which lists
// exist, what they hold or their order calls routing_changed(). A change
// made inside routing_change_begin/end (routing/routing_change.h) is followed
// in place; after any other, the next fan-out either walks the lists plainly
// or rebuilds the index. A stale index is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/subscription.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct mqtt_session;

// routing_changed() (declared in state/state.h) invalidates the index:
// one relaxed counter increment, safe from any thread.

// A list with a subscription matching the topic, and its first such entry.
// `client` is set for a list of s_clients (`session` is then null); for a
// list of s_sessions, `session` is set and `client` is null.
struct route_hit {
  mqtt_client* client = nullptr;
  mqtt_session* session = nullptr;
  const subscription* sub = nullptr;
};

// Fills *hits with every list whose first matching subscription exists, in
// the fan-out's order, and returns true; false when the index is stale and
// should not be rebuilt yet, or memory ran short (*hits is then unusable and
// the caller walks the lists itself). The hits stay valid until the next
// change to the lists.
bool route_index_lookup(const char* topic, std::vector<route_hit>** hits) noexcept
    REQUIRES(s_mutex);

// Test seam: a stale index is rebuilt at the nth fan-out after a change
// (1 = at the first; 0 = never, every fan-out walks the lists). The default
// lets a burst of changes pass without rebuilding after each of them.
void test_route_rebuild_after(uint32_t n) noexcept REQUIRES(s_mutex);
// Number of index rebuilds since the library was loaded.
uint64_t route_index_rebuilds() noexcept REQUIRES(s_mutex);
// Number of changes the index followed in place since the library was loaded.
uint64_t route_index_followed() noexcept REQUIRES(s_mutex);

}  // namespace bvm
