// What a level 5 CONNECT brings in full protocol mode: the properties of the
// CONNECT and of its will, checked and kept, and the CONNACK's properties,
// which tell the client what this broker offers.
#pragma once

#include <cstdint>

#include "protocol/reader.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct client_will;

// Reads the CONNECT's property section at r and keeps what the client asked
// for in c->v5 (created here) and c->receive_maximum. Returns 0, or the
// CONNACK reason code the connection is refused with.
uint8_t read_connect_properties(mqtt_client* c, packet_reader& r) noexcept REQUIRES(s_mutex);

// Reads the will's property section at r into w. Returns 0, or the CONNACK
// reason code the connection is refused with.
uint8_t read_will_properties(client_will* w, packet_reader& r) noexcept;

// The session this client gets: the Session Expiry Interval it asked for,
// within the broker's maximum (seconds; 0: none outlives the connection).
uint32_t granted_session_expiry(const mqtt_client* c) noexcept;

// The successful CONNACK: session present, then the properties.
// assigned_id: the broker chose the client identifier, which the client
// is told.
void send_connack_success(mqtt_client* c, bool session_present, bool assigned_id) noexcept
    REQUIRES(s_mutex);

}  // namespace bvm
