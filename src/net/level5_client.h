// The state a level 5 connection keeps in full protocol mode, apart from the
// client record: only such connections pay for it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "broker/server_features.h"

namespace bvm {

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
};

}  // namespace bvm
