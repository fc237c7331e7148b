// Routing: the one road every message takes into the broker (a client's
// PUBLISH, a will, the host's publish): recorded, stored as retained when
// flagged, then fanned out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

// Makes the message's one shared value, records it in the history and the
// storage log, stores or clears it as retained when `retain` is set, and
// delivers it to the first matching subscription of every client and
// detached session (QoS 1 copies also into session queues), with the RETAIN bit
// `retain_to_subscribers` on every copy. `origin` is the publisher's client
// identifier ("broker" for the host).
void route_message(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                   bool retain, bool retain_to_subscribers, const char* origin) noexcept
    REQUIRES(s_mutex);

// The same with the message value made beforehand (outside s_mutex, where
// the caller can): msg holds the other arguments, or is null when memory was
// short.
void route_message(const message_ref& msg, const char* topic, const uint8_t* payload,
                   size_t payload_len, int qos, bool retain, bool retain_to_subscribers) noexcept
    REQUIRES(s_mutex);

// Delivers without recording: what route_message does after the history,
// the log and the retained store (tests and benchmarks drive it directly).
void dispatch_to_subscribers(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                             int retain) noexcept REQUIRES(s_mutex);

}  // namespace bvm
