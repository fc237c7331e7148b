// Reading the library's JSON reports (RapidJSON, DOM) and the lines printed
// from them.
//
// The reports are the library's own output, but the program still checks
// every member's presence and type: RapidJSON's accessors assert (or, with
// assertions off, misbehave) on a value of the wrong type.
#include "reports.h"

#include <mutex>

#include <rapidjson/document.h>

#include "brelvane_mqtt.h"
#include "render.h"

namespace bvm::mqttd {
namespace {

// One mutex for the whole process, held by copy_report around every library report call and the
// copy of its text, so no two of the report functions below run their call at the same time.
std::mutex& report_lock() {
  static std::mutex lock;
  return lock;
}

// Runs call with report_lock held and copies the returned C string into a std::string before the
// lock_guard releases it; a null result gives an empty string, which parse_document then rejects
// only once it is passed back as a null pointer.
template <typename F>
std::string copy_report(F&& call) {
  std::lock_guard lock(report_lock());
  const char* text = call();
  return text == nullptr ? std::string() : std::string(text);
}

// False for a null pointer or any JSON syntax error; a document that parses can still have any
// root type, so each caller checks IsObject or IsArray itself.
bool parse_document(const char* text, rapidjson::Document& doc) {
  if (text == nullptr) return false;
  // No encoding validation: the renderer handles any bytes, and one odd
  // string must not hide the rest of a report.
  doc.Parse(text);
  return !doc.HasParseError();
}

// Each get overload returns false and leaves *out untouched when the member is missing or has
// another JSON type; a fractional number, or one too large for int64, fails IsInt64 rather than
// being converted.
bool get(const rapidjson::Value& obj, const char* name, int64_t* out) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return false;
  *out = it->value.GetInt64();
  return true;
}

bool get(const rapidjson::Value& obj, const char* name, bool* out) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsBool()) return false;
  *out = it->value.GetBool();
  return true;
}

