// The bridges' JSON configuration: a full example, the defaults, and a table
// of refusals, each naming the value it is about.
#include "config/bridge_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace bvm;

TEST(BridgeConfig, ReadsEveryKey) {
  // The first bridge sets every key the parser knows. The second gives only the required name,
  // addresses and rules, so its fields show the defaults.
  const char* text = R"([
    {"name": "plant-1", "addresses": ["broker.example:1883", "[::1]:8883", "10.0.0.2:1"],
     "client_id": "edge-7", "username": "u", "password": "p", "clean_session": true,
     "keep_alive": 30, "protocol_level": 5, "session_expiry": 600, "queue_max_bytes": 1048576,
     "rules": [{"direction": "out", "filter": "sensors/#", "qos": 1,
                "local_prefix": "", "remote_prefix": "site7/"},
               {"direction": "both", "filter": "", "local_prefix": "a", "remote_prefix": "b"}],
     "tls": {"ca": "/etc/ca.pem", "cert": "/etc/c.pem", "key": "/etc/c.key",
             "server_name": "site.example", "insecure": true, "min_version": "1.3",
             "ciphers": "ECDHE-RSA-AES128-GCM-SHA256", "ciphersuites": "TLS_AES_128_GCM_SHA256",
             "alpn": ["mqtt", "x"]}},
    {"name": "backup", "addresses": ["localhost:1884"], "rules": [{"filter": "#"}]}
  ])";
  std::vector<bridge_config> out;
  std::string error;
  // On failure the parser's message is printed with the assertion.
  ASSERT_TRUE(parse_bridges_json(text, &out, &error)) << error;
  ASSERT_EQ(out.size(), 2u);
  const bridge_config& a = out[0];
  // Every value given in the first bridge is read back as written.
  EXPECT_EQ(a.name, "plant-1");
  // The brackets around the IPv6 address in "[::1]:8883" are not part of the stored host.
  EXPECT_EQ(a.addresses, (std::vector<bridge_address>{
                             {"broker.example", 1883}, {"::1", 8883}, {"10.0.0.2", 1}}));
  EXPECT_EQ(a.client_id, "edge-7");
  EXPECT_TRUE(a.has_username && a.has_password);
  EXPECT_EQ(a.username, "u");
  EXPECT_EQ(a.password, "p");
  EXPECT_TRUE(a.clean_session);
  EXPECT_EQ(a.keep_alive, 30);
  EXPECT_EQ(a.protocol_level, 5);
  EXPECT_EQ(a.queue_max_bytes, 1048576u);
  ASSERT_EQ(a.rules.size(), 2u);
  EXPECT_EQ(a.rules[0].direction, bridge_direction::out);
  EXPECT_EQ(a.rules[0].pattern, "sensors/#");
  EXPECT_EQ(a.rules[0].qos, 1);
  EXPECT_EQ(a.rules[0].remote_prefix, "site7/");
  EXPECT_EQ(a.rules[1].direction, bridge_direction::both);
  EXPECT_TRUE(a.has_tls);
  EXPECT_EQ(a.tls.ca, "/etc/ca.pem");
  EXPECT_EQ(a.tls.key, "/etc/c.key");
  EXPECT_EQ(a.tls.server_name, "site.example");
  // min_version "1.3" is stored as tls13_only.
  EXPECT_TRUE(a.tls.insecure && a.tls.tls13_only);
  EXPECT_EQ(a.tls.ciphers, "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(a.tls.ciphersuites, "TLS_AES_128_GCM_SHA256");
  // alpn keeps the names in array order.
  EXPECT_EQ(a.tls.alpn, (std::vector<std::string>{"mqtt", "x"}));
  EXPECT_EQ(a.session_expiry, 600u);
  EXPECT_EQ(a.tls.context, nullptr) << "files are read by brelvane_configure, not the parser";

  const bridge_config& b = out[1];  // the defaults
  // With no client_id, the bridge's name is used.
  EXPECT_EQ(b.client_id, "backup");
  EXPECT_FALSE(b.has_username || b.has_password || b.has_tls || b.clean_session);
  EXPECT_EQ(b.keep_alive, 60);
  EXPECT_EQ(b.protocol_level, 4);
  EXPECT_FALSE(b.tls.insecure);
  // queue_max_bytes defaults to 64 MiB, that is 64 << 20 bytes.
  EXPECT_EQ(b.queue_max_bytes, 64ull << 20);
  // A rule without direction or qos gets out and 0.
  EXPECT_EQ(b.rules[0].direction, bridge_direction::out);
  EXPECT_EQ(b.rules[0].qos, 0);

  // An empty array is accepted and leaves out empty, though it held two bridges. A successful
  // parse therefore replaces the list rather than appending to it.
  ASSERT_TRUE(parse_bridges_json("[]", &out, &error)) << error;
  EXPECT_TRUE(out.empty());
}

