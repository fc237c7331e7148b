/*
 * Reads the "bridges" JSON array into bridge_config records and refuses with a message naming the
 * key path at fault. parse_bridges_json parses the text, then read_bridges reads each element
 * through read_bridge. read_bridge walks the object with the members helper, which refuses
 * repeated keys, and hands each known key to a reader (read_string, read_uint, read_addresses,
 * read_rules, read_tls); any other key is refused. The first refusal sets *error and stops the
 * whole read. After the walk, read_bridge checks required and cross-key rules and fills defaults,
 * and only a fully valid list replaces *out.
 */
#include "config/bridge_config.h"

#include <algorithm>
#include <charconv>

#include "codec/json.h"
#include "config/tls_settings.h"

namespace bvm {
namespace {

// The longest MQTT string, whose length travels in two bytes.
constexpr size_t MQTT_STRING_MAX = 65535;
// The longest DNS name in its dotted text form.
constexpr size_t HOST_MAX = 253;
constexpr size_t NAME_MAX_LEN = 64;
// Also bounds the TLS cipher lists, not only file paths.
constexpr size_t PATH_MAX_LEN = 4096;

// Always returns false so a reader can end with `return refuse(...)`; the message is key, colon,
// reason, e.g. "bridges[0].name: missing".
bool refuse(std::string* error, const std::string& key, std::string_view what) {
  *error = key + ": " + std::string(what);
  return false;
}

// Uses the stored length rather than a terminating NUL, so an embedded NUL byte stays visible to
// the checks below.
std::string_view text_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Walks an object's members, refusing repeated keys.
class members {
 public:
  // Keeps a reference to obj, so the document must outlive the walk; key is the path prefix for
  // each member's name in errors.
  members(const rapidjson::Value& obj, std::string key) : obj_(obj), key_(std::move(key)) {}
  template <class F>
  bool each(std::string* error, F&& f) {
    std::vector<std::string_view> seen;
    for (const auto& m : obj_.GetObject()) {
      std::string_view name = text_of(m.name);
      std::string member = key_ + "." + std::string(name);
      // A repeated key is refused before f sees it, so a second value never overwrites the first,
      // e.g. "bridges[0].tls.ca: given twice".
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        return refuse(error, member, "given twice");
      }
      seen.push_back(name);
      if (!f(name, m.value, member)) return false;
    }
    return true;
  }

 private:
  const rapidjson::Value& obj_;
  std::string key_;
};

// Checks type, then NUL, then length; a string over max is refused, not cut, and an empty string
// passes, so callers that need content check for it.
bool read_string(const rapidjson::Value& v, const std::string& key, size_t max, std::string* out,
                 std::string* error) {
  if (!v.IsString()) return refuse(error, key, "must be a string");
  std::string_view s = text_of(v);
  if (s.find('\0') != std::string_view::npos) return refuse(error, key, "may not hold a NUL byte");
  if (s.size() > max) return refuse(error, key, "at most " + std::to_string(max) + " bytes");
  out->assign(s);
  return true;
}

bool read_uint(const rapidjson::Value& v, const std::string& key, uint64_t min, uint64_t max,
               uint64_t* out, std::string* error) {
  // A number written as -1 or 60.0 is not a Uint64 and is refused like an out-of-range one.
  if (!v.IsUint64() || v.GetUint64() < min || v.GetUint64() > max) {
    return refuse(error, key,
                  "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *out = v.GetUint64();
  return true;
}

bool read_bool(const rapidjson::Value& v, const std::string& key, bool* out, std::string* error) {
  if (!v.IsBool()) return refuse(error, key, "must be true or false");
  *out = v.GetBool();
  return true;
}

// Compares ASCII ranges directly, so the result does not depend on the locale; any other byte,
// including non-ASCII, fails.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > NAME_MAX_LEN) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// "host:port" or "[v6]:port".
bool parse_address(std::string_view s, bridge_address* out, const char** problem) {
  // The last colon splits off the port: "[::1]:1883" gives host "[::1]" and port "1883"; a bare
  // "::1:1883" leaves colons in the host and is refused below.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    *problem = "must be host:port";
    return false;
  }
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  // A bracketed host must be at least "[x]", end in ']', hold no inner bracket and contain a
  // colon, so only IPv6 literals use brackets; "[name]:80" is refused, and a colon or bracket in
  // an unbracketed host is refused too.
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']' ||
        host.substr(1, host.size() - 2).find_first_of("[]") != std::string_view::npos ||
        host.find(':') == std::string_view::npos) {
      *problem = "an IPv6 address goes in brackets: [::1]:1883";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    *problem = "an IPv6 address goes in brackets: [::1]:1883";
    return false;
  }
  // Checked after the brackets are removed, so "[::1]" counts as 3 bytes.
  if (host.empty() || host.size() > HOST_MAX) {
    *problem = "the host must be 1 to 253 bytes";
    return false;
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control bytes, DEL, '/' and '@'; every other byte, including non-ASCII,
    // passes here.
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '@') {
      *problem = "the host holds a character no host name or address has";
      return false;
    }
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Examples: "0" and "65536" fail the range, "80x" leaves end short of the string's end, and ""
  // fails as empty.
  if (port.empty() || port.front() == '+' || ec != std::errc() ||
      end != port.data() + port.size() || value < 1 || value > 65535) {
    *problem = "the port must be a number from 1 to 65535";
    return false;
  }
  // *out is written only after every check has passed, so a refused address leaves it unchanged.
  out->host.assign(host);
  out->port = static_cast<uint16_t>(value);
  return true;
}

bool read_addresses(const rapidjson::Value& v, const std::string& key,
                    std::vector<bridge_address>* out, std::string* error) {
  if (!v.IsArray()) return refuse(error, key, "must be an array of \"host:port\" strings");
  if (v.Empty()) return refuse(error, key, "must hold at least one address");
  if (v.Size() > BRIDGE_ADDRESSES_MAX) return refuse(error, key, "at most 16 addresses");
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    // Each item's errors carry its index, e.g. "bridges[0].addresses[2]: the port must be a number
    // from 1 to 65535".
    std::string item = key + "[" + std::to_string(i) + "]";
    if (!v[i].IsString()) return refuse(error, item, "must be a \"host:port\" string");
    bridge_address a;
    const char* problem = nullptr;
    std::string_view s = text_of(v[i]);
    if (s.find('\0') != std::string_view::npos)
      return refuse(error, item, "may not hold a NUL byte");
    if (!parse_address(s, &a, &problem)) return refuse(error, item, problem);
    // Addresses already appended stay in *out after a later refusal; read_bridges then discards
    // the whole record.
    out->push_back(std::move(a));
  }
  return true;
}

