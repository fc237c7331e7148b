#include "net/publish_rate.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "config/settings.h"
#include "net/client.h"

namespace bvm {
namespace {

constexpr int64_t MILLI = 1000;

// Counted while the library is loaded, as the other cumulative counters.
constinit std::atomic<int64_t> g_pauses{0};
constinit std::atomic<int64_t> g_paused_ms{0};

// Adds what the time since the last refill brings, up to one second's
// worth; a limit of 0 keeps its bucket full.
void refill(int64_t* level, int64_t rate, int64_t elapsed_ms) noexcept {
  if (rate <= 0) return;
  const int64_t full = rate * MILLI;
  // More than a second refills any bucket in debt by at most a packet's
  // size: the product stays far below 2^63.
  const int64_t room = full - *level;
  if (room <= 0) return;
  const int64_t step = std::min(elapsed_ms, room / rate + 1);
  *level = std::min(full, *level + step * rate);
}

// Milliseconds until a bucket at this level holds more than nothing again.
int64_t wait_for(int64_t level, int64_t rate) noexcept {
  if (rate <= 0 || level > 0) return 0;
  return -level / rate + 1;
}

}  // namespace

bool publish_rate_limited() noexcept {
  return s_settings.max_publish_rate > 0 || s_settings.max_publish_bytes_rate > 0;
}

bool publish_rate_admit(mqtt_client* c, size_t packet_bytes, int64_t now_ms) noexcept {
  if (!publish_rate_limited()) return true;
  const int64_t messages_rate = s_settings.max_publish_rate;
  const int64_t bytes_rate = s_settings.max_publish_bytes_rate;
  publish_rate_state* st = c->publish_rate.get();
  if (st == nullptr) {
    // Short of memory the client goes unlimited rather than unserved.
    try {
      c->publish_rate = std::make_unique<publish_rate_state>();
    } catch (const std::bad_alloc&) {
      return true;
    }
    st = c->publish_rate.get();
    st->messages_level = messages_rate * MILLI;
    st->bytes_level = bytes_rate * MILLI;
    st->refilled_at_ms = now_ms;
  }
  if (st->paused != 0) return false;
  const int64_t elapsed = std::max<int64_t>(0, now_ms - st->refilled_at_ms);
  refill(&st->messages_level, messages_rate, elapsed);
  refill(&st->bytes_level, bytes_rate, elapsed);
  st->refilled_at_ms = now_ms;
  const int64_t wait =
      std::max(wait_for(st->messages_level, messages_rate), wait_for(st->bytes_level, bytes_rate));
  if (wait > 0) {
    st->paused = 1;
    st->paused_until_ms = now_ms + wait;
    g_pauses.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (messages_rate > 0) st->messages_level -= MILLI;
  if (bytes_rate > 0) st->bytes_level -= static_cast<int64_t>(packet_bytes) * MILLI;
  return true;
}

bool publish_rate_paused(const mqtt_client* c) noexcept {
  return c->publish_rate != nullptr && c->publish_rate->paused != 0;
}

bool publish_rate_resume_due(mqtt_client* c, int64_t now_ms) noexcept {
  publish_rate_state* st = c->publish_rate.get();
  if (st == nullptr || st->paused == 0 || now_ms < st->paused_until_ms) return false;
  st->paused = 0;
  // The time actually spent unread: the loop may look a little late.
  const int64_t began = st->refilled_at_ms;
  const int64_t spent = std::max<int64_t>(0, now_ms - began);
  st->paused_ms_total += static_cast<uint64_t>(spent);
  g_paused_ms.fetch_add(spent, std::memory_order_relaxed);
  return true;
}

int64_t publish_rate_paused_until(const mqtt_client* c) noexcept {
  return c->publish_rate != nullptr ? c->publish_rate->paused_until_ms : 0;
}

uint64_t publish_rate_paused_ms(const mqtt_client* c) noexcept {
  return c->publish_rate != nullptr ? c->publish_rate->paused_ms_total : 0;
}

int64_t publish_rate_pauses_total() noexcept { return g_pauses.load(std::memory_order_relaxed); }

int64_t publish_rate_paused_ms_total() noexcept {
  return g_paused_ms.load(std::memory_order_relaxed);
}

}  // namespace bvm
