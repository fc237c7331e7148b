#include "handlers/dispatch.h"

#include <cassert>

#include "config/settings.h"
#include "handlers/connect_decisions.h"
#include "handlers/handlers.h"
#include "handlers/replies5.h"
#include "net/client.h"
#include "net/publish_rate.h"
#include "os/clock.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/strict_rules.h"
#include "state/last_error.h"

namespace bvm {

namespace {

int close_client(mqtt_client* c) noexcept {
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// Full protocol mode: a packet that breaks the rules closes the
// connection, a level 5 client first told why.
int close_for(mqtt_client* c, rule_breach breach) noexcept REQUIRES(s_mutex) {
  set_last_error("Packet breaks the protocol rules; closing connection");
  if (c->protocol_level == 5) return disconnect_and_close(c, static_cast<uint8_t>(breach));
  return close_client(c);
}

// Hands one complete packet to its handler. Before CONNECT only a CONNECT is
// accepted; after it, a second one is a protocol error.
int dispatch(mqtt_client* c, uint8_t first_byte, packet_reader r) noexcept REQUIRES(s_mutex) {
  packet_type type = packet_type_of(first_byte);
  if (c->connected == 0) {
    // Full mode: a CONNECT's reserved fixed-header flags are all 0.
    if (s_settings.full_protocol && (first_byte & 0x0F) != 0) return close_client(c);
    if (type == packet_type::CONNECT) return handle_connect(c, r);
    return close_client(c);
  }
  // A request handled in slices was checked when it first came.
  if (s_settings.full_protocol && c->task == nullptr) {
    const rule_breach breach = check_packet_rules(first_byte, r, c->protocol_level);
    if (breach != rule_breach::none) return close_for(c, breach);
  }
  switch (type) {
    case packet_type::CONNECT:
      return close_client(c);
    case packet_type::PUBLISH:
      return handle_publish(c, first_byte, r);
    case packet_type::PUBACK:
      return handle_puback(c, r);
    case packet_type::PUBREL:
      return handle_pubrel(c, r);
    case packet_type::PUBREC:
      return handle_pubrec(c, r);
    case packet_type::PUBCOMP:
      return handle_pubcomp(c, r);
    case packet_type::SUBSCRIBE:
      return handle_subscribe(c, r);
    case packet_type::UNSUBSCRIBE:
      return handle_unsubscribe(c, r);
    case packet_type::PINGREQ:
      return handle_pingreq(c);
    case packet_type::DISCONNECT:
      return handle_disconnect(c, r);
    default:
      // Packets only a server sends and the reserved types 0 and 15:
      // consumed, ignored.
      return 1;
  }
}

// Under a publish rate limit: false when a complete PUBLISH of `size` bytes
// from a connected client finds its bucket empty, which pauses the client
// (the packet and everything behind it wait).
bool within_publish_rate(mqtt_client* c, uint8_t first, size_t size) noexcept REQUIRES(s_mutex) {
  if (c->connected == 0 || packet_type_of(first) != packet_type::PUBLISH ||
      !publish_rate_limited()) {
    return true;
  }
  return publish_rate_admit(c, size, os::mono_millis());
}

}  // namespace

int process_single_mqtt_packet(mqtt_client* c, const uint8_t* bytes, size_t len,
                               size_t* consumed) noexcept {
  assert(len >= 2);
  uint32_t remaining_length;
  size_t length_bytes;
  // At most four length bytes; a continuation bit on the fourth is ignored.
  if (mqtt_decode_varlen(bytes + 1, len - 1, &remaining_length, &length_bytes) != 0) return 0;
  // The text names the constant whatever the limit: hosts match on it.
  if (remaining_length > s_settings.max_packet_size) {
    set_last_error("Remaining Length exceeds MAX_PAYLOAD_LEN");
    return close_client(c);
  }
  size_t header_len = 1 + length_bytes;
  if (len - header_len < remaining_length) return 0;
  if (!within_publish_rate(c, bytes[0], header_len + remaining_length)) return 0;
  *consumed = header_len + remaining_length;
  return dispatch(c, bytes[0], packet_reader{bytes + header_len, remaining_length});
}

void cut_packets(mqtt_client* c, byte_buf* buf, bool stop_at_closing) noexcept {
  // A CONNECT held for the host's decision: what the client sent after it
  // stays unread until the answer lets it in (a refusal discards it).
  if (!connect_decision_settle(c)) return;
  size_t off = 0;
  while (buf->size() - off >= 2) {
    if (stop_at_closing && c->closing != 0) break;
    if (c->decision.request_id != 0) break;
    size_t consumed = 0;
    int r = process_single_mqtt_packet(c, buf->data() + off, buf->size() - off, &consumed);
    if (r <= 0 || consumed == 0) break;
    off += consumed;
  }
  // Compact once per batch rather than after every packet.
  buf->consume_front(off);
}

void cut_ws_packets(mqtt_client* c, byte_buf* stream) noexcept { cut_packets(c, stream, true); }

}  // namespace bvm
