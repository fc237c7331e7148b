/*
 * Keeps the client list and the session list under s_mutex: client records are linked in and out
 * and freed, and sessions are created, evicted, destroyed, bound to a client and detached from it.
 * Each mutation runs between routing_change_begin and routing_change_end, with routing_changed in
 * between, so the route index learns which client or session it touched. Attach and detach move a
 * subscription list and its index between a client and its session, freeing what the receiving
 * side held first. Every session change also marks the sessions dirty for storage.
 */
#include "routing/membership.h"

#include <utility>

#include "base/alloc.h"
#include "base/text.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "routing/routing_change.h"
#include "session/session.h"
#include "storage/storage.h"

namespace bvm {

namespace {

constinit int g_client_count GUARDED_BY(s_mutex) = 0;
// Pre-incremented, so the first client gets serial 1, and serials are not reused while the process
// runs.
constinit uint64_t g_next_serial GUARDED_BY(s_mutex) = 0;

}  // namespace

void client_list_insert(mqtt_client* c) noexcept {
  routing_change change = routing_change_begin();
  c->serial = ++g_next_serial;
  c->prev = nullptr;
  c->next = s_clients;
  if (s_clients != nullptr) s_clients->prev = c;
  s_clients = c;
  ++g_client_count;
  routing_changed();
  routing_change_end(change, c, nullptr);
}

void client_list_unlink(mqtt_client* c) noexcept {
  // Linked when it is the head or has a predecessor.
  if (c->prev == nullptr && s_clients != c) return;
  routing_change change = routing_change_begin();
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else {
    s_clients = c->next;
  }
  if (c->next != nullptr) c->next->prev = c->prev;
  // Clearing both links sends a second unlink to the early return, unless c has since become the
  // head.
  c->next = nullptr;
  c->prev = nullptr;
  --g_client_count;
  routing_changed();
  routing_change_end(change, c, nullptr);
}

void client_destroy(mqtt_client* c) noexcept {
  if (c == nullptr) return;
  routing_change change = routing_change_begin();
  // Dropped from the change before c is freed, which is why end gets null rather than c.
  routing_change_drop(change, c);
  routing_changed();  // the caller has unlinked c, perhaps without client_list_unlink
  client_close_socket(c);
  destroy(c);  // the destructor takes it off the wheel, the index and the attention list
  routing_change_end(change, nullptr, nullptr);
}

int client_count() noexcept { return g_client_count; }

mqtt_session* session_create(const char* client_id) noexcept {
  mark_sessions_dirty();
  if (s_session_count >= s_settings.max_sessions) {
    // Evict the detached session seen least recently; the first one met wins
    // a tie. With every session bound, nothing is evicted.
    mqtt_session* victim = nullptr;
    for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      if (s->owner == nullptr && (victim == nullptr || s->last_seen < victim->last_seen)) {
        victim = s;
      }
    }
    if (victim != nullptr) session_destroy(victim);
  }
  mqtt_session* s = try_new<mqtt_session>();
  // Any eviction has already happened when allocation fails.
  if (s == nullptr) return nullptr;
  routing_change change = routing_change_begin();
  copy_text(s->client_id, client_id);
  s->next = s_sessions;
  s_sessions = s;
  s_session_count += 1;
  routing_changed();
  routing_change_end(change, nullptr, s);
  return s;
}

void session_destroy(mqtt_session* s) noexcept {
  mark_sessions_dirty();
  routing_change change = routing_change_begin();
  routing_change_drop(change, s);
  // Walking the links lets it unlink s without tracking a predecessor.
  for (mqtt_session** link = &s_sessions; *link != nullptr; link = &(*link)->next) {
    if (*link == s) {
      *link = s->next;
      break;
    }
  }
  // Clears the owner's back-pointer so the client keeps no pointer to the freed session.
  if (s->owner != nullptr) s->owner->session = nullptr;
  subscription_free_all(&s->subs, &s->subs_index);
  routing_changed();
  session_free_queue(s);
  destroy(s);
  s_session_count -= 1;
  routing_change_end(change, nullptr, nullptr);
}

void session_attach(mqtt_session* s, mqtt_client* c) noexcept {
  mark_sessions_dirty();
  routing_change change = routing_change_begin();
  // A different owner loses the session; c's own subscriptions are freed before it takes the
  // session's.
  if (s->owner != nullptr && s->owner != c) s->owner->session = nullptr;
  subscription_free_all(&c->subs, &c->subs_index);
  c->subs = std::exchange(s->subs, nullptr);
  c->subs_index = std::move(s->subs_index);
  s->owner = c;
  s->last_seen = os::wall_seconds();
  c->session = s;
  routing_changed();
  routing_change_end(change, c, s);
}

void session_detach(mqtt_client* c) noexcept {
  mqtt_session* s = c->session;
  if (s == nullptr) return;
  mark_sessions_dirty();
  c->session = nullptr;
  // Owned by another client: only c's pointer is cleared, and c keeps its subscriptions.
  if (s->owner != c) return;
  routing_change change = routing_change_begin();
  subscription_free_all(&s->subs, &s->subs_index);
  s->subs = std::exchange(c->subs, nullptr);
  s->subs_index = std::move(c->subs_index);
  s->owner = nullptr;
  s->last_seen = os::wall_seconds();
  routing_changed();
  routing_change_end(change, c, s);
}

void session_clear_all() noexcept {
  while (s_sessions != nullptr) session_destroy(s_sessions);
}

}  // namespace bvm
