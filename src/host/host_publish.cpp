// The host's publish calls. mqtt_publish takes C texts, so a payload stops at
// its first zero byte; brelvane_publish, for byte topics and binary payloads,
// takes lengths instead and otherwise goes the same way: the same
// counter, the same routing (history, storage log, retained store, sessions,
// subscribers), with "broker" as the publisher. Its topic is checked as a
// client's PUBLISH topic would be, since a topic that no filter can name or
// that no peer can decode would sit in the retained store for good.
#include <cstring>
#include <span>
#include <string_view>

#include "brelvane_mqtt.h"
#include "codec/json.h"
#include "events/counters.h"
#include "routing/route.h"
#include "state/last_error.h"

namespace bvm {
namespace {

constexpr size_t MAX_TOPIC_BYTES = 65535;  // what a PUBLISH's length field can carry

// Why the topic cannot be published, or null when it can.
const char* topic_refusal(const void* topic, size_t len) noexcept {
  if (topic == nullptr) return "Invalid topic name: NULL";
  if (len == 0) return "Invalid topic name: empty";
  if (len > MAX_TOPIC_BYTES) return "Invalid topic name: longer than 65535 bytes";
  const auto* bytes = static_cast<const uint8_t*>(topic);
  if (std::memchr(bytes, '\0', len) != nullptr) return "Invalid topic name: contains a zero byte";
  if (!fs_valid_utf8(bytes, len)) return "Invalid topic name: not valid UTF-8";
  std::string_view text(static_cast<const char*>(topic), len);
  if (text.find_first_of("+#") != std::string_view::npos) {
    return "Invalid topic name: contains a wildcard ('+' or '#')";
  }
  return nullptr;
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT int brelvane_publish(const void* topic, size_t topic_len, const void* payload,
                                          size_t payload_len, int qos, int retain) {
  using namespace bvm;
  if (const char* refusal = topic_refusal(topic, topic_len)) {
    set_last_error(refusal);
    return -1;
  }
  if (qos < 0 || qos > 2) {
    set_last_error("Invalid QoS");
    return -1;
  }
  if (payload == nullptr && payload_len > 0) {
    set_last_error("Invalid payload: NULL with a non-zero length");
    return -1;
  }
  std::string_view topic_text(static_cast<const char*>(topic), topic_len);
  std::span<const uint8_t> body;
  if (payload_len > 0) body = {static_cast<const uint8_t*>(payload), payload_len};
  // The copy is made before the lock, as mqtt_publish does. Its topic is the
  // NUL-terminated text routing reads, so without it nothing can be routed.
  message_ref msg = message::make(topic_text, body, qos, retain != 0, "broker");
  if (!msg) {
    count_refused_no_memory();
    set_last_error("Out of memory");
    return -1;
  }
  lock_guard lock(s_mutex);
  s_total_published += 1;
  route(msg, route_options{nullptr, retain_delivery::as_published});
  return 0;
}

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
  if (!msg) {
    // Refused as every message is when memory is short, yet the call
    // returns 0 as it is specified to; the host reads the refusal from
    // messages_refused_no_memory and the last error.
    count_refused_no_memory();
    set_last_error("Out of memory: message not published");
    return 0;
  }
  lock_guard lock(s_mutex);
  s_total_published += 1;
  route(msg, route_options{nullptr, retain_delivery::as_published});
  return 0;
}
