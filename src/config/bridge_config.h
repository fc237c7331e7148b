// The bridges' configuration, read from JSON: a list of upstream brokers,
// each with its addresses, its credentials, its topic rules and the size of
// its forward queue. Every refusal names the value it is about, as in
// `bridges[0].rules[1].qos: must be 0, 1 or 2`.
//
//   [{"name": "plant", "addresses": ["broker.example:1883", "[::1]:1884"],
//     "client_id": "edge-7", "username": "u", "password": "p",
//     "clean_session": false, "keep_alive": 60, "protocol_level": 4,
//     "rules": [{"direction": "out", "filter": "sensors/#", "qos": 1,
//                "local_prefix": "", "remote_prefix": "site7/"}],
//     "queue_max_bytes": 67108864,
//     "tls": {"ca": "/etc/ca.pem", "cert": "/etc/c.pem", "key": "/etc/c.key",
//             "server_name": "site.example", "min_version": "1.2", "alpn": ["mqtt"]}}]
//
// Only name, addresses and rules are required. Unknown and repeated keys are
// refused, so a misspelt option is never silently ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "config/bridge_rules.h"

namespace bvm {

struct bridge_address {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 0;
  bool operator==(const bridge_address&) const = default;
};

class bridge_tls_context;  // bridge/tls_client.h

struct bridge_tls {
  std::string ca;    // empty: the system's trust store
  std::string cert;  // a client certificate and its key, both or neither
  std::string key;
  // Sent as SNI and checked against the upstream's certificate; empty: the
  // host of the address being tried.
  std::string server_name;
  // Skips the check of the upstream's certificate: for tests only, as it
  // lets anyone on the path read and change the bridged messages.
  bool insecure = false;
  bool tls13_only = false;        // min_version "1.3" rather than "1.2"
  std::string ciphers;            // TLS 1.2 list in OpenSSL's syntax; empty: its defaults
  std::string ciphersuites;       // TLS 1.3 suites; empty: its defaults
  std::vector<std::string> alpn;  // offered in order; empty: no ALPN
  // Built from the files by brelvane_configure, so a bad file is refused
  // there naming its key; null in a record only parsed.
  std::shared_ptr<const bridge_tls_context> context;
};

struct bridge_config {
  // Names the bridge in reports and loop checks, and its queue's folder:
  // 1 to 64 of A-Z a-z 0-9 '-' '_', unique among the bridges.
  std::string name;
  std::vector<bridge_address> addresses;  // tried in order
  std::string client_id;                  // empty: the bridge's name
  std::string username;
  std::string password;
  bool has_username = false;
  bool has_password = false;
  // False by default: the upstream keeps the bridge's subscriptions and its
  // QoS 1 messages while the link is down.
  bool clean_session = false;
  uint16_t keep_alive = 60;
  uint8_t protocol_level = 4;  // 4 (3.1.1) or 5
  // Level 5 only: how long the upstream keeps the bridge's session after the
  // link drops, in seconds. Unset: 0 with clean_session, else never
  // (0xFFFFFFFF), so that a persistent bridge's subscriptions and QoS 1
  // messages wait upstream as they do at level 4.
  bool has_session_expiry = false;
  uint32_t session_expiry = 0;
  std::vector<bridge_rule> rules;
  uint64_t queue_max_bytes = 64ull << 20;
  bool has_tls = false;
  bridge_tls tls;
};

inline constexpr size_t BRIDGES_MAX = 64;
inline constexpr uint32_t SESSION_EXPIRY_PERSISTENT = 0xFFFFFFFFu;
inline constexpr size_t BRIDGE_ADDRESSES_MAX = 16;
inline constexpr size_t BRIDGE_RULES_MAX = 256;
inline constexpr uint64_t BRIDGE_QUEUE_MIN_BYTES = 4096;
inline constexpr uint64_t BRIDGE_QUEUE_MAX_BYTES = 1ull << 40;

// Reads the value of a "bridges" key (an array) into *out. On a refusal
// returns false, sets *error and leaves *out as it was.
bool read_bridges(const rapidjson::Value& v, std::vector<bridge_config>* out, std::string* error);
// The same from the JSON text of that array.
bool parse_bridges_json(std::string_view text, std::vector<bridge_config>* out, std::string* error);

}  // namespace bvm