// Members not given keep bridge_rule's defaults (direction out, qos 0, empty prefixes); only
// filter is required. The rule is then checked as a whole, so a prefix and pattern that clash are
// reported against the rule's key, not a member's.
bool read_rule(const rapidjson::Value& v, const std::string& key, bridge_rule* r,
               std::string* error) {
  if (!v.IsObject()) return refuse(error, key, "must be an object");
  bool has_filter = false;
  bool ok = members(v, key).each(
      error, [&](std::string_view name, const rapidjson::Value& value, const std::string& member) {
        if (name == "direction") {
          if (!value.IsString())
            return refuse(error, member, "must be \"out\", \"in\" or \"both\"");
          std::string_view d = text_of(value);
          if (d == "out") {
            r->direction = bridge_direction::out;
          } else if (d == "in") {
            r->direction = bridge_direction::in;
          } else if (d == "both") {
            r->direction = bridge_direction::both;
          } else {
            return refuse(error, member, "must be \"out\", \"in\" or \"both\"");
          }
          return true;
        }
        if (name == "filter") {
          has_filter = true;
          // The JSON key "filter" fills the pattern field.
          return read_string(value, member, MQTT_STRING_MAX, &r->pattern, error);
        }
        if (name == "qos") {
          // Negative and fractional values are not Uint64 and get the same message as 3.
          if (!value.IsUint64() || value.GetUint64() > 2) {
            return refuse(error, member, "must be 0, 1 or 2");
          }
          r->qos = static_cast<uint8_t>(value.GetUint64());
          return true;
        }
        if (name == "local_prefix") {
          return read_string(value, member, MQTT_STRING_MAX, &r->local_prefix, error);
        }
        if (name == "remote_prefix") {
          return read_string(value, member, MQTT_STRING_MAX, &r->remote_prefix, error);
        }
        return refuse(error, member, "unknown key");
      });
  if (!ok) return false;
  if (!has_filter) return refuse(error, key + ".filter", "missing");
  // Runs after the walk, so the order of keys inside the rule does not matter.
  if (const char* problem = bridge_rule_problem(*r)) return refuse(error, key, problem);
  return true;
}

