// Password checks off the network thread. A CONNECT whose password the
// password file must verify is held (net/connect_holds.h) while a small
// pool of worker threads hashes it, so a slow hash (a $7$ entry with a
// million iterations costs half a second) stalls only the client that gave
// it, not every other one. A worker changes nothing but the held record's
// answer, under s_mutex, and wakes the loop, which finishes the CONNECT
// (connect_decision_settle) before it reads any later packet of that
// client. A record freed meanwhile leaves the open holds, so a late answer
// finds nothing.
#pragma once

#include <memory>
#include <string_view>

#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct password_set;

// Holds c's CONNECT until passwords has checked username and password.
// for_host: the host decides next (connect_decisions), so the name and
// password are kept for its request. False when the check could not be
// queued (memory short, or PASSWORD_CHECKS_QUEUED checks already waiting);
// c is then not held.
[[nodiscard]] bool password_check_hold(mqtt_client* c,
                                       std::shared_ptr<const password_set> passwords,
                                       std::string_view username, std::string_view password,
                                       bool clean, bool assigned_id, bool for_host) noexcept
    REQUIRES(s_mutex);

// Checks waiting at most; one more is refused as server busy, so a flood of
// CONNECTs with passwords costs bounded memory.
inline constexpr size_t PASSWORD_CHECKS_QUEUED = 1024;

// Ends the workers (they start with the first check) and drops the checks
// still waiting; their clients are freed by the stop anyway.
void password_checks_stop() noexcept EXCLUDES(s_mutex);

}  // namespace bvm
