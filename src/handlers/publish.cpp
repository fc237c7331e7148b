// PUBLISH from clients: QoS 0 and 1, and QoS 2 in full protocol mode.
#include <cstring>
#include <span>
#include <string>

#include "base/text.h"
#include "codec/json.h"
#include "config/server_features.h"
#include "events/counters.h"
#include "handlers/handlers.h"
#include "handlers/replies5.h"
#include "handlers/sys_topics.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "protocol/properties.h"
#include "routing/retained.h"
#include "routing/route.h"
#include "security/security.h"
#include "session/publish_limits.h"
#include "session/receive_window.h"
#include "session/session.h"
#include "state/last_error.h"
#include "storage/storage.h"

namespace bvm {

namespace {

// QoS 2 is not supported: the client is told so at level 5 and closed.
int refuse_qos2(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  set_last_error("QoS 2 not supported; closing connection");
  if (c->protocol_level == 5) send_reply(c, DISCONNECT_QOS_NOT_SUPPORTED_PACKET);
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// A message as received, ready to route: its extras (level 5 properties)
// present only when the client sent any.
struct incoming {
  const char* topic;
  const uint8_t* payload;
  size_t payload_len;
  bool retain;
  const message_extras* extras;  // null: a message like any level 4 one
};

// The message as routed: with its publisher's identifier as origin and its
// extras when it has any. Null when memory is short.
message_ref make_incoming(const mqtt_client* c, const incoming& m, int qos) noexcept {
  if (m.extras == nullptr) {
    return message::make(m.topic, m.payload, m.payload_len, qos, m.retain, c->client_id);
  }
  std::span<const uint8_t> body;
  if (m.payload != nullptr && m.payload_len > 0) body = {m.payload, m.payload_len};
  return message::make(m.topic, body, qos, m.retain, c->client_id, *m.extras);
}

void route_incoming(mqtt_client* c, const message_ref& msg) noexcept REQUIRES(s_mutex) {
  route(msg, route_options{c->client_id, retain_delivery::cleared});
}

// A message that could not be allocated is refused, not routed, and
// counted. A level 5 publisher (full protocol mode) at QoS 1 or 2 is told
// Implementation specific error (0x83): the packet was valid and this
// broker would not take it now, which is what that code says; Quota
// exceeded (0x97) names a limit the publisher should respect, as the
// retained store's does, and memory is no such limit. Any other publisher
// is not acknowledged: a PUBACK would claim a message that was lost, while
// without one the client still holds the message and sends it again when
// it reconnects. The connection stays either way: closing it would cost
// more memory than it frees.
void refuse_no_memory(mqtt_client* c, int qos, uint16_t id, bool level5) noexcept
    REQUIRES(s_mutex) {
  count_refused_no_memory();
  if (!level5) return;
  if (qos == 1) send_ack5(c, packet_type::PUBACK, id, reason::implementation_specific_error);
  if (qos == 2) send_ack5(c, packet_type::PUBREC, id, reason::implementation_specific_error);
}

// Full protocol mode, QoS 2 received: the message is routed when its
// PUBLISH arrives and its identifier is kept until the PUBREL, so that a
// resent PUBLISH (the client did not see our PUBREC) is answered without
// routing it again. Routing at once holds two bytes per message instead of
// the message, and subscribers do not wait for the release round trip.
int receive_qos2(mqtt_client* c, uint16_t id, const incoming& m, bool permitted,
                 bool level5) noexcept REQUIRES(s_mutex) {
  packet_id_set& pending = awaiting_release_of(c);
  if (c->session != nullptr) mark_sessions_dirty();
  if (!pending.contains(id)) {
    message_ref msg;
    if (permitted) {
      msg = make_incoming(c, m, 2);
      // Refused before its identifier is kept: nothing awaits a release.
      if (!msg) {
        refuse_no_memory(c, 2, id, level5);
        return 1;
      }
    }
    if (!pending.insert(id, awaiting_release_limit())) {
      // One more than the Receive Maximum the CONNACK announced.
      set_last_error("Too many QoS 2 messages awaiting release; closing connection");
      if (level5) {
        return disconnect_and_close(c, static_cast<uint8_t>(reason::receive_maximum_exceeded));
      }
      mark_closing(c, close_reason::protocol_error);
      return -1;
    }
    if (msg) route_incoming(c, msg);
  }
  send_reply(c, id_ack(packet_type::PUBREC, id));
  return 1;
}

// The level 5 part of a PUBLISH in full protocol mode.
struct level5_publish {
  topic_text topic;    // whole in full protocol mode, else cut at 255 bytes
  byte_buf forwarded;  // the properties passed on to level 5 subscribers
  message_extras extras;
  bool payload_utf8 = false;  // Payload Format Indicator 1
};

// Whether a section that read as a protocol error holds a Topic Alias of 0,
// which a client is told is an invalid alias rather than a protocol error.
bool names_alias_zero(const property_set& props) noexcept {
  bool zero = false;
  props.for_each([&zero](property_id pid, const property_value& v) {
    zero |= pid == property_id::topic_alias && v.number == 0;
  });
  return zero;
}

// Reads the properties (checked), resolves a topic alias (the topic is
// replaced when the packet names it by alias, or recorded when it sets one
// up), and keeps the properties to forward. Returns 1 to go on, 0 when the
// message is refused but the connection stays (after the answer), -1 when
// the connection closes.
int read_level5_publish(mqtt_client* c, packet_reader& r, int qos, uint16_t id,
                        level5_publish* out) noexcept REQUIRES(s_mutex) {
  property_set props;
  const property_error bad = props.parse(r, property_place::publish, true);
  if (bad == property_error::protocol_error && names_alias_zero(props)) {
    return disconnect_and_close(c, static_cast<uint8_t>(reason::topic_alias_invalid));
  }
  if (bad != property_error::none) return disconnect_and_close(c, static_cast<uint8_t>(bad));
  // Only the server sends Subscription Identifiers in a PUBLISH.
  if (props.has(property_id::subscription_identifier)) {
    return disconnect_and_close(c, static_cast<uint8_t>(reason::protocol_error));
  }
  if (props.has(property_id::topic_alias)) {
    const uint32_t alias = props.get(property_id::topic_alias).number;
    if (alias > server_features::TOPIC_ALIAS_MAXIMUM) {
      return disconnect_and_close(c, static_cast<uint8_t>(reason::topic_alias_invalid));
    }
    std::string& slot = c->v5->aliases[alias - 1];
    if (!out->topic.empty()) {
      try {
        slot.assign(out->topic.c_str(), out->topic.size());
      } catch (...) {
        return disconnect_and_close(c, static_cast<uint8_t>(reason::implementation_specific_error));
      }
    } else if (slot.empty()) {
      // An alias never set up names no topic.
      return disconnect_and_close(c, static_cast<uint8_t>(reason::protocol_error));
    } else if (!out->topic.assign(slot.data(), slot.size(), true)) {
      return disconnect_and_close(c, static_cast<uint8_t>(reason::implementation_specific_error));
    }
  } else if (out->topic.empty()) {
    // No topic and no alias for one.
    return disconnect_and_close(c, static_cast<uint8_t>(reason::protocol_error));
  }
  out->payload_utf8 = props.number_or(property_id::payload_format_indicator, 0) == 1;
  property_writer w;
  props.for_each([&w](property_id pid, const property_value& v) {
    if (pid == property_id::topic_alias || pid == property_id::message_expiry_interval) return;
    w.add(pid, v);
  });
  if (!w.ok() || (!w.body().empty() && !out->forwarded.append(w.body().data(), w.body().size()))) {
    // Out of memory: answered as not handled; the connection stays.
    if (qos == 1) send_ack5(c, packet_type::PUBACK, id, reason::implementation_specific_error);
    if (qos == 2) send_ack5(c, packet_type::PUBREC, id, reason::implementation_specific_error);
    return 0;
  }
  out->extras.properties = out->forwarded.view();
  if (props.has(property_id::message_expiry_interval)) {
    out->extras.expires = true;
    out->extras.expiry_interval = props.get(property_id::message_expiry_interval).number;
    out->extras.expires_at_ms =
        os::mono_millis() + static_cast<int64_t>(out->extras.expiry_interval) * 1000;
  }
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
  level5_publish v5;
  // Cut at a NUL; at 255 bytes in the default mode only.
  if (!r.read_whole_text(&v5.topic, full)) return 1;
  uint16_t id = 0;
  // QoS 1, or the malformed 3, which is routed as offered and never acknowledged.
  if (qos > 0 && !r.read_u16(&id)) return 1;
  if (qos == 2 && id == 0) return 1;  // no identifier to answer with
  const bool level5 = full_level5(c);
  if (level5) {
    const int go_on = read_level5_publish(c, r, qos, id, &v5);
    if (go_on <= 0) return go_on < 0 ? -1 : 1;
  } else if (c->protocol_level == 5) {
    r.skip_properties();
  }
  const uint8_t* payload;
  size_t payload_len;
  r.read_rest(&payload, &payload_len);
  if (v5.payload_utf8 && !fs_valid_utf8(payload, payload_len)) {
    // Marked as UTF-8 and not: refused, not routed. At QoS 0 there is
    // nothing to answer with.
    const char* why = "payload is not valid UTF-8";
    if (qos == 1) send_ack5(c, packet_type::PUBACK, id, reason::payload_format_invalid, why);
    if (qos == 2) send_ack5(c, packet_type::PUBREC, id, reason::payload_format_invalid, why);
    return 1;
  }
  const char* topic = v5.topic.c_str();
  const bool with_extras = level5 && (v5.extras.expires || !v5.extras.properties.empty());
  const incoming m{topic, payload, payload_len, publish_retain(byte0),
                   with_extras ? &v5.extras : nullptr};
  // A message the access rules refuse is dropped (not routed, not retained)
  // and still acknowledged, so the client's flow goes on as with any
  // message: it learns nothing about the rules from the answer.
  // The broker's status topics are its own, whatever the rules say.
  const bool permitted = !sys_topic_reserved(topic) && acl_permits(c, topic, acl_operation::write);
  // A retained message the store has no room for is refused where the
  // publisher can be told (level 5, QoS 1 and 2): neither routed nor stored.
  // Elsewhere it is routed and not stored, and counted either way.
  if (level5 && qos > 0 && permitted && m.retain && payload_len > 0 &&
      !retained_has_room(topic, payload_len)) {
    s_retained_refused += 1;
    const char* why = "retained message store full";
    send_ack5(c, qos == 1 ? packet_type::PUBACK : packet_type::PUBREC, id, reason::quota_exceeded,
              why);
    return 1;
  }
  if (qos == 2) return receive_qos2(c, id, m, permitted, level5);
  if (permitted) {
    const message_ref msg = make_incoming(c, m, qos);
    if (!msg) {
      refuse_no_memory(c, qos, id, level5);
      return 1;
    }
    route_incoming(c, msg);
  }
  if (qos == 1) send_reply(c, id_ack(packet_type::PUBACK, id));
  return 1;
}

}  // namespace bvm
