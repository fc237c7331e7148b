// The state a level 5 connection keeps in full protocol mode, apart from the
// client record: only such connections pay for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/server_features.h"

namespace bvm {

// Lets a topic table be searched by a view of a packet's bytes, without
// making a string of them first.
struct topic_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct level5_client {
  // Request Problem Information: false when the client asked to get no
  // Reason String or User Property except on PUBLISH, CONNACK, DISCONNECT.
  bool problem_information = true;
  // The largest packet the client takes (Maximum Packet Size); 0: no limit
  // beyond the protocol's.
  uint32_t maximum_packet_size = 0;
  // Session Expiry Interval in force, seconds (0: the session ends with the
  // connection).
  uint32_t session_expiry = 0;
  // Topic aliases the client set up, indexed by alias - 1; an empty string
  // is an alias not set.
  std::array<std::string, server_features::TOPIC_ALIAS_MAXIMUM> aliases;
  // The client's Topic Alias Maximum: how many aliases the broker may use
  // towards it (0: none).
  uint16_t topic_alias_maximum = 0;
  // Set when a Maximum Packet Size or a Topic Alias Maximum was given: only
  // then is a PUBLISH looked at again before it goes to this client.
  bool adjusts_publish = false;
  // The aliases the broker set up towards the client: topic -> alias.
  std::unordered_map<std::string, uint16_t, topic_hash, std::equal_to<>> sent_aliases;
};

}  // namespace bvm