bool get(const rapidjson::Value& obj, const char* name, std::string* out) {
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsString()) return false;
  // With the length: a "\u0000" escape would otherwise end the text early.
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// "1 client", "3 clients".
std::string count_of(int64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular: 0 gives "0 clients", 2 gives "2 clients".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Each report returns the library's JSON as a copy owned by the caller, or an empty string when
// the library returns null.
std::string stats_report() { return copy_report(mqtt_get_stats_json); }
std::string topics_report() { return copy_report(mqtt_get_topics_json); }
std::string storage_report() { return copy_report(mqtt_get_storage_status_json); }
std::string clients_report() { return copy_report(brelvane_clients_json); }
std::string config_report() { return copy_report(brelvane_config_json); }

std::string bridges_report() { return copy_report(brelvane_bridges_json); }
std::string sessions_report() { return copy_report(brelvane_sessions_json); }
std::string listeners_report() { return copy_report(brelvane_listeners_json); }
std::string counters_report() { return copy_report(brelvane_counters_json); }
std::string retained_report() { return copy_report(brelvane_retained_json); }
std::string history_report(int64_t after_id, int limit) {
  // The arguments are captured by value so copy_report can invoke a call with no parameters.
  return copy_report([after_id, limit] { return brelvane_history_since(after_id, limit); });
}
std::string messages_report(int limit) {
  return copy_report([limit] { return mqtt_poll_messages_json(limit); });
}

// All nine members are required as integers; the && chain stops at the first failure, so on false
// *out may already hold some new values and some old ones.
bool parse_stats(const char* text, broker_stats* out) {
  rapidjson::Document doc;
  if (!parse_document(text, doc) || !doc.IsObject()) return false;
  return get(doc, "active_clients", &out->active_clients) &&
         get(doc, "total_published", &out->total_published) &&
         get(doc, "total_received", &out->total_received) && get(doc, "bytes_in", &out->bytes_in) &&
         get(doc, "bytes_out", &out->bytes_out) &&
         get(doc, "retained_count", &out->retained_count) && get(doc, "sessions", &out->sessions) &&
         get(doc, "session_queued", &out->session_queued) &&
         get(doc, "session_dropped", &out->session_dropped);
}

bool parse_storage_status(const char* text, storage_status* out) {
  rapidjson::Document doc;
  if (!parse_document(text, doc) || !doc.IsObject()) return false;
  // Every member, including warning, is required with the type of the field it fills; one absent
  // or mistyped member makes the whole status unreadable.
  return get(doc, "dir", &out->dir) && get(doc, "active", &out->active) &&
         get(doc, "persistence", &out->persistence) && get(doc, "log", &out->log) &&
         get(doc, "log_dropped", &out->log_dropped) && get(doc, "snapshots", &out->snapshots) &&
         get(doc, "write_errors", &out->write_errors) &&
         get(doc, "loaded_retained", &out->loaded_retained) &&
         get(doc, "loaded_sessions", &out->loaded_sessions) && get(doc, "warning", &out->warning);
}

bool parse_listeners(const char* text, std::vector<listener_entry>* out) {
  rapidjson::Document doc;
  if (!parse_document(text, doc) || !doc.IsArray()) return false;
  // Cleared first; a bad entry returns false with the entries before it still in out.
  out->clear();
  for (const rapidjson::Value& entry : doc.GetArray()) {
    if (!entry.IsObject()) return false;
    listener_entry l;
    std::string transport;
    bool tls = false;
    if (!get(entry, "transport", &transport) || !get(entry, "address", &l.address) ||
        !get(entry, "port", &l.port)) {
      return false;
    }
    (void)get(entry, "tls", &tls);  // present only on a TLS listener
    // Four names from two inputs: transport "ws" with tls true gives "wss", "ws" alone gives "ws",
    // and any other transport gives "mqtts" or "mqtt".
    l.transport = transport == "ws" ? (tls ? "wss" : "ws") : (tls ? "mqtts" : "mqtt");
    out->push_back(std::move(l));
  }
  return true;
}

bool parse_clients(const char* text, std::vector<client_entry>* out) {
  rapidjson::Document doc;
  if (!parse_document(text, doc) || !doc.IsArray()) return false;
  out->clear();
  // Reserved from the array length, which is the most entries that can be added.
  out->reserve(doc.Size());
  for (const rapidjson::Value& entry : doc.GetArray()) {
    if (!entry.IsObject()) return false;
    client_entry c;
    if (!get(entry, "client_id", &c.client_id) || !get(entry, "address", &c.address) ||
        !get(entry, "port", &c.port) || !get(entry, "connected_since", &c.connected_since) ||
        !get(entry, "messages_out", &c.messages_out) ||
        !get(entry, "pending_output", &c.pending_output)) {
      return false;
    }
    auto subs = entry.FindMember("subscriptions");
    if (subs == entry.MemberEnd() || !subs->value.IsArray()) return false;
    // Only the number of subscriptions is kept; their elements are never checked.
    c.subscriptions = subs->value.Size();
    out->push_back(std::move(c));
  }
  return true;
}

std::string status_line(int64_t now_unix, const broker_stats& before, const broker_stats& after,
                        double seconds) {
  // Zero, negative or NaN seconds become 1, so the rates below always divide by a positive number.
  if (!(seconds > 0)) seconds = 1;
  const auto rate = [&](int64_t from, int64_t to) {
    // A counter never goes down; if it did, show nothing rather than a
    // negative rate.
    return to > from ? static_cast<double>(to - from) / seconds : 0.0;
  };
  // Received and published counts are summed: before 100+50, after 130+70 over 2 seconds gives
  // (200-150)/2 = 25 msg/s.
  const double messages_in = rate(before.total_received + before.total_published,
                                  after.total_received + after.total_published);
  std::string line = format_clock(now_unix) + " " +
                     count_of(after.active_clients, "client", "clients") + ", in " +
                     format_message_rate(messages_in) + " (" +
                     format_byte_rate(rate(before.bytes_in, after.bytes_in)) + "), out " +
                     format_byte_rate(rate(before.bytes_out, after.bytes_out)) + ", " +
                     std::to_string(after.retained_count) + " retained, " +
                     count_of(after.sessions, "session", "sessions") + " (" +
                     std::to_string(after.session_queued) + " queued";
  // The dropped count appears only when positive, e.g. "14:03:07 3 clients, in 25 msg/s (4.1
  // KiB/s), out 512 B/s, 7 retained, 2 sessions (0 queued)".
  if (after.session_dropped > 0) {
    line += ", " + std::to_string(after.session_dropped) + " dropped";
  }
  line += ")";
  return line;
}

// Client id and topic go through render_label and the payload through render_payload, so none of
// the message's raw bytes reach the line unescaped; an empty id is shown as "(no id)".
std::string watch_line(const history_message& m) {
  std::string line = format_clock(m.timestamp) + " [" +
                     (m.client_id.empty() ? std::string("(no id)") : render_label(m.client_id)) +
                     "] " + render_label(m.topic) + " (qos " + std::to_string(m.qos) +
                     (m.retain ? ", retained): " : "): ") + render_payload(m.payload);
  return line;
}

// One missed message gives "(1 message not shown)", five give "(5 messages not shown)".
std::string gap_line(int64_t missed) {
  return "(" + count_of(missed, "message", "messages") + " not shown)";
}

}  // namespace bvm::mqttd
