// PUBLISH, PUBACK, PUBREL, PINGREQ and DISCONNECT from clients, and the
// host's mqtt_publish.
#include <cstring>

#include "base/text.h"
#include "brelvane_mqtt.h"
#include "broker/last_error.h"
#include "mqtt/handlers.h"
#include "mqtt/packets.h"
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

}  // namespace

// A PUBLISH too short for its topic or identifier is consumed and ignored.
int handle_publish(mqtt_client* c, uint8_t byte0, packet_reader r) noexcept {
  s_total_received += 1;
  c->conn_msgs_in += 1;
  int qos = publish_qos(byte0);
  if (qos == 2) return refuse_qos2(c);
  char topic[256];
  if (!r.read_whole_text(topic)) return 1;  // cut at 255 bytes and at a NUL
  uint16_t id = 0;
  // QoS 1, or the malformed 3, which is routed as offered and never acknowledged.
  if (qos > 0 && !r.read_u16(&id)) return 1;
  if (c->protocol_level == 5) r.skip_properties();
  const uint8_t* payload;
  size_t payload_len;
  r.read_rest(&payload, &payload_len);
  route_message(topic, payload, payload_len, qos, publish_retain(byte0), false, c->client_id);
  if (qos == 1) send_reply(c, id_ack(packet_type::PUBACK, id));
  return 1;
}

// An acknowledgement without its identifier is ignored.
int handle_puback(mqtt_client* c, packet_reader r) noexcept {
  // Only a session records unacknowledged deliveries.
  if (c->session == nullptr) return 1;
  uint16_t id;
  if (!r.read_u16(&id)) return 1;
  mark_sessions_dirty();
  if (id != 0) session_ack(c->session, id);
  return 1;
}

int handle_pubrel(mqtt_client* c, packet_reader r) noexcept {
  uint16_t id;
  if (!r.read_u16(&id)) return 1;
  // No QoS 2 state is kept: the release is simply completed.
  send_reply(c, id_ack(packet_type::PUBCOMP, id));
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
