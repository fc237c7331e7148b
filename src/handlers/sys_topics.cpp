/*
 * Keeps the broker's status figures as messages on fixed "$SYS" topics, one slot per topic in
 * g_sys.published, indexed by topic_index. Each tick that is due reads the connection counters and
 * walks the client and session lists, then smooths seven counts into per-minute load averages. It
 * hands each topic to subscribers only when its text differs from the message already kept.
 * sys_topics_start clears that state before the first tick, and sys_topics_store lends the kept
 * slots to a reader. Every function expects s_mutex to be held.
 */
#include "handlers/sys_topics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "events/counters.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "routing/retained.h"
#include "routing/route.h"
#include "session/session.h"

namespace bvm {
namespace {

// The topics, in the order they are published and the store keeps them. The
// names are the ones monitoring tools know; "messages" are PUBLISH packets
// (no control packet is counted).
enum topic_index : size_t {
  // Each value indexes both FIGURE_TOPICS and g_sys.published, so the two orders must stay in
  // step.
  VERSION,
  UPTIME,
  CLIENTS_CONNECTED,
  CLIENTS_DISCONNECTED,
  CLIENTS_TOTAL,
  CLIENTS_MAXIMUM,
  CLIENTS_EXPIRED,
  MESSAGES_RECEIVED,
  MESSAGES_SENT,
  MESSAGES_STORED,
  PUBLISH_RECEIVED,
  PUBLISH_SENT,
  PUBLISH_DROPPED,
  BYTES_RECEIVED,
  BYTES_SENT,
  RETAINED_COUNT,
  SUBSCRIPTIONS_COUNT,
  STORE_COUNT,
  STORE_BYTES,
  // Equals the number of fixed topics, 19; load series i over window w sits at LOAD_FIRST + i *
  // WINDOWS + w, so connections (6) over 15min (2) is slot 39.
  LOAD_FIRST,  // then LOADS x WINDOWS topics
};

constexpr const char* FIGURE_TOPICS[] = {
    "$SYS/broker/version",
    "$SYS/broker/uptime",
    "$SYS/broker/clients/connected",
    "$SYS/broker/clients/disconnected",
    "$SYS/broker/clients/total",
    "$SYS/broker/clients/maximum",
    "$SYS/broker/clients/expired",
    "$SYS/broker/messages/received",
    "$SYS/broker/messages/sent",
    "$SYS/broker/messages/stored",
    "$SYS/broker/publish/messages/received",
    "$SYS/broker/publish/messages/sent",
    "$SYS/broker/publish/messages/dropped",
    "$SYS/broker/bytes/received",
    "$SYS/broker/bytes/sent",
    "$SYS/broker/retained messages/count",
    "$SYS/broker/subscriptions/count",
    "$SYS/broker/store/messages/count",
    "$SYS/broker/store/messages/bytes",
};
// A name added without an enum entry, or the reverse, fails to compile here.
static_assert(sizeof FIGURE_TOPICS / sizeof FIGURE_TOPICS[0] == LOAD_FIRST);

// The load averages: a count's rate per minute, smoothed over 1, 5 and 15
// minutes as a system's load average is (each new rate weighs
// 1 - e^(-elapsed/window)).
enum load_series : size_t {
  LOAD_MESSAGES_RECEIVED,
  LOAD_MESSAGES_SENT,
  LOAD_PUBLISH_RECEIVED,
  LOAD_PUBLISH_SENT,
  LOAD_BYTES_RECEIVED,
  LOAD_BYTES_SENT,
  LOAD_CONNECTIONS,
  LOADS,
};
// Each prefix ends in a slash so that a window name can be appended directly.
constexpr const char* LOAD_TOPICS[LOADS] = {
    "$SYS/broker/load/messages/received/", "$SYS/broker/load/messages/sent/",
    "$SYS/broker/load/publish/received/",  "$SYS/broker/load/publish/sent/",
    "$SYS/broker/load/bytes/received/",    "$SYS/broker/load/bytes/sent/",
    "$SYS/broker/load/connections/",
};
constexpr size_t WINDOWS = 3;
constexpr const char* WINDOW_NAMES[WINDOWS] = {"1min", "5min", "15min"};
// Time constants of the smoothing: after 60 s, the 1min average gives the new rate weight 1 -
// e^-1, about 0.63, and the 5min average about 0.18.
constexpr double WINDOW_SECONDS[WINDOWS] = {60, 300, 900};

// 19 fixed topics plus 7 series times 3 windows, so 40 slots.
constexpr size_t TOPIC_COUNT = LOAD_FIRST + LOADS * WINDOWS;
constexpr size_t TOPIC_MAX = 64;  // the longest name above, with its NUL, fits

// While started is false, the next tick is treated as the first: it publishes at once and only
// seeds last_count.
struct sys_state {
  bool started = false;
  int64_t next_due_ms = 0;
  int64_t last_ms = 0;
  int64_t last_count[LOADS] = {};
  double load[LOADS][WINDOWS] = {};
  message_ref published[TOPIC_COUNT];
};

sys_state g_sys GUARDED_BY(s_mutex);

// The one place the status topics are routed: the message is kept for later
// subscribers and handed to the present ones, unless its text is the one
// they already have. A message that cannot be made (memory is short) is
// tried again at the next tick.
void publish(size_t index, const char* topic, const char* text) noexcept REQUIRES(s_mutex) {
  // The slot is replaced only after a new message is made, so a failed make keeps the old text for
  // comparison.
  message_ref& kept = g_sys.published[index];
  const size_t len = std::strlen(text);
  // Identical payload bytes skip both the store and the dispatch.
  if (kept && kept->payload_size() == len && std::memcmp(kept->payload(), text, len) == 0) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  message_ref msg = message::make(topic, bytes, len, 0, true, "");
  if (!msg) return;
  kept = std::move(msg);
  dispatch_to_subscribers(kept, route_options{nullptr, retain_delivery::never});
}

void publish_number(size_t index, int64_t value) noexcept REQUIRES(s_mutex) {
  // 32 bytes holds any int64 in decimal: up to 19 digits, a sign and the NUL.
  char text[32];
  (void)std::snprintf(text, sizeof text, "%" PRId64, value);
  publish(index, FIGURE_TOPICS[index], text);
}

// Counts of the moment that take a walk of the lists.
struct list_figures {
  int64_t detached_sessions = 0;
  int64_t subscriptions = 0;
  int64_t queued_bytes = 0;
};

list_figures walk_lists() noexcept REQUIRES(s_mutex) {
  list_figures f;
  const auto count = [](const subscription* s) {
    int64_t n = 0;
    for (; s != nullptr; s = s->next) ++n;
    return n;
  };
  for (const mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    // Only clients that are both connected and live add their subscriptions.
    if (c->connected != 0 && c->live()) f.subscriptions += count(c->subs);
  }
  for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    f.queued_bytes += static_cast<int64_t>(s->queue_bytes);
    // Sessions with an owner add only their queued bytes; ownerless ones count as detached and add
    // their own subscriptions.
    if (s->owner != nullptr) continue;
    f.detached_sessions += 1;
    f.subscriptions += count(s->subs);
  }
  return f;
}

void update_loads(const int64_t (&counts)[LOADS], double elapsed_s) noexcept REQUIRES(s_mutex) {
  for (size_t i = 0; i < LOADS; ++i) {
    // A count that went down, or an elapsed time of zero, yields a rate of 0 rather than a
    // negative one.
    const int64_t delta = counts[i] - g_sys.last_count[i];
    const double per_minute =
        delta > 0 && elapsed_s > 0 ? static_cast<double>(delta) * 60.0 / elapsed_s : 0.0;
    for (size_t w = 0; w < WINDOWS; ++w) {
      const double keep = std::exp(-elapsed_s / WINDOW_SECONDS[w]);
      // With 60 s elapsed on the 5min window, keep is about 0.819, so an average of 100 and a rate
      // of 240 become about 125.3.
      g_sys.load[i][w] = g_sys.load[i][w] * keep + per_minute * (1.0 - keep);
    }
    g_sys.last_count[i] = counts[i];
  }
}

void publish_loads() noexcept REQUIRES(s_mutex) {
  for (size_t i = 0; i < LOADS; ++i) {
    for (size_t w = 0; w < WINDOWS; ++w) {
      char topic[TOPIC_MAX];
      char text[32];
      (void)std::snprintf(topic, sizeof topic, "%s%s", LOAD_TOPICS[i], WINDOW_NAMES[w]);
      (void)std::snprintf(text, sizeof text, "%.2f", g_sys.load[i][w]);
      publish(LOAD_FIRST + i * WINDOWS + w, topic, text);
    }
  }
}

}  // namespace

