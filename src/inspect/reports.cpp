// The topics and statistics reports.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "codec/json.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "message/history.h"
#include "net/client.h"
#include "os/clock.h"
#include "routing/retained.h"
#include "session/session.h"

namespace bvm {
namespace {

// The stats text is formatted into this fixed buffer under s_mutex, and the pointer handed back
// stays the same on every call, so each call overwrites the text of the previous one.
char s_stats_json_buf[2048] GUARDED_BY(s_mutex);

// A reference to a retained message plus the qos and update time the store kept for it, so the
// text can be built after s_mutex is released.
struct retained_item {
  message_ref msg;
  int32_t qos;
  int64_t updated;
};

// One consistent cut of the retained store and the history: references
// only, so the lock is held for a walk of the entries, whatever their size.
struct topics_cut {
  std::vector<retained_item> retained;
  std::vector<history_entry> history;
};

// Both vectors are reserved to the sizes the lock shows before the walk. A std::bad_alloc thrown
// here is caught by report_slot::produce, which then returns "[]".
topics_cut take_topics() EXCLUDES(s_mutex) {
  topics_cut cut;
  lock_guard lock(s_mutex);
  cut.retained.reserve(static_cast<size_t>(retained_count()));
  for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
    cut.retained.push_back(retained_item{m->msg, m->qos, m->updated});
  }
  cut.history.reserve(static_cast<size_t>(s_log_count));
  // History index 0 is the oldest entry, so the history part of the report runs oldest first.
  for (int32_t i = 0; i < s_log_count; ++i) cut.history.push_back(history_at(i));
  return cut;
}

void write_topic_object(json_writer& w, std::string_view topic, bool retained, const char* payload,
                        int qos, int64_t updated) {
  w.StartObject();
  w.Key("topic");
  write_report_text(w, topic);
  w.Key("retained");
  w.Bool(retained);
  w.Key("payload");
  write_report_text(w, payload);
  w.Key("qos");
  w.Int(qos);
  w.Key("last_updated");
  w.Int64(updated);
  w.EndObject();
}

// Retained topics first, then the history's messages on other topics.
bool build_topics(const topics_cut& cut, std::string* out) {
  // The views point into messages held by cut.retained, which stays alive for the whole build.
  std::unordered_set<std::string_view> retained_topics;
  retained_topics.reserve(cut.retained.size());
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  for (const retained_item& r : cut.retained) {
    retained_topics.insert(r.msg->topic());
    write_topic_object(w, r.msg->topic(), true, r.msg->payload_text(), r.qos, r.updated);
  }
  // Only retained topics are left out of the history part; history topics are not merged, so three
  // history messages on one topic that has no retained message give three objects.
  for (const history_entry& e : cut.history) {
    const message& m = *e.msg;
    if (retained_topics.contains(m.stored_topic())) continue;
    write_topic_object(w, m.stored_topic(), false, m.payload_text(), m.qos(), e.timestamp);
  }
  w.EndArray();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* mqtt_get_topics_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_topics(take_topics(), text); }, "[]");
}

extern "C" BV_EXPORT const char* mqtt_get_stats_json(void) {
  using namespace bvm;
  // Unlike the other reports, this one has no report_slot and builds its text while holding
  // s_mutex.
  lock_guard lock(s_mutex);
  int active = 0;
  // Every client on the list is walked, and only those whose live() holds are counted.
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    if (c->live()) ++active;
  }
  bool running = broker_running();
  // A stopped broker reports an uptime of 0 rather than the time since s_start_time.
  long long uptime = running ? static_cast<long long>(os::wall_seconds() - s_start_time) : 0;
  (void)std::snprintf(s_stats_json_buf, sizeof s_stats_json_buf,
                      "{\"status\":\"%s\",\"tcp_port\":%d,\"ws_port\":%d,\"active_clients\":%d,"
                      "\"total_published\":%lld,\"total_received\":%lld,\"bytes_in\":%lld,"
                      "\"bytes_out\":%lld,\"uptime_seconds\":%lld,\"retained_count\":%d,"
                      "\"sessions\":%d,\"session_queued\":%d,\"session_dropped\":%lld}",
                      running ? "running" : "stopped", s_tcp_port, s_ws_port, active,
                      static_cast<long long>(s_total_published),
                      static_cast<long long>(s_total_received), static_cast<long long>(s_bytes_in),
                      static_cast<long long>(s_bytes_out), uptime, retained_count(),
                      s_session_count, session_queued_total(),
                      static_cast<long long>(s_session_dropped));
  return s_stats_json_buf;
}
