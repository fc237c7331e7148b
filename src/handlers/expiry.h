// Time-driven ends in full protocol mode for level 5 clients: sessions that
// expire a while after their connection ended (Session Expiry Interval) and
// wills published a while after it (Will Delay Interval) unless the client
// comes back first.
#pragma once

#include <cstdint>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct mqtt_session;

// The connection of a session with an expiry just ended: a session whose
// interval is 0 ends now; others wait for expiry_sweep. Returns s, or null
// when it was freed here (s must not be used then).
[[nodiscard]] mqtt_session* session_connection_ended(mqtt_session* s) noexcept REQUIRES(s_mutex);

// Holds a will until delay_s seconds from now (the earlier of its delay and
// the end of its session).
void will_delay(const char* client_id, message_ref msg, int qos, bool retain,
                uint32_t delay_s) noexcept REQUIRES(s_mutex);

// A client connected under this identifier: a will it left waiting is not
// published.
void will_cancel(const char* client_id) noexcept REQUIRES(s_mutex);

// Ends expired sessions and publishes due wills; cheap when there are none,
// and does its work at most once a second. Called by the network loop.
void expiry_sweep(int64_t now_ms) noexcept REQUIRES(s_mutex);

// Drops waiting wills unpublished (the broker stops).
void will_clear_all() noexcept REQUIRES(s_mutex);

}  // namespace bvm