// Every refusal returns false, leaves the caller's list as it was, and reports one message that
// begins with the path of the value at fault.
TEST(BridgeConfig, RefusalsNameTheValue) {
  // One valid bridge with more members added after its rules.
  auto bridge = [](const std::string& rest) {
    return R"([{"name": "up", "addresses": ["h:1883"], "rules": [{"filter": "#"}])" + rest + "}]";
  };
  // The valid rule "a/#" comes first, so the rule under test is rules[1] and every expected
  // message names that index.
  auto with_rule = [](const std::string& rule) {
    return R"([{"name": "up", "addresses": ["h:1883"], "rules": [{"filter": "a/#"}, )" + rule +
           "]}]";
  };
  // Each row pairs an input with its exact message. Values on both sides of a range are tried,
  // such as port 0 and 65536 or session_expiry 4294967296. The "password" row is refused because
  // the default protocol_level is 4 and no username is given.
  struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"{}", "bridges: must be an array"},
      {"[1]", "bridges[0]: must be an object"},
      {"[{", "bridges: not valid JSON"},
      {R"([{"addresses": ["h:1"], "rules": [{"filter": "#"}]}])", "bridges[0].name: missing"},
      {R"([{"name": "up", "rules": [{"filter": "#"}]}])", "bridges[0].addresses: missing"},
      {R"([{"name": "up", "addresses": ["h:1"]}])", "bridges[0].rules: missing"},
      {bridge(R"(, "name": "again")"), "bridges[0].name: given twice"},
      {bridge(R"(, "colour": 1)"), "bridges[0].colour: unknown key"},
      {R"([{"name": "a/b", "addresses": ["h:1"], "rules": [{"filter": "#"}]}])",
       "bridges[0].name: 1 to 64 of A-Z, a-z, 0-9, '-' and '_'"},
      {R"([{"name": "..", "addresses": ["h:1"], "rules": [{"filter": "#"}]}])",
       "bridges[0].name: 1 to 64 of A-Z, a-z, 0-9, '-' and '_'"},
      {R"([{"name": "up", "addresses": ["h:1"], "rules": [{"filter": "#"}]},
           {"name": "up", "addresses": ["h:1"], "rules": [{"filter": "#"}]}])",
       "bridges[1].name: \"up\" names an earlier bridge too"},
      {R"([{"name": "up", "addresses": [], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses: must hold at least one address"},
      {R"([{"name": "up", "addresses": ["h:1", "h"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[1]: must be host:port"},
      {R"([{"name": "up", "addresses": ["h:0"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: the port must be a number from 1 to 65535"},
      {R"([{"name": "up", "addresses": ["h:65536"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: the port must be a number from 1 to 65535"},
      {R"([{"name": "up", "addresses": ["h:+1"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: the port must be a number from 1 to 65535"},
      {R"([{"name": "up", "addresses": [":1883"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: the host must be 1 to 253 bytes"},
      {R"([{"name": "up", "addresses": ["::1:1883"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: an IPv6 address goes in brackets: [::1]:1883"},
      {R"([{"name": "up", "addresses": ["a b:1883"], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: the host holds a character no host name or address has"},
      {R"([{"name": "up", "addresses": [1883], "rules": [{"filter": "#"}]}])",
       "bridges[0].addresses[0]: must be a \"host:port\" string"},
      {bridge(R"(, "keep_alive": 65536)"),
       "bridges[0].keep_alive: must be an integer from 0 to 65535"},
      {bridge(R"(, "keep_alive": -1)"),
       "bridges[0].keep_alive: must be an integer from 0 to 65535"},
      {bridge(R"(, "keep_alive": 1.5)"),
       "bridges[0].keep_alive: must be an integer from 0 to 65535"},
      {bridge(R"(, "protocol_level": 3)"),
       "bridges[0].protocol_level: must be 4 (MQTT 3.1.1) or 5"},
      {bridge(R"(, "clean_session": 1)"), "bridges[0].clean_session: must be true or false"},
      {bridge(R"(, "client_id": "")"), "bridges[0].client_id: may not be empty (leave it out)"},
      {bridge(R"(, "username": "a\u0000b")"), "bridges[0].username: may not hold a NUL byte"},
      {bridge(R"(, "password": "p")"),
       "bridges[0].password: needs a username with protocol_level 4"},
      {bridge(R"(, "queue_max_bytes": 100)"),
       "bridges[0].queue_max_bytes: must be an integer from 4096 to 1099511627776"},
      {bridge(R"(, "tls": {"cert": "/c.pem"})"),
       "bridges[0].tls.key: a client certificate needs both cert and key"},
      {bridge(R"(, "tls": {"ca": ""})"), "bridges[0].tls.ca: must be a file path"},
      {bridge(R"(, "tls": {"crl": "/x"})"), "bridges[0].tls.crl: unknown key"},
      {bridge(R"(, "tls": {"min_version": "1.1"})"),
       "bridges[0].tls.min_version: must be \"1.2\" or \"1.3\""},
      {bridge(R"(, "tls": {"insecure": 1})"), "bridges[0].tls.insecure: must be true or false"},
      {bridge(R"(, "tls": {"server_name": ""})"),
       "bridges[0].tls.server_name: may not be empty (leave it out)"},
      {bridge(R"(, "tls": {"alpn": "mqtt"})"),
       "bridges[0].tls.alpn: must be an array of protocol names of 1 to 255 bytes"},
      {bridge(R"(, "session_expiry": 60)"), "bridges[0].session_expiry: needs protocol_level 5"},
      {bridge(R"(, "protocol_level": 5, "session_expiry": 4294967296)"),
       "bridges[0].session_expiry: must be an integer from 0 to 4294967295"},
      {R"([{"name": "up", "addresses": ["h:1"], "rules": []}])",
       "bridges[0].rules: must hold at least one rule"},
      {with_rule(R"({"filter": "#", "qos": 3})"), "bridges[0].rules[1].qos: must be 0, 1 or 2"},
      {with_rule(R"({"filter": "#", "qos": "1"})"), "bridges[0].rules[1].qos: must be 0, 1 or 2"},
      {with_rule(R"({"qos": 1})"), "bridges[0].rules[1].filter: missing"},
      {with_rule(R"({"filter": "#", "direction": "up"})"),
       "bridges[0].rules[1].direction: must be \"out\", \"in\" or \"both\""},
      {with_rule(R"({"filter": "a/#/b"})"),
       "bridges[0].rules[1]: pattern is not a valid topic filter"},
      {with_rule(R"({"filter": "#", "local_prefix": "L/+/"})"),
       "bridges[0].rules[1]: local_prefix may not hold '+', '#' or a NUL byte"},
      {with_rule(R"({"filter": "", "local_prefix": "L"})"),
       "bridges[0].rules[1]: an empty pattern maps one topic and needs both prefixes"},
      {with_rule(R"({"filter": "#", "filter": "a"})"), "bridges[0].rules[1].filter: given twice"},
      {with_rule(R"({"filter": "#", "prefix": "a"})"), "bridges[0].rules[1].prefix: unknown key"},
  };
  // out is preloaded with one bridge named "kept", so each refusal can be shown to leave the
  // caller's list unchanged.
  for (const auto& c : cases) {
    std::vector<bridge_config> out(1);
    out[0].name = "kept";
    std::string error;
    EXPECT_FALSE(parse_bridges_json(c.text, &out, &error)) << c.text;
    // The message must match exactly, including its path such as bridges[0].rules[1].
    EXPECT_EQ(error, c.error) << c.text;
    ASSERT_EQ(out.size(), 1u);  // a refusal leaves the list as it was
    // The name "kept" shows the element itself was not overwritten either.
    EXPECT_EQ(out[0].name, "kept");
  }
}

// At protocol_level 5 a password without a username is accepted, unlike the table row where the
// default level 4 refuses it.
TEST(BridgeConfig, PasswordWithoutUserIsFineWithProtocolLevel5) {
  std::vector<bridge_config> out;
  std::string error;
  EXPECT_TRUE(parse_bridges_json(
      R"([{"name": "up", "addresses": ["h:1"], "rules": [{"filter": "#"}],
           "protocol_level": 5, "password": "token"}])",
      &out, &error))
      << error;
}

}  // namespace
