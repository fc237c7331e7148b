// Reading the host's configuration document and writing it back.
//
// The whole document is checked before anything is kept, so a refusal
// changes nothing: the caller only copies the record out after a success.
#include "config/settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "codec/json.h"
#include "config/listener_tls.h"
#include "os/socket.h"

namespace bvm {

// constinit makes this constant initialisation, so the record holds its defaults before any other
// code runs, with no dynamic initialisation order to depend on.
constinit broker_settings s_settings;

namespace {

// A refusal: "Invalid configuration: <key>: <reason>".
bool refuse(std::string* error, std::string_view key, std::string_view reason) {
  error->assign("Invalid configuration: ");
  error->append(key);
  error->append(": ");
  error->append(reason);
  return false;
}

// One bounded integer setting. field points to the int64_t member it fills, so read_integer and
// the report serve every such key through the same code; min and max are both inclusive.
struct integer_key {
  const char* name;
  int64_t broker_settings::*field;
  int64_t min;
  int64_t max;
};

// The numeric keys, in the order the report writes them.
constexpr integer_key INTEGER_KEYS[] = {
    {"max_clients", &broker_settings::max_clients, 1, 1000000},
    {"connect_timeout_ms", &broker_settings::connect_timeout_ms, 100, 3600000},
    {"max_packet_size", &broker_settings::max_packet_size, 64, 268435455},
    {"max_client_output", &broker_settings::max_client_output, 1024, int64_t{1} << 32},
    {"max_retained_messages", &broker_settings::max_retained_messages, 0, 100000000},
    {"max_retained_bytes", &broker_settings::max_retained_bytes, 0, int64_t{1} << 40},
    {"max_subscriptions_per_client", &broker_settings::max_subscriptions_per_client, 0, 1000000},
    {"max_sessions", &broker_settings::max_sessions, 1, 1000000},
    {"max_queued_messages", &broker_settings::max_queued_messages, 1, 1000000},
    {"max_queued_bytes", &broker_settings::max_queued_bytes, 1, int64_t{1} << 32},
    {"history_size", &broker_settings::history_size, 1, 1000000},
};

// Formats the range message: min 64 and max 268435455 give "must be an integer from 64 to
// 268435455". The 96 bytes still hold it with two 20-character values such as
// -9223372036854775808.
std::string range_text(int64_t min, int64_t max) {
  char text[96];
  (void)std::snprintf(text, sizeof text, "must be an integer from %" PRId64 " to %" PRId64, min,
                      max);
  return text;
}

bool read_integer(const rapidjson::Value& v, const integer_key& k, broker_settings* s,
                  std::string* error) {
  if (!v.IsInt64()) {
    // Fractions, exponents and numbers beyond 64 bits are out of range, not
    // of another type: the host gave a number.
    return refuse(error, k.name, v.IsNumber() ? range_text(k.min, k.max) : "must be an integer");
  }
  int64_t n = v.GetInt64();
  // Both ends are inclusive: a max_packet_size of 268435455 is kept and 268435456 is refused.
  if (n < k.min || n > k.max) return refuse(error, k.name, range_text(k.min, k.max));
  // Writes through the member pointer into the record the caller passed, which in settings_parse
  // is its local scratch copy.
  s->*k.field = n;
  return true;
}

// A path as the request line carries it: "/" then visible ASCII, without
// the characters a JSON text or a query would need escaped or split on.
bool valid_path(std::string_view p) {
  // An empty path is refused here; read_websocket_path accepts "" itself before calling.
  if (p.empty() || p.front() != '/') return false;
  for (char ch : p) {
    // Bytes 0x80 and above fail whether char is signed (negative, so <= 0x20) or unsigned (>=
    // 0x7F), so only 0x21 to 0x7E pass, minus the four listed characters.
    if (ch <= 0x20 || ch >= 0x7F || ch == '"' || ch == '\\' || ch == '?' || ch == '#') {
      return false;
    }
  }
  return true;
}

bool read_websocket_path(const rapidjson::Value& v, broker_settings* s, std::string* error) {
  constexpr const char* KEY = "websocket_path";
  if (!v.IsString()) return refuse(error, KEY, "must be a string");
  std::string_view p(v.GetString(), v.GetStringLength());
  // 256 bytes or more are refused, so at most 255 bytes plus the NUL fit in websocket_path.
  if (p.size() >= WEBSOCKET_PATH_MAX) return refuse(error, KEY, "longer than 255 bytes");
  // For example, "/mqtt" passes, "mqtt" and "/a?b" are refused, and "" stands for every path.
  if (!p.empty() && !valid_path(p)) {
    return refuse(error, KEY,
                  "must be \"\" or a path that starts with \"/\" (visible ASCII "
                  "without '\"', '\\', '?' or '#')");
  }
  copy_text(s->websocket_path, p.data(), p.size());
  return true;
}

// A file path: any text without a NUL, as the system takes it; "" for none.
bool read_path(const rapidjson::Value& v, const char* key, char (&dst)[SECURITY_PATH_MAX],
               std::string* error) {
  if (!v.IsString()) return refuse(error, key, "must be a string");
  std::string_view p(v.GetString(), v.GetStringLength());
  // 4096 bytes or more are refused, so at most 4095 bytes plus the NUL fit in the array.
  if (p.size() >= SECURITY_PATH_MAX) return refuse(error, key, "longer than 4095 bytes");
  // An inner NUL would silently shorten the path stored in the char array.
  if (p.find('\0') != std::string_view::npos) return refuse(error, key, "holds a NUL byte");
  copy_text(dst, p.data(), p.size());
  return true;
}

bool read_bool(const rapidjson::Value& v, const char* key, bool* dst, std::string* error) {
  if (!v.IsBool()) return refuse(error, key, "must be true or false");
  *dst = v.GetBool();
  return true;
}

// Listener members are tracked by flags rather than a name list. port is optional and then stays
// -1, and a second "tls" shows up as an already set pointer.
bool read_listener(const rapidjson::Value& v, const std::string& key, listener_setting* l,
                   std::string* error) {
  if (!v.IsObject()) return refuse(error, key, "must be an object");
  bool has_transport = false;
  bool has_address = false;
  bool has_port = false;
  for (const auto& m : v.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    std::string member = key + "." + std::string(name);
    if (name == "transport") {
      if (has_transport) return refuse(error, member, "given twice");
      has_transport = true;
      if (!m.value.IsString()) return refuse(error, member, "must be a string");
      std::string_view t(m.value.GetString(), m.value.GetStringLength());
      if (t == "tcp") {
        l->transport = listener_transport::tcp;
      } else if (t == "ws") {
        l->transport = listener_transport::ws;
      } else {
        return refuse(error, member, "must be \"tcp\" or \"ws\"");
      }
    } else if (name == "address") {
      if (has_address) return refuse(error, member, "given twice");
      has_address = true;
      if (!m.value.IsString()) return refuse(error, member, "must be a string");
      std::string_view a(m.value.GetString(), m.value.GetStringLength());
      // Checked before copying so the text fits the 46-byte array; an overlong text, or one
      // holding a NUL, gets the same message as a bad literal.
      if (a.size() >= LISTENER_ADDRESS_MAX || a.find('\0') != std::string_view::npos) {
        return refuse(error, member, "not an IPv4 or IPv6 address");
      }
      copy_text(l->address, a.data(), a.size());
      // Validated on the copy held in the record; on a refusal that record belongs to
      // settings_parse's scratch copy, which is dropped.
      if (!os::ip_literal_valid(l->address)) {
        return refuse(error, member, "not an IPv4 or IPv6 address");
      }
    } else if (name == "port") {
      if (has_port) return refuse(error, member, "given twice");
      has_port = true;
      if (!m.value.IsNumber()) return refuse(error, member, "must be an integer");
      // A number that is not an int64 (a fraction, or beyond 64 bits) gets the range message, as
      // in read_integer; 1883.5 and 70000 are both refused this way.
      if (!m.value.IsInt64() || m.value.GetInt64() < 0 || m.value.GetInt64() > 65535) {
        return refuse(error, member, "must be an integer from 0 to 65535");
      }
      // The range check keeps the value within int32_t, so the cast does not change it.
      l->port = static_cast<int32_t>(m.value.GetInt64());
    } else if (name == "tls") {
      if (l->tls) return refuse(error, member, "given twice");
      // The nested parser builds the whole refusal itself, with keys such as listeners[0].tls.key.
      if (!listener_tls_parse(m.value, member, &l->tls, error)) return false;
    } else {
      return refuse(error, member, "unknown key");
    }
  }
  // Checked after the loop because members may come in any order; port is not required.
  if (!has_transport) return refuse(error, key + ".transport", "missing");
  if (!has_address) return refuse(error, key + ".address", "missing");
  return true;
}

bool read_listeners(const rapidjson::Value& v, broker_settings* s, std::string* error) {
  constexpr const char* KEY = "listeners";
  // null leaves listeners_given false, the same state the report writes as null, so reading the
  // report back keeps the setting.
  if (v.IsNull()) return true;  // the default, as the report writes it
  if (!v.IsArray()) return refuse(error, KEY, "must be an array");
  // An empty array is refused; only null or an absent key gives the default.
  if (v.Empty()) return refuse(error, KEY, "must hold at least one listener");
  if (v.Size() > MAX_LISTENERS) return refuse(error, KEY, "at most 16 listeners");
  // Set before the elements are read; if an element fails, these values stay in the scratch
  // record, which the caller then drops.
  s->listeners_given = true;
  s->listener_count = v.Size();
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    std::string key = "listeners[" + std::to_string(i) + "]";
    // The size check above keeps i below MAX_LISTENERS, so listeners[i] is in bounds.
    if (!read_listener(v[i], key, &s->listeners[i], error)) return false;
  }
  return true;
}

bool read_full_protocol(const rapidjson::Value& v, broker_settings* s, std::string* error) {
  if (!v.IsBool()) return refuse(error, "full_protocol", "must be true or false");
  s->full_protocol = v.GetBool();
  return true;
}

// Not among INTEGER_KEYS: the report writes it only while decisions are on.
constexpr integer_key DECISION_TIMEOUT_KEY = {
    "connect_decision_timeout_ms", &broker_settings::connect_decision_timeout_ms, 100, 3600000};

// Not among INTEGER_KEYS either: the report writes them only when changed.
constexpr integer_key RECEIVE_SIZE_KEY = {"receive_size", &broker_settings::receive_size,
                                          DEFAULT_RECEIVE_SIZE, 1048576};
constexpr integer_key LISTEN_BACKLOG_KEY = {"listen_backlog", &broker_settings::listen_backlog, 0,
                                            65535};
constexpr integer_key SYS_INTERVAL_KEY = {"sys_interval", &broker_settings::sys_interval, 0, 86400};
constexpr integer_key PENDING_KEY = {"max_pending_connects", &broker_settings::max_pending_connects,
                                     0, 1000000};
constexpr integer_key PENDING_PER_ADDRESS_KEY = {"max_pending_connects_per_address",
                                                 &broker_settings::max_pending_connects_per_address,
                                                 0, 1000000};
constexpr integer_key MAX_FILTERS_PER_SUBSCRIBE_KEY = {
    "max_filters_per_subscribe", &broker_settings::max_filters_per_subscribe, 0, 1000000};
constexpr integer_key PUBLISH_RATE_KEY = {"max_publish_rate", &broker_settings::max_publish_rate, 0,
                                          1000000000};
constexpr integer_key PUBLISH_BYTES_RATE_KEY = {
    "max_publish_bytes_rate", &broker_settings::max_publish_bytes_rate, 0, int64_t{1} << 40};
constexpr integer_key AUTH_FAILURES_KEY = {
    "max_auth_failures_per_address", &broker_settings::max_auth_failures_per_address, 0, 1000000};
constexpr integer_key AUTH_WINDOW_KEY = {"auth_failure_window_ms",
                                         &broker_settings::auth_failure_window_ms, 1000, 86400000};
constexpr integer_key TLS_HANDSHAKE_THREADS_KEY = {"tls_handshake_threads",
                                                   &broker_settings::tls_handshake_threads, 0, 64};
// Keys read here and written by the report only when not 0.
constexpr const integer_key* OPTIONAL_KEYS[] = {
    &PENDING_KEY,      &PENDING_PER_ADDRESS_KEY, &MAX_FILTERS_PER_SUBSCRIBE_KEY,
    &PUBLISH_RATE_KEY, &PUBLISH_BYTES_RATE_KEY,  &AUTH_FAILURES_KEY};

// Reads into a local vector and moves it into s only on success.
bool read_bridges_member(const rapidjson::Value& v, broker_settings* s, std::string* error) {
  std::string why;
  std::vector<bridge_config> bridges;
  if (!read_bridges(v, &bridges, &why)) {
    // The parser names the value ("bridges[0].rules[1].qos: ..."), which is
    // the key part of the refusal.
    error->assign("Invalid configuration: ");
    error->append(why);
    return false;
  }
  s->bridges = std::move(bridges);
  return true;
}

// Routes one top-level member by name, and each reader names its own key in a refusal. All the
// names differ, so the order of the checks does not change the result; an unmatched name is
// refused as unknown.
bool read_member(std::string_view name, const rapidjson::Value& v, broker_settings* s,
                 std::string* error) {
  if (name == "listeners") return read_listeners(v, s, error);
  if (name == "websocket_path") return read_websocket_path(v, s, error);
  if (name == "full_protocol") return read_full_protocol(v, s, error);
  if (name == "password_file") return read_path(v, "password_file", s->password_file, error);
  if (name == "acl_file") return read_path(v, "acl_file", s->acl_file, error);
  if (name == "allow_anonymous") return read_bool(v, "allow_anonymous", &s->allow_anonymous, error);
  if (name == "evict_sessions") return read_bool(v, "evict_sessions", &s->evict_sessions, error);
  if (name == "connect_decisions") {
    return read_bool(v, "connect_decisions", &s->connect_decisions, error);
  }
  if (name == DECISION_TIMEOUT_KEY.name) return read_integer(v, DECISION_TIMEOUT_KEY, s, error);
  if (name == RECEIVE_SIZE_KEY.name) return read_integer(v, RECEIVE_SIZE_KEY, s, error);
  if (name == LISTEN_BACKLOG_KEY.name) return read_integer(v, LISTEN_BACKLOG_KEY, s, error);
  if (name == SYS_INTERVAL_KEY.name) return read_integer(v, SYS_INTERVAL_KEY, s, error);
  if (name == AUTH_WINDOW_KEY.name) return read_integer(v, AUTH_WINDOW_KEY, s, error);
  if (name == TLS_HANDSHAKE_THREADS_KEY.name) {
    return read_integer(v, TLS_HANDSHAKE_THREADS_KEY, s, error);
  }
  for (const integer_key* k : OPTIONAL_KEYS) {
    if (name == k->name) return read_integer(v, *k, s, error);
  }
  if (name == "bridges") return read_bridges_member(v, s, error);
  for (const integer_key& k : INTEGER_KEYS) {
    if (name == k.name) return read_integer(v, k, s, error);
  }
  return refuse(error, name, "unknown key");
}

// Writes one listener with the member names read_listener accepts. A port of -1 (none given) is
// left out, so reading the report back keeps -1.
void append_listener(const listener_setting& l, std::string* out) {
  out->append("{\"transport\":\"");
  out->append(transport_name(l.transport));
  out->append("\",\"address\":\"");
  out->append(l.address);  // an address literal: nothing to escape
  out->append("\"");
  if (l.port >= 0) {
    out->append(",\"port\":");
    out->append(std::to_string(l.port));
  }
  if (l.tls) {
    out->append(",\"tls\":");
    listener_tls_write_json(*l.tls, out);
  }
  out->append("}");
}

// A path as a JSON string. A path that is not UTF-8 (the system allows any
// bytes) is written with U+FFFD in place of the bytes it cannot carry, so
// the report stays JSON.
void append_path(const char* key, const char* path, std::string* out) {
  out->append(key);
  append_json_string_lossy(out, path);
}

}  // namespace

