// brelvane_configure and its reports: what a document may hold, what a
// refusal says (and that it changes nothing), the defaults as reported, and
// the listeners: chosen addresses, port 0, IPv6, several per transport, a
// WebSocket path, and a start that fails whole when one cannot be opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// The exact report of a stopped broker with no configuration given. Tests compare whole strings
// against it, so any change to a default, to key order or to spacing shows up here. Here
// "listeners":null means none were given, and "running" and "bound_listeners" always come after
// the configured keys.
constexpr char DEFAULTS[] =
    "{\"listeners\":null,\"max_clients\":1020,\"connect_timeout_ms\":10000,"
    "\"max_packet_size\":1048576,\"max_client_output\":8388608,\"max_retained_messages\":0,"
    "\"max_retained_bytes\":0,\"max_subscriptions_per_client\":0,\"max_sessions\":10000,"
    "\"max_queued_messages\":1000,\"max_queued_bytes\":4194304,\"history_size\":500,"
    "\"websocket_path\":\"\",\"password_file\":\"\",\"acl_file\":\"\",\"allow_anonymous\":true,"
    "\"running\":false,\"bound_listeners\":[]}";

// The "port" of the n-th entry of a listeners report, or -1.
int port_in(const std::string& json, int n) {
  // Each pass searches from just past the previous match, so n=1 finds the second "port": in the
  // string. If a report has fewer than n+1 ports, the function returns -1 before it parses
  // anything.
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = json.find("\"port\":", at);
    if (at == std::string::npos) return -1;
    // 7 is the length of "port": with its quotes and colon, so at now points at the first digit.
    at += 7;
  }
  // stoi stops at the first character that is not a digit, so "4711},{..." gives 4711.
  return std::stoi(json.substr(at));
}

