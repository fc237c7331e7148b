// What leaves for a subscriber besides its bytes: the broker-wide counter of
// outgoing packet identifiers, and a stored message encoded as the PUBLISH a
// subscriber at its level gets.
#pragma once

#include <cstdint>

#include "base/byte_buf.h"
#include "message/message.h"
#include "state/state.h"

namespace bvm {

// Next outgoing packet identifier: 1..65535, one counter for all clients,
// kept across stop and start.
extern uint16_t s_out_pkt_id GUARDED_BY(s_mutex);

// Takes the current identifier and advances the counter (65535 -> 1).
uint16_t next_packet_id() noexcept REQUIRES(s_mutex);

// A stored message as the PUBLISH a subscriber at this level gets, under the
// topic fixed-size copies keep: with its properties at level 5 in full
// protocol mode (a broker switched back to the default mode sends what it
// always sent).
[[nodiscard]] bool build_message_packet(const message& m, int qos, uint8_t flags,
                                        uint16_t packet_id, int protocol_level,
                                        byte_buf* out) noexcept REQUIRES(s_mutex);

}  // namespace bvm
