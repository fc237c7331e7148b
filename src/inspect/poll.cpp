// mqtt_poll_messages_json: the newest history entries as JSON.
//
// The broker lock is held only to take references to the entries; the text,
// which grows with payload bytes, is built after it is released, so a poll
// never holds up clients or mqtt_publish for longer than a walk of the ring.
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "codec/json.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "message/history.h"

namespace bvm {
namespace {

// The newest `limit` entries (all when limit <= 0), oldest first. Throws
// std::bad_alloc when memory is short.
std::vector<history_entry> take_entries(int limit) EXCLUDES(s_mutex) {
  std::vector<history_entry> taken;
  lock_guard lock(s_mutex);
  int32_t skip = 0;
  int32_t count = s_log_count;
  if (limit > 0 && limit < s_log_count) {
    skip = s_log_count - limit;
    count = limit;
  }
  taken.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) taken.push_back(history_at(skip + i));
  return taken;
}

bool build_poll(const std::vector<history_entry>& entries, std::string* out) {
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  for (const history_entry& e : entries) {
    const message& m = *e.msg;
    w.StartObject();
    w.Key("id");
    w.Int64(e.id);
    w.Key("topic");
    write_report_text(w, m.stored_topic());
    w.Key("payload");
    write_report_text(w, m.payload_text());
    w.Key("qos");
    w.Int(m.qos());
    w.Key("retain");
    w.Bool(m.retain());
    w.Key("client_id");
    write_report_text(w, m.stored_origin());
    w.Key("timestamp");
    w.Int64(e.timestamp);
    w.EndObject();
  }
  w.EndArray();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* mqtt_poll_messages_json(int limit) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([limit](std::string* text) { return build_poll(take_entries(limit), text); },
                       "[]");
}