// A stopped broker to configure; the fixture's stop is harmless.
class config_test : public broker_test {
 protected:
  // A running broker refuses brelvane_configure, so each test configures first and then starts the
  // broker itself.
  config_test() { auto_start_ = false; }
  void TearDown() override {
    // The base TearDown runs first so that any broker this test started is stopped. The reset
    // below would be refused while it still ran.
    broker_test::TearDown();
    // Restores the defaults that the next test's first check expects.
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

TEST_F(config_test, DefaultsAreReportedAndNullOrEmptyRestoresThem) {
  // This relies on the previous test's TearDown having reset the configuration.
  EXPECT_EQ(std::string(brelvane_config_json()), DEFAULTS);
  EXPECT_EQ(std::string(brelvane_listeners_json()), "[]");
  // Both a null pointer and an empty string count as a reset. Each pass changes two keys first, so
  // a reset that left either one behind would not match DEFAULTS.
  for (const char* reset : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(brelvane_configure("{\"max_clients\":5,\"websocket_path\":\"/mqtt\"}"), 0);
    EXPECT_NE(std::string(brelvane_config_json()), DEFAULTS);
    ASSERT_EQ(brelvane_configure(reset), 0);
    EXPECT_EQ(std::string(brelvane_config_json()), DEFAULTS);
  }
  // A whole configuration each time: keys left out return to their defaults.
  ASSERT_EQ(brelvane_configure("{\"max_clients\":5}"), 0);
  // 500 is history_size's default, so this report equals DEFAULTS only if max_clients went back
  // from 5 to 1020.
  ASSERT_EQ(brelvane_configure("{\"history_size\":500}"), 0);
  EXPECT_EQ(std::string(brelvane_config_json()), DEFAULTS);
}

TEST_F(config_test, EveryKeyTakesItsBoundsAndReportsThem) {
  // Every key at its lowest accepted value. The ws listener may leave out its port in the
  // configuration; only a start needs one. "/" is the shortest WebSocket path that is accepted.
  const std::string low =
      "{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":0},"
      "{\"transport\":\"ws\",\"address\":\"0.0.0.0\"}],\"max_clients\":1,"
      "\"connect_timeout_ms\":100,\"max_packet_size\":64,\"max_client_output\":1024,"
      "\"max_retained_messages\":0,\"max_retained_bytes\":0,\"max_subscriptions_per_client\":0,"
      "\"max_sessions\":1,\"max_queued_messages\":1,\"max_queued_bytes\":1,\"history_size\":1,"
      "\"websocket_path\":\"/"
      "\",\"password_file\":\"\",\"acl_file\":\"\",\"allow_anonymous\":false}";
  // Every key at its highest accepted value. The paths sit at their length limits: "/" plus 254
  // bytes is 255, and "/" plus 4094 bytes is 4095. The two values above 32 bits must come back
  // unchanged. The acl_file value carries escaped backslashes and quotes, so the report must
  // escape them the same way.
  const std::string high =
      "{\"listeners\":[{\"transport\":\"ws\",\"address\":\"255.255.255.255\",\"port\":65535}],"
      "\"max_clients\":1000000,\"connect_timeout_ms\":3600000,\"max_packet_size\":268435455,"
      "\"max_client_output\":4294967296,\"max_retained_messages\":100000000,"
      "\"max_retained_bytes\":1099511627776,\"max_subscriptions_per_client\":1000000,"
      "\"max_sessions\":1000000,\"max_queued_messages\":1000000,"
      "\"max_queued_bytes\":4294967296,\"history_size\":1000000,"
      "\"websocket_path\":\"/" +
      std::string(254, 'p') + "\",\"password_file\":\"/" + std::string(4094, 'f') +
      "\",\"acl_file\":\"C:\\\\acl \\\"file\\\"\",\"allow_anonymous\":true}";
  // A stopped broker's report always ends with these two runtime keys.
  const std::string tail = ",\"running\":false,\"bound_listeners\":[]}";
  // Each document lists its keys in the report's own order, which is why the input minus its
  // closing brace, plus tail, must equal the report.
  for (const std::string& doc : {low, high}) {
    ASSERT_EQ(brelvane_configure(doc.c_str()), 0) << mqtt_last_error();
    // Written back in the same order: the input minus its closing brace.
    EXPECT_EQ(std::string(brelvane_config_json()), doc.substr(0, doc.size() - 1) + tail);
  }
}

// The mode key appears only when on, and the receive size and the listen
// backlog only when changed, so the default report stays as it was.
TEST_F(config_test, LaterKeysAreReportedOnlyWhenChanged) {
  struct row {
    const char* at_default;
    const char* changed;
    const char* reported;
  };
  // Each row gives a document with the key at its default, a document that changes it, and the
  // text the report then gains. tls_handshake_threads defaults to 2, so its changed value is 0.
  const row rows[] = {
      {"{\"full_protocol\":false}", "{\"full_protocol\":true}", ",\"full_protocol\":true"},
      {"{\"receive_size\":8192}", "{\"receive_size\":65536}", ",\"receive_size\":65536"},
      {"{\"listen_backlog\":0}", "{\"listen_backlog\":4096}", ",\"listen_backlog\":4096"},
      {"{\"max_pending_connects\":0}", "{\"max_pending_connects\":256}",
       ",\"max_pending_connects\":256"},
      {"{\"max_pending_connects_per_address\":0}", "{\"max_pending_connects_per_address\":64}",
       ",\"max_pending_connects_per_address\":64"},
      {"{\"tls_handshake_threads\":2}", "{\"tls_handshake_threads\":0}",
       ",\"tls_handshake_threads\":0"},
  };
  for (const row& r : rows) {
    ASSERT_EQ(brelvane_configure(r.at_default), 0);
    // Giving a key its default value leaves the report identical to DEFAULTS, so a key at its
    // default is not reported.
    EXPECT_EQ(std::string(brelvane_config_json()), DEFAULTS) << r.at_default;
    ASSERT_EQ(brelvane_configure(r.changed), 0);
    std::string on = DEFAULTS;
    // The new text sits just before ",\"running\"": after the configured keys and before the
    // runtime ones. For example:
    // ...,"allow_anonymous":true,"full_protocol":true,"running":false,...
    on.insert(on.find(",\"running\""), r.reported);
    EXPECT_EQ(std::string(brelvane_config_json()), on) << r.changed;
  }
}

TEST_F(config_test, RefusalsNameTheKeyAndChangeNothing) {
  struct row {
    std::string doc;
    std::string error;  // after "Invalid configuration: "
  };
  // Each document is paired with the exact text that follows the fixed prefix. "running" may only
  // appear in reports; as input it is an unknown key. A listener missing both transport and
  // address reports transport first.
  std::vector<row> rows = {
      {"{", "not valid JSON"},
      {"{\"max_clients\":1,}", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {"7", "must be a JSON object"},
      {"{\"max_client\":5}", "max_client: unknown key"},
      {"{\"running\":false}", "running: unknown key"},
      {"{\"history_size\":5,\"history_size\":6}", "history_size: given twice"},
      {"{\"websocket_path\":5}", "websocket_path: must be a string"},
      {"{\"full_protocol\":1}", "full_protocol: must be true or false"},
      {"{\"full_protocol\":\"true\"}", "full_protocol: must be true or false"},
      {"{\"websocket_path\":\"mqtt\"}",
       "websocket_path: must be \"\" or a path that starts with \"/\" (visible ASCII without "
       "'\"', '\\', '?' or '#')"},
      {"{\"websocket_path\":\"/a b\"}",
       "websocket_path: must be \"\" or a path that starts with \"/\" (visible ASCII without "
       "'\"', '\\', '?' or '#')"},
      {"{\"websocket_path\":\"/" + std::string(255, 'p') + "\"}",
       "websocket_path: longer than 255 bytes"},
      {"{\"password_file\":5}", "password_file: must be a string"},
      {"{\"acl_file\":null}", "acl_file: must be a string"},
      {"{\"acl_file\":\"/" + std::string(4095, 'a') + "\"}", "acl_file: longer than 4095 bytes"},
      {"{\"allow_anonymous\":1}", "allow_anonymous: must be true or false"},
      {"{\"allow_anonymous\":\"false\"}", "allow_anonymous: must be true or false"},
      {"{\"listeners\":{}}", "listeners: must be an array"},
      {"{\"listeners\":[]}", "listeners: must hold at least one listener"},
      {"{\"listeners\":[5]}", "listeners[0]: must be an object"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\"},{\"address\":\"::1\"}]}",
       "listeners[1].transport: missing"},
      {"{\"listeners\":[{\"transport\":\"tcp\"}]}", "listeners[0].address: missing"},
      {"{\"listeners\":[{\"transport\":\"udp\",\"address\":\"::1\"}]}",
       "listeners[0].transport: must be \"tcp\" or \"ws\""},
      {"{\"listeners\":[{\"transport\":1,\"address\":\"::1\"}]}",
       "listeners[0].transport: must be a string"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"localhost\"}]}",
       "listeners[0].address: not an IPv4 or IPv6 address"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"127.0.0.1:80\"}]}",
       "listeners[0].address: not an IPv4 or IPv6 address"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":65536}]}",
       "listeners[0].port: must be an integer from 0 to 65535"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":-1}]}",
       "listeners[0].port: must be an integer from 0 to 65535"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":\"1883\"}]}",
       "listeners[0].port: must be an integer"},
      {"{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"::1\",\"host\":\"x\"}]}",
       "listeners[0].host: unknown key"},
  };
  // 17 listeners, one more than the limit of 16.
  std::string many = "{\"listeners\":[";
  for (int i = 0; i < 17; ++i)
    many += std::string(i > 0 ? "," : "") + "{\"transport\":\"tcp\",\"address\":\"::1\"}";
  rows.push_back({many + "]}", "listeners: at most 16 listeners"});
  struct bounds {
    const char* key;
    long long min;
    long long max;
  };
  // The accepted range of each integer key; the loop below builds seven refusals per key.
  const bounds integer_keys[] = {
      {"max_clients", 1, 1000000},
      {"connect_timeout_ms", 100, 3600000},
      {"max_packet_size", 64, 268435455},
      {"max_client_output", 1024, 4294967296},
      {"max_retained_messages", 0, 100000000},
      {"max_retained_bytes", 0, 1099511627776},
      {"max_subscriptions_per_client", 0, 1000000},
      {"max_sessions", 1, 1000000},
      {"max_queued_messages", 1, 1000000},
      {"max_queued_bytes", 1, 4294967296},
      {"history_size", 1, 1000000},
      {"receive_size", 8192, 1048576},
      {"listen_backlog", 0, 65535},
      {"max_pending_connects", 0, 1000000},
      {"max_pending_connects_per_address", 0, 1000000},
      {"tls_handshake_threads", 0, 64},
  };
  // A number that is out of range, fractional or an exponent too large for the range gets the
  // range message. A string, null or boolean gets only "must be an integer".
  for (const bounds& b : integer_keys) {
    std::string key = b.key;
    std::string range =
        key + ": must be an integer from " + std::to_string(b.min) + " to " + std::to_string(b.max);
    // For a key with minimum 0 this is -1; for max_clients it is 0 and 1000001 on the next line.
    rows.push_back({"{\"" + key + "\":" + std::to_string(b.min - 1) + "}", range});
    rows.push_back({"{\"" + key + "\":" + std::to_string(b.max + 1) + "}", range});
    rows.push_back({"{\"" + key + "\":2.5}", range});
    rows.push_back({"{\"" + key + "\":1e30}", range});
    rows.push_back({"{\"" + key + "\":\"5\"}", key + ": must be an integer"});
    rows.push_back({"{\"" + key + "\":null}", key + ": must be an integer"});
    rows.push_back({"{\"" + key + "\":true}", key + ": must be an integer"});
  }
  // A configuration in force that every refusal must leave as it is.
  ASSERT_EQ(brelvane_configure("{\"max_clients\":7,\"history_size\":9,\"listeners\":[{"
                               "\"transport\":\"tcp\",\"address\":\"127.0.0.1\"}]}"),
            0);
  const std::string before = brelvane_config_json();
  for (const row& r : rows) {
    // Every refusal must return -1, set the exact message and leave the report unchanged.
    EXPECT_EQ(brelvane_configure(r.doc.c_str()), -1) << r.doc;
    EXPECT_EQ(std::string(mqtt_last_error()), "Invalid configuration: " + r.error) << r.doc;
    EXPECT_EQ(std::string(brelvane_config_json()), before) << r.doc;
  }
}

TEST_F(config_test, RunningBrokerRefusesConfiguration) {
  ASSERT_EQ(brelvane_configure("{\"max_clients\":7}"), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  const std::string before = brelvane_config_json();
  EXPECT_NE(before.find("\"running\":true"), std::string::npos) << before;
  // A null pointer and an empty string are resets, and a running broker refuses them like any
  // other document.
  for (const char* doc : {"{\"max_clients\":8}", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(brelvane_configure(doc), -1);
    EXPECT_STREQ(mqtt_last_error(), "Broker is running: stop it before configuring");
  }
  EXPECT_EQ(std::string(brelvane_config_json()), before);
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // Once stopped, the same document is accepted, so the refusal depended only on the broker
  // running.
  EXPECT_EQ(brelvane_configure("{\"max_clients\":8}"), 0);
}

TEST_F(config_test, UnconfiguredListenersAreTheStartsPortsOnEveryIpv4Address) {
  // No listeners are configured, so the start's own tcp and ws ports are opened on 0.0.0.0.
  ASSERT_EQ(start(nullptr, true), 0) << mqtt_last_error();
  EXPECT_EQ(std::string(brelvane_listeners_json()),
            "[{\"transport\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":" + std::to_string(port_) +
                "},{\"transport\":\"ws\",\"address\":\"0.0.0.0\",\"port\":" +
                std::to_string(ws_port_) + "}]");
  const std::string config = brelvane_config_json();
  // The configuration still reports listeners as null; the opened listeners appear only in
  // bound_listeners, after "running":true.
  EXPECT_NE(config.find("\"listeners\":null,"), std::string::npos) << config;
  EXPECT_NE(config.find(",\"running\":true,\"bound_listeners\":[{"), std::string::npos) << config;
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // A stop empties the listeners report.
  EXPECT_EQ(std::string(brelvane_listeners_json()), "[]");
}

TEST_F(config_test, PortZeroOnIpv4AndIpv6LoopbackServesClients) {
  ASSERT_EQ(brelvane_configure("{\"listeners\":["
                               "{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":0},"
                               "{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":0}]}"),
            0);
  // Both listeners name port 0, so the system picks their ports and the start's own ports are not
  // used.
  ASSERT_EQ(mqtt_broker_start(0, 0, nullptr), 0) << mqtt_last_error();
  const std::string listeners = brelvane_listeners_json();
  // Entries follow the configured order, so index 0 is the IPv4 listener and index 1 the IPv6 one.
  int v4 = port_in(listeners, 0);
  int v6 = port_in(listeners, 1);
  ASSERT_GT(v4, 0) << listeners;
  ASSERT_GT(v6, 0) << listeners;
  EXPECT_EQ(listeners,
            "[{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(v4) +
                "},{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":" + std::to_string(v6) +
                "}]");
  // The stats show the first bound port of each transport; no WebSocket
  // listener leaves ws_port as the start gave it.
  const std::string stats = mqtt_get_stats_json();
  // tcp_port is the first tcp listener's port, that is v4, not v6.
  EXPECT_NE(stats.find("\"tcp_port\":" + std::to_string(v4) + ",\"ws_port\":0,"), std::string::npos)
      << stats;
  test_client a;
  // a publishes over IPv4 and b receives over IPv6, so both sockets feed one broker.
  ASSERT_TRUE(a.connect_to("127.0.0.1", v4));
  a.handshake(opts("over-v4"));
  test_client b;
  ASSERT_TRUE(b.connect_to("::1", v6));
  b.handshake(opts("over-v6"));
  b.subscribe_to("t");
  a.send(publish_packet("t", "across families"));
  b.expect_publish("t", "across families");
  // The ping checks that a is still connected after its publish.
  a.ping();
}

TEST_F(config_test, SeveralListenersPerTransportAndBothFamiliesOnOnePort) {
  const int shared = free_port();
  const int second = free_port();
  const std::string doc =
      "{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":" +
      std::to_string(shared) +
      "},{\"transport\":\"tcp\",\"address\":\"::\",\"port\":" + std::to_string(shared) +
      "},{\"transport\":\"tcp\",\"address\":\"127.0.0.1\"}]}";
  ASSERT_EQ(brelvane_configure(doc.c_str()), 0);
  // The third listener has no port: it takes the start's tcp_port.
  ASSERT_EQ(mqtt_broker_start(second, 0, nullptr), 0) << mqtt_last_error();
  EXPECT_EQ(std::string(brelvane_listeners_json()),
            "[{\"transport\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":" + std::to_string(shared) +
                "},{\"transport\":\"tcp\",\"address\":\"::\",\"port\":" + std::to_string(shared) +
                "},{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":" +
                std::to_string(second) + "}]");
  struct target {
    const char* address;
    int port;
  };
  std::vector<test_client> clients;
  for (const target& t :
       {target{"127.0.0.1", shared}, target{"::1", shared}, target{"127.0.0.1", second}}) {
    clients.emplace_back();
    ASSERT_TRUE(clients.back().connect_to(t.address, t.port)) << t.address << " " << t.port;
    // The client ids are c1, c2 and c3, taken from the vector size after each emplace.
    clients.back().handshake(opts(std::string("c") + std::to_string(clients.size())));
  }
  // Pinging only after all three handshakes shows that all three stay connected together.
  for (test_client& c : clients) c.ping();
}

TEST_F(config_test, WebSocketListenerServesOnlyItsPath) {
  ASSERT_EQ(brelvane_configure("{\"websocket_path\":\"/mqtt\",\"listeners\":["
                               "{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":0},"
                               "{\"transport\":\"ws\",\"address\":\"127.0.0.1\",\"port\":0}]}"),
            0);
  // An explicit port makes the start's ws_port unnecessary.
  ASSERT_EQ(mqtt_broker_start(0, 0, nullptr), 0) << mqtt_last_error();
  // Index 1 is the ws listener, following the configured order.
  const int ws = port_in(brelvane_listeners_json(), 1);
  ASSERT_GT(ws, 0);
  // With a ws listener bound, the stats report its port as ws_port.
  EXPECT_NE(std::string(mqtt_get_stats_json()).find("\"ws_port\":" + std::to_string(ws) + ","),
            std::string::npos);
  // The key and the expected accept value below are a fixed pair, so the 101 reply can be compared
  // as a constant string.
  auto request = [](const std::string& target) {
    std::string r =
        "GET " + target +
        " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return bytes(r.begin(), r.end());
  };
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct row {
    const char* target;
    bool served;
  };
  // The query string is not part of the match, so "/mqtt?token=1" is served, while a trailing
  // slash and any other path are not.
  for (const row& r : {row{"/mqtt", true}, row{"/mqtt?token=1", true}, row{"/", false},
                       row{"/mqtt/", false}, row{"/other", false}}) {
    test_client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", ws));
    c.send(request(r.target));
    if (r.served) {
      c.expect(bytes(switching.begin(), switching.end()));
      // After the 101 the broker sends nothing more unprompted and does not close the connection.
      EXPECT_TRUE(c.silent_for(100)) << r.target;
    } else {
      bytes got;
      // A path that is not served gets exactly this empty 404 and is then closed within 2 s.
      EXPECT_TRUE(c.closed_within(2000, &got)) << r.target;
      EXPECT_EQ(std::string(got.begin(), got.end()), not_found) << r.target;
    }
  }
}

