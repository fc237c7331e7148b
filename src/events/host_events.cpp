// The host's event calls (brelvane_events_*), the host filters, and the
// records of broker events built where they happen.
#include "events/host_events.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "net/client.h"
#include "net/client_tls.h"
#include "os/socket.h"
#include "state/last_error.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

constexpr unsigned BROKER_EVENT_KINDS =
    BRELVANE_EVENT_CONNECTED | BRELVANE_EVENT_DISCONNECTED | BRELVANE_EVENT_SUBSCRIBED |
    BRELVANE_EVENT_UNSUBSCRIBED | BRELVANE_EVENT_CONNECT_REFUSED | BRELVANE_EVENT_STORAGE_WARNING |
    BRELVANE_EVENT_BRIDGE_UP | BRELVANE_EVENT_BRIDGE_DOWN;
// BRELVANE_EVENT_CONNECT_REQUEST is not among them: the connect_decisions
// setting asks for it, and a host could not leave it out without refusing
// every client.
// The longest filter MQTT can carry.
constexpr size_t HOST_FILTER_MAX = 65535;

std::vector<std::string>& host_filters() REQUIRES(s_mutex) {
  static no_destructor<std::vector<std::string>> filters;
  return *filters;
}

const char* reason_text(close_reason why) noexcept {
  switch (why) {
    case close_reason::clean:
      return "clean";
    case close_reason::keep_alive:
      return "keep_alive";
    case close_reason::protocol_error:
      return "protocol_error";
    case close_reason::slow_consumer:
      return "slow_consumer";
    case close_reason::taken_over:
      return "taken_over";
    case close_reason::connect_deadline:
      return "connect_deadline";
    case close_reason::host:
      return "host";
    case close_reason::broker_stop:
      return "broker_stop";
    case close_reason::tls_failed:
      return "tls_failed";
    case close_reason::connection_lost:
    case close_reason::none:
      break;
  }
  return "connection_lost";
}

const char* transport_of(const mqtt_client* c) noexcept {
  return c->is_websocket != 0 ? "ws" : "tcp";
}

// The peer's address, read from the socket while it is open.
void read_peer(int fd, event_record* rec) {
  char addr[os::PEER_ADDR_MAX] = {};
  int port = 0;
  if (fd >= 0 && os::peer_address(fd, addr, sizeof addr, &port)) {
    rec->texts->address = addr;
    rec->port = port;
  }
}

// Builds a record with `build` and queues it; a record that cannot be built
// (memory short) counts as lost.
template <class Build>
void queue_built(int kind, Build build) noexcept {
  try {
    event_record rec;
    rec.kind = kind;
    rec.texts = std::make_unique<event_texts>();
    build(&rec);
    events_push(std::move(rec));
  } catch (...) {
    events_count_lost();
  }
}

bool filter_acceptable(const char* filter) noexcept {
  if (filter == nullptr) return false;
  size_t n = ::strnlen(filter, HOST_FILTER_MAX + 1);
  return n <= HOST_FILTER_MAX && topic_filter_valid(filter);
}

// The slot brelvane_events_next fills the host's struct from: valid until
// the same thread takes the next event.
thread_local event_record t_taken;

}  // namespace

void host_events_offer(const message_ref& msg, const char* topic, int64_t id) noexcept {
  for (const std::string& f : host_filters()) {
    if (mqtt_topic_matches(f.c_str(), topic) != 0) {
      events_push_message(msg, id);
      return;
    }
  }
}

void queue_connected(const mqtt_client* c) noexcept {
  queue_built(BRELVANE_EVENT_CONNECTED, [c](event_record* r) {
    r->texts->client_id = c->client_id;
    r->texts->username = c->username_text();
    read_peer(c->sock.get(), r);
    r->transport = transport_of(c);
    r->protocol_level = c->protocol_level;
  });
}

void queue_disconnected(const mqtt_client* c) noexcept {
  queue_built(BRELVANE_EVENT_DISCONNECTED, [c](event_record* r) {
    r->texts->client_id = c->client_id;
    r->texts->username = c->username_text();
    r->transport = transport_of(c);
    r->protocol_level = c->protocol_level;
    r->reason = reason_text(c->why_closing);
  });
}

