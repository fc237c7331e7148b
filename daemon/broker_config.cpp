// The library's configuration object, written with RapidJSON so that a
// WebSocket path with any character is escaped as JSON asks.
#include "broker_config.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "brelvane_mqtt.h"

namespace bvm::mqttd {

bool needs_configuration(const options& opts) {
  return !opts.binds.empty() || !opts.limits.empty() || !opts.websocket_path.empty() ||
         !opts.bridges_json.empty();
}

std::string configuration_json(const options& opts, int ws_port) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  if (!opts.binds.empty()) {
    w.Key("listeners");
    w.StartArray();
    for (const char* transport : {"tcp", "ws"}) {
      if (transport[0] == 'w' && ws_port == 0) continue;
      for (const std::string& address : opts.binds) {
        // Without "port": the start's argument for the transport.
        w.StartObject();
        w.Key("transport");
        w.String(transport);
        w.Key("address");
        w.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
        w.EndObject();
      }
    }
    w.EndArray();
  }
  for (const auto& [key, value] : opts.limits) {
    w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    w.Int64(value);
  }
  if (!opts.websocket_path.empty()) {
    w.Key("websocket_path");
    w.String(opts.websocket_path.c_str(),
             static_cast<rapidjson::SizeType>(opts.websocket_path.size()));
  }
  if (!opts.bridges_json.empty()) {
    // Checked to be a JSON array when the option was read.
    w.Key("bridges");
    w.RawValue(opts.bridges_json.c_str(), opts.bridges_json.size(), rapidjson::kArrayType);
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

std::string bound_listeners() {
  const char* text = brelvane_listeners_json();
  rapidjson::Document doc;
  doc.Parse(text == nullptr ? "" : text);
  if (doc.HasParseError() || !doc.IsArray()) return {};
  std::string out;
  for (const rapidjson::Value& l : doc.GetArray()) {
    if (!l.IsObject()) continue;
    auto transport = l.FindMember("transport");
    auto address = l.FindMember("address");
    auto port = l.FindMember("port");
    if (transport == l.MemberEnd() || address == l.MemberEnd() || port == l.MemberEnd() ||
        !transport->value.IsString() || !address->value.IsString() || !port->value.IsInt()) {
      continue;
    }
    const std::string host = address->value.GetString();
    if (!out.empty()) out += ", ";
    out += std::string(transport->value.GetString()) + "://" +
           (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port->value.GetInt());
  }
  return out;
}

}  // namespace bvm::mqttd
