// Compressed frames shared across one fan-out.
//
// A routed message goes to many subscribers in a few encodings (one per QoS
// and protocol level; QoS 1 copies differ only in their identifier). With
// permessage-deflate every outgoing packet is compressed as if by a fresh
// stream, so its compressed frame depends on the packet bytes alone: it is
// built once per distinct encoding and the same frame goes to every deflate
// client that gets those bytes, instead of compressing the packet once per
// subscriber.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared_bytes.h"
#include "broker/state.h"

namespace bvm {

struct mqtt_client;

class ws_frame_cache {
 public:
  // Distinct encodings a fan-out keeps at once: QoS 0 and 1, level 5 or not.
  static constexpr unsigned SLOTS = 4;

  ws_frame_cache() = default;
  ws_frame_cache(const ws_frame_cache&) = delete;
  ws_frame_cache& operator=(const ws_frame_cache&) = delete;

  // Sends one encoded packet to c exactly as client_send_packet would. The
  // caller names the bytes by (slot, key): for the life of the cache the
  // same pair always comes with the same bytes, so a compressed frame built
  // for it is reused; a new key in a slot replaces the slot's frame (a QoS 1
  // encoding rewritten with the next identifier).
  void send(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes, size_t len) noexcept
      REQUIRES(s_mutex);

 private:
  struct entry {
    shared_bytes_ref frame;  // null: not built (or the build failed)
    uint32_t key = 0;
  };
  entry slots_[SLOTS];
};

}  // namespace bvm
