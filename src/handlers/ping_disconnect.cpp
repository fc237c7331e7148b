// PINGREQ and DISCONNECT from clients: the keep-alive's answer, and the
// client's own end of its connection (at level 5 in full protocol mode with
// a reason code and a last change to its session's expiry).
#include "config/server_features.h"
#include "handlers/handlers.h"
#include "handlers/replies5.h"
#include "net/client.h"
#include "protocol/packets.h"
#include "protocol/properties.h"
#include "session/session.h"
#include "storage/storage.h"

namespace bvm {

int handle_pingreq(mqtt_client* c) noexcept {
  send_reply(c, PINGRESP_PACKET);
  return 1;
}

int handle_disconnect(mqtt_client* c, packet_reader r) noexcept {
  if (full_level5(c)) {
    // The reason code (0 when absent), then the properties, which may
    // change the Session Expiry Interval, though not from 0 to more.
    uint8_t code = 0;
    (void)r.read_u8(&code);
    property_set props;
    const property_error bad = props.parse(r, property_place::disconnect);
    if (bad != property_error::none) return disconnect_and_close(c, static_cast<uint8_t>(bad));
    if (props.has(property_id::session_expiry_interval)) {
      const uint32_t asked = props.get(property_id::session_expiry_interval).number;
      const uint32_t was = c->session != nullptr ? c->session->expiry_interval : 0;
      if (was == 0 && asked != 0) {
        return disconnect_and_close(c, static_cast<uint8_t>(reason::protocol_error));
      }
      if (c->session != nullptr) {
        c->session->expiry_interval = asked < server_features::SESSION_EXPIRY_MAXIMUM
                                          ? asked
                                          : server_features::SESSION_EXPIRY_MAXIMUM;
        mark_sessions_dirty();
      }
    }
    // Only a normal disconnection (0x00) discards the will; 0x04 asks for
    // it, and the error codes leave it armed like a broken connection.
    if (code == 0x00) c->will_flag = 0;
    mark_closing(c, close_reason::clean);
    return 1;
  }
  c->will_flag = 0;
  mark_closing(c, close_reason::clean);
  return 1;
}

}  // namespace bvm
