// The keep-alive wheel: when each client's keep-alive or CONNECT deadline
// falls due, without looking at every client in every loop iteration.
//
// Clients hang on slots of SLOT_MS by the deadline they had when placed.
// Receiving bytes moves a deadline later and is not tracked here: when a
// slot falls due, each client on it is checked against its deadline as it is
// then and either closed or moved to the slot of its new deadline. A client
// whose deadline can move earlier (CONNECT accepted: the CONNECT deadline
// gives way to the keep-alive) is placed again by the loop.
//
// A client is closed when more than its limit has passed since its last
// activity (1.5 x keep-alive, in milliseconds) or since its accept (the
// CONNECT deadline): a slot is checked at most SLOT_MS after the deadline
// it holds, plus the loop's wait.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Places (or moves) c by its current deadline; takes it off the wheel when
// it has none (closing, or connected without a keep-alive).
void keep_alive_schedule(mqtt_client* c, int64_t now_ms) noexcept REQUIRES(s_mutex);
// Takes c off the wheel (a record about to be freed).
void keep_alive_forget(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Checks the clients on every slot that fell due up to now_ms: those past
// their deadline are marked closing and put on the attention list.
void keep_alive_sweep(int64_t now_ms) noexcept REQUIRES(s_mutex);

}  // namespace bvm
