#include "session/outgoing.h"

#include "config/settings.h"
#include "os/clock.h"
#include "protocol/framing.h"

namespace bvm {

uint16_t s_out_pkt_id = 1;

uint16_t next_packet_id() noexcept {
  uint16_t id = s_out_pkt_id;
  s_out_pkt_id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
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