void sys_topics_start() noexcept {
  g_sys.started = false;
  // With every slot empty, no text matches, so the first tick publishes every topic.
  for (message_ref& m : g_sys.published) m.reset();
  for (auto& series : g_sys.load) {
    for (double& value : series) value = 0;
  }
  // The peak restarts from the clients connected now.
  s_connection_counters.peak.store(s_connection_counters.connected.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
}

void sys_topics_tick(int64_t now_ms) noexcept {
  const int64_t interval = s_settings.sys_interval;
  // An interval of zero or less disables the topics entirely.
  if (interval <= 0) return;
  if (g_sys.started && now_ms < g_sys.next_due_ms) return;
  const double elapsed_s =
      g_sys.started ? static_cast<double>(now_ms - g_sys.last_ms) / 1000.0 : 0.0;
  // The due time counts from this tick, so a late tick shifts the whole schedule; the interval is
  // in seconds.
  g_sys.next_due_ms = now_ms + interval * 1000;
  g_sys.last_ms = now_ms;

  const int64_t connected = s_connection_counters.connected.load(std::memory_order_relaxed);
  const int64_t accepted = s_connection_counters.accepted.load(std::memory_order_relaxed);
  const list_figures lists = walk_lists();
  // Received and delivered counts each feed two series, so the "messages" and "publish" loads are
  // always equal.
  const int64_t counts[LOADS] = {
      s_total_received, s_messages_delivered, s_total_received, s_messages_delivered,
      s_bytes_in,       s_bytes_out,          accepted};
  // On the first tick the loads stay at 0 and only the baseline counts are recorded.
  if (g_sys.started) {
    update_loads(counts, elapsed_s);
  } else {
    for (size_t i = 0; i < LOADS; ++i) g_sys.last_count[i] = counts[i];
    g_sys.started = true;
  }

  publish(VERSION, FIGURE_TOPICS[VERSION], "brelvane-mqtt version " BV_VERSION_TEXT);
  char uptime[48];
  (void)std::snprintf(uptime, sizeof uptime, "%" PRId64 " seconds",
                      os::wall_seconds() - s_start_time);
  publish(UPTIME, FIGURE_TOPICS[UPTIME], uptime);
  publish_number(CLIENTS_CONNECTED, connected);
  publish_number(CLIENTS_DISCONNECTED, lists.detached_sessions);
  // Total is the connected clients plus the detached sessions found in the walk.
  publish_number(CLIENTS_TOTAL, connected + lists.detached_sessions);
  publish_number(CLIENTS_MAXIMUM, s_connection_counters.peak.load(std::memory_order_relaxed));
  publish_number(CLIENTS_EXPIRED, s_sessions_expired);
  publish_number(MESSAGES_RECEIVED, s_total_received);
  publish_number(MESSAGES_SENT, s_messages_delivered);
  publish_number(MESSAGES_STORED, session_queued_total());
  publish_number(PUBLISH_RECEIVED, s_total_received);
  publish_number(PUBLISH_SENT, s_messages_delivered);
  publish_number(PUBLISH_DROPPED, s_session_dropped);
  publish_number(BYTES_RECEIVED, s_bytes_in);
  publish_number(BYTES_SENT, s_bytes_out);
  publish_number(RETAINED_COUNT, retained_count());
  publish_number(SUBSCRIPTIONS_COUNT, lists.subscriptions);
  // Uses the same source as MESSAGES_STORED.
  publish_number(STORE_COUNT, session_queued_total());
  publish_number(STORE_BYTES, lists.queued_bytes);
  publish_loads();
}

bool sys_topic_reserved(std::string_view topic) noexcept {
  if (s_settings.sys_interval <= 0) return false;
  // Matches "$SYS" itself and anything below it, but not a name like "$SYSX".
  return topic == "$SYS" || topic.starts_with("$SYS/");
}

const message_ref* sys_topics_store(size_t* count) noexcept {
  *count = TOPIC_COUNT;
  // Hands out the array itself, with TOPIC_COUNT slots in topic_index order; its slots stay empty
  // until the first tick after a start.
  return g_sys.published;
}

}  // namespace bvm
