// Failed password checks per source address (max_auth_failures_per_address,
// auth_failure_window_ms). Each address has a window that opens with its
// first failure; once the address has had the limit of failures in it, a
// CONNECT from there that carries a user name or password is refused as not
// authorised without being checked, until the window ends. A guesser gets
// a bounded number of tries per window and address, and the password
// workers stay free for everyone else; a correct password from that address
// is refused for what is left of the window at most. Clients without
// credentials are never affected.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// True when c's address is past the limit now (never without a limit).
bool auth_failures_blocked(const mqtt_client* c, int64_t now_ms) noexcept REQUIRES(s_mutex);

// Counts one failed password check from c's address (nothing without a
// limit).
void auth_failure_record(const mqtt_client* c, int64_t now_ms) noexcept REQUIRES(s_mutex);

// Refuses c's CONNECT as blocked: not authorised (level 5: 0x87; level 4:
// 5), counted in the counters report.
void auth_failures_refuse(mqtt_client* c) noexcept REQUIRES(s_mutex);

// CONNECTs refused by auth_failures_refuse since the library was loaded.
int64_t auth_failures_refused_total() noexcept REQUIRES(s_mutex);

// Forgets every address (a start begins with none).
void auth_failures_clear() noexcept REQUIRES(s_mutex);

}  // namespace bvm
