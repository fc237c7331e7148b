#include "handlers/expiry.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "events/counters.h"
#include "os/clock.h"
#include "routing/membership.h"
#include "routing/route.h"
#include "session/session.h"
#include "storage/storage.h"

namespace bvm {
namespace {

struct waiting_will {
  std::string client_id;
  message_ref msg;
  int qos = 0;
  bool retain = false;
  int64_t due_ms = 0;  // monotonic
};

no_destructor<std::vector<waiting_will>> s_wills GUARDED_BY(s_mutex);
int64_t s_next_sweep_ms GUARDED_BY(s_mutex) = 0;

bool session_expired(const mqtt_session& s, int64_t now_s) noexcept {
  return s.owner == nullptr && s.expiry_interval != SESSION_NEVER_EXPIRES &&
         s.last_seen + static_cast<int64_t>(s.expiry_interval) <= now_s;
}

void publish_will(const waiting_will& w) noexcept REQUIRES(s_mutex) {
  if (!w.msg) return;
  route(w.msg, route_options{nullptr, retain_delivery::cleared});
}

// Publishes the wills due at now_ms, in the order they were left.
void publish_due_wills(int64_t now_ms) noexcept REQUIRES(s_mutex) {
  std::vector<waiting_will>& wills = *s_wills;
  size_t kept = 0;
  for (size_t i = 0; i < wills.size(); ++i) {
    if (wills[i].due_ms <= now_ms) {
      publish_will(wills[i]);
    } else {
      if (kept != i) wills[kept] = std::move(wills[i]);
      ++kept;
    }
  }
  wills.resize(kept);
}

}  // namespace

mqtt_session* session_connection_ended(mqtt_session* s) noexcept {
  if (s == nullptr || s->owner != nullptr || s->expiry_interval != 0) return s;
  session_destroy(s);
  return nullptr;
}

void will_delay(const char* client_id, message_ref msg, int qos, bool retain,
                uint32_t delay_s) noexcept {
  try {
    s_wills->push_back(waiting_will{client_id, std::move(msg), qos, retain,
                                    os::mono_millis() + static_cast<int64_t>(delay_s) * 1000});
  } catch (...) {
    // Out of memory: the will cannot wait, so it goes now rather than never.
    publish_will(waiting_will{{}, std::move(msg), qos, retain, 0});
  }
}

void will_cancel(const char* client_id) noexcept {
  std::vector<waiting_will>& wills = *s_wills;
  std::erase_if(wills, [client_id](const waiting_will& w) { return w.client_id == client_id; });
}

void expiry_sweep(int64_t now_ms) noexcept {
  // Only full protocol mode gives sessions an expiry or wills a delay.
  // A clock moved back (tests do) must not hold the sweep off for long.
  if (!s_settings.full_protocol) return;
  if (now_ms < s_next_sweep_ms && s_next_sweep_ms - now_ms <= 1000) return;
  s_next_sweep_ms = now_ms + 1000;
  if (!s_wills->empty()) publish_due_wills(now_ms);
  const int64_t now_s = os::wall_seconds();
  mqtt_session* s = s_sessions;
  while (s != nullptr) {
    mqtt_session* next = s->next;
    if (session_expired(*s, now_s)) {
      session_destroy(s);
      s_sessions_expired += 1;
    }
    s = next;
  }
}

void will_clear_all() noexcept { s_wills->clear(); }

}  // namespace bvm
