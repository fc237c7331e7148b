// What this broker tells a level 5 client it offers, in CONNACK (full
// protocol mode). Kept in one place so that a feature that arrives changes
// one line here and every CONNACK says so at once.
#pragma once

#include <cstdint>

namespace bvm {

struct server_features {
  // QoS 2 both ways in full protocol mode.
  static constexpr uint8_t MAXIMUM_QOS = 2;
  // The retained store is always on.
  static constexpr bool RETAIN_AVAILABLE = true;
  // Filters with + and # are accepted.
  static constexpr bool WILDCARD_SUBSCRIPTIONS = true;
  // $share/NAME/FILTER delivers each message to one member of the group.
  static constexpr bool SHARED_SUBSCRIPTIONS = true;
  // A SUBSCRIBE's Subscription Identifier comes back with every message
  // the subscription delivers.
  static constexpr bool SUBSCRIPTION_IDENTIFIERS = true;
  // How many topic aliases a client may set up on its connection: a table
  // of this many topics per client that uses them.
  static constexpr uint16_t TOPIC_ALIAS_MAXIMUM = 16;
  // The longest Session Expiry Interval granted, in seconds (a week): a
  // client asking for more, or for "never" (0xFFFFFFFF), is told this.
  static constexpr uint32_t SESSION_EXPIRY_MAXIMUM = 7 * 24 * 3600;
  // The most topic aliases the broker uses towards one client that allows
  // them (fewer when the client's Topic Alias Maximum is lower): the first
  // this many distinct topics it sends, kept for the connection.
  static constexpr uint16_t OUTGOING_TOPIC_ALIASES = 64;
};

}  // namespace bvm