bool read_rules(const rapidjson::Value& v, const std::string& key, std::vector<bridge_rule>* out,
                std::string* error) {
  if (!v.IsArray()) return refuse(error, key, "must be an array");
  if (v.Empty()) return refuse(error, key, "must hold at least one rule");
  // Each rule is read into a fresh record, so defaults never carry over from the rule before.
  if (v.Size() > BRIDGE_RULES_MAX) return refuse(error, key, "at most 256 rules");
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    bridge_rule r;
    if (!read_rule(v[i], key + "[" + std::to_string(i) + "]", &r, error)) return false;
    out->push_back(std::move(r));
  }
  return true;
}

bool read_path(const rapidjson::Value& v, const std::string& key, std::string* out,
               std::string* error) {
  if (!read_string(v, key, PATH_MAX_LEN, out, error)) return false;
  // read_string lets "" through; a path must name something.
  if (out->empty()) return refuse(error, key, "must be a file path");
  return true;
}

// Fills *t, which holds bridge_tls defaults for any key not given; files are only named here, not
// opened.
bool read_tls(const rapidjson::Value& v, const std::string& key, bridge_tls* t,
              std::string* error) {
  if (!v.IsObject()) return refuse(error, key, "must be an object");
  bool ok = members(v, key).each(
      error, [&](std::string_view name, const rapidjson::Value& value, const std::string& member) {
        if (name == "ca") return read_path(value, member, &t->ca, error);
        if (name == "cert") return read_path(value, member, &t->cert, error);
        if (name == "key") return read_path(value, member, &t->key, error);
        if (name == "server_name") {
          if (!read_string(value, member, HOST_MAX, &t->server_name, error)) return false;
          if (t->server_name.empty())
            return refuse(error, member, "may not be empty (leave it out)");
          return true;
        }
        if (name == "insecure") return read_bool(value, member, &t->insecure, error);
        if (name == "min_version") {
          std::string text;
          // A non-string leaves text empty, so it is refused with the same message as an unknown
          // version.
          if (value.IsString()) text.assign(value.GetString(), value.GetStringLength());
          if (text != "1.2" && text != "1.3")
            return refuse(error, member, "must be \"1.2\" or \"1.3\"");
          t->tls13_only = text == "1.3";
          return true;
        }
        if (name == "ciphers") return read_string(value, member, PATH_MAX_LEN, &t->ciphers, error);
        if (name == "ciphersuites") {
          return read_string(value, member, PATH_MAX_LEN, &t->ciphersuites, error);
        }
        if (name == "alpn")
          return tls_alpn_read(value, &t->alpn) || refuse(error, member, TLS_ALPN_WANTED);
        return refuse(error, member, "unknown key");
      });
  if (!ok) return false;
  // read_path refuses "", so empty here means not given; a key without a cert is reported at
  // ".cert", a cert without a key at ".key".
  if (t->cert.empty() != t->key.empty()) {
    return refuse(error, key + (t->cert.empty() ? ".cert" : ".key"),
                  "a client certificate needs both cert and key");
  }
  return true;
}

