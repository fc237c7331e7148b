// Routing: the one road every message takes into the broker (a client's
// PUBLISH, a will, the host's publish, a bridged message): recorded, stored
// as retained when flagged, then fanned out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

// How the copies handed to subscribers carry the RETAIN flag.
enum class retain_delivery : uint8_t {
  // RETAIN 0 on every copy; a Retain As Published subscription (full
  // protocol mode) gets the flag as published. A client's PUBLISH or will.
  cleared,
  // The flag as published on every copy: the host's publish, a bridged
  // message.
  as_published,
  // RETAIN 0 on every copy, whatever the subscription: a live update of a
  // value kept for later subscribers (the broker's status topics).
  never,
};

// What routing needs to know besides the message.
struct route_options {
  // The publishing connection's client identifier, for No Local (full
  // protocol mode); null when no connection published the message.
  const char* publisher = nullptr;
  retain_delivery retain = retain_delivery::cleared;
};

// Routes msg (not null): records it in the history and the storage log,
// stores or clears it as retained when it is flagged retain, and delivers it
// to the first matching subscription of every client and detached session
// (QoS 1 copies also into session queues). Topic, payload, QoS, RETAIN flag,
// origin and level 5 extras are the message's. A message is made where it
// enters the broker, outside s_mutex where the caller can; one that cannot
// be allocated is refused there (count_refused_no_memory), never routed.
void route(const message_ref& msg, const route_options& options) noexcept REQUIRES(s_mutex);

// Delivers msg (not null) without recording it: what route does after the
// history, the log and the retained store.
void dispatch_to_subscribers(const message_ref& msg, const route_options& options) noexcept
    REQUIRES(s_mutex);

// The same for a message made here from its parts, published by no
// connection, its RETAIN flag on every copy; nothing when memory is short.
// Tests and benchmarks drive the fan-out through it.
void dispatch_to_subscribers(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                             int retain) noexcept REQUIRES(s_mutex);

}  // namespace bvm
