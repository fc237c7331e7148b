// Telling the fan-out's index (routing/route_index.h) what a change to the
// subscription lists touched, so that it can follow the change in place
// instead of being rebuilt from every list. A subscribe, an unsubscribe, a
// connection coming or going then costs what the lists it touched hold, not
// what all of them do.
//
// The pattern, with s_mutex held throughout:
//
//   routing_change change = routing_change_begin();
//   ... change the lists, calling routing_changed() as always ...
//   routing_change_end(change, client, session);  // re-reads these two
//
// Every begin is paired with exactly one end. A record about to be freed is
// forgotten first with routing_change_drop,
// and is never passed to routing_change_end afterwards. Changes nest: one
// begun inside another (a teardown that detaches and frees a session) is
// part of the outermost one, and only the outermost end leaves the index
// current. The index follows only when it was current at the outermost
// begin and nothing it was not told about happened since (a rebuild, a
// change made without this pattern); otherwise it stays stale until a
// rebuild, so a change made without telling it costs time, never a wrong
// delivery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct mqtt_session;
struct subscription;

struct routing_change {
  uint64_t generation = 0;  // routing_generation() at the begin
  bool followable = false;  // the index was current then
};

routing_change routing_change_begin() noexcept REQUIRES(s_mutex);

// Forgets what the index holds of a record that is about to be freed.
void routing_change_drop(const routing_change& change, const mqtt_client* c) noexcept
    REQUIRES(s_mutex);
void routing_change_drop(const routing_change& change, const mqtt_session* s) noexcept
    REQUIRES(s_mutex);

// What a request of many filters may add to the index: entries, exact and
// wildcard filters among them, and the levels of the wildcard filters (up
// to 4 each), each of which may need a tree node.
struct routing_growth {
  size_t entries = 0;
  size_t exact = 0;
  size_t wildcard = 0;
  size_t levels = 0;
};

// Makes room for that growth at once, so that the slices of the request
// that follow add to the index without its tables being rehashed or moved
// part-way (a cost that follows the whole index, not the slice).
void routing_change_reserve(const routing_change& change, const routing_growth& growth) noexcept
    REQUIRES(s_mutex);

// A client's list gained `added` entries at its head (SUBSCRIBE): they are
// filed on their own, without refiling the rest. Called before the end,
// which is then given no client.
void routing_change_file_head(const routing_change& change, mqtt_client* c, size_t added) noexcept
    REQUIRES(s_mutex);

// One entry of a client's list is about to be removed and freed
// (UNSUBSCRIBE): it alone is taken out of the index. The end is then given
// no client.
void routing_change_unfile(const routing_change& change, const mqtt_client* c,
                           const subscription* sub) noexcept REQUIRES(s_mutex);

// Re-reads the list of the client and of the session (either may be null):
// a client no longer in s_clients is forgotten; a session must still be in
// s_sessions (a session being freed is dropped instead).
void routing_change_end(const routing_change& change, mqtt_client* c, mqtt_session* s) noexcept
    REQUIRES(s_mutex);

}  // namespace bvm