bool read_bridge(const rapidjson::Value& v, const std::string& key, bridge_config* b,
                 std::string* error) {
  if (!v.IsObject()) return refuse(error, key, "must be an object");
  // Presence flags, because a given value may equal the default and still count as given.
  bool has_addresses = false;
  bool has_rules = false;
  bool has_name = false;
  bool has_client_id = false;
  bool ok = members(v, key).each(
      error, [&](std::string_view name, const rapidjson::Value& value, const std::string& member) {
        // Scratch for the numeric readers, narrowed after its range has been checked.
        uint64_t n = 0;
        if (name == "name") {
          has_name = true;
          if (!read_string(value, member, NAME_MAX_LEN, &b->name, error)) return false;
          if (!valid_name(b->name)) {
            return refuse(error, member, "1 to 64 of A-Z, a-z, 0-9, '-' and '_'");
          }
          return true;
        }
        if (name == "addresses") {
          has_addresses = true;
          return read_addresses(value, member, &b->addresses, error);
        }
        if (name == "client_id") {
          has_client_id = true;
          if (!read_string(value, member, MQTT_STRING_MAX, &b->client_id, error)) return false;
          if (b->client_id.empty()) return refuse(error, member, "may not be empty (leave it out)");
          return true;
        }
        if (name == "username") {
          // Presence, not content: a username of "" still counts as given and lets a password
          // through at level 4.
          b->has_username = true;
          return read_string(value, member, MQTT_STRING_MAX, &b->username, error);
        }
        if (name == "password") {
          b->has_password = true;
          return read_string(value, member, MQTT_STRING_MAX, &b->password, error);
        }
        if (name == "clean_session") return read_bool(value, member, &b->clean_session, error);
        if (name == "keep_alive") {
          // 0 to 65535 fits the two-byte keep-alive field, so the cast cannot lose bits.
          if (!read_uint(value, member, 0, 65535, &n, error)) return false;
          b->keep_alive = static_cast<uint16_t>(n);
          return true;
        }
        if (name == "protocol_level") {
          // Exactly 4 or 5; 3 and 6 are refused.
          if (!value.IsUint64() || (value.GetUint64() != 4 && value.GetUint64() != 5)) {
            return refuse(error, member, "must be 4 (MQTT 3.1.1) or 5");
          }
          b->protocol_level = static_cast<uint8_t>(value.GetUint64());
          return true;
        }
        if (name == "session_expiry") {
          // Up to UINT32_MAX, so the cast to uint32_t is exact.
          if (!read_uint(value, member, 0, UINT32_MAX, &n, error)) return false;
          b->has_session_expiry = true;
          b->session_expiry = static_cast<uint32_t>(n);
          return true;
        }
        if (name == "rules") {
          has_rules = true;
          return read_rules(value, member, &b->rules, error);
        }
        if (name == "queue_max_bytes") {
          // Bounds from 4096 bytes up to 1 TiB.
          return read_uint(value, member, BRIDGE_QUEUE_MIN_BYTES, BRIDGE_QUEUE_MAX_BYTES,
                           &b->queue_max_bytes, error);
        }
        if (name == "tls") {
          b->has_tls = true;
          return read_tls(value, member, &b->tls, error);
        }
        return refuse(error, member, "unknown key");
      });
  // The checks below run after the whole walk, so {"session_expiry": 5, "protocol_level": 5} is
  // accepted whatever the key order; a missing name is reported before missing addresses, and
  // those before missing rules.
  if (!ok) return false;
  if (!has_name) return refuse(error, key + ".name", "missing");
  if (!has_addresses) return refuse(error, key + ".addresses", "missing");
  if (!has_rules) return refuse(error, key + ".rules", "missing");
  // MQTT 3.1.1 sends a password only after a user name.
  if (b->has_password && !b->has_username && b->protocol_level == 4) {
    return refuse(error, key + ".password", "needs a username with protocol_level 4");
  }
  if (b->has_session_expiry && b->protocol_level != 5) {
    // Any session_expiry at level 4 is refused, even 0.
    return refuse(error, key + ".session_expiry", "needs protocol_level 5");
  }
  // An explicit session_expiry is kept even when it disagrees with clean_session.
  if (!b->has_session_expiry) b->session_expiry = b->clean_session ? 0 : SESSION_EXPIRY_PERSISTENT;
  // A given client_id was already refused when empty, so this only fills an absent one.
  if (!has_client_id) b->client_id = b->name;
  return true;
}

}  // namespace

// Builds into a local vector, so *out changes only on success. An empty array is accepted and
// yields no bridges.
bool read_bridges(const rapidjson::Value& v, std::vector<bridge_config>* out, std::string* error) {
  constexpr const char* KEY = "bridges";
  if (!v.IsArray()) return refuse(error, KEY, "must be an array");
  if (v.Size() > BRIDGES_MAX) return refuse(error, KEY, "at most 64 bridges");
  std::vector<bridge_config> bridges;
  // A bad_alloc from any string or vector growth while reading becomes a refusal under the plain
  // key "bridges"; other exceptions pass through.
  try {
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      std::string key = std::string(KEY) + "[" + std::to_string(i) + "]";
      bridge_config b;
      if (!read_bridge(v[i], key, &b, error)) return false;
      // Compares with every earlier bridge: at most 64 bridges, so at most 2016 name comparisons.
      for (const bridge_config& other : bridges) {
        if (other.name == b.name) {
          // E.g. bridges[1].name: "plant" names an earlier bridge too.
          return refuse(error, key + ".name", "\"" + b.name + "\" names an earlier bridge too");
        }
      }
      bridges.push_back(std::move(b));
    }
  } catch (const std::bad_alloc&) {
    return refuse(error, KEY, "out of memory");
  }
  *out = std::move(bridges);
  return true;
}

bool parse_bridges_json(std::string_view text, std::vector<bridge_config>* out,
                        std::string* error) {
  rapidjson::Document doc;
  // A parse failure gives only "bridges: not valid JSON", with no position; the readers copy every
  // string out of doc, so nothing refers to it after return.
  if (!parse_json(&doc, text.data(), text.size())) {
    return refuse(error, "bridges", "not valid JSON");
  }
  return read_bridges(doc, out, error);
}

}  // namespace bvm
