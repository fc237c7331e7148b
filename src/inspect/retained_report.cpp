// brelvane_retained_json: the retained store with every byte kept.
//
// mqtt_get_topics_json shows payloads as texts (up to the first zero byte,
// invalid UTF-8 replaced); a host that browses or copies retained messages
// needs them exact. As in the other reports, the broker lock is held only to
// take references; the text is built after it is released.
#include <cstdint>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "inspect/payload_json.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "routing/retained.h"

namespace bvm {
namespace {

struct retained_entry {
  message_ref msg;
  int32_t qos;
  int64_t updated;
};

// Throws std::bad_alloc when memory is short.
std::vector<retained_entry> take_retained() EXCLUDES(s_mutex) {
  std::vector<retained_entry> out;
  lock_guard lock(s_mutex);
  out.reserve(static_cast<size_t>(retained_count()));
  for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
    out.push_back(retained_entry{m->msg, m->qos, m->updated});
  }
  return out;
}

bool build_retained(const std::vector<retained_entry>& entries, std::string* out) {
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  std::string scratch;
  w.StartArray();
  for (const retained_entry& e : entries) {
    const message& m = *e.msg;
    w.StartObject();
    w.Key("topic");
    write_report_text(w, m.topic());
    write_exact_payload(w, m, &scratch);
    w.Key("bytes");
    w.Uint64(m.payload_size());
    w.Key("qos");
    w.Int(e.qos);
    w.Key("last_updated");
    w.Int64(e.updated);
    w.EndObject();
  }
  w.EndArray();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* brelvane_retained_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_retained(take_retained(), text); },
                       "[]");
}