const char* transport_name(listener_transport t) noexcept {
  return t == listener_transport::ws ? "ws" : "tcp";
}

// s starts at the defaults, so any key the document leaves out keeps its default; NULL or "" skips
// parsing and yields the defaults alone.
bool settings_parse(const char* text, broker_settings* out, std::string* error) {
  broker_settings s;
  if (text != nullptr && text[0] != '\0') {
    rapidjson::Document doc;
    if (!parse_json(&doc, text, std::strlen(text))) {
      error->assign("Invalid configuration: not valid JSON");
      return false;
    }
    if (!doc.IsObject()) {
      error->assign("Invalid configuration: must be a JSON object");
      return false;
    }
    // At most one member per key is read before a refusal, so the names
    // seen stay few.
    std::vector<std::string_view> seen;
    const rapidjson::Value& root = doc;  // const members: clang reads their != plainly
    for (const auto& m : root.GetObject()) {
      std::string_view name(m.name.GetString(), m.name.GetStringLength());
      for (std::string_view earlier : seen) {
        // A repeated top-level key is refused, for example two "max_clients" members, even when
        // both values are equal.
        if (earlier == name) return refuse(error, name, "given twice");
      }
      seen.push_back(name);
      if (!read_member(name, m.value, &s, error)) return false;
    }
  }
  *out = std::move(s);
  // *out changes only here, after every member has passed; any earlier return leaves it as it was.
  return true;
}

