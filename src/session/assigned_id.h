// The identifier the broker gives a client whose CONNECT carried an empty
// one: "client_N", N being the connection's socket number & 0xFFFF. A client
// may have chosen that very name itself; when it is held by another
// connection or by a stored session, the newcomer gets "client_N_K" instead,
// K the smallest number from 2 up that nobody holds, so that an assigned
// identifier never takes over someone else's connection or session.
#pragma once

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Writes the identifier for c into c->client_id.
void assign_client_id(mqtt_client* c) noexcept REQUIRES(s_mutex);

}  // namespace bvm
