// What leaves for a subscriber besides its bytes: the counters of outgoing
// packet identifiers, and a stored message encoded as the PUBLISH a
// subscriber at its level gets.
#pragma once

#include <cstdint>

#include "base/byte_buf.h"
#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Next outgoing packet identifier: 1..65535, one counter for all clients,
// kept across stop and start.
extern uint16_t s_out_pkt_id GUARDED_BY(s_mutex);

// Takes the current identifier and advances the counter (65535 -> 1).
uint16_t next_packet_id() noexcept REQUIRES(s_mutex);

// The identifier of the next QoS 1 or 2 delivery to c. The default mode
// draws from the broker-wide counter above. Full protocol mode numbers each
// session's deliveries (or a client's without a session) on their own,
// from 1, so what a client sees does not depend on other clients' traffic.
uint16_t next_packet_id_for(mqtt_client* c) noexcept REQUIRES(s_mutex);

// A stored message as the PUBLISH a subscriber at this level gets, under the
// topic fixed-size copies keep: with its properties at level 5 in full
// protocol mode (a broker switched back to the default mode sends what it
// always sent).
[[nodiscard]] bool build_message_packet(const message& m, int qos, uint8_t flags,
                                        uint16_t packet_id, int protocol_level,
                                        byte_buf* out) noexcept REQUIRES(s_mutex);

}  // namespace bvm
