// CONNECTs held for the host's decision, as far as client records go: the
// open requests (id -> record, under s_mutex), a record leaving them when it
// is freed, and the refusal a held record gets at its deadline. Applying an
// answer is the protocol's business (handlers/connect_decisions.h).
#pragma once

#include <cstdint>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Records c as held under a new id (ids are never reused while the library
// is loaded, so an answer can never reach a later client) and returns it;
// 0 when memory is short (c is then not held).
uint64_t connect_hold_open(mqtt_client* c) noexcept REQUIRES(s_mutex);

// The held record with this id, or null.
mqtt_client* connect_hold_find(uint64_t request_id) noexcept REQUIRES(s_mutex);

// Ends c's hold: it leaves the open requests; the answer stays on the record.
void connect_hold_close(mqtt_client* c) noexcept REQUIRES(s_mutex);

// The keep-alive wheel found c's decision deadline passed: c is refused as
// not authorised when the loop next services it, and an answer from now on
// finds the request answered.
void connect_hold_expire(mqtt_client* c) noexcept REQUIRES(s_mutex);

}  // namespace bvm
