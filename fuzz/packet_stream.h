// One client's packet stream handled as the network loop handles it, with
// the broker's shared state checked after every receive.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one fuzz input; full_protocol switches the broker's full protocol
// mode on for the run. Returns 0.
int packet_stream_run(const uint8_t* data, size_t size, bool full_protocol);
