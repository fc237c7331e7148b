#include "net/fanout_cache.h"

#include "net/client.h"
#include "net/ws_frames.h"

namespace bvm {

void fanout_cache::send(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes,
                        size_t len) noexcept {
  send_in_slot(c, slot, key, bytes, len, nullptr);
}

void fanout_cache::send(mqtt_client* c, unsigned slot, uint32_t key,
                        const shared_bytes_ref& packet) noexcept {
  if (!packet) return;
  send_in_slot(c, slot, key, packet->data(), packet->size(), &packet);
}

void fanout_cache::send_in_slot(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes,
                                size_t len, const shared_bytes_ref* built) noexcept {
  if (c == nullptr || !c->sock.valid()) return;
  if (len == 0 || slot >= SLOTS) {
    client_send_packet(c, bytes, len);
    return;
  }
  entry& e = slots_[slot];
  if (!e.used || e.key != key) e = entry{key, true, false, {}, {}};
  if (c->is_websocket != 0 && c->ws_deflate != 0) {
    if (c->ws_own_deflate != 0) {
      // The first such subscriber may be the only one: it gets the packet
      // from its own stream, which keeps its context; the later ones share
      // one frame compressed afresh.
      const bool share = e.own_served && ws_takes_shared_frame(c, len);
      e.own_served = true;
      if (!share) {
        ws_send_packet(c, bytes, len);
        return;
      }
    }
    if (!e.frame) e.frame = ws_compressed_frame(bytes, len);
    if (!e.frame) {
      // Not kept: the next subscriber tries again, as a packet of its own
      // would, and this one gets what ws_send_packet makes of it.
      ws_send_packet(c, bytes, len);
      return;
    }
    client_write_shared(c, nullptr, 0, e.frame);
    return;
  }
  // A small packet is copied into the client's output either way.
  if (len < CLIENT_SHARED_MIN) {
    client_send_packet(c, bytes, len);
    return;
  }
  if (!e.packet) e.packet = built != nullptr ? *built : shared_bytes::copy_of({bytes, len});
  if (!e.packet) {
    client_send_packet(c, bytes, len);
    return;
  }
  client_send_shared(c, e.packet);
}

}  // namespace bvm
