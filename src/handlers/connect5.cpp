#include "handlers/connect5.h"

#include <memory>
#include <new>

#include "config/server_features.h"
#include "config/settings.h"
#include "handlers/replies5.h"
#include "net/client.h"
#include "protocol/packets.h"
#include "protocol/properties.h"
#include "session/session.h"

namespace bvm {
namespace {

constexpr uint8_t BAD_AUTHENTICATION_METHOD = 0x8C;

// The Maximum Packet Size a client is told: the largest whole packet whose
// Remaining Length is within max_packet_size (its fixed header included).
uint32_t maximum_packet_size() noexcept REQUIRES(s_mutex) {
  const auto rl = static_cast<uint32_t>(s_settings.max_packet_size);
  return rl + 1 + static_cast<uint32_t>(varint_size(rl));
}

}  // namespace

uint8_t read_connect_properties(mqtt_client* c, packet_reader& r) noexcept {
  property_set props;
  const property_error bad = props.parse(r, property_place::connect, true);
  if (bad != property_error::none) return static_cast<uint8_t>(bad);
  // Enhanced authentication is not offered: a method names nothing here.
  if (props.has(property_id::authentication_method)) return BAD_AUTHENTICATION_METHOD;
  if (props.has(property_id::authentication_data))
    return static_cast<uint8_t>(reason::protocol_error);
  try {
    c->v5 = std::make_unique<level5_client>();
  } catch (const std::bad_alloc&) {
    return static_cast<uint8_t>(connack_reason::SERVER_UNAVAILABLE);
  }
  c->v5->problem_information = props.number_or(property_id::request_problem_information, 1) == 1;
  c->v5->maximum_packet_size = props.number_or(property_id::maximum_packet_size, 0);
  // A client whose Maximum Packet Size is below the smallest CONNACK can be
  // sent no answer at all: it is refused, and as the refusal does not fit
  // its size either (its record now holds it), the connection just closes.
  constexpr uint32_t SMALLEST_CONNACK = 5;
  if (c->v5->maximum_packet_size != 0 && c->v5->maximum_packet_size < SMALLEST_CONNACK) {
    return static_cast<uint8_t>(reason::implementation_specific_error);
  }
  c->v5->session_expiry = props.number_or(property_id::session_expiry_interval, 0);
  c->v5->topic_alias_maximum =
      static_cast<uint16_t>(props.number_or(property_id::topic_alias_maximum, 0));
  c->v5->adjusts_publish = c->v5->maximum_packet_size != 0 || c->v5->topic_alias_maximum != 0;
  c->receive_maximum = static_cast<uint16_t>(props.number_or(property_id::receive_maximum, 65535));
  return 0;
}

uint8_t read_will_properties(client_will* w, packet_reader& r) noexcept {
  property_set props;
  const property_error bad = props.parse(r, property_place::will, true);
  if (bad != property_error::none) return static_cast<uint8_t>(bad);
  w->delay = props.number_or(property_id::will_delay_interval, 0);
  w->expires = props.has(property_id::message_expiry_interval);
  w->expiry_interval = props.number_or(property_id::message_expiry_interval, 0);
  w->payload_utf8 = props.number_or(property_id::payload_format_indicator, 0) == 1;
  property_writer out;
  props.for_each([&out](property_id id, const property_value& v) {
    if (id == property_id::will_delay_interval || id == property_id::message_expiry_interval) {
      return;
    }
    out.add(id, v);
  });
  w->has_extras = true;
  w->properties.clear();
  if (!out.ok() ||
      (!out.body().empty() && !w->properties.append(out.body().data(), out.body().size()))) {
    return static_cast<uint8_t>(connack_reason::SERVER_UNAVAILABLE);
  }
  return 0;
}

uint32_t granted_session_expiry(const mqtt_client* c) noexcept {
  if (c->v5 == nullptr) return 0;
  const uint32_t asked = c->v5->session_expiry;
  return asked < server_features::SESSION_EXPIRY_MAXIMUM ? asked
                                                         : server_features::SESSION_EXPIRY_MAXIMUM;
}

void send_connack_success(mqtt_client* c, bool session_present, bool assigned_id) noexcept {
  property_writer w;
  const size_t qos2_limit = awaiting_release_limit();
  if (qos2_limit < 65535) {
    // Only QoS 2 messages wait for the client (for their PUBREL): QoS 1 is
    // answered at once. A Receive Maximum of 0 is not allowed; a broker
    // that keeps no QoS 2 state at all still takes one at a time.
    w.add_two_byte(property_id::receive_maximum,
                   static_cast<uint16_t>(qos2_limit == 0 ? 1 : qos2_limit));
  }
  // Maximum QoS is left out: absent means QoS 2, and only 0 or 1 may be sent.
  static_assert(server_features::MAXIMUM_QOS == 2);
  w.add_byte(property_id::retain_available, server_features::RETAIN_AVAILABLE ? 1 : 0);
  w.add_four_byte(property_id::maximum_packet_size, maximum_packet_size());
  w.add_two_byte(property_id::topic_alias_maximum, server_features::TOPIC_ALIAS_MAXIMUM);
  w.add_byte(property_id::wildcard_subscription_available,
             server_features::WILDCARD_SUBSCRIPTIONS ? 1 : 0);
  w.add_byte(property_id::subscription_identifier_available,
             server_features::SUBSCRIPTION_IDENTIFIERS ? 1 : 0);
  w.add_byte(property_id::shared_subscription_available,
             server_features::SHARED_SUBSCRIPTIONS ? 1 : 0);
  if (assigned_id) w.add_text(property_id::assigned_client_identifier, c->client_id);
  if (c->v5 != nullptr && c->v5->session_expiry != granted_session_expiry(c)) {
    w.add_four_byte(property_id::session_expiry_interval, granted_session_expiry(c));
  }
  send_connack5(c, session_present, 0x00, w);
}

}  // namespace bvm
