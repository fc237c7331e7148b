// Admission: the sockets accepted and not yet past their CONNECT.
//
// A socket holds a client slot from its accept, and until its CONNECT it has
// proved nothing: sockets that never speak, reopened as the CONNECT deadline
// closes them, would keep every slot busy and real clients out. With
// max_pending_connects or max_pending_connects_per_address set, the loop
// tracks such sockets here, in accept order overall and per source address,
// and closes the oldest one to make room for a newcomer rather than turn the
// newcomer away. Without either setting nothing is tracked.
//
// A socket leaves the set when its CONNECT arrives (whatever the broker then
// decides about it) or when its record is destroyed.
#pragma once

#include <cstddef>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// True when either admission limit is set.
bool admission_limited() noexcept REQUIRES(s_mutex);

// The socket to close so that one more from `address` (numeric text) stays
// within the limits: a pending socket of that address when its own limit is
// reached, else one of all when the total is; null when one more fits. The
// caller closes it and asks again. The choice is the oldest socket that has
// sent nothing, or the oldest when all have sent something: a client whose
// CONNECT arrived while the loop was accepting is read before it could be
// chosen.
mqtt_client* admission_victim(const char* address) noexcept REQUIRES(s_mutex);

// The pending socket to close at max_clients, chosen as above; null when
// there is none.
mqtt_client* admission_oldest() noexcept REQUIRES(s_mutex);

// Counts c, just accepted from `address`, as pending. False when memory is
// short: c is then not tracked (and cannot be chosen to make room).
bool admission_enter(mqtt_client* c, const char* address) noexcept REQUIRES(s_mutex);

// Takes c out of the set; nothing when it is not in it.
void admission_leave(mqtt_client* c) noexcept REQUIRES(s_mutex);

// Sockets pending now.
size_t admission_pending() noexcept REQUIRES(s_mutex);

}  // namespace bvm