void queue_subscription(int kind, const mqtt_client* c, const char* filter, int qos) noexcept {
  queue_built(kind, [c, filter, qos](event_record* r) {
    r->texts->client_id = c->client_id;
    r->texts->username = c->username_text();
    r->texts->topic = filter;
    r->qos = qos;
  });
}

void queue_refused(const mqtt_client* c, const char* reason, int level) noexcept {
  queue_built(BRELVANE_EVENT_CONNECT_REFUSED, [c, reason, level](event_record* r) {
    r->texts->client_id = c->client_id;
    r->texts->username = c->username_text();
    read_peer(c->sock.get(), r);
    r->transport = transport_of(c);
    r->protocol_level = level;
    r->reason = reason;
  });
}

void queue_connect_request(const mqtt_client* c, uint64_t request_id, std::string_view username,
                           std::string_view password) noexcept {
  queue_built(BRELVANE_EVENT_CONNECT_REQUEST, [&](event_record* r) {
    r->request_id = request_id;
    r->texts->client_id = c->client_id;
    r->texts->username.assign(username);
    r->texts->payload.assign(password);
    if (c->tls != nullptr) r->texts->certificate_subject = client_tls_identity(c);
    read_peer(c->sock.get(), r);
    r->transport = transport_of(c);
    r->protocol_level = c->protocol_level;
  });
}

void queue_refused_socket(int fd, bool websocket) noexcept {
  queue_built(BRELVANE_EVENT_CONNECT_REFUSED, [fd, websocket](event_record* r) {
    read_peer(fd, r);
    r->transport = websocket ? "ws" : "tcp";
    r->reason = "server_full";
  });
}

}  // namespace bvm

extern "C" {

BV_EXPORT int brelvane_events_subscribe(const char* filter) {
  using namespace bvm;
  if (!filter_acceptable(filter)) {
    set_last_error("Invalid topic filter");
    return -1;
  }
  try {
    lock_guard lock(s_mutex);
    std::vector<std::string>& filters = host_filters();
    if (std::find(filters.begin(), filters.end(), filter) == filters.end()) {
      filters.emplace_back(filter);
    }
    s_events_messages_wanted.store(true, std::memory_order_relaxed);
    return 0;
  } catch (...) {
    // Memory short: nothing changed.
  }
  set_last_error("Out of memory");
  return -1;
}

BV_EXPORT int brelvane_events_unsubscribe(const char* filter) {
  using namespace bvm;
  if (filter != nullptr) {
    lock_guard lock(s_mutex);
    std::vector<std::string>& filters = host_filters();
    auto it = std::find_if(filters.begin(), filters.end(),
                           [filter](const std::string& f) { return f == filter; });
    if (it != filters.end()) {
      filters.erase(it);
      s_events_messages_wanted.store(!filters.empty(), std::memory_order_relaxed);
      return 0;
    }
  }
  set_last_error("No such filter");
  return -1;
}

BV_EXPORT int brelvane_events_select(unsigned kinds) {
  using namespace bvm;
  if ((kinds & ~(BROKER_EVENT_KINDS | BRELVANE_EVENT_MESSAGE)) != 0) {
    set_last_error("Invalid event kinds");
    return -1;
  }
  s_events_kinds.store(kinds & BROKER_EVENT_KINDS, std::memory_order_relaxed);
  return 0;
}

BV_EXPORT int brelvane_events_set_limits(size_t max_events, size_t max_bytes) {
  if (bvm::events_set_limits(max_events, max_bytes)) return 0;
  bvm::set_last_error("Invalid queue limits");
  return -1;
}

BV_EXPORT int brelvane_events_fd(void) { return bvm::events_fd(); }

BV_EXPORT int brelvane_events_next(brelvane_event* out) {
  using namespace bvm;
  if (out == nullptr) return 0;
  // The previous event's message is released before the queue's lock.
  t_taken = event_record{};
  if (!events_pop(&t_taken)) return 0;
  t_taken.fill(out);
  return 1;
}

BV_EXPORT int brelvane_events_set_callback(brelvane_event_callback callback, void* user) {
  if (bvm::events_set_callback(callback, user)) return 0;
  bvm::set_last_error("Failed to create event thread");
  return -1;
}

}  // extern "C"
