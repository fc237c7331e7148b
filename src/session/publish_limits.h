// What a level 5 client asked of the PUBLISH packets it gets (full protocol
// mode): topic aliases in place of topics it has seen (its Topic Alias
// Maximum), and nothing larger than its Maximum Packet Size.
#pragma once

#include <cstdint>
#include <span>

#include "base/byte_buf.h"
#include "net/client.h"
#include "state/state.h"

namespace bvm {

// The one check on the send path: only a client that set either limit has
// its PUBLISH packets looked at again.
inline bool publish_needs_limits(const mqtt_client* c) noexcept {
  return c->v5 != nullptr && c->v5->adjusts_publish;
}

// How a PUBLISH leaves for such a client.
enum class publish_fit : uint8_t {
  as_built,   // send the packet as it is
  adjusted,   // send *out instead: the topic replaced by an alias
  too_large,  // larger than the client takes: discarded as if delivered
};

// Looks at one encoded PUBLISH for c. With allow_alias, a topic that has an
// alias goes as the alias alone, and one of the first distinct topics (up
// to the client's Topic Alias Maximum, at most OUTGOING_TOPIC_ALIASES) gets
// an alias set up with it. Packets that leave out of order with the others
// (the retained messages fed from the backlog) pass allow_alias false: an
// alias must reach the client set up before it is used. An alias is only
// set up when the packet carrying it fits. too_large is counted.
publish_fit fit_publish(mqtt_client* c, std::span<const uint8_t> packet, bool allow_alias,
                        byte_buf* out) noexcept REQUIRES(s_mutex);

// Sends one PUBLISH to c through fit_publish (client_send_packet); false
// when it was discarded as too large (or could not be adjusted).
bool send_publish_within_limits(mqtt_client* c, std::span<const uint8_t> packet) noexcept
    REQUIRES(s_mutex);

// True when a packet (not a PUBLISH) of this size may go to c: the replies
// have no optional part left once their Reason String is gone, so a reply
// larger than the client's Maximum Packet Size is left out (and counted).
bool reply_fits(mqtt_client* c, size_t size) noexcept REQUIRES(s_mutex);

// PUBLISH packets and replies left out because they were larger than the
// client's Maximum Packet Size, since the library was loaded.
int64_t oversize_discarded() noexcept REQUIRES(s_mutex);

}  // namespace bvm
