#include "routing/route.h"

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "events/counters.h"
#include "events/host_events.h"
#include "message/history.h"
#include "message/subscription.h"
#include "net/client.h"
#include "net/fanout_cache.h"
#include "os/clock.h"
#include "protocol/framing.h"
#include "protocol/properties.h"
#include "routing/bridge_hook.h"
#include "routing/retained.h"
#include "routing/route_index.h"
#include "routing/shared_groups.h"
#include "security/security.h"
#include "session/outgoing.h"
#include "session/publish_limits.h"
#include "session/receive_window.h"
#include "session/session.h"
#include "session/subscription_ids.h"
#include "storage/storage.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

// Shared subscriptions are left to their groups (routing/shared_groups.h).
subscription* first_match(subscription* list, const char* topic, bool skip_shared) noexcept {
  for (subscription* s = list; s != nullptr; s = s->next) {
    if (skip_shared && s->share_at != 0) continue;
    if (mqtt_topic_matches(s->filter_text(), topic) != 0) return s;
  }
  return nullptr;
}

// Full mode delivers a message once per client at the highest QoS its
// matching subscriptions grant (MQTT-3.3.5-1); the route finds one of them,
// so the others are looked at only when that one grants less than the
// message has. Shared subscriptions deliver their own copies.
// The publisher's own No Local subscriptions (own_message) grant nothing.
int highest_granted(const subscription* list, const char* topic, int qos, int found,
                    bool own_message) noexcept REQUIRES(s_mutex) {
  for (const subscription* s = list; s != nullptr && found < qos; s = s->next) {
    if (s->qos <= found || subscription_is_shared(*s)) continue;
    if (own_message && (s->options & SUB_NO_LOCAL) != 0) continue;
    if (mqtt_topic_matches(s->filter_text(), topic) != 0) found = s->qos < qos ? s->qos : qos;
  }
  return found;
}

// The copies of one message: encoded once per QoS (0 or 1) and level (5 or
// not); QoS 1 copies differ only in their identifier, written into the one
// encoding before each send. A QoS 0 copy is the same for every subscriber
// of its level, so it is written once, straight into the shared block that
// every subscriber's output references. A copy that could not be built is
// tried again for the next subscriber, as a fresh encoding per subscriber
// would be.
class publish_copies {
 public:
  // retain: the RETAIN bit of every copy; properties: what level 5 copies
  // carry (empty for most messages).
  publish_copies(const message& msg, int retain, std::span<const uint8_t> properties) noexcept
      : msg_(msg), retain_(retain), properties_(properties) {}

  std::span<const uint8_t> properties() const noexcept { return properties_; }

  // The packet for one subscriber, or empty when it could not be built (a
  // PUBLISH is never empty).
  std::span<const uint8_t> get(int qos, uint16_t pid, int32_t level) noexcept {
    if (qos != 0 && qos != 1) {
      // Not a QoS a subscription grants: encoded apart, every time.
      return build_publish_packet(msg_, form(qos, pid, level), &other_)
                 ? other_.view()
                 : std::span<const uint8_t>{};
    }
    size_t l = level == 5 ? 1 : 0;
    if (qos == 0) {
      shared_bytes_ref& shared = shared_[l];
      if (!shared) shared = build_shared_publish_packet(msg_, form(0, 0, level));
      return shared ? shared->view() : std::span<const uint8_t>{};
    }
    byte_buf& b = with_id_[l];
    if (!built_[l]) {
      if (!build_publish_packet(msg_, form(qos, pid, level), &b)) return {};
      built_[l] = true;
      // The identifier sits right before the level 5 property section and the payload.
      size_t section =
          l == 1 ? varint_size(static_cast<uint32_t>(properties_.size())) + properties_.size() : 0;
      size_t tail = msg_.payload_size() + section;
      pid_at_[l] = b.size() - tail - 2;
      return b.view();
    }
    b.data()[pid_at_[l]] = static_cast<uint8_t>(pid >> 8);
    b.data()[pid_at_[l] + 1] = static_cast<uint8_t>(pid & 0xFF);
    return b.view();
  }

  // Sends the packet get() returned for this subscriber. A QoS 0 encoding
  // goes out as its shared block, compressed at most once for all deflate
  // WebSocket subscribers. A QoS 1 copy carries the subscriber's own
  // identifier, so nobody else could use a shared block: it is copied (or
  // compressed) for its one subscriber.
  void send(mqtt_client* c, int qos, int32_t level, std::span<const uint8_t> packet) noexcept
      REQUIRES(s_mutex) {
    c->conn_msgs_out += 1;
    s_messages_delivered += 1;
    const size_t l = level == 5 ? 1 : 0;
    if (qos == 0 && shared_[l]) {
      fanout_.send(c, static_cast<unsigned>(l), 0, shared_[l]);
      return;
    }
    client_send_packet(c, packet.data(), packet.size());
  }

 private:
  publish_form form(int qos, uint16_t pid, int32_t level) const noexcept {
    return publish_form{qos, static_cast<uint8_t>(retain_), pid, level, properties_, false};
  }

