#include "session/outgoing.h"

#include "config/settings.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/framing.h"
#include "session/session.h"

namespace bvm {

uint16_t s_out_pkt_id = 1;

namespace {

// 1..65535: 0 is no identifier.
uint16_t take_and_advance(uint16_t& counter) noexcept {
  const uint16_t id = counter == 0 ? 1 : counter;
  counter = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

}  // namespace

uint16_t next_packet_id() noexcept {
  uint16_t id = s_out_pkt_id;
  s_out_pkt_id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

uint16_t next_packet_id_for(mqtt_client* c) noexcept {
  if (!s_settings.full_protocol) return next_packet_id();
  return take_and_advance(c->session != nullptr ? c->session->next_packet_id : c->next_packet_id);
}

bool build_message_packet(const message& m, int qos, uint8_t flags, uint16_t packet_id,
                          int protocol_level, byte_buf* out) noexcept {
  byte_buf props;
  if (protocol_level == 5 && s_settings.full_protocol &&
      !publish_properties_of(m, os::mono_millis(), &props)) {
    return false;
  }
  return build_publish_packet(
      m, publish_form{qos, flags, packet_id, protocol_level, props.view(), true}, out);
}

}  // namespace bvm