// Appends to *out without clearing it, and leaves the object open for the caller to add to.
void settings_write_json(const broker_settings& s, std::string* out) {
  out->append("{\"listeners\":");
  if (!s.listeners_given) {
    out->append("null");
  } else {
    out->append("[");
    for (size_t i = 0; i < s.listener_count; ++i) {
      if (i > 0) out->append(",");
      append_listener(s.listeners[i], out);
    }
    out->append("]");
  }
  // These keys are written every time, defaults included, in table order.
  for (const integer_key& k : INTEGER_KEYS) {
    out->append(",\"");
    out->append(k.name);
    out->append("\":");
    out->append(std::to_string(s.*k.field));
  }
  out->append(",\"websocket_path\":\"");
  out->append(s.websocket_path);  // visible ASCII without '"' or '\': nothing to escape
  out->append("\"");
  append_path(",\"password_file\":", s.password_file, out);
  append_path(",\"acl_file\":", s.acl_file, out);
  out->append(",\"allow_anonymous\":");
  out->append(s.allow_anonymous ? "true" : "false");
  // Written only when on, so a broker in the default mode reports exactly
  // the keys it always did.
  if (s.full_protocol) out->append(",\"full_protocol\":true");
  // The same for host decisions: a broker without them reports as before.
  if (s.connect_decisions) {
    out->append(",\"connect_decisions\":true,\"connect_decision_timeout_ms\":");
    out->append(std::to_string(s.connect_decision_timeout_ms));
  }
  // From here on a key is written only when it differs from its default; settings_parse starts
  // from the defaults, so leaving a key out reads back to the same value.
  if (s.receive_size != DEFAULT_RECEIVE_SIZE) {
    out->append(",\"receive_size\":");
    out->append(std::to_string(s.receive_size));
  }
  if (s.listen_backlog != 0) {
    out->append(",\"listen_backlog\":");
    out->append(std::to_string(s.listen_backlog));
  }
  if (s.sys_interval != 0) {
    out->append(",\"sys_interval\":");
    out->append(std::to_string(s.sys_interval));
  }
  // The default is true, so only false is written.
  if (!s.evict_sessions) out->append(",\"evict_sessions\":false");
  for (const integer_key* k : OPTIONAL_KEYS) {
    // 0 is the default of every key in OPTIONAL_KEYS, so skipping it loses nothing when the report
    // is read back.
    if (s.*(k->field) == 0) continue;
    out->append(",\"");
    out->append(k->name);
    out->append("\":");
    out->append(std::to_string(s.*(k->field)));
  }
  // Compared against the named defaults from settings.h, the values an absent key gets.
  if (s.auth_failure_window_ms != DEFAULT_AUTH_FAILURE_WINDOW_MS) {
    out->append(",\"auth_failure_window_ms\":");
    out->append(std::to_string(s.auth_failure_window_ms));
  }
  if (s.tls_handshake_threads != DEFAULT_TLS_HANDSHAKE_THREADS) {
    out->append(",\"tls_handshake_threads\":");
    out->append(std::to_string(s.tls_handshake_threads));
  }
  // The bridges by name (their addresses and credentials stay out of the
  // report; brelvane_bridges_json shows them at work); only when there are.
  if (!s.bridges.empty()) {
    out->append(",\"bridges\":[");
    for (size_t i = 0; i < s.bridges.size(); ++i) {
      if (i > 0) out->append(",");
      out->append("\"");
      out->append(s.bridges[i].name);  // A-Z a-z 0-9 '-' '_': nothing to escape
      out->append("\"");
    }
    out->append("]");
  }
}

}  // namespace bvm
