#include "mqtt/route.h"

#include <cstring>
#include <vector>

#include "broker/security.h"
#include "message/history.h"
#include "message/subscription.h"
#include "mqtt/bridge_hook.h"
#include "mqtt/codec.h"
#include "mqtt/counters.h"
#include "mqtt/host_events.h"
#include "mqtt/receive_window.h"
#include "mqtt/retained.h"
#include "mqtt/route_index.h"
#include "mqtt/session.h"
#include "mqtt/topic.h"
#include "net/client.h"
#include "net/fanout_cache.h"
#include "storage/storage.h"

namespace bvm {
namespace {

subscription* first_match(subscription* list, const char* topic) noexcept {
  for (subscription* s = list; s != nullptr; s = s->next) {
    if (mqtt_topic_matches(s->filter, topic) != 0) return s;
  }
  return nullptr;
}

// The copies of one message: encoded once per QoS (0 or 1) and level (5 or
// not); QoS 1 copies differ only in their identifier, written into the one
// encoding before each send. A copy that could not be built is tried again
// for the next subscriber, as a fresh encoding per subscriber would be.
class publish_copies {
 public:
  publish_copies(const char* topic, const uint8_t* payload, size_t payload_len, int retain) noexcept
      : topic_(topic), payload_(payload), payload_len_(payload_len), retain_(retain) {}

  // The packet for one subscriber, or null when it could not be built.
  const byte_buf* get(int qos, uint16_t pid, int32_t level) noexcept {
    if (qos != 0 && qos != 1) {
      // Not a QoS a subscription grants: encoded apart, every time.
      return build(qos, pid, level, &other_) ? &other_ : nullptr;
    }
    size_t l = level == 5 ? 1 : 0;
    byte_buf& b = packets_[qos][l];
    if (!built_[qos][l]) {
      if (!build(qos, pid, level, &b)) return nullptr;
      built_[qos][l] = true;
      if (qos == 1) {
        // The identifier sits right before the level 5 property byte and the payload.
        size_t tail = (payload_ != nullptr ? payload_len_ : 0) + l;
        pid_at_[l] = b.size() - tail - 2;
      }
      return &b;
    }
    if (qos == 1) {
      b.data()[pid_at_[l]] = static_cast<uint8_t>(pid >> 8);
      b.data()[pid_at_[l] + 1] = static_cast<uint8_t>(pid & 0xFF);
    }
    return &b;
  }

  // Sends the packet get() returned for this subscriber. A QoS 0 encoding
  // is the same for every subscriber of its level: it becomes one shared
  // block that every subscriber's output references, compressed at most once
  // for all deflate WebSocket subscribers. A QoS 1 copy carries the
  // subscriber's own identifier, so nobody else could use a shared block:
  // it is copied (or compressed) for its one subscriber.
  void send(mqtt_client* c, int qos, int32_t level, const byte_buf& packet) noexcept
      REQUIRES(s_mutex) {
    c->conn_msgs_out += 1;
    s_messages_delivered += 1;
    if (qos != 0) {
      client_send_packet(c, packet.data(), packet.size());
      return;
    }
    shared_.send(c, level == 5 ? 1 : 0, 0, packet.data(), packet.size());
  }

 private:
  bool build(int qos, uint16_t pid, int32_t level, byte_buf* out) const noexcept {
    return build_publish_packet(topic_, payload_, payload_len_, qos, static_cast<uint8_t>(retain_),
                                pid, level, out);
  }

  const char* topic_;
  const uint8_t* payload_;
  size_t payload_len_;
  int retain_;
  byte_buf packets_[2][2];
  bool built_[2][2] = {};
  size_t pid_at_[2] = {};  // where a QoS 1 copy's identifier is, per level
  byte_buf other_;
  fanout_cache shared_;
};

// Visits every list with a matching subscription, in delivery order
// (s_clients, then s_sessions), with its first matching subscription: from
// the index when it is current, else by walking the lists, which is what the
// index mirrors.
template <class Visit>
void for_each_match(const char* topic, Visit visit) noexcept REQUIRES(s_mutex) {
  std::vector<route_hit>* hits = nullptr;
  if (route_index_lookup(topic, &hits)) {
    for (const route_hit& h : *hits) visit(h);
    return;
  }
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    if (const subscription* sub = first_match(c->subs, topic)) visit(route_hit{c, nullptr, sub});
  }
  for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    if (const subscription* sub = first_match(s->subs, topic)) visit(route_hit{nullptr, s, sub});
  }
}

