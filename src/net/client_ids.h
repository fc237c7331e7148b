// Connected clients by identifier, so that a CONNECT finds the connection
// it takes over without comparing its identifier with every client's.
//
// A record enters under its identifier when its CONNECT is accepted and
// leaves when it is freed. The table is chained through the records
// themselves: adding never allocates, and a table that cannot grow only
// makes its chains longer.
#pragma once

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Indexes c under c->client_id as it is now (again, should it be indexed).
void client_ids_add(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Takes c out of the index (nothing when it is not in it).
void client_ids_remove(mqtt_client* c) noexcept REQUIRES(s_mutex);
// The newest indexed record other than c with c's identifier, or null.
mqtt_client* client_ids_find_other(const mqtt_client* c) noexcept REQUIRES(s_mutex);
// The newest indexed record other than c with identifier id, or null.
mqtt_client* client_ids_find_other_with(const mqtt_client* c, const char* id) noexcept
    REQUIRES(s_mutex);

}  // namespace bvm
