#include "mqtt/client_end.h"

#include "broker/routing_change.h"
#include "broker/security.h"
#include "mqtt/host_events.h"
#include "mqtt/route.h"
#include "mqtt/session.h"
#include "net/client.h"

namespace bvm {

void free_client(mqtt_client* c) noexcept {
  if (c == nullptr) return;
  // The caller has unlinked c, perhaps without client_list_unlink: the
  // index must not route the will below to it. Its list goes back to its
  // session, if it has one, which the index then files again.
  routing_change change = routing_change_begin();
  mqtt_session* session = c->session;
  routing_change_drop(change, c);
  routing_changed();
  // Told before the will it may publish, as it happened.
  if (c->connected != 0) event_disconnected(c);
  // The socket goes first: the will below must not reach the client itself.
  client_close_socket(c);
  // A will is the client's own publish: the access rules decide it as one.
  if (c->will_flag != 0 && c->will != nullptr && c->will->topic[0] != '\0' &&
      acl_permits(c, c->will->topic, acl_operation::write)) {
    const client_will& w = *c->will;
    route_message(w.topic, w.payload.data(), w.payload.size(), w.qos, w.retain != 0, false,
                  c->client_id);
  }
  if (c->will != nullptr) c->will->payload.reset();
  session_detach(c);
  client_destroy(c);
  routing_change_end(change, nullptr, session);
}

}  // namespace bvm
