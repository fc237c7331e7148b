#include "handlers/replies5.h"

#include <array>

#include "base/byte_buf.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "net/client.h"
#include "session/publish_limits.h"
#include "state/last_error.h"

namespace bvm {

// Every reply, at any level, goes through here (handlers/handlers.h).
void send_reply(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept {
  // A level 5 client's Maximum Packet Size holds for every packet.
  if (c->v5 != nullptr && !reply_fits(c, len)) return;
  client_send_packet(c, bytes, len);
}

namespace {

// A whole packet: the first byte, the Remaining Length, then the body.
void send_framed(mqtt_client* c, uint8_t first_byte, const byte_buf& body) noexcept
    REQUIRES(s_mutex) {
  byte_buf packet;
  uint8_t length[4];
  const size_t n = encode_varint(static_cast<uint32_t>(body.size()), length);
  if (!packet.reserve_exact(1 + n + body.size())) return;
  packet.append_within_capacity(&first_byte, 1);
  packet.append_within_capacity(length, n);
  if (!body.empty()) packet.append_within_capacity(body.data(), body.size());
  send_reply(c, packet.data(), packet.size());
}

}  // namespace

bool full_level5(const mqtt_client* c) noexcept {
  return s_settings.full_protocol && c->protocol_level == 5 && c->v5 != nullptr;
}

void send_ack5(mqtt_client* c, packet_type type, uint16_t packet_id, reason code,
               std::string_view reason_string) noexcept {
  const bool with_text = !reason_string.empty() && c->v5 != nullptr && c->v5->problem_information;
  if (code == reason::success && !with_text) {
    send_reply(c, type == packet_type::PUBREL ? pubrel(packet_id) : id_ack(type, packet_id));
    return;
  }
  byte_buf body;
  const uint8_t head[3] = {static_cast<uint8_t>(packet_id >> 8),
                           static_cast<uint8_t>(packet_id & 0xFF), static_cast<uint8_t>(code)};
  if (!body.append(head, sizeof head)) return;
  if (with_text) {
    property_writer w;
    w.add_text(property_id::reason_string, reason_string);
    // The Reason String is the part a packet too large for the client's
    // Maximum Packet Size may lose; the code alone still answers.
    const size_t with_section = body.size() + w.section_size();
    const size_t packet_size = 1 + varint_size(static_cast<uint32_t>(with_section)) + with_section;
    const uint32_t limit = c->v5->maximum_packet_size;
    if ((limit == 0 || packet_size <= limit) && !w.write_section(&body)) return;
  }
  const uint8_t flags = type == packet_type::PUBREL ? 0x02 : 0x00;
  send_framed(c, static_cast<uint8_t>(first_byte_of(type) | flags), body);
}

void send_connack5(mqtt_client* c, bool session_present, uint8_t code,
                   const property_writer& properties) noexcept {
  byte_buf body;
  const uint8_t head[2] = {static_cast<uint8_t>(session_present ? 1 : 0), code};
  // Every CONNACK property may be left out: a client whose Maximum Packet
  // Size is below the whole CONNACK gets the answer without them.
  const size_t body_size = sizeof head + properties.section_size();
  const size_t packet_size = 1 + varint_size(static_cast<uint32_t>(body_size)) + body_size;
  const bool fits = c->v5 == nullptr || c->v5->maximum_packet_size == 0 ||
                    packet_size <= c->v5->maximum_packet_size;
  if (!fits || !body.append(head, sizeof head) || !properties.write_section(&body)) {
    // Out of memory: the CONNACK without properties still answers.
    send_reply(c, connack_v5(session_present, static_cast<connack_reason>(code)));
    return;
  }
  send_framed(c, first_byte_of(packet_type::CONNACK), body);
}

void send_disconnect5(mqtt_client* c, uint8_t code) noexcept {
  // The shortest form: without properties the section's length may be left
  // out, and byte-exact peers expect it left out.
  const std::array<uint8_t, 3> disconnect = {first_byte_of(packet_type::DISCONNECT), 0x01, code};
  send_reply(c, disconnect);
}

int disconnect_and_close(mqtt_client* c, uint8_t code) noexcept {
  send_disconnect5(c, code);
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

}  // namespace bvm
