// The shared forms of a fan-out's packets.
//
// A routed message goes to many subscribers in a few encodings (one per QoS
// and protocol level; QoS 1 copies differ only in their identifier). Each
// encoding that several subscribers get (the fan-out uses it for QoS 0) is
// turned into a shared block at most once and the same
// block goes to every client that gets those bytes: the packet itself for
// TCP and plain WebSocket clients (their pending output holds a reference,
// not a copy), and its compressed frame for permessage-deflate clients.
// That frame is compressed as if by a fresh stream, so it depends on the
// packet bytes alone and is compressed once, not once per subscriber. In
// full protocol mode the first deflate subscriber of an encoding gets it
// from its own stream instead (a message with one recipient keeps that
// client's context), and only the later ones share the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared_bytes.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

class fanout_cache {
 public:
  // Distinct encodings kept at once (the fan-out uses two: QoS 0 at level 4 and 5).
  static constexpr unsigned SLOTS = 4;

  fanout_cache() = default;
  fanout_cache(const fanout_cache&) = delete;
  fanout_cache& operator=(const fanout_cache&) = delete;

  // Sends one encoded packet to c, with the same bytes on the wire as
  // client_send_packet. The caller names the bytes by (slot, key): for the
  // life of the cache the same pair always comes with the same bytes, so a
  // block built for it is reused; a new key in a slot replaces the slot's
  // blocks (a QoS 1 encoding rewritten with the next identifier).
  void send(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes, size_t len) noexcept
      REQUIRES(s_mutex);
  // The same for a packet the caller already wrote into a shared block: the
  // block itself is what clients' output references, so it is not copied.
  void send(mqtt_client* c, unsigned slot, uint32_t key, const shared_bytes_ref& packet) noexcept
      REQUIRES(s_mutex);

 private:
  struct entry {
    uint32_t key = 0;
    bool used = false;
    bool own_served = false;  // a full mode deflate client took it from its own stream
    shared_bytes_ref packet;  // the packet as it is, once a client took it
    shared_bytes_ref frame;   // its compressed frame, once a deflate client took it
  };
  void send_in_slot(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes, size_t len,
                    const shared_bytes_ref* built) noexcept REQUIRES(s_mutex);

  entry slots_[SLOTS];
};

}  // namespace bvm
