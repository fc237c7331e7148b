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
// With own_message (the receiving client published the message) No Local
// subscriptions are left out: they do not deliver it, and only the
// subscriptions a delivery is made for name themselves in it.
// Returns how many were added.
size_t add_subscription_ids(property_writer& w, const subscription* list, const subscription* hit,
                            const char* topic, bool own_message) noexcept REQUIRES(s_mutex);

// A stored message as the PUBLISH c gets (build_message_packet), with the
// Subscription Identifiers of c's subscriptions matching its topic (without
// the No Local ones when own_message, as above).
[[nodiscard]] bool build_delivery_packet(const mqtt_client* c, const message& m, int qos,
                                         uint8_t flags, uint16_t packet_id, byte_buf* out,
                                         bool own_message = false) noexcept REQUIRES(s_mutex);

// Whether m, waiting in c's queue, is c's own message: it came from a
// connection under c's client identifier.
bool is_own_message(const mqtt_client* c, const message& m) noexcept;

}  // namespace bvm
