#include "net/ws_frame_cache.h"

#include "net/client.h"
#include "net/ws_frames.h"

namespace bvm {

void ws_frame_cache::send(mqtt_client* c, unsigned slot, uint32_t key, const uint8_t* bytes,
                          size_t len) noexcept {
  if (c == nullptr || !c->sock.valid()) return;
  if (c->is_websocket == 0 || c->ws_deflate == 0 || len == 0 || slot >= SLOTS) {
    client_send_packet(c, bytes, len);
    return;
  }
  entry& e = slots_[slot];
  if (!e.frame || e.key != key) {
    e.frame = ws_compressed_frame(bytes, len);
    e.key = key;
    if (!e.frame) {
      // Not kept: the next subscriber tries again, as a packet of its own
      // would, and this one gets what ws_send_packet makes of it.
      ws_send_packet(c, bytes, len);
      return;
    }
  }
  client_write(c, e.frame->data(), e.frame->size());
}

}  // namespace bvm
