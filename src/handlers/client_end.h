// The end of a connection at the MQTT level.
#pragma once

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Tears a record down: closes the socket (after writing what it takes of
// pending output), publishes an armed will, gives the subscriptions back to
// a bound session, and frees the record. The caller has unlinked it.
void free_client(mqtt_client* c) noexcept REQUIRES(s_mutex);

}  // namespace bvm
