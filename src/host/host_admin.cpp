// The host's administrative calls: ending one client's connection,
// removing one retained message and discarding one stored session.
#include <cstring>
#include <string_view>

#include "brelvane_mqtt.h"
#include "net/client.h"
#include "net/wake.h"
#include "routing/membership.h"
#include "routing/retained.h"
#include "session/session.h"
#include "state/last_error.h"

namespace bvm {
namespace {

// The live, connected record with this identifier, or null. A take-over
// leaves at most one such record per identifier.
mqtt_client* live_client(const char* client_id) noexcept REQUIRES(s_mutex) {
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    if (c->live() && c->connected != 0 && std::strcmp(c->client_id, client_id) == 0) return c;
  }
  return nullptr;
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT int brelvane_disconnect_client(const char* client_id) {
  using namespace bvm;
  {
    lock_guard lock(s_mutex);
    mqtt_client* c = client_id != nullptr ? live_client(client_id) : nullptr;
    if (c != nullptr) {
      // Only the network thread frees records: marked closing, the client
      // ends at the end of the loop's next iteration exactly as a broken
      // connection does (pending output written as far as the socket takes
      // it, the will published, a persistent session detached and kept).
      mark_closing(c, close_reason::host);
      loop_wake();
      return 0;
    }
  }
  set_last_error("No such client");
  return -1;
}

extern "C" BV_EXPORT int brelvane_delete_retained(const char* topic) {
  using namespace bvm;
  if (topic != nullptr) {
    lock_guard lock(s_mutex);
    // The store keys messages by their topic as the publish that stored
    // them did: whole in full protocol mode, else cut at 255 bytes.
    std::string_view key = std::string_view(topic);
    if (!s_settings.full_protocol) key = key.substr(0, STORED_TOPIC_MAX);
    if (retained_message* m = retained_find(key)) {
      // An empty payload is the store's deletion; it marks the store dirty,
      // so the next snapshot no longer holds the message.
      retained_store(key, message_ref(), true, m->qos);
      return 0;
    }
  }
  set_last_error("No retained message on that topic");
  return -1;
}

extern "C" BV_EXPORT int brelvane_discard_session(const char* client_id) {
  using namespace bvm;
  const char* refusal = "No such session";
  if (client_id != nullptr) {
    lock_guard lock(s_mutex);
    if (mqtt_session* s = session_find(client_id)) {
      // A bound session is its client's state in use; the client ends it
      // with a clean connection, or the host disconnects it first.
      if (s->owner == nullptr) {
        // Marks the sessions dirty, so the next snapshot no longer holds it.
        session_destroy(s);
        return 0;
      }
      refusal = "Session in use: its client is connected";
    }
  }
  set_last_error(refusal);
  return -1;
}
