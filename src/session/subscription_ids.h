// Subscription Identifiers (full protocol mode, level 5): which ones a
// delivery carries, and the PUBLISH packets that carry them.
#pragma once

#include <cstdint>

#include "base/byte_buf.h"
#include "message/message.h"
#include "protocol/properties.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct subscription;

// Whether deliveries to c may carry identifiers: full protocol mode, a
// level 5 client, and some subscription anywhere holding one (a broker
// without any pays this one check per delivery).
bool delivers_subscription_ids(const mqtt_client* c) noexcept REQUIRES(s_mutex);

// Adds one Subscription Identifier property for each subscription of `list`
// the delivery of `topic` is made for. With `hit` a shared subscription:
// only its own, since the group's copy is served on its own. Otherwise the
// identifiers of every ordinary subscription matching the topic, which are
// served by the one copy the client gets. Without `hit` (a delivery made
// later, from a queue or the retained store, whose route is no longer
// known): the ordinary ones, or when none matches, the shared ones that do.
// Returns how many were added.
size_t add_subscription_ids(property_writer& w, const subscription* list, const subscription* hit,
                            const char* topic) noexcept REQUIRES(s_mutex);

// A stored message as the PUBLISH c gets (build_message_packet), with the
// Subscription Identifiers of c's subscriptions matching its topic.
[[nodiscard]] bool build_delivery_packet(const mqtt_client* c, const message& m, int qos,
                                         uint8_t flags, uint16_t packet_id, byte_buf* out) noexcept
    REQUIRES(s_mutex);

}  // namespace bvm
