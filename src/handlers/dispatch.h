// The packets of a client's byte stream: each complete one cut from the
// front and handed to its handler (handlers/handlers.h), CONNECT first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buf.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Handles the packet at the front of bytes (len >= 2; *consumed preset to 0).
// Returns 0 when the packet is not complete yet, or is a PUBLISH its
// client's publish rate holds back (the client is paused), 1 after one packet (its
// full size in *consumed; the handler may have set `closing`), -1 on a
// protocol error with `closing` set.
int process_single_mqtt_packet(mqtt_client* c, const uint8_t* bytes, size_t len,
                               size_t* consumed) noexcept REQUIRES(s_mutex);

// Handles every complete packet at the front of buf and removes them. With
// stop_at_closing, stops as soon as the client is marked closing (the
// WebSocket path); the TCP path goes on, so packets after a DISCONNECT in the
// same read are still handled.
void cut_packets(mqtt_client* c, byte_buf* buf, bool stop_at_closing = false) noexcept
    REQUIRES(s_mutex);

// cut_packets for the WebSocket reader's byte stream (a packet_sink): stops
// at the first packet after which the client is closing.
void cut_ws_packets(mqtt_client* c, byte_buf* stream) noexcept REQUIRES(s_mutex);

}  // namespace bvm
