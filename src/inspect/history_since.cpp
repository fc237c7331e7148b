// brelvane_history_since: the history after a given id, every byte kept.
//
// mqtt_poll_messages_json shows payloads as texts (up to the first zero
// byte, invalid UTF-8 replaced), which is what its readers expect. This read
// is for hosts that must not lose anything: payloads that are not UTF-8 text
// come as Base64, whole topics are shown, and the answer says how many
// messages after the host's last id already left the ring, so a host that
// polls too slowly knows exactly what it missed.
//
// As in the poll, the broker lock is held only to take references; the text
// is built after it is released.
#include <cstdint>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "inspect/payload_json.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "message/history.h"

namespace bvm {
namespace {

struct history_cut {
  int64_t first_id = 0;  // oldest id held; last_id + 1 when the ring is empty
  int64_t last_id = 0;   // newest id given so far; 0 before the first message
  int64_t missed = 0;    // ids after after_id no longer held
  std::vector<history_entry> entries;
};

// Throws std::bad_alloc when memory is short.
history_cut take_since(int64_t after_id, int limit) EXCLUDES(s_mutex) {
  history_cut cut;
  if (after_id < 0) after_id = 0;  // ids start at 1
  lock_guard lock(s_mutex);
  // The ring holds a contiguous run of ids ending with the newest one given:
  // ids only grow, and a clear empties the whole ring.
  cut.last_id = s_log_id_seq - 1;
  cut.first_id = s_log_id_seq - s_log_count;
  if (after_id < cut.first_id - 1) cut.missed = cut.first_id - 1 - after_id;
  int32_t start = 0;
  if (after_id >= cut.first_id) {
    int64_t skip = after_id - cut.first_id + 1;
    start = skip >= s_log_count ? s_log_count : static_cast<int32_t>(skip);
  }
  int32_t count = s_log_count - start;
  if (limit > 0 && limit < count) count = limit;
  cut.entries.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) cut.entries.push_back(history_at(start + i));
  return cut;
}

bool build_since(const history_cut& cut, std::string* out) {
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  std::string scratch;
  w.StartObject();
  w.Key("first_id");
  w.Int64(cut.first_id);
  w.Key("last_id");
  w.Int64(cut.last_id);
  w.Key("missed");
  w.Int64(cut.missed);
  w.Key("messages");
  w.StartArray();
  for (const history_entry& e : cut.entries) {
    const message& m = *e.msg;
    w.StartObject();
    w.Key("id");
    w.Int64(e.id);
    w.Key("topic");
    write_report_text(w, m.topic());
    write_exact_payload(w, m, &scratch);
    w.Key("qos");
    w.Int(m.qos());
    w.Key("retain");
    w.Bool(m.retain());
    w.Key("client_id");
    write_report_text(w, m.origin());
    w.Key("timestamp");
    w.Int64(e.timestamp);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* brelvane_history_since(int64_t after_id, int limit) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce(
      [=](std::string* text) { return build_since(take_since(after_id, limit), text); }, "{}");
}
