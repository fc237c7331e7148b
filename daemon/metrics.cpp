// The Prometheus text exposition of the stats and storage-status reports.
//
// Names follow the usual conventions: a brelvane_ prefix, base units (bytes,
// seconds) with the unit in the name, _total on counters. Counters are the
// library's lifetime counters, which never go down while it is loaded, not
// even across a stop and a start. The texts that stay put (version, storage
// folder) travel as label values of "info" series, escaped as the format
// asks; nothing that changes by itself (the day's log file) is a label.
//
// A family renamed to follow these conventions is also written under its
// old name for one release, with a HELP text that says it is deprecated and
// names the new one (docs/operations.md lists both).
#include "metrics.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "options.h"
#include "reports.h"

namespace bvm::mqttd {
namespace {

enum class kind { counter, gauge };

// One figure of a report: its key, its metric name and help, and the factor
// that brings it to base units.
struct figure {
  const char* key;
  const char* name;
  kind type;
  const char* help;
  int64_t scale = 1;
};

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t BYTES_PER_MIB = 1024 * 1024;

constexpr figure STATS_FIGURES[] = {
    {"active_clients", "brelvane_clients_connected", kind::gauge,
     "MQTT clients connected now (over TCP and WebSocket)."},
    {"total_received", "brelvane_messages_received_total", kind::counter,
     "PUBLISH packets received from clients."},
    {"total_published", "brelvane_messages_published_by_host_total", kind::counter,
     "Messages the host program published into the broker."},
    {"bytes_in", "brelvane_network_received_bytes_total", kind::counter,
     "Bytes received from clients."},
    {"bytes_out", "brelvane_network_sent_bytes_total", kind::counter, "Bytes sent to clients."},
    {"uptime_seconds", "brelvane_uptime_seconds", kind::gauge,
     "Seconds since the broker started; 0 while it is stopped."},
    {"retained_count", "brelvane_retained_messages", kind::gauge, "Retained messages stored."},
    {"sessions", "brelvane_sessions", kind::gauge, "Persistent sessions stored."},
    {"session_queued", "brelvane_session_queued_messages", kind::gauge,
     "Messages waiting in the queues of persistent sessions."},
    {"session_dropped", "brelvane_session_dropped_messages_total", kind::counter,
     "Messages dropped because a persistent session's queue was full."},
};

constexpr figure STORAGE_FIGURES[] = {
    {"active", "brelvane_storage_active", kind::gauge,
     "1 while storage is active (its writer thread runs), else 0."},
    {"persistence", "brelvane_storage_persistence_enabled", kind::gauge,
     "1 when snapshots of retained messages and sessions are configured."},
    {"log", "brelvane_storage_log_enabled", kind::gauge,
     "1 when the daily message log is configured."},
    {"log_written", "brelvane_storage_log_records_written_total", kind::counter,
     "Records written to the message log."},
    {"log_dropped", "brelvane_storage_log_records_dropped_total", kind::counter,
     "Log records refused by a full queue or lost by a failed write."},
    {"log_queue", "brelvane_storage_log_queue_records", kind::gauge,
     "Log records waiting to be written."},
    {"snapshots", "brelvane_storage_snapshots_total", kind::counter, "Completed snapshot passes."},
    {"write_errors", "brelvane_storage_write_errors_total", kind::counter,
     "Failed log drains and failed snapshot passes."},
    {"loaded_retained", "brelvane_storage_loaded_retained_messages", kind::gauge,
     "Retained messages loaded from the snapshot at the latest start."},
    {"loaded_sessions", "brelvane_storage_loaded_sessions", kind::gauge,
     "Sessions loaded from the snapshot at the latest start."},
    {"log_files", "brelvane_storage_log_files", kind::gauge,
     "Log files present after the latest retention sweep."},
    {"log_bytes", "brelvane_storage_log_size_bytes", kind::gauge,
     "Total size of the log files after the latest retention sweep."},
    {"log_deleted", "brelvane_storage_log_files_deleted_total", kind::counter,
     "Log files deleted by retention sweeps."},
    {"retention_days", "brelvane_storage_log_retention_seconds", kind::gauge,
     "Age after which log files are deleted; 0 for no limit.", SECONDS_PER_DAY},
    {"max_total_mb", "brelvane_storage_log_max_total_bytes", kind::gauge,
     "Total size above which the oldest log files are deleted; 0 for no limit.", BYTES_PER_MIB},
    {"max_file_mb", "brelvane_storage_log_max_file_bytes", kind::gauge,
     "Size at which a day's log continues in a new part; 0 for no limit.", BYTES_PER_MIB},
};

// A number of the report as an integer: booleans as 0 and 1.
bool number_of(const rapidjson::Value& obj, const char* key, int64_t* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return false;
  if (it->value.IsBool()) {
    *out = it->value.GetBool() ? 1 : 0;
    return true;
  }
  if (!it->value.IsInt64()) return false;
  *out = it->value.GetInt64();
  return true;
}

bool text_of(const rapidjson::Value& obj, const char* key, std::string* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return false;
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

bool parse_object(const std::string& text, rapidjson::Document& doc) {
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError() && doc.IsObject();
}

bool parse_array(const std::string& text, rapidjson::Document& doc) {
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError() && doc.IsArray();
}

// A label value: backslash, double quote and line feed are the characters
// the text format escapes.
std::string label_value(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void header(std::string& out, const char* name, kind type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += type == kind::counter ? " counter\n" : " gauge\n";
}

void sample(std::string& out, const char* name, const std::string& labels, const char* value) {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

void sample(std::string& out, const char* name, const std::string& labels, int64_t value) {
  sample(out, name, labels, std::to_string(value).c_str());
}

// Every figure of the table, or none: a report without one of them is not
// the report this program knows.
bool render_figures(const rapidjson::Value& report, const figure* first, const figure* last,
                    std::string& out) {
  std::string part;
  for (const figure* f = first; f != last; ++f) {
    int64_t value = 0;
    if (!number_of(report, f->key, &value)) return false;
    header(part, f->name, f->type, f->help);
    sample(part, f->name, {}, value * f->scale);
  }
  out += part;
  return true;
}

// The deprecated name's HELP text.
std::string deprecated_help(const char* replacement) {
  return std::string("Deprecated: use ") + replacement +
         ", which this name duplicates until the "
         "next release.";
}

// A value in base units that may have a fraction (milliseconds as seconds).
std::string decimal(double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

bool render_stats(const rapidjson::Document& stats, const std::string& version,
                  const std::string& listeners_json, std::string& out) {
  std::string status;
  int64_t tcp_port = 0;
  int64_t ws_port = 0;
  if (!text_of(stats, "status", &status) || !number_of(stats, "tcp_port", &tcp_port) ||
      !number_of(stats, "ws_port", &ws_port)) {
    return false;
  }
  std::string part;
  header(part, "brelvane_build_info", kind::gauge, "The library version, as a label; always 1.");
  sample(part, "brelvane_build_info", "{version=" + label_value(version) + "}", 1);
  header(part, "brelvane_broker_running", kind::gauge, "1 while the broker runs, else 0.");
  sample(part, "brelvane_broker_running", {}, status == "running" ? 1 : 0);
  header(part, "brelvane_listener_port", kind::gauge,
         "Port of each socket the broker listens on, by transport (mqtt, ws, mqtts, wss) and "
         "address. Deprecated: the series with transport tcp and websocket (the stats report's "
         "ports as last started, 0 for none), until the next release.");
  std::vector<listener_entry> listeners;
  if (parse_listeners(listeners_json.c_str(), &listeners)) {
    for (const listener_entry& l : listeners) {
      sample(part, "brelvane_listener_port",
             "{transport=" + label_value(l.transport) + ",address=" + label_value(l.address) + "}",
             l.port);
    }
  }
  sample(part, "brelvane_listener_port", "{transport=\"tcp\"}", tcp_port);
  sample(part, "brelvane_listener_port", "{transport=\"websocket\"}", ws_port);
  if (!render_figures(stats, std::begin(STATS_FIGURES), std::end(STATS_FIGURES), part)) {
    return false;
  }
  out += part;
  return true;
}

bool render_storage(const rapidjson::Document& storage, std::string& out) {
  std::string dir;
  std::string log_file;
  std::string warning;
  int64_t last_snapshot_ms = 0;
  if (!text_of(storage, "dir", &dir) || !text_of(storage, "log_file", &log_file) ||
      !text_of(storage, "warning", &warning) ||
      !number_of(storage, "last_snapshot_ms", &last_snapshot_ms)) {
    return false;
  }
  std::string part;
  // The open log file is named by its day, and a label that changes daily
  // starts a new series every day; /api/storage names it.
  header(part, "brelvane_storage_info", kind::gauge, "The storage folder, as a label; always 1.");
  sample(part, "brelvane_storage_info", "{dir=" + label_value(dir) + "}", 1);
  if (!render_figures(storage, std::begin(STORAGE_FIGURES), std::end(STORAGE_FIGURES), part)) {
    return false;
  }
  header(part, "brelvane_storage_last_snapshot_timestamp_seconds", kind::gauge,
         "Storage-clock time of the latest completed snapshot pass; 0 for none since the start.");
  char seconds[32];
  (void)std::snprintf(seconds, sizeof seconds, "%.3f",
                      static_cast<double>(last_snapshot_ms) / 1000.0);
  sample(part, "brelvane_storage_last_snapshot_timestamp_seconds", {}, seconds);
  header(part, "brelvane_storage_warning_present", kind::gauge,
         "1 while the storage status holds a warning (see /api/storage), else 0.");
  sample(part, "brelvane_storage_warning_present", {}, warning.empty() ? 0 : 1);
  out += part;
  return true;
}

// A counter of the broker's counters report that is there only where it
// applies, and the family that carries it.
struct optional_counter {
  const char* key;
  const char* name;
  const char* help;
};

constexpr optional_counter OPTIONAL_COUNTERS[] = {
    {"retained_refused", "brelvane_retained_refused_total",
     "Retained messages not stored for want of room (max-retained-messages, "
     "max-retained-bytes); a level 5 publisher at QoS 1 or 2 is told Quota exceeded."},
    {"pending_connects_closed", "brelvane_pending_connects_closed_total",
     "Sockets closed before their CONNECT to make room for newer ones "
     "(--max-pending-connects, --max-pending-connects-per-address, or --max-clients "
     "reached)."},
    {"auth_failures_refused", "brelvane_auth_failures_refused_total",
     "CONNECTs with credentials refused unchecked because their address had too many "
     "failed password checks (--max-auth-failures-per-address)."},
    {"subscribe_filters_refused", "brelvane_subscribe_filters_refused_total",
     "SUBSCRIBE and UNSUBSCRIBE requests naming more filters than "
     "--max-filters-per-subscribe allows (the connection was ended)."},
};

}  // namespace

void render_derived_metrics(const client_figures& clients, const std::string& stats_json,
                            const std::string& storage_json, const std::string& counters_json,
                            const std::string& sessions_json, std::string* out) {
  std::string& part = *out;
  header(part, "brelvane_messages_delivered_total", kind::counter,
         "PUBLISH packets handed to subscribers' connections since the program started "
         "(routed copies, retained messages sent at SUBSCRIBE, session queues replayed).");
  sample(part, "brelvane_messages_delivered_total", {}, clients.delivered_total);
  header(part, "brelvane_subscriptions", kind::gauge,
         "Topic filters held by the connected clients (at the latest look, at most a second "
         "old).");
  sample(part, "brelvane_subscriptions", {}, clients.subscriptions);
  header(part, "brelvane_client_pending_output_bytes", kind::gauge,
         "Bytes the connected clients' sockets have not taken yet (at the latest look).");
  sample(part, "brelvane_client_pending_output_bytes", {}, clients.pending_output_bytes);

  rapidjson::Document sessions;
  if (parse_array(sessions_json, sessions)) {
    int64_t detached = 0;
    for (const rapidjson::Value& s : sessions.GetArray()) {
      if (!s.IsObject()) continue;
      auto connected = s.FindMember("connected");
      auto subs = s.FindMember("subscriptions");
      if (connected == s.MemberEnd() || !connected->value.IsBool() || connected->value.GetBool() ||
          subs == s.MemberEnd() || !subs->value.IsArray()) {
        continue;
      }
      detached += subs->value.Size();
    }
    header(part, "brelvane_session_subscriptions_detached", kind::gauge,
           "Topic filters held by persistent sessions whose client is not connected.");
    sample(part, "brelvane_session_subscriptions_detached", {}, detached);
  }

  rapidjson::Document counters;
  int64_t retained_bytes = 0;
  if (parse_object(counters_json, counters) &&
      number_of(counters, "retained_bytes", &retained_bytes)) {
    header(part, "brelvane_retained_payload_bytes", kind::gauge,
           "Payload bytes of the retained messages, every byte counted.");
    sample(part, "brelvane_retained_payload_bytes", {}, retained_bytes);
  }
  // Counters the broker reports only where they apply (a limit set, a
  // mode on): a family each, present when its figure is.
  for (const optional_counter& oc : OPTIONAL_COUNTERS) {
    int64_t value = 0;
    if (!counters.IsObject() || !number_of(counters, oc.key, &value)) continue;
    header(part, oc.name, kind::counter, oc.help);
    sample(part, oc.name, {}, value);
  }
  int64_t pauses = 0;
  int64_t paused_ms = 0;
  if (counters.IsObject() && number_of(counters, "publish_rate_pauses", &pauses) &&
      number_of(counters, "publish_rate_paused_ms", &paused_ms)) {
    header(part, "brelvane_publish_rate_pauses_total", kind::counter,
           "Times a client was paused for publishing past --max-publish-rate or "
           "--max-publish-bytes-rate (its socket left unread until its bucket refilled).");
    sample(part, "brelvane_publish_rate_pauses_total", {}, pauses);
    header(part, "brelvane_publish_rate_paused_seconds_total", kind::counter,
           "Seconds clients spent paused by the publish rate limits, added up.");
    sample(part, "brelvane_publish_rate_paused_seconds_total", {},
           decimal(static_cast<double>(paused_ms) / 1000.0).c_str());
  }

  // One family for the drops whose cause is known, beside the figures of
  // each report that carry them under their own names.
  rapidjson::Document stats;
  rapidjson::Document storage;
  int64_t session_dropped = 0;
  int64_t log_dropped = 0;
  const bool have_sessions =
      parse_object(stats_json, stats) && number_of(stats, "session_dropped", &session_dropped);
  const bool have_log =
      parse_object(storage_json, storage) && number_of(storage, "log_dropped", &log_dropped);
  if (have_sessions || have_log) {
    header(part, "brelvane_messages_dropped_total", kind::counter,
           "Messages dropped, by cause: session_queue_full (a persistent session's queue was "
           "full), storage_log (a record the message log refused or failed to write).");
    if (have_sessions) {
      sample(part, "brelvane_messages_dropped_total", "{cause=\"session_queue_full\"}",
             session_dropped);
    }
    if (have_log) {
      sample(part, "brelvane_messages_dropped_total", "{cause=\"storage_log\"}", log_dropped);
    }
  }
}

// The limits in base units with the unit in the name; the key's own name
// (brelvane_limit_<key>) is the deprecated duplicate where they differ.
struct limit_metric {
  const char* key;
  const char* name;
  double scale;  // to base units
};

constexpr limit_metric LIMIT_METRICS[] = {
    {"max_clients", "brelvane_limit_max_clients", 1},
    {"connect_timeout_ms", "brelvane_limit_connect_timeout_seconds", 0.001},
    {"max_packet_size", "brelvane_limit_max_packet_size_bytes", 1},
    {"max_client_output", "brelvane_limit_max_client_output_bytes", 1},
    {"max_retained_messages", "brelvane_limit_max_retained_messages", 1},
    {"max_retained_bytes", "brelvane_limit_max_retained_bytes", 1},
    {"max_subscriptions_per_client", "brelvane_limit_max_subscriptions_per_client", 1},
    {"max_sessions", "brelvane_limit_max_sessions", 1},
    {"max_queued_messages", "brelvane_limit_max_queued_messages", 1},
    {"max_queued_bytes", "brelvane_limit_max_queued_bytes", 1},
    {"history_size", "brelvane_limit_history_messages", 1},
    {"receive_size", "brelvane_limit_receive_size_bytes", 1},
    {"listen_backlog", "brelvane_limit_listen_backlog_connections", 1},
    {"max_pending_connects", "brelvane_limit_max_pending_connects", 1},
    {"max_pending_connects_per_address", "brelvane_limit_max_pending_connects_per_address", 1},
    {"max_filters_per_subscribe", "brelvane_limit_max_filters_per_subscribe", 1},
    {"max_publish_rate", "brelvane_limit_max_publish_rate", 1},
    {"max_publish_bytes_rate", "brelvane_limit_max_publish_bytes_rate", 1},
    {"max_auth_failures_per_address", "brelvane_limit_max_auth_failures_per_address", 1},
};

void render_limit_metrics(const std::string& config_json, std::string* out) {
  rapidjson::Document config;
  if (!parse_object(config_json, config)) return;
  for (const limit_option& l : LIMIT_OPTIONS) {
    int64_t value = 0;
    if (!number_of(config, l.key, &value)) continue;
    const limit_metric* m = nullptr;
    for (const limit_metric& candidate : LIMIT_METRICS) {
      if (std::string_view(candidate.key) == l.key) m = &candidate;
    }
    if (m == nullptr) continue;
    const std::string help = std::string("The broker's ") + l.key + " setting in force (see --" +
                             l.option + ")" + (m->scale != 1 ? ", in seconds" : "") +
                             "; 0: no limit where the setting allows none.";
    header(*out, m->name, kind::gauge, help.c_str());
    sample(*out, m->name, {}, decimal(static_cast<double>(value) * m->scale).c_str());
    const std::string old_name = std::string("brelvane_limit_") + l.key;
    if (old_name == m->name) continue;
    header(*out, old_name.c_str(), kind::gauge, deprecated_help(m->name).c_str());
    sample(*out, old_name.c_str(), {}, value);
  }
}

void render_bridge_metrics(const std::string& bridges_json, std::string* out) {
  rapidjson::Document bridges;
  if (!parse_array(bridges_json, bridges) || bridges.Empty()) return;
  struct bridge_figure {
    const char* key;
    const char* name;
    kind type;
    const char* help;
    const char* old_name;  // the deprecated duplicate, or null
  };
  static constexpr bridge_figure FIGURES[] = {
      {"messages_out", "brelvane_bridge_sent_messages_total", kind::counter,
       "Messages the bridge delivered upstream (QoS 1: acknowledged).",
       "brelvane_bridge_messages_out_total"},
      {"bytes_out", "brelvane_bridge_sent_bytes_total", kind::counter,
       "Payload bytes the bridge delivered upstream.", "brelvane_bridge_bytes_out_total"},
      {"messages_in", "brelvane_bridge_received_messages_total", kind::counter,
       "Messages the bridge brought in from upstream.", "brelvane_bridge_messages_in_total"},
      {"bytes_in", "brelvane_bridge_received_bytes_total", kind::counter,
       "Payload bytes the bridge brought in from upstream.", "brelvane_bridge_bytes_in_total"},
      {"queued_messages", "brelvane_bridge_queued_messages", kind::gauge,
       "QoS 1 messages waiting to go upstream.", nullptr},
      {"queued_bytes", "brelvane_bridge_queued_bytes", kind::gauge,
       "Bytes of the messages waiting to go upstream.", nullptr},
      {"dropped", "brelvane_bridge_dropped_messages_total", kind::counter,
       "Messages the bridge lost: its queue full, or QoS 0 while down.",
       "brelvane_bridge_dropped_total"},
      {"reconnects", "brelvane_bridge_reconnects_total", kind::counter,
       "Times the bridge connected again after its first connection.", nullptr},
  };
  std::string& part = *out;
  header(part, "brelvane_bridge_connected", kind::gauge, "1 while the bridge is connected.");
  for (const rapidjson::Value& b : bridges.GetArray()) {
    std::string name;
    if (!b.IsObject() || !text_of(b, "name", &name)) continue;
    auto it = b.FindMember("connected");
    bool up = it != b.MemberEnd() && it->value.IsBool() && it->value.GetBool();
    sample(part, "brelvane_bridge_connected", "{bridge=" + label_value(name) + "}",
           int64_t{up ? 1 : 0});
  }
  const auto family = [&part, &bridges](const char* key, const char* name, kind type,
                                        const std::string& help) {
    header(part, name, type, help.c_str());
    for (const rapidjson::Value& b : bridges.GetArray()) {
      std::string bridge;
      int64_t value = 0;
      if (!b.IsObject() || !text_of(b, "name", &bridge) || !number_of(b, key, &value)) continue;
      sample(part, name, "{bridge=" + label_value(bridge) + "}", value);
    }
  };
  for (const bridge_figure& f : FIGURES) {
    family(f.key, f.name, f.type, f.help);
    if (f.old_name != nullptr) family(f.key, f.old_name, f.type, deprecated_help(f.name));
  }
}

void render_connection_metrics(const connection_counts& counts, std::string* out) {
  // Every reason the library names, so that each series exists from the
  // start (a rate over a series that appears later misses its first count).
  static constexpr const char* REFUSED[] = {"bad_credentials", "bad_client_id",
                                            "unsupported_protocol", "server_full", "session_limit"};
  static constexpr const char* ENDED[] = {"clean",         "keep_alive", "protocol_error",
                                          "slow_consumer", "taken_over", "connection_lost",
                                          "host",          "broker_stop"};
  const auto count_of = [](const std::map<std::string, int64_t>& by, const std::string& reason) {
    auto it = by.find(reason);
    return it == by.end() ? int64_t{0} : it->second;
  };
  std::string& part = *out;
  header(part, "brelvane_connections_accepted_total", kind::counter,
         "CONNECT packets accepted since the program started.");
  sample(part, "brelvane_connections_accepted_total", {}, counts.accepted);
  header(part, "brelvane_connections_refused_total", kind::counter,
         "CONNECT packets refused since the program started, by reason.");
  for (const char* reason : REFUSED) {
    sample(part, "brelvane_connections_refused_total", std::string("{reason=\"") + reason + "\"}",
           count_of(counts.refused, reason));
  }
  header(part, "brelvane_disconnections_total", kind::counter,
         "Connected clients that ended since the program started, by reason.");
  for (const char* reason : ENDED) {
    sample(part, "brelvane_disconnections_total", std::string("{reason=\"") + reason + "\"}",
           count_of(counts.disconnected, reason));
  }
  header(part, "brelvane_events_lost_total", kind::counter,
         "Broker events a full event queue dropped before the program took them (the counts "
         "above miss these).");
  sample(part, "brelvane_events_lost_total", {}, counts.events_lost);
}

bool render_metrics(const std::string& stats_json, const std::string& storage_json,
                    const std::string& listeners_json, const std::string& version,
                    std::string* out) {
  rapidjson::Document stats;
  out->clear();
  if (!parse_object(stats_json, stats) || !render_stats(stats, version, listeners_json, *out)) {
    return false;
  }
  rapidjson::Document storage;
  if (parse_object(storage_json, storage)) (void)render_storage(storage, *out);
  return true;
}

}  // namespace bvm::mqttd