// A listening socket of the test's own on ::1, holding its port.
struct held_port {
  // The port stays 0 if any step of the constructor fails, and the test asserts that it is above
  // 0.
  int fd = -1;
  int port = 0;
  held_port() {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin6_port asks the system for a free port; getsockname then writes the chosen one
    // back into a.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // len is passed as the input size to bind and as the in/out size to getsockname.
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin6_port);
    }
  }
  ~held_port() { ::close(fd); }
  // Copying is deleted so that only one object ever closes fd.
  held_port(const held_port&) = delete;
  held_port& operator=(const held_port&) = delete;
};

TEST_F(config_test, ListenerThatCannotOpenFailsTheStartAndNothingStaysOpen) {
  held_port busy;
  ASSERT_GT(busy.port, 0);
  // The tcp listener comes first and opens, so the failure of the ws listener that follows must
  // also close it.
  const int first = free_port();
  const std::string doc =
      "{\"listeners\":[{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":" +
      std::to_string(first) +
      "},{\"transport\":\"ws\",\"address\":\"::1\",\"port\":" + std::to_string(busy.port) + "}]}";
  ASSERT_EQ(brelvane_configure(doc.c_str()), 0);
  EXPECT_EQ(mqtt_broker_start(0, 0, nullptr), -1);
  // IPv6 addresses are shown in brackets, the transport in parentheses, and then the system's
  // error text.
  EXPECT_EQ(std::string(mqtt_last_error()), "Cannot listen on [::1]:" + std::to_string(busy.port) +
                                                " (ws): Address already in use");
  // Status 0 and an empty listener report mean the failed start left no running broker.
  EXPECT_EQ(mqtt_broker_status(), 0);
  EXPECT_EQ(std::string(brelvane_listeners_json()), "[]");
  // The listener opened before the failing one was closed again.
  test_client probe;
  // The connection is refused, so the first listener was really closed and not just left out of
  // the report.
  EXPECT_FALSE(probe.connect_to("127.0.0.1", first));

  // A WebSocket listener without a port needs the start's ws_port.
  ASSERT_EQ(brelvane_configure("{\"listeners\":[{\"transport\":\"ws\",\"address\":"
                               "\"127.0.0.1\"}]}"),
            0);
  // The ws listener has no port and the start gives ws_port 0, so the start fails with the message
  // below.
  EXPECT_EQ(mqtt_broker_start(0, 0, nullptr), -1);
  EXPECT_STREQ(mqtt_last_error(),
               "Cannot listen on 127.0.0.1 (ws): no \"port\" given and the start's ws_port is "
               "below 1");
  const int ws = free_port();
  // The same configuration starts once a ws_port is given, and the listener takes that port.
  ASSERT_EQ(mqtt_broker_start(0, ws, nullptr), 0) << mqtt_last_error();
  EXPECT_EQ(
      std::string(brelvane_listeners_json()),
      "[{\"transport\":\"ws\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(ws) + "}]");
}

}  // namespace
