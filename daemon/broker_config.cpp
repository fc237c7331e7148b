// The library's configuration object, written with RapidJSON so that a
// WebSocket path with any character is escaped as JSON asks.
#include "broker_config.h"

#include <algorithm>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "access_policy.h"
#include "brelvane_mqtt.h"

namespace bvm::mqttd {

bool loopback_by_default(const options& opts) {
  // Any listener from a mosquitto.conf, or any --bind, leaves the addresses to the operator.
  // Otherwise only a broker closed to strangers keeps the library's every-address default.
  return opts.listeners.empty() && opts.binds.empty() && !closed_to_strangers(opts);
}

options served_options(const options& opts) {
  options served = opts;
  // Both decisions read the given options, not served, so the added bind does not feed back into
  // them.
  if (loopback_by_default(opts)) served.binds = {LOOPBACK_DEFAULT_ADDRESS};
  // The library lets anonymous clients in unless told otherwise.
  if (!anonymous_allowed(opts)) served.allow_anonymous = false;
  // The program's bounds where the library has none, unless given.
  for (const limit_option& l : LIMIT_OPTIONS) {
    // A program default of 0 leaves the library's own bound in place. A limit the operator gave,
    // matched by key, is never overridden, and added limits go after the given ones.
    if (l.program_default == 0) continue;
    const bool given = std::any_of(served.limits.begin(), served.limits.end(),
                                   [&l](const auto& set) { return set.first == l.key; });
    if (!given) served.limits.emplace_back(l.key, l.program_default);
  }
  return served;
}

bool needs_configuration(const options& opts) {
  // evict_sessions counts only when off, and sys_interval_s only above 0, matching when
  // configuration_json writes those keys.
  return !opts.listeners.empty() || !opts.binds.empty() || !opts.limits.empty() ||
         !opts.websocket_path.empty() || !opts.password_file.empty() || !opts.acl_file.empty() ||
         opts.allow_anonymous.has_value() || opts.tls() || !opts.bridges_json.empty() ||
         opts.full_protocol || opts.sys_interval_s > 0 || !opts.evict_sessions;
}

namespace {

using json_out = rapidjson::Writer<rapidjson::StringBuffer>;

void write_string(json_out& w, const std::string& text) {
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

void write_listener(json_out& w, const char* transport, const std::string& address, int port,
                    const options* tls) {
  w.StartObject();
  w.Key("transport");
  w.String(transport);
  w.Key("address");
  write_string(w, address);
  // Without "port": the start's argument for the transport.
  if (port > 0) {
    w.Key("port");
    w.Int(port);
  }
  if (tls != nullptr) {
    w.Key("tls");
    w.StartObject();
    w.Key("cert");
    write_string(w, tls->tls_cert);
    w.Key("key");
    write_string(w, tls->tls_key);
    // The CA and the client-certificate mode go out only when a CA is given.
    // tls_require_client_cert then picks required or optional.
    if (!tls->tls_ca.empty()) {
      w.Key("ca");
      write_string(w, tls->tls_ca);
      w.Key("client_certificates");
      w.String(tls->tls_require_client_cert ? "required" : "optional");
    }
    w.EndObject();
  }
  w.EndObject();
}

// A socket of a mosquitto.conf's listener, with its own port and TLS.
void write_spec(json_out& w, const listener_spec& l) {
  w.StartObject();
  w.Key("transport");
  // A spec's socket is named tcp or ws only. TLS goes in the tls object, not in the transport
  // name.
  w.String(l.websocket ? "ws" : "tcp");
  w.Key("address");
  write_string(w, l.address);
  w.Key("port");
  w.Int(l.port);
  if (l.tls()) {
    w.Key("tls");
    w.StartObject();
    w.Key("cert");
    write_string(w, l.tls_cert);
    w.Key("key");
    write_string(w, l.tls_key);
    // Unlike write_listener, the CA goes out only together with required client certificates.
    if (l.tls_require_client_cert) {
      w.Key("ca");
      write_string(w, l.tls_ca);
      w.Key("client_certificates");
      w.String("required");
    }
    if (l.use_identity_as_username) {
      w.Key("use_identity_as_username");
      w.Bool(true);
    }
    if (l.tls13_only) {
      w.Key("min_version");
      w.String("1.3");
    }
    if (!l.ciphers.empty()) {
      w.Key("ciphers");
      write_string(w, l.ciphers);
    }
    if (!l.ciphersuites.empty()) {
      w.Key("ciphersuites");
      write_string(w, l.ciphersuites);
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string configuration_json(const options& opts, int ws_port) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  // Listeners from a mosquitto.conf take precedence, so --bind, the start's ports and the TLS
  // ports are not written as listeners then.
  if (!opts.listeners.empty()) {
    w.Key("listeners");
    w.StartArray();
    for (const listener_spec& l : opts.listeners) write_spec(w, l);
    w.EndArray();
  } else if (!opts.binds.empty() || opts.tls()) {
    // The TLS listeners need the listeners named; without --bind they open
    // where the start's would, on every IPv4 address.
    const std::vector<std::string> any{"0.0.0.0"};
    const std::vector<std::string>& addresses = opts.binds.empty() ? any : opts.binds;
    w.Key("listeners");
    w.StartArray();
    // Plain listeners carry no port, so the library uses the start's. Each transport gets one
    // entry per address: two binds with ws_port and tls_port set give six listeners.
    for (const std::string& address : addresses) write_listener(w, "tcp", address, 0, nullptr);
    if (ws_port != 0) {
      for (const std::string& address : addresses) write_listener(w, "ws", address, 0, nullptr);
    }
    if (opts.tls_port != 0) {
      for (const std::string& address : addresses) {
        write_listener(w, "tcp", address, opts.tls_port, &opts);
      }
    }
    if (opts.wss_port != 0) {
      for (const std::string& address : addresses) {
        write_listener(w, "ws", address, opts.wss_port, &opts);
      }
    }
    w.EndArray();
  }
  // Each limit becomes a top-level member under its own key, in the order of opts.limits. Program
  // defaults appear only when opts came through served_options.
  for (const auto& [key, value] : opts.limits) {
    w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    w.Int64(value);
  }
  if (!opts.websocket_path.empty()) {
    w.Key("websocket_path");
    w.String(opts.websocket_path.c_str(),
             static_cast<rapidjson::SizeType>(opts.websocket_path.size()));
  }
  const auto path = [&w](const char* key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  path("password_file", opts.password_file);
  path("acl_file", opts.acl_file);
  if (opts.allow_anonymous.has_value()) {
    w.Key("allow_anonymous");
    w.Bool(*opts.allow_anonymous);
  }
  if (!opts.evict_sessions) {
    w.Key("evict_sessions");
    w.Bool(false);
  }
  // Basic mode is the library's default: leaving the key out keeps the
  // configuration (and its report) what the program handed over before it
  // chose a mode.
  if (opts.full_protocol) {
    w.Key("full_protocol");
    w.Bool(true);
  }
  if (opts.sys_interval_s > 0) {
    w.Key("sys_interval");
    w.Int(opts.sys_interval_s);
  }
  if (!opts.bridges_json.empty()) {
    // Checked to be a JSON array when the option was read.
    w.Key("bridges");
    // RawValue inserts the text without parsing it again, so the output is valid JSON only as long
    // as bridges_json is.
    w.RawValue(opts.bridges_json.c_str(), opts.bridges_json.size(), rapidjson::kArrayType);
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

std::string bound_listeners() {
  const char* text = brelvane_listeners_json();
  rapidjson::Document doc;
  // A null report is parsed as empty text, which is a parse error and yields an empty result.
  doc.Parse(text == nullptr ? "" : text);
  if (doc.HasParseError() || !doc.IsArray()) return {};
  std::string out;
  for (const rapidjson::Value& l : doc.GetArray()) {
    if (!l.IsObject()) continue;
    auto transport = l.FindMember("transport");
    auto address = l.FindMember("address");
    auto port = l.FindMember("port");
    auto tls = l.FindMember("tls");
    // Only a boolean true tls makes the scheme secure. A missing or non-boolean tls counts as
    // plain.
    const bool secure = tls != l.MemberEnd() && tls->value.IsBool() && tls->value.GetBool();
    if (transport == l.MemberEnd() || address == l.MemberEnd() || port == l.MemberEnd() ||
        !transport->value.IsString() || !address->value.IsString() || !port->value.IsInt()) {
      // Incomplete entries are skipped before any separator is added, so no empty item appears.
      continue;
    }
    const std::string host = address->value.GetString();
    if (!out.empty()) out += ", ";
    const std::string scheme = transport->value.GetString();
    out += (secure ? (scheme == "ws" ? std::string("wss") : std::string("mqtts")) : scheme) +
           "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port->value.GetInt());
  }
  return out;
}

}  // namespace bvm::mqttd