  const message& msg_;
  int retain_;
  std::span<const uint8_t> properties_;
  shared_bytes_ref shared_[2];  // the QoS 0 copy, per level
  byte_buf with_id_[2];         // the QoS 1 copy, per level
  bool built_[2] = {};
  size_t pid_at_[2] = {};  // where a QoS 1 copy's identifier is, per level
  byte_buf other_;
  fanout_cache fanout_;
};

// Visits every list with a matching subscription, in delivery order
// (s_clients, then s_sessions), with its first matching subscription: from
// the index when it is current, else by walking the lists, which is what the
// index mirrors.
template <class Visit>
void for_each_match(const char* topic, bool skip_shared, Visit visit) noexcept REQUIRES(s_mutex) {
  std::vector<route_hit>* hits = nullptr;
  if (route_index_lookup(topic, &hits)) {
    for (const route_hit& h : *hits) visit(h);
    return;
  }
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    if (const subscription* sub = first_match(c->subs, topic, skip_shared)) {
      visit(route_hit{c, nullptr, sub});
    }
  }
  for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    if (const subscription* sub = first_match(s->subs, topic, skip_shared)) {
      visit(route_hit{nullptr, s, sub});
    }
  }
}

// One message's delivery to the holder of one matching list: a live client
// (and its session's record of unacknowledged QoS 1 copies), a closing
// client's session, or a detached session's queue.
struct delivery {
  const message_ref& msg;
  // Full protocol mode's subscription options: the publishing client's
  // identifier (null when no connection published it) for No Local, and the
  // RETAIN flag as published for Retain As Published, encoded apart when it
  // differs from the RETAIN bit of `copies`.
  const char* publisher;
  int retain;  // the RETAIN bit of `copies`
  int published_retain;
  publish_copies& copies;
  std::optional<publish_copies>& as_published;

  void operator()(const route_hit& found) const noexcept REQUIRES(s_mutex) {
    route_hit h = found;
    if (h.sub->options != 0 && s_settings.full_protocol) {
      if ((h.sub->options & SUB_NO_LOCAL) != 0 && is_publisher(h)) {
        // The publisher's No Local subscription does not deliver its own
        // message; a later one of its subscriptions matching the topic may.
        h.sub = next_delivering(h.sub->next);
        if (h.sub == nullptr) return;
      }
      if ((h.sub->options & SUB_RETAIN_AS_PUBLISHED) != 0 && published_retain != retain) {
        if (!as_published) as_published.emplace(*msg, published_retain, copies.properties());
        deliver(h, published_retain, *as_published);
        return;
      }
    }
    deliver(h, retain, copies);
  }

  // The publisher's first subscription from `from` on that delivers its own
  // message: not shared (groups deliver on their own), not No Local, and
  // matching the topic.
  const subscription* next_delivering(const subscription* from) const noexcept REQUIRES(s_mutex) {
    for (const subscription* s = from; s != nullptr; s = s->next) {
      if (subscription_is_shared(*s) || (s->options & SUB_NO_LOCAL) != 0) continue;
      if (mqtt_topic_matches(s->filter_text(), msg->topic_c()) != 0) return s;
    }
    return nullptr;
  }

  bool is_publisher(const route_hit& h) const noexcept REQUIRES(s_mutex) {
    if (publisher == nullptr) return false;
    const char* id = h.client != nullptr ? h.client->client_id : h.session->client_id;
    return std::strcmp(id, publisher) == 0;
  }

  void deliver(const route_hit& h, int retain_bit, publish_copies& out) const noexcept
      REQUIRES(s_mutex) {
    const int qos = msg->qos();
    int effective = qos < h.sub->qos ? qos : h.sub->qos;
    if (effective < qos && s_settings.full_protocol && !subscription_is_shared(*h.sub)) {
      effective = highest_granted(h.client != nullptr ? h.client->subs : h.session->subs,
                                  msg->topic_c(), qos, effective, is_publisher(h));
    }
    // A subscription granted QoS 2 in full mode delivers at most QoS 1 once
    // the broker is back in the default mode.
    if (effective == 2 && !s_settings.full_protocol) effective = 1;
    if (h.client == nullptr) {
      // A bound session is served through its client.
      if (h.session->owner == nullptr && effective > 0) {
        session_enqueue(h.session, msg, retain_bit, 0, effective);
      }
      return;
    }
    mqtt_client* c = h.client;
    // The one place every message meets every subscriber: a topic the
    // client may not read is left out here, before an identifier is drawn
    // or a copy queued for it. (A detached session's queue is checked when
    // its client comes back, the first time the reader is known.)
    if (!acl_permits(c, msg->topic(), acl_operation::read)) return;
    bool live = c->live();
    if (!live && c->session == nullptr) return;
    if (live && effective > 0 && window_full(c)) {
      // Sent when the client frees a slot (full protocol mode, level 5).
      if (c->session != nullptr) {
        session_enqueue(c->session, msg, retain_bit, 0, effective);
      } else {
        window_hold(c, msg, effective, retain_bit);
      }
      return;
    }
    uint16_t pid = 0;
    // Drawn even for a client that is going away, so identifiers follow the
    // same sequence whatever the clients' state.
    if (effective > 0) pid = next_packet_id_for(c);
    if (live && c->v5 != nullptr && (publish_needs_limits(c) || delivers_subscription_ids(c))) {
      deliver_own_copy(h, effective, pid, retain_bit, out);
      return;
    }
    if (effective > 0 && c->session != nullptr) {
      session_enqueue(c->session, msg, retain_bit, live ? pid : 0, effective);
    }
    if (!live) return;
    const std::span<const uint8_t> packet = out.get(effective, pid, c->protocol_level);
    if (packet.empty()) return;
    out.send(c, effective, c->protocol_level, packet);
    if (effective > 0) window_take(c);
  }

