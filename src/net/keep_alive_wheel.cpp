#include "net/keep_alive_wheel.h"

#include <algorithm>

#include "net/client.h"
#include "net/connect_holds.h"
#include "net/publish_rate.h"

namespace bvm {
namespace {

// 1024 slots of 4 ms: one turn is about 4 s. A deadline further out sits on
// its slot through whole turns and is looked at once per turn.
constexpr int64_t SLOT_MS = 4;
constexpr int64_t SLOTS = 1024;
constexpr int64_t NO_DEADLINE = -1;

struct wheel {
  mqtt_client* slots[SLOTS] = {};
  int64_t done = -1;  // the last absolute slot checked; -1 before the first sweep
};

constinit wheel g_wheel GUARDED_BY(s_mutex);

// The monotonic millisecond past which c is closed, or NO_DEADLINE.
int64_t deadline_of(const mqtt_client* c) noexcept REQUIRES(s_mutex) {
  if (c->closing != 0) return NO_DEADLINE;
  if (c->connected == 0) {
    // A CONNECT held for the host's decision: refused at the decision's
    // deadline (and not sooner), with a CONNACK. Once answered it is
    // settled in the next loop iteration.
    if (c->decision.request_id != 0) {
      return c->decision.answer == DECISION_PENDING ? c->decision.deadline_ms : NO_DEADLINE;
    }
    // No will can be armed before CONNECT: the close publishes nothing.
    if (c->accepted_at == 0) return NO_DEADLINE;
    return c->accepted_at + s_settings.connect_timeout_ms;
  }
  if (c->keep_alive <= 0 || c->last_activity == 0) return NO_DEADLINE;
  // A client paused by its publish rate is not read, so its silence is
  // counted from the end of the pause, not from the last bytes read.
  const int64_t heard = std::max(c->last_activity, publish_rate_paused_until(c));
  // One and a half times the keep-alive, measured in milliseconds: whole
  // seconds would let a second boundary turn 1.1 s of silence into 2 s and
  // drop a client that pings on time.
  return heard + static_cast<int64_t>(c->keep_alive) * 1500;
}

void unlink_slot(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  if (c->timer_slot < 0) return;
  if (c->timer_prev != nullptr) {
    c->timer_prev->timer_next = c->timer_next;
  } else {
    g_wheel.slots[c->timer_slot % SLOTS] = c->timer_next;
  }
  if (c->timer_next != nullptr) c->timer_next->timer_prev = c->timer_prev;
  c->timer_next = nullptr;
  c->timer_prev = nullptr;
  c->timer_slot = -1;
}

void link_slot(mqtt_client* c, int64_t slot) noexcept REQUIRES(s_mutex) {
  mqtt_client*& head = g_wheel.slots[slot % SLOTS];
  c->timer_slot = slot;
  c->timer_prev = nullptr;
  c->timer_next = head;
  if (head != nullptr) head->timer_prev = c;
  head = c;
}

// Places c on the first slot checked after its deadline has passed (and
// never on one already checked).
void place(mqtt_client* c, int64_t deadline, int64_t now_ms) noexcept REQUIRES(s_mutex) {
  int64_t slot = deadline / SLOT_MS + 1;
  int64_t first_open = (g_wheel.done >= 0 ? g_wheel.done : now_ms / SLOT_MS) + 1;
  link_slot(c, slot > first_open ? slot : first_open);
}

}  // namespace

void keep_alive_schedule(mqtt_client* c, int64_t now_ms) noexcept {
  unlink_slot(c);
  c->timer_connected = c->connected;
  int64_t deadline = deadline_of(c);
  if (deadline != NO_DEADLINE) place(c, deadline, now_ms);
}

void keep_alive_forget(mqtt_client* c) noexcept { unlink_slot(c); }

void keep_alive_sweep(int64_t now_ms) noexcept {
  int64_t due = now_ms / SLOT_MS;
  // A clock that went backwards (a test seam) restarts the count from now;
  // one that jumped far ahead checks every slot once.
  if (g_wheel.done < 0 || due < g_wheel.done) g_wheel.done = due - 1;
  int64_t first = g_wheel.done + 1;
  if (due - first >= SLOTS) first = due - SLOTS + 1;
  for (int64_t slot = first; slot <= due; ++slot) {
    g_wheel.done = slot;
    mqtt_client* c = g_wheel.slots[slot % SLOTS];
    while (c != nullptr) {
      mqtt_client* next = c->timer_next;
      // A client placed for a later turn stays where it is.
      if (c->timer_slot <= slot) {
        unlink_slot(c);
        int64_t deadline = deadline_of(c);
        if (deadline != NO_DEADLINE && now_ms - deadline > 0 && c->decision.request_id != 0) {
          connect_hold_expire(c);
        } else if (deadline != NO_DEADLINE && now_ms - deadline > 0) {
          mark_closing(
              c, c->connected == 0 ? close_reason::connect_deadline : close_reason::keep_alive);
        } else if (deadline != NO_DEADLINE) {
          place(c, deadline, now_ms);
        }
      }
      c = next;
    }
  }
  g_wheel.done = due;
}

}  // namespace bvm
