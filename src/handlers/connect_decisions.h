// Host decisions on CONNECT (configuration key "connect_decisions"): a
// CONNECT the built-in checks let through is held, the host is asked with a
// connect request event, and its answer (brelvane_connect_decide, any
// thread) is applied by the network thread, which alone may finish a
// CONNECT: a take-over frees other records.
//
// The open requests (net/connect_holds.h) map their id to the held record,
// under s_mutex. The decide call writes the answer on the record and marks
// it to be resumed; the loop's reader applies it before it reads any later
// packet of that client. A record freed while held leaves the map, so a
// late answer finds nothing. The CONNECT deadline of a held client is its
// decision deadline, kept by the keep-alive wheel.
#pragma once

#include <cstdint>
#include <string_view>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Holds c's CONNECT: records the request, gives c its decision deadline on
// the keep-alive wheel and queues the connect request event. False when the
// request could not be recorded (memory short); c is then not held.
[[nodiscard]] bool connect_decision_hold(mqtt_client* c, std::string_view username,
                                         std::string_view password, bool clean,
                                         bool assigned_id) noexcept REQUIRES(s_mutex);

// Writes the answer on the CONNECT held under request_id, if it is still
// waiting, and marks the record to be resumed by the network thread. False
// when no CONNECT waits under that id.
bool connect_hold_answer(uint64_t request_id, int answer) noexcept REQUIRES(s_mutex);

// Called before c's input is cut into packets: true when c goes on (it was
// not held, or it was just let in); false while it waits for the answer or
// after a refusal (c is then closing).
bool connect_decision_settle(mqtt_client* c) noexcept REQUIRES(s_mutex);

// Whether a decision value is one brelvane_connect_decide takes: 0 (allow)
// or an MQTT 5 CONNACK refusal code.
bool connect_decision_valid(int decision) noexcept;

// The level 4 return code nearest to an MQTT 5 CONNACK refusal code.
uint8_t connect_refusal_v4_code(uint8_t v5_code) noexcept;

}  // namespace bvm
