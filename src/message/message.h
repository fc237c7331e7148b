// The routed message: one immutable, reference-counted value per message.
//
// Whatever keeps a message (the history ring, the retained store, session
// queues, the storage log queue, clients' pending output) holds a
// message_ref to the same value, so a message costs its bytes once however
// many places keep it, and a report or snapshot can take references under
// the broker lock and read the bytes after releasing it.
//
// The value keeps the topic and publisher as routed; places that keep a
// topic (the history, the retained key, session queues, the log, snapshots,
// reports) use stored_topic(), and those that store a client identifier in
// 127 bytes use stored_origin(). The default protocol mode keeps topics cut
// at 255 bytes; a message routed in full protocol mode keeps its topic whole
// (keep_topic_whole), as MQTT topics run to 65,535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/ref_counted.h"

namespace bvm {

class message;
using message_ref = ref_ptr<message>;

inline constexpr size_t STORED_TOPIC_MAX = 255;
inline constexpr size_t STORED_ORIGIN_MAX = 127;

// What a level 5 PUBLISH carries to level 5 subscribers besides its topic
// and payload (full protocol mode): its application properties, encoded as
// they are forwarded, and its expiry.
struct message_extras {
  // The properties to forward, encoded, without the Message Expiry Interval
  // (written per delivery, as the time left) and without the Topic Alias.
  std::span<const uint8_t> properties;
  bool expires = false;
  int64_t expires_at_ms = 0;     // monotonic milliseconds; meaningful when expires
  uint32_t expiry_interval = 0;  // seconds, as published
};

class message final : public ref_counted {
 public:
  // A new message, or null when memory is short. The topic and origin are
  // taken up to their first NUL; the payload is copied whole (null with
  // length 0 is an empty payload). qos and retain are as published.
  static message_ref make(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                          bool retain, const char* origin) noexcept;
  // The same with explicit lengths for the texts (no NUL inside them), and
  // for a message that arrived over a bridge, that bridge (see
  // bridge_origin()).
  static message_ref make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, uint8_t bridge_origin = 0) noexcept;

  // The same carrying level 5 extras. Messages without extras (every level
  // 4 message) are made by the calls above and cost nothing more: the
  // extras sit in the message's own block behind the payload, and a flag in
  // the record's padding says whether they are there. A level 5 message
  // that came over a bridge names the bridge as above.
  static message_ref make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, const message_extras& extras,
                          uint8_t bridge_origin = 0) noexcept;

  bool has_extras() const noexcept { return has_extras_ != 0; }
  // Empty properties and no expiry for a message without extras.
  message_extras extras() const noexcept;
  // True when the message has an expiry that has passed at now_ms (the
  // monotonic clock): it is not delivered any more.
  bool expired(int64_t now_ms) const noexcept;

  std::string_view topic() const noexcept { return {text_at(0), topic_len_}; }
  const char* topic_c() const noexcept { return text_at(0); }
  // The topic as the broker keeps it: whole once keep_topic_whole() was
  // called, else at most 255 bytes.
  std::string_view stored_topic() const noexcept {
    return whole_topic_ != 0 ? topic() : topic().substr(0, STORED_TOPIC_MAX);
  }
  // Makes stored_topic() the whole topic. The value is otherwise immutable:
  // this is only for a message no other place holds yet (the routing entry
  // marks a fresh message before anything records it, a snapshot load before
  // storing it), so no reader can see the byte change.
  void keep_topic_whole() const noexcept { whole_topic_ = 1; }
  std::string_view origin() const noexcept { return {text_at(topic_len_ + 1), origin_len_}; }
  const char* origin_c() const noexcept { return text_at(topic_len_ + 1); }
  std::string_view stored_origin() const noexcept { return origin().substr(0, STORED_ORIGIN_MAX); }
  // Never null; a NUL byte follows the payload, so it also reads as a C
  // text (up to its first NUL), as the reports show it.
  const uint8_t* payload() const noexcept {
    return reinterpret_cast<const uint8_t*>(text_at(topic_len_ + origin_len_ + 2));
  }
  size_t payload_size() const noexcept { return payload_len_; }
  std::span<const uint8_t> payload_span() const noexcept { return {payload(), payload_len_}; }
  const char* payload_text() const noexcept { return text_at(topic_len_ + origin_len_ + 2); }
  int qos() const noexcept { return qos_; }
  bool retain() const noexcept { return retain_ != 0; }
  // The bridge the message arrived over (its index + 1), 0 when a client
  // or the host published it here. A bridge never sends a message back over
  // the bridge it came from, or two brokers bridging a topic both ways would
  // pass it to and fro for ever.
  uint8_t bridge_origin() const noexcept { return bridge_origin_; }

 private:
  message(size_t topic_len, size_t origin_len, size_t payload_len, int qos, bool retain) noexcept;
  static message_ref make(std::string_view topic, std::span<const uint8_t> payload, int qos,
                          bool retain, std::string_view origin, const message_extras& extras,
                          bool with_extras, uint8_t bridge_origin) noexcept;
  static void free_self(const ref_counted* self) noexcept;
  const char* text_at(size_t off) const noexcept {
    return reinterpret_cast<const char*>(this + 1) + off;
  }

  size_t payload_len_;
  uint32_t topic_len_;
  uint32_t origin_len_;
  int32_t qos_;
  uint8_t retain_;
  uint8_t has_extras_ = 0;           // in what was padding: the record keeps its size
  uint8_t bridge_origin_ = 0;        // in the padding after retain_: the value stays its size
  mutable uint8_t whole_topic_ = 0;  // the last byte of that padding
};

}  // namespace bvm
