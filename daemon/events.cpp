// Taking the library's events on the main thread.
#include "events.h"

#include "brelvane_mqtt.h"
#include "options.h"
#include "reports.h"

namespace bvm::mqttd {
namespace {

constexpr int MAX_BATCH = 4096;

}  // namespace

std::string broker_events::start(bool watch, bool count, int queue_bound) {
  watching_ = watch;
  counting_ = count;
  // When neither is asked for, nothing is subscribed and fd_ stays -1, so the loop has no
  // descriptor to wait on.
  if (!watch && !count) return {};
  // The bound is set before subscribing or selecting; a bound of 0 or less leaves the library's
  // own.
  if (queue_bound > 0 && brelvane_events_set_limits(static_cast<size_t>(queue_bound), 0) != 0) {
    return mqtt_last_error();
  }
  if (watch && brelvane_events_subscribe("#") != 0) return mqtt_last_error();
  if (count && brelvane_events_select(BRELVANE_EVENT_CONNECTED | BRELVANE_EVENT_DISCONNECTED |
                                      BRELVANE_EVENT_CONNECT_REFUSED) != 0) {
    return mqtt_last_error();
  }
  // The descriptor is taken last, so fd_ stays -1 whenever any earlier step fails.
  fd_ = brelvane_events_fd();
  if (fd_ < 0) return mqtt_last_error();
  return {};
}

bool broker_events::drain(std::FILE* out) {
  brelvane_event ev{};
  int taken = 0;
  // A bounded batch: under a flood the loop still gets back to the signals
  // and the periodic work (the descriptor stays readable for the rest).
  for (; taken < MAX_BATCH && brelvane_events_next(&ev) == 1; ++taken) {
    // Drops arrive on whatever event follows them, so they are counted before the kind is looked
    // at, even for a message that is skipped.
    if (ev.dropped > 0) {
      {
        std::lock_guard lock(mutex_);
        counts_.events_lost += static_cast<int64_t>(ev.dropped);
      }
      if (watching_) print(out, "%s\n", gap_line(static_cast<int64_t>(ev.dropped)).c_str());
    }
    if (ev.kind == BRELVANE_EVENT_MESSAGE) {
      if (!watching_) continue;
      history_message m;
      m.id = ev.message_id;
      m.topic.assign(ev.topic, ev.topic_len);
      m.payload.assign(static_cast<const char*>(ev.payload), ev.payload_len);
      m.qos = ev.qos;
      m.retain = ev.retain != 0;
      m.client_id.assign(ev.client_id, ev.client_id_len);
      // Milliseconds become whole seconds, truncated: 1700 ms gives 1.
      m.timestamp = ev.timestamp_ms / 1000;
      print(out, "%s\n", watch_line(m).c_str());
      continue;
    }
    std::lock_guard lock(mutex_);
    // A null reason is counted under the empty key.
    const std::string reason = ev.reason == nullptr ? "" : ev.reason;
    if (ev.kind == BRELVANE_EVENT_CONNECTED) {
      ++counts_.accepted;
    } else if (ev.kind == BRELVANE_EVENT_CONNECT_REFUSED) {
      ++counts_.refused[reason];
    } else if (ev.kind == BRELVANE_EVENT_DISCONNECTED) {
      ++counts_.disconnected[reason];
    }
  }
  // A full batch reports that more may wait even when exactly 4096 were pending; the next call
  // then takes none and returns false.
  return taken == MAX_BATCH;
}

// The counts are copied under the lock, so another thread never reads a map while it is being
// updated.
connection_counts broker_events::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace bvm::mqttd
