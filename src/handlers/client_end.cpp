#include "handlers/client_end.h"

#include <span>

#include "events/counters.h"
#include "events/host_events.h"
#include "handlers/expiry.h"
#include "handlers/sys_topics.h"
#include "net/client.h"
#include "os/clock.h"
#include "routing/membership.h"
#include "routing/route.h"
#include "routing/routing_change.h"
#include "security/security.h"
#include "session/session.h"

namespace bvm {
namespace {

// A will that cannot be allocated is refused as any message is: counted,
// never published.

// A level 5 will (full protocol mode): published with its properties, now
// or, with a Will Delay Interval, when the delay or the session ends,
// whichever comes first, unless the client is back by then.
void publish_level5_will(mqtt_client* c, const client_will& w) noexcept REQUIRES(s_mutex) {
  uint32_t delay = w.delay;
  const uint32_t session_left = c->session != nullptr ? c->session->expiry_interval : 0;
  if (session_left < delay) delay = session_left;
  message_extras extras;
  extras.properties = w.properties.view();
  extras.expires = w.expires;
  extras.expiry_interval = w.expiry_interval;
  // Its expiry counts from its publication, after the delay.
  extras.expires_at_ms =
      os::mono_millis() + (static_cast<int64_t>(delay) + w.expiry_interval) * 1000;
  std::span<const uint8_t> body;
  if (w.payload.size() > 0) body = {w.payload.data(), w.payload.size()};
  message_ref msg =
      message::make(w.whole_topic(), body, w.qos, w.retain != 0, c->client_id, extras);
  if (!msg) {
    count_refused_no_memory();
    return;
  }
  if (delay > 0) {
    will_delay(c->client_id, std::move(msg), w.qos, w.retain != 0, delay);
    return;
  }
  route(msg, route_options{nullptr, retain_delivery::cleared});
}

// A level 4 will (or any will in the default mode), published now.
void publish_will(mqtt_client* c, const client_will& w) noexcept REQUIRES(s_mutex) {
  const message_ref msg = message::make(w.whole_topic(), w.payload.data(), w.payload.size(), w.qos,
                                        w.retain != 0, c->client_id);
  if (!msg) {
    count_refused_no_memory();
    return;
  }
  route(msg, route_options{c->client_id, retain_delivery::cleared});
}

}  // namespace

void free_client(mqtt_client* c) noexcept {
  if (c == nullptr) return;
  // The caller has unlinked c, perhaps without client_list_unlink: the
  // index must not route the will below to it. Its list goes back to its
  // session, if it has one and the session outlives the connection; the
  // index then files the session's list again.
  routing_change change = routing_change_begin();
  routing_change_drop(change, c);
  routing_changed();
  // Told before the will it may publish, as it happened.
  if (c->connected != 0) event_disconnected(c);
  // The socket goes first: the will below must not reach the client itself.
  client_close_socket(c);
  // A will is the client's own publish: the access rules decide it as one.
  if (c->will_flag != 0 && c->will != nullptr && c->will->topic[0] != '\0' &&
      !sys_topic_reserved(c->will->whole_topic()) &&
      acl_permits(c, c->will->whole_topic(), acl_operation::write)) {
    const client_will& w = *c->will;
    if (w.has_extras) {
      publish_level5_will(c, w);
    } else {
      publish_will(c, w);
    }
  }
  if (c->will != nullptr) c->will->payload.reset();
  // The session is read only now: routing the will cannot free it, but the
  // end of the connection may.
  mqtt_session* session = c->session;
  session_detach(c);
  session = session_connection_ended(session);
  client_destroy(c);
  routing_change_end(change, nullptr, session);
}

}  // namespace bvm
