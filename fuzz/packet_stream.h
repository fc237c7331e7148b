// One client's packet stream handled as the network loop handles it, with
// the broker's shared state checked after every receive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

namespace bvm {
struct mqtt_client;
}

// Runs one fuzz input; full_protocol switches the broker's full protocol
// mode on for the run. Returns 0.
int packet_stream_run(const uint8_t* data, size_t size, bool full_protocol);

// The loop's handling of one receive: the bytes join the client's input
// (the input cap closes the client), held in a buffer of exactly their
// size so that a read past them is caught, then the complete packets are
// handled; with per_packet each in an allocation of exactly its own size.
void packet_stream_receive(bvm::mqtt_client* c, const uint8_t* p, size_t n, bool per_packet)
    REQUIRES(bvm::s_mutex);
