// The acknowledgements of QoS 1 and 2 from clients: PUBACK and PUBCOMP end a
// delivery to the client, PUBREC answers one at QoS 2, PUBREL releases a
// QoS 2 message the client published.
#include "config/settings.h"
#include "handlers/handlers.h"
#include "handlers/replies5.h"
#include "net/client.h"
#include "protocol/packets.h"
#include "session/receive_window.h"
#include "session/session.h"
#include "state/last_error.h"
#include "storage/storage.h"

namespace bvm {

// An acknowledgement without its identifier is ignored.
int handle_puback(mqtt_client* c, packet_reader r) noexcept {
  // Only a session records unacknowledged deliveries; a receive window
  // (full protocol mode) counts them for any client.
  if (c->session == nullptr && c->receive_maximum == 0) return 1;
  uint16_t id;
  if (!r.read_u16(&id)) return 1;
  if (c->session != nullptr) {
    mark_sessions_dirty();
    if (id != 0) session_ack(c->session, id);
  }
  window_release(c);
  return 1;
}

int handle_pubrel(mqtt_client* c, packet_reader r) noexcept {
  uint16_t id;
  if (!r.read_u16(&id)) return 1;
  // In the default mode no QoS 2 state is kept: the release is simply
  // completed. In full mode the identifier may be used again from now on.
  if (s_settings.full_protocol) {
    if (c->session != nullptr) mark_sessions_dirty();
    packet_id_set& pending = awaiting_release_of(c);
    const bool known = pending.contains(id);
    pending.erase(id);
    if (!known && full_level5(c)) {
      send_ack5(c, packet_type::PUBCOMP, id, reason::packet_identifier_not_found);
      return 1;
    }
  }
  send_reply(c, id_ack(packet_type::PUBCOMP, id));
  return 1;
}

// Full protocol mode: a subscriber received a QoS 2 delivery. The release
// is sent whether or not the delivery is still recorded (a client without a
// session keeps no record), as the PUBREC is all the client waits on; a
// level 5 client whose session holds no such delivery gets it with 0x92. A
// level 5 PUBREC with a failure reason (0x80 and above) ends the delivery
// instead: nothing follows it, and its slot in the client's window frees.
// A PUBREC answering a delivery recorded at QoS 1 breaks the protocol.
int handle_pubrec(mqtt_client* c, packet_reader r) noexcept {
  if (!s_settings.full_protocol) return 1;  // ignored, as it always was
  uint16_t id;
  if (!r.read_u16(&id) || id == 0) return 1;
  uint8_t code = 0;
  if (full_level5(c)) (void)r.read_u8(&code);
  const int sent_qos = c->session != nullptr ? session_sent_qos(c->session, id) : -1;
  if (sent_qos == 1) {
    set_last_error("PUBREC for a QoS 1 delivery; closing connection");
    if (full_level5(c))
      return disconnect_and_close(c, static_cast<uint8_t>(reason::protocol_error));
    mark_closing(c, close_reason::protocol_error);
    return -1;
  }
  if (c->session != nullptr) mark_sessions_dirty();
  if (code >= 0x80) {
    if (c->session != nullptr) session_ack(c->session, id);
    window_release(c);
    return 1;
  }
  if (c->session != nullptr) session_release(c->session, id);
  // A session that holds no delivery under this identifier: a level 5
  // client learns it from the release's reason code.
  if (sent_qos == 0 && full_level5(c)) {
    send_ack5(c, packet_type::PUBREL, id, reason::packet_identifier_not_found);
    return 1;
  }
  send_reply(c, pubrel(id));
  return 1;
}

// Full protocol mode: the end of a QoS 2 delivery.
int handle_pubcomp(mqtt_client* c, packet_reader r) noexcept {
  if (!s_settings.full_protocol) return 1;
  uint16_t id;
  if (!r.read_u16(&id) || id == 0) return 1;
  if (c->session != nullptr) {
    mark_sessions_dirty();
    session_ack(c->session, id);
  }
  window_release(c);
  return 1;
}

}  // namespace bvm
