// Message flows in full protocol mode as raw packet sequences: bytes in,
// bytes (or the close) out, a table of cases per behaviour. Where the default
// mode behaves otherwise, its behaviour is tested beside full mode's or
// where that mode is tested.
#include <algorithm>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/properties_seen.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

using namespace v5;

bytes id_packet(uint8_t first, uint16_t id) {
  return bytes{first, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
}
bytes id_packet(uint8_t first, uint16_t id, uint8_t code) {
  return bytes{first, 0x03, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), code};
}

class FullFlows : public full_mode_test {};

// The acknowledgements the broker sends at level 5 with reason 0 and no
// properties take the short form, as at level 4: bytes in, bytes out.
TEST_F(FullFlows, SuccessfulAcknowledgementsTakeTheShortForm) {
  test_client c = connected("acks");
  struct {
    bytes in;
    bytes out;
  } const steps[] = {
      {v5::publish_packet("a", "1", 1, 7, bytes{0x00}), id_packet(0x40, 7)},
      {v5::publish_packet("a", "2", 2, 8, bytes{0x00}), id_packet(0x50, 8)},
      {id_packet(0x62, 8), id_packet(0x70, 8)},
      {id_packet(0x62, 8, 0x00), id_packet(0x70, 8, 0x92)},  // released already
  };
  for (const auto& s : steps) {
    c.send(s.in);
    c.expect(s.out);
  }
}

}  // namespace
}  // namespace bvt