// One message's delivery to the holder of one matching list: a live client
// (and its session's record of unacknowledged QoS 1 copies), a closing
// client's session, or a detached session's queue.
struct delivery {
  const message_ref& msg;
  const char* topic;
  int qos;
  int retain;
  publish_copies& copies;

  void operator()(const route_hit& h) const noexcept REQUIRES(s_mutex) {
    int effective = qos < h.sub->qos ? qos : h.sub->qos;
    // A subscription granted QoS 2 in full mode delivers at most QoS 1 once
    // the broker is back in the default mode.
    if (effective == 2 && !s_settings.full_protocol) effective = 1;
    if (h.client == nullptr) {
      // A bound session is served through its client.
      if (h.session->owner == nullptr && effective > 0) {
        session_enqueue(h.session, msg, retain, 0, effective);
      }
      return;
    }
    mqtt_client* c = h.client;
    // The one place every message meets every subscriber: a topic the
    // client may not read is left out here, before an identifier is drawn
    // or a copy queued for it. (A detached session's queue is checked when
    // its client comes back, the first time the reader is known.)
    if (!acl_permits(c, topic, acl_operation::read)) return;
    bool live = c->live();
    if (!live && c->session == nullptr) return;
    if (live && effective > 0 && window_full(c)) {
      // Sent when the client frees a slot (full protocol mode, level 5).
      if (c->session != nullptr) {
        session_enqueue(c->session, msg, retain, 0, effective);
      } else {
        window_hold(c, msg, effective, retain);
      }
      return;
    }
    uint16_t pid = 0;
    if (effective > 0) {
      // Drawn even for a client that is going away, so identifiers follow
      // the same sequence whatever the clients' state.
      pid = next_packet_id();
      if (c->session != nullptr) {
        session_enqueue(c->session, msg, retain, live ? pid : 0, effective);
      }
    }
    if (!live) return;
    const byte_buf* packet = copies.get(effective, pid, c->protocol_level);
    if (packet == nullptr) return;
    copies.send(c, effective, c->protocol_level, *packet);
    if (effective > 0) window_take(c);
  }
};

void dispatch(const message_ref& msg, const char* topic, const uint8_t* payload, size_t payload_len,
              int qos, int retain) noexcept REQUIRES(s_mutex) {
  publish_copies copies(topic, payload, payload_len, retain);
  for_each_match(topic, delivery{msg, topic, qos, retain, copies});
}

}  // namespace

void route_message(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                   bool retain, bool retain_to_subscribers, const char* origin) noexcept {
  route_message(message::make(topic, payload, payload_len, qos, retain, origin), topic, payload,
                payload_len, qos, retain, retain_to_subscribers);
}

void route_message(const message_ref& msg, const char* topic, const uint8_t* payload,
                   size_t payload_len, int qos, bool retain, bool retain_to_subscribers) noexcept {
  // One value for every place that keeps the message. Should it not have
  // been allocated, live subscribers still get the message from the bytes.
  history_record(msg);
  // The host's copy, in routing order; one relaxed load when it wants none.
  if (events_messages_wanted()) host_events_offer(msg, topic, s_log_id_seq - 1);
  fs_log_enqueue(msg);
  if (retain) {
    retained_store(topic, msg, payload == nullptr || payload_len == 0, qos);
  }
  dispatch(msg, topic, payload, payload_len, qos, retain_to_subscribers ? 1 : 0);
  bridge_offer(msg);
}

void dispatch_to_subscribers(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                             int retain) noexcept {
  message_ref msg = message::make(topic, payload, payload_len, qos, retain != 0, "");
  dispatch(msg, topic, payload, payload_len, qos, retain);
}

}  // namespace bvm
