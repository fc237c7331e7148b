// PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, PINGREQ and DISCONNECT from clients, and the
// host's mqtt_publish.
#include <cstring>

#include "base/text.h"
#include "brelvane_mqtt.h"
#include "broker/last_error.h"
#include "mqtt/handlers.h"
#include "mqtt/packets.h"
#include "mqtt/receive_window.h"
#include "mqtt/route.h"
#include "mqtt/session.h"
#include "net/client.h"
#include "storage/storage.h"

namespace bvm {

void send_reply(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept {
  client_send_packet(c, bytes, len);
}

namespace {

// QoS 2 is not supported: the client is told so at level 5 and closed.
int refuse_qos2(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  set_last_error("QoS 2 not supported; closing connection");
  if (c->protocol_level == 5) send_reply(c, DISCONNECT_QOS_NOT_SUPPORTED_PACKET);
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// The most QoS 2 messages one client may have published and not yet
// released: the per-session queue limit, so that state stays as bounded as
// the queue itself.
size_t awaiting_release_limit() noexcept REQUIRES(s_mutex) {
  const int64_t limit = s_settings.max_queued_messages;
  return limit < 65535 ? static_cast<size_t>(limit) : size_t{65535};
}

// Full protocol mode, QoS 2 received: the message is routed when its
// PUBLISH arrives and its identifier is kept until the PUBREL, so that a
// resent PUBLISH (the client did not see our PUBREC) is answered without
// routing it again. Routing at once holds two bytes per message instead of
// the message, and subscribers do not wait for the release round trip.
int receive_qos2(mqtt_client* c, uint16_t id, const char* topic, const uint8_t* payload,
                 size_t payload_len, bool retain) noexcept REQUIRES(s_mutex) {
  packet_id_set& pending = awaiting_release_of(c);
  if (c->session != nullptr) mark_sessions_dirty();
  if (!pending.contains(id)) {
    if (!pending.insert(id, awaiting_release_limit())) {
      set_last_error("Too many QoS 2 messages awaiting release; closing connection");
      mark_closing(c, close_reason::protocol_error);
      return -1;
    }
    route_message(topic, payload, payload_len, 2, retain, false, c->client_id);
  }
  send_reply(c, id_ack(packet_type::PUBREC, id));
  return 1;
}

}  // namespace

// A PUBLISH too short for its topic or identifier is consumed and ignored.
int handle_publish(mqtt_client* c, uint8_t byte0, packet_reader r) noexcept {
  s_total_received += 1;
  c->conn_msgs_in += 1;
  int qos = publish_qos(byte0);
  const bool full = s_settings.full_protocol;
  if (qos == 2 && !full) return refuse_qos2(c);
  char topic[256];
  if (!r.read_whole_text(topic)) return 1;  // cut at 255 bytes and at a NUL
  uint16_t id = 0;
  // QoS 1, or the malformed 3, which is routed as offered and never acknowledged.
  if (qos > 0 && !r.read_u16(&id)) return 1;
  if (qos == 2 && id == 0) return 1;  // no identifier to answer with
  if (c->protocol_level == 5) r.skip_properties();
  const uint8_t* payload;
  size_t payload_len;
  r.read_rest(&payload, &payload_len);
  if (qos == 2) return receive_qos2(c, id, topic, payload, payload_len, publish_retain(byte0));
  route_message(topic, payload, payload_len, qos, publish_retain(byte0), false, c->client_id);
  if (qos == 1) send_reply(c, id_ack(packet_type::PUBACK, id));
  return 1;
}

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
    awaiting_release_of(c).erase(id);
  }
  send_reply(c, id_ack(packet_type::PUBCOMP, id));
  return 1;
}

// Full protocol mode: a subscriber received a QoS 2 delivery. The release
// is sent whether or not the delivery is still recorded (a client without a
// session keeps no record), as the PUBREC is all the client waits on.
int handle_pubrec(mqtt_client* c, packet_reader r) noexcept {
  if (!s_settings.full_protocol) return 1;  // ignored, as it always was
  uint16_t id;
  if (!r.read_u16(&id) || id == 0) return 1;
  if (c->session != nullptr) {
    mark_sessions_dirty();
    session_release(c->session, id);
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

int handle_pingreq(mqtt_client* c) noexcept {
  send_reply(c, PINGRESP_PACKET);
  return 1;
}

int handle_disconnect(mqtt_client* c) noexcept {
  c->will_flag = 0;
  mark_closing(c, close_reason::clean);
  return 1;
}

}  // namespace bvm

extern "C" BV_EXPORT int mqtt_publish(const char* topic, const char* payload, int qos, int retain) {
  using namespace bvm;
  if (topic == nullptr || topic[0] == '\0') {
    set_last_error("Invalid topic name");
    return -1;
  }
  // Any other value would reach subscribers as a PUBLISH with invalid QoS
  // bits (a negative one sets both) and sit in the history as such.
  if (qos < 0 || qos > 2) {
    set_last_error("Invalid QoS");
    return -1;
  }
  size_t len = payload == nullptr ? 0 : std::strlen(payload);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload);
  // The copy of the payload is made before the lock: it grows with the bytes.
  message_ref msg = message::make(topic, bytes, len, qos, retain != 0, "broker");
  lock_guard lock(s_mutex);
  s_total_published += 1;
  route_message(msg, topic, bytes, len, qos, retain != 0, retain != 0);
  return 0;
}
