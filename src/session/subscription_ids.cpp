/*
 * Decides which Subscription Identifier properties a PUBLISH to a client carries, and builds that
 * packet. build_delivery_packet falls back to the plain message packet unless
 * delivers_subscription_ids holds. Otherwise it copies the message's forwarded properties, appends
 * the identifiers add_subscription_ids picks from the client's list, and builds the PUBLISH with
 * that property body.
 */
#include "session/subscription_ids.h"

#include <string_view>

#include "config/settings.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/framing.h"
#include "session/outgoing.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

// The filter a subscription matches topics with: after "$share/NAME/" for a
// shared one.
const char* match_filter(const subscription& s) noexcept REQUIRES(s_mutex) {
  return subscription_is_shared(s) ? s.filter_text() + s.share_at : s.filter_text();
}

size_t add_matching(property_writer& w, const subscription* list, const char* topic, bool shared,
                    bool own_message) noexcept REQUIRES(s_mutex) {
  size_t n = 0;
  for (const subscription* s = list; s != nullptr; s = s->next) {
    // Identifier 0 means none, so such subscriptions add nothing; each call covers only shared or
    // only ordinary subscriptions, letting the caller try one set before the other.
    if (s->identifier == 0 || subscription_is_shared(*s) != shared) continue;
    if (own_message && (s->options & SUB_NO_LOCAL) != 0) continue;
    if (mqtt_topic_matches(match_filter(*s), topic) == 0) continue;
    w.add_varint(property_id::subscription_identifier, s->identifier);
    ++n;
  }
  return n;
}

}  // namespace

bool delivers_subscription_ids(const mqtt_client* c) noexcept {
  return s_settings.full_protocol && c->protocol_level == 5 && subscription_identifier_count() > 0;
}

size_t add_subscription_ids(property_writer& w, const subscription* list, const subscription* hit,
                            const char* topic, bool own_message) noexcept {
  if (hit != nullptr && subscription_is_shared(*hit)) {
    if (hit->identifier == 0) return 0;
    w.add_varint(property_id::subscription_identifier, hit->identifier);
    return 1;
  }
  const size_t n = add_matching(w, list, topic, false, own_message);
  // The shared fallback runs only without a hit: with an ordinary hit and no ordinary match, n is
  // 0 and 0 is returned.
  if (n != 0 || hit != nullptr) return n;
  return add_matching(w, list, topic, true, own_message);
}

bool is_own_message(const mqtt_client* c, const message& m) noexcept {
  return m.origin() == std::string_view(c->client_id);
}

bool build_delivery_packet(const mqtt_client* c, const message& m, int qos, uint8_t flags,
                           uint16_t packet_id, byte_buf* out, bool own_message) noexcept {
  if (!delivers_subscription_ids(c)) {
    return build_message_packet(m, qos, flags, packet_id, c->protocol_level, out);
  }
  byte_buf forwarded;
  // A false here reaches the caller as a failed build, which send_delivery treats as a message
  // discarded without taking a slot.
  if (!publish_properties_of(m, os::mono_millis(), &forwarded)) return false;
  property_writer w;
  w.add_raw(forwarded.view());
  add_subscription_ids(w, c->subs, nullptr, m.topic_c(), own_message);
  // If the writer failed while adding, no packet is built.
  if (!w.ok()) return false;
  return build_publish_packet(
      m, publish_form{qos, flags, packet_id, c->protocol_level, w.body(), true}, out);
}

}  // namespace bvm
