// The level 5 Receive Maximum in full protocol mode: a client says how many
// QoS 1 and 2 deliveries it takes at once, and one more is a protocol error
// on its side (mosquitto's clients ask for 20). Deliveries past the window
// wait, in order, in the session queue (entries never sent) or, for a
// client without a session, in the client's held list, and go out as
// PUBACK and PUBCOMP free slots.
#pragma once

#include <cstdint>

#include "message/message.h"
#include "protocol/reader.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// The Receive Maximum of a level 5 CONNECT's property section, which r is
// positioned at (r itself is not moved): 65535 when absent, as the protocol
// defines; 0 when the section is malformed or gives 0.
uint16_t connect_receive_maximum(packet_reader r) noexcept;

// True when c keeps a window and it has no free slot.
bool window_full(const mqtt_client* c) noexcept REQUIRES(s_mutex);
// Takes a slot for a delivery being sent (nothing without a window).
void window_take(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Holds a delivery for a client without a session until a slot frees; the
// held list is bounded like a session queue (the oldest goes first).
void window_hold(mqtt_client* c, const message_ref& msg, int qos, int retain) noexcept
    REQUIRES(s_mutex);
// A PUBACK or PUBCOMP freed a slot: sends what waits, as far as it fits.
void window_release(mqtt_client* c) noexcept REQUIRES(s_mutex);

}  // namespace bvm