  // A level 5 client whose copy is its own: it carries the identifiers of
  // the client's matching subscriptions, or the client takes topic aliases
  // or limits the packet size. A copy too large for the client is
  // discarded as if delivered, before any state is kept for it.
  void deliver_own_copy(const route_hit& h, int effective, uint16_t pid, int retain_bit,
                        publish_copies& out) const noexcept REQUIRES(s_mutex) {
    mqtt_client* c = h.client;
    byte_buf with_ids;
    std::span<const uint8_t> bytes;
    if (delivers_subscription_ids(c)) {
      property_writer w;
      w.add_raw(out.properties());
      if (add_subscription_ids(w, c->subs, h.sub, msg->topic_c(), is_publisher(h)) != 0) {
        const publish_form form{
            effective, static_cast<uint8_t>(retain_bit), pid, c->protocol_level, w.body(), false};
        if (!w.ok() || !build_publish_packet(*msg, form, &with_ids)) return;
        bytes = with_ids.view();
      }
    }
    if (bytes.empty()) bytes = out.get(effective, pid, c->protocol_level);
    if (bytes.empty()) return;
    byte_buf adjusted;
    if (publish_needs_limits(c)) {
      switch (fit_publish(c, bytes, true, &adjusted)) {
        case publish_fit::too_large:
          return;
        case publish_fit::adjusted:
          bytes = adjusted.view();
          break;
        case publish_fit::as_built:
          break;
      }
    }
    if (effective > 0 && c->session != nullptr) {
      session_enqueue(c->session, msg, retain_bit, pid, effective);
    }
    client_send_packet(c, bytes.data(), bytes.size());
    c->conn_msgs_out += 1;
    s_messages_delivered += 1;
    if (effective > 0) window_take(c);
  }
};

void dispatch(const message_ref& msg, const route_options& options) noexcept REQUIRES(s_mutex) {
  const int flagged = msg->retain() ? 1 : 0;
  const int retain = options.retain == retain_delivery::as_published ? flagged : 0;
  const int published_retain = options.retain == retain_delivery::never ? 0 : flagged;
  // A level 5 message's properties, with the whole of its expiry left.
  byte_buf properties;
  if (msg->has_extras() && s_settings.full_protocol &&
      !publish_properties_of(*msg, os::mono_millis(), &properties)) {
    properties.clear();
  }
  publish_copies copies(*msg, retain, properties.view());
  std::optional<publish_copies> as_published;
  const delivery d{msg, options.publisher, retain, published_retain, copies, as_published};
  const char* topic = msg->topic_c();
  const bool shared = shared_groups_active();
  for_each_match(topic, shared, d);
  if (!shared) return;
  // One member of each matching group; about the PUBLISH's size, to pass
  // over members whose output is full.
  const size_t packet_size = msg->topic().size() + msg->payload_size() + 16;
  for (const route_hit& h : shared_groups_pick(topic, msg->qos(), packet_size)) d(h);
}

}  // namespace

void route(const message_ref& msg, const route_options& options) noexcept {
  if (!msg) return;
  // One value for every place that keeps the message. Full protocol mode
  // keeps the topic whole wherever the message is kept.
  if (s_settings.full_protocol) msg->keep_topic_whole();
  history_record(msg);
  // The host's copy, in routing order; one relaxed load when it wants none.
  if (events_messages_wanted()) host_events_offer(msg, msg->topic_c(), s_log_id_seq - 1);
  fs_log_enqueue(msg);
  if (msg->retain()) {
    retained_store(msg->topic(), msg, msg->payload_size() == 0, msg->qos());
  }
  dispatch(msg, options);
  bridge_offer(msg);
}

void dispatch_to_subscribers(const message_ref& msg, const route_options& options) noexcept {
  if (msg) dispatch(msg, options);
}

void dispatch_to_subscribers(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                             int retain) noexcept {
  message_ref msg = message::make(topic, payload, payload_len, qos, retain != 0, "");
  if (msg) dispatch(msg, route_options{nullptr, retain_delivery::as_published});
}

}  // namespace bvm
