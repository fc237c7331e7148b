// Where the broker tells the host's event queue (events/queue.h) what
// happens: routed messages that match a host filter, and connections,
// subscriptions and refusals. Each call is one relaxed load when the host
// wants nothing of that kind; the work is out of line.
#pragma once

#include <cstdint>
#include <string_view>

#include "events/counters.h"
#include "events/queue.h"
#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Queues a routed message (history id `id`) once when its topic matches any
// host filter. The host filters are guarded by s_mutex. The caller checks
// events_messages_wanted() first: that load is all a message costs while
// the host has no filter.
void host_events_offer(const message_ref& msg, const char* topic, int64_t id) noexcept
    REQUIRES(s_mutex);

void queue_connected(const mqtt_client* c) noexcept;
void queue_disconnected(const mqtt_client* c) noexcept;
void queue_subscription(int kind, const mqtt_client* c, const char* filter, int qos) noexcept;
void queue_refused(const mqtt_client* c, const char* reason, int level) noexcept;
// A CONNECT held for the host's decision, with its user name and password
// whole. Queued whatever kinds are selected: the host asked for decisions.
void queue_connect_request(const mqtt_client* c, uint64_t request_id, std::string_view username,
                           std::string_view password) noexcept;
// A socket closed at the accept because the broker is full.
void queue_refused_socket(int fd, bool websocket) noexcept;

// Each of these also counts the event for the host's metrics
// (events/counters.h), whether or not the host wants the event itself.
inline void event_connected(const mqtt_client* c) noexcept {
  count_connected();
  if (events_kind_wanted(BRELVANE_EVENT_CONNECTED)) queue_connected(c);
}
// Only for a client whose CONNECT was accepted.
inline void event_disconnected(const mqtt_client* c) noexcept {
  count_ended(c->why_closing);
  if (events_kind_wanted(BRELVANE_EVENT_DISCONNECTED)) queue_disconnected(c);
}
inline void event_subscribed(const mqtt_client* c, const char* filter, int qos) noexcept {
  if (events_kind_wanted(BRELVANE_EVENT_SUBSCRIBED)) {
    queue_subscription(BRELVANE_EVENT_SUBSCRIBED, c, filter, qos);
  }
}
inline void event_unsubscribed(const mqtt_client* c, const char* filter) noexcept {
  if (events_kind_wanted(BRELVANE_EVENT_UNSUBSCRIBED)) {
    queue_subscription(BRELVANE_EVENT_UNSUBSCRIBED, c, filter, 0);
  }
}
// reason is one of the refusal texts the event gives ("bad_credentials",
// "bad_client_id", "unsupported_protocol", "session_limit", and the host
// decisions' "host_refused" and "decision_timeout", counted as bad
// credentials).
void count_refused(const char* reason) noexcept;
inline void event_refused(const mqtt_client* c, const char* reason, int level) noexcept {
  count_refused(reason);
  if (events_kind_wanted(BRELVANE_EVENT_CONNECT_REFUSED)) queue_refused(c, reason, level);
}
// A TLS handshake that failed: told as a refused connection (level 0, no
// client id), not counted among the CONNECT refusals of the counters report.
inline void event_tls_failed(const mqtt_client* c) noexcept {
  if (events_kind_wanted(BRELVANE_EVENT_CONNECT_REFUSED)) queue_refused(c, "tls_failed", 0);
}
inline void event_refused_socket(int fd, bool websocket) noexcept {
  count_refused(refusal::server_full);
  if (events_kind_wanted(BRELVANE_EVENT_CONNECT_REFUSED)) queue_refused_socket(fd, websocket);
}

}  // namespace bvm
