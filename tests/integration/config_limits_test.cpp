// The configured limits through a running broker: clients at once (small
// and raised), the CONNECT deadline, packet size, a client's output, the
// retained store, subscriptions per client, sessions and their queues, and
// the history's size with what the poll and history_since report.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

using configured_limits_test = configured_broker_test;

// A number field of the stats report.
long long stat(const std::string& key) {
  std::string s = mqtt_get_stats_json();
  size_t at = s.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoll(s.substr(at + key.size() + 3));
}

connect_opts persistent(const std::string& id) {
  connect_opts o = opts(id);
  o.clean = false;
  return o;
}

// Ids of the entries of a poll report, in order.
std::vector<long long> poll_ids(int limit) {
  std::string s = mqtt_poll_messages_json(limit);
  std::vector<long long> ids;
  for (size_t at = s.find("\"id\":"); at != std::string::npos; at = s.find("\"id\":", at + 1)) {
    ids.push_back(std::stoll(s.substr(at + 5)));
  }
  return ids;
}

// The backlog of the socket listening on `port`, as `ss` reports it for a
// listener (its Send-Q); -1 when it cannot be read.
int listen_backlog_of(int port) {
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  struct closer {
    void operator()(std::FILE* f) const { (void)pclose(f); }
  };
  std::unique_ptr<std::FILE, closer> out(popen(command.c_str(), "r"));
  if (!out) return -1;
  char state[32] = {};
  int queued = 0;
  int backlog = -1;
  if (std::fscanf(out.get(), "%31s %d %d", state, &queued, &backlog) != 3) return -1;
  return backlog;
}

// Each listener's backlog: its own by default, the configured one for every
// listener, whether the start opens them or they are configured.
TEST_F(configured_limits_test, ListenBacklogIsEachListenersOwnOrTheConfiguredOne) {
  struct row {
    const char* config;
    bool listeners_configured;
    int tcp;
    int ws;
  };
  const row rows[] = {
      {"", false, 128, 64},
      {"{\"listen_backlog\":1000}", false, 1000, 1000},
      {"{\"listen_backlog\":1000,\"listeners\":[{\"transport\":\"tcp\",\"address\":"
       "\"127.0.0.1\",\"port\":0},{\"transport\":\"ws\",\"address\":\"127.0.0.1\","
       "\"port\":0}]}",
       true, 1000, 1000},
  };
  for (const row& r : rows) {
    if (mqtt_broker_status() != 0) {
      ASSERT_EQ(mqtt_broker_stop(), 0);
    }
    ASSERT_EQ(brelvane_configure(r.config), 0) << mqtt_last_error();
    ASSERT_EQ(start(nullptr, true), 0) << mqtt_last_error();
    int tcp_port = port_;
    int ws_port = ws_port_;
    if (r.listeners_configured) {
      // Port 0: the ports bound, from the report.
      const std::string bound = brelvane_listeners_json();
      const size_t tcp_at = bound.find("\"port\":");
      const size_t ws_at = bound.find("\"port\":", tcp_at + 1);
      ASSERT_NE(ws_at, std::string::npos) << bound;
      tcp_port = std::stoi(bound.substr(tcp_at + 7));
      ws_port = std::stoi(bound.substr(ws_at + 7));
    }
    EXPECT_EQ(listen_backlog_of(tcp_port), r.tcp) << r.config;
    EXPECT_EQ(listen_backlog_of(ws_port), r.ws) << r.config;
  }
}

TEST_F(configured_limits_test, ClientLimitRefusesOneMoreAtAccept) {
  configure_and_start("{\"max_clients\":3}");
  std::vector<test_client> clients(3);
  for (test_client& c : clients) ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(eventually([] { return broker_client_count() == 3; }));
  test_client refused(port_);
  bytes before;
  EXPECT_TRUE(refused.closed_within(2000, &before));
  EXPECT_TRUE(before.empty());
  clients[0].handshake(opts("first"));
  clients[2].handshake(opts("third"));
  clients[1].close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 2; }));
  test_client again(port_);
  again.handshake(opts("again"));
  again.ping();
}

TEST_F(configured_limits_test, RaisedClientLimitServesTwoThousand) {
  constexpr int N = 2000;
  ASSERT_TRUE(raise_descriptor_limit(2 * N + 200)) << "cannot raise RLIMIT_NOFILE";
  configure_and_start("{\"max_clients\":2000}");
  // The descriptor limit was raised first: no warning.
  EXPECT_STREQ(mqtt_last_error(), "");
  std::vector<test_client> clients;
  clients.reserve(N);
  // In batches, so the listen backlog never overflows.
  while (clients.size() < N) {
    for (int i = 0; i < 60 && clients.size() < N; ++i) clients.emplace_back(port_);
    size_t n = clients.size();
    ASSERT_TRUE(eventually([n] { return broker_client_count() == static_cast<int>(n); }, 10000))
        << broker_client_count() << " of " << n;
  }
  test_client refused(port_);
  EXPECT_TRUE(refused.closed_within(2000));
  clients[0].handshake(opts("oldest"));
  clients[N - 1].handshake(opts("newest"));
  clients[0].ping();
}

TEST_F(configured_limits_test, ClientLimitBeyondTheDescriptorLimitStartsWithAWarning) {
  // This process's own limit, lowered (its own to change): 4096 descriptors.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_EQ(brelvane_configure("{\"max_clients\":1000000}"), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  const std::string warning = mqtt_last_error();
  EXPECT_EQ(warning.rfind("Warning: max_clients 1000000 needs more open files", 0), 0u) << warning;
  test_client c(port_);
  c.handshake(opts("served"));
}

TEST_F(configured_limits_test, OutOfDescriptorsTheWaitingConnectionIsClosed) {
  // A small limit of this process's own, so filling it is quick.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client before(port_);
  before.handshake(opts("before"));
  // Fill every free descriptor, then free one for the test's own socket:
  // the broker's accept finds none left.
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  test_client starved;
  ASSERT_TRUE(starved.connect(port_));
  // Taken off the listener and closed, as one past max_clients is, rather
  // than left waiting while the loop wakes for it again and again.
  EXPECT_TRUE(starved.closed_within(2000));
  before.ping();
  for (int fd : filler) ::close(fd);
  test_client after(port_);
  after.handshake(opts("after"));
  after.ping();
}

TEST_F(configured_limits_test, ShortConnectTimeoutClosesASilentSocket) {
  configure_and_start("{\"connect_timeout_ms\":300}");
  test_client connected(port_);
  connected.handshake(opts("talker"));
  auto t0 = std::chrono::steady_clock::now();
  test_client silent(port_);
  EXPECT_TRUE(silent.closed_within(3000));
  EXPECT_GE(ms_since(t0), 250);
  connected.ping();
}

// The size of this process's descriptor table (FDSize in /proc/self/status).
long descriptor_table_size() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// A start makes the descriptor table hold every client the limit lets in
// (up to the descriptor limit), so that a burst of connections does not
// wait on the kernel growing it.
TEST_F(configured_limits_test, StartMakesRoomForTheClientLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  configure_and_start("{\"max_clients\":3000}");
  const long want = lim.rlim_cur < 3064 ? static_cast<long>(lim.rlim_cur) : 3064;
  EXPECT_GE(descriptor_table_size(), want);
}

TEST_F(configured_limits_test, PacketSizeLimitIsTheLargestRemainingLength) {
  configure_and_start("{\"max_packet_size\":100}");
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("p");
  test_client sender(port_);
  sender.handshake(opts("sender"));
  // Remaining Length = 2 + 1 + payload.
  sender.send(publish_packet("p", std::string(97, 'a')));
  watcher.expect_publish("p", std::string(97, 'a'));
  sender.send(publish_packet("p", std::string(98, 'b')));
  EXPECT_TRUE(sender.closed_within(2000));
  EXPECT_EQ(broker_last_error(), "Remaining Length exceeds MAX_PAYLOAD_LEN");
  watcher.ping();
}

// A burst of valid packets, far more than the input limit in one send,
// where one receive could pass the limit: with a small packet size, and with
// a receive size near the limit. Every one is delivered and the sender stays.
struct burst_case {
  const char* name;
  const char* config;
  size_t payload_size;
};

class burst_test : public configured_limits_test,
                   public ::testing::WithParamInterface<burst_case> {};

TEST_P(burst_test, BurstOfPacketsIsNotCutOff) {
  const auto [name, config, payload_size] = GetParam();
  configure_and_start(config);
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("p");
  test_client sender(port_);
  sender.handshake(opts("sender"));
  const int count = static_cast<int>(4000000 / payload_size) < 100
                        ? 100
                        : static_cast<int>(4000000 / payload_size);
  bytes burst;
  for (int i = 0; i < count; ++i) {
    const bytes one =
        publish_packet("p", std::string(payload_size, static_cast<char>('a' + i % 26)));
    burst.insert(burst.end(), one.begin(), one.end());
  }
  sender.send(burst);
  for (int i = 0; i < count; ++i) {
    watcher.expect_publish("p", std::string(payload_size, static_cast<char>('a' + i % 26)));
  }
  sender.ping();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, burst_test,
    ::testing::Values(
        // Packets at the limit: Remaining Length 100.
        burst_case{"AtASmallPacketSize", "{\"max_packet_size\":100}", 97},
        // A 1 MiB receive: 40 packets of 100,000 bytes.
        burst_case{"OfAOneMebibyteReceive", "{\"receive_size\":1048576}", 100000}),
    [](const ::testing::TestParamInfo<burst_case>& c) { return std::string(c.param.name); });

TEST_F(configured_limits_test, RaisedPacketSizeCarriesPacketsPastTheDefault) {
  configure_and_start("{\"max_packet_size\":3000000}");
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("big");
  test_client sender(port_);
  sender.handshake(opts("sender"));
  // Remaining Length 2,000,000: past the default 1,048,576.
  const std::string payload(2000000 - 2 - 3, 'z');
  sender.send(publish_packet("big", payload));
  EXPECT_TRUE(watcher.read_packet(10000) == publish_packet("big", payload));
  sender.ping();
}

TEST_F(configured_limits_test, ClientOutputLimitCutsOffANonReader) {
  configure_and_start("{\"max_client_output\":65536}");
  test_client slow;
  ASSERT_TRUE(slow.connect(port_, 4096));
  slow.handshake(opts("slow"));
  slow.subscribe_to("m");
  // 8 MiB in all: with the default bound the non-reader would stay.
  const std::string payload(1024, 'x');
  for (int i = 0; i < 8192 && broker_client_count() == 1; ++i) {
    ASSERT_EQ(mqtt_publish("m", payload.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(eventually([] { return broker_client_count() == 0; }));
}

TEST_F(configured_limits_test, RetainedLimitsRefuseNewTopicsButRouteTheMessage) {
  configure_and_start("{\"max_retained_messages\":2,\"max_retained_bytes\":10}");
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("r/#");
  struct row {
    const char* topic;
    const char* payload;
    long long count_after;
    const char* stored;  // the payload the store then holds for r/a
  };
  const row rows[] = {
      {"r/a", "123456", 1, "123456"},   // 6 bytes
      {"r/b", "12345", 1, "123456"},    // 11 bytes in all: not stored
      {"r/b", "1234", 2, "123456"},     // 10 bytes: stored
      {"r/c", "1", 2, "123456"},        // a third topic: not stored
      {"r/a", "1234567", 2, "123456"},  // replacement to 11 bytes: the old stays
      {"r/a", "12", 2, "12"},           // replacement that fits
      {"r/c", "1", 2, "12"},            // still a third topic
      {"r/b", "", 1, "12"},             // deleting makes room
      {"r/c", "12345678", 2, "12"},     // 10 bytes again
  };
  for (const row& r : rows) {
    ASSERT_EQ(mqtt_publish(r.topic, r.payload, 0, 1), 0);
    // Routed whether stored or not.
    sub.expect_publish(r.topic, r.payload, 0, 0, true);
    EXPECT_EQ(stat("retained_count"), r.count_after) << r.topic << " " << r.payload;
    std::string topics = mqtt_get_topics_json();
    EXPECT_NE(topics.find("{\"topic\":\"r/a\",\"retained\":true,\"payload\":\"" +
                          std::string(r.stored) + "\""),
              std::string::npos)
        << topics;
  }
}

TEST_F(configured_limits_test, SubscriptionLimitRefusesNewFiltersWith0x80) {
  configure_and_start("{\"max_subscriptions_per_client\":2}");
  test_client c(port_);
  c.handshake(opts("c"));
  c.send(subscribe_packet(1, {{"a", 0}, {"b", 1}, {"c", 0}}));
  c.expect_hex("90 05 00 01 00 01 80");
  // An existing filter is updated, not counted again.
  c.send(subscribe_packet(2, {{"a", 1}, {"d", 0}}));
  c.expect_hex("90 04 00 02 01 80");
  c.send(hex("A2 05 00 03 00 01 62"));  // UNSUBSCRIBE "b"
  c.expect_hex("B0 02 00 03");
  c.send(subscribe_packet(4, {{"d", 0}}));
  c.expect_hex("90 03 00 04 00");
  ASSERT_EQ(mqtt_publish("d", "to d", 0, 0), 0);
  c.expect_publish("d", "to d");
  ASSERT_EQ(mqtt_publish("c", "to c", 0, 0), 0);
  ASSERT_EQ(mqtt_publish("a", "to a", 0, 0), 0);
  c.expect_publish("a", "to a");
}

TEST_F(configured_limits_test, SessionAndQueueLimits) {
  configure_and_start("{\"max_sessions\":2,\"max_queued_messages\":3,\"max_queued_bytes\":10}");
  for (const char* id : {"s1", "s2", "s3"}) {
    test_client c(port_);
    c.handshake(persistent(id));
    c.subscribe_to("q", 1);
    c.send_hex("E0 00");
    EXPECT_TRUE(c.closed_within(2000));
  }
  // The third evicted one of the others.
  EXPECT_EQ(stat("sessions"), 2);
  // By count: five messages of one byte, three kept in each session.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(mqtt_publish("q", "x", 1, 0), 0);
  EXPECT_EQ(stat("session_queued"), 6);
  EXPECT_EQ(stat("session_dropped"), 4);
  // By bytes: after three messages of four bytes, 12 > 10, so two stay.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mqtt_publish("q", "abcd", 1, 0), 0);
  EXPECT_EQ(stat("session_queued"), 4);
  EXPECT_EQ(stat("session_dropped"), 12);
  // And each session's own share, in the sessions report.
  const std::string sessions = brelvane_sessions_json();
  int with_six = 0;
  for (size_t at = sessions.find("\"dropped\":6,"); at != std::string::npos;
       at = sessions.find("\"dropped\":6,", at + 1)) {
    with_six += 1;
  }
  EXPECT_EQ(with_six, 2) << sessions;
}

TEST_F(configured_limits_test, HistorySizeBoundsThePollAndKeepsMissedExact) {
  configure_and_start("{\"history_size\":3}");
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(mqtt_publish("h", std::to_string(i).c_str(), 0, 0), 0);
  EXPECT_EQ(poll_ids(0), (std::vector<long long>{3, 4, 5}));
  EXPECT_EQ(poll_ids(2), (std::vector<long long>{4, 5}));
  std::string since = brelvane_history_since(1, 0);
  EXPECT_EQ(since.substr(0, since.find(",\"messages\"")),
            "{\"first_id\":3,\"last_id\":5,\"missed\":1");
  // Resized while stopped: the newest entries that fit stay, ids unchanged.
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(brelvane_configure("{\"history_size\":2}"), 0);
  EXPECT_EQ(poll_ids(0), (std::vector<long long>{4, 5}));
  since = brelvane_history_since(0, 0);
  EXPECT_EQ(since.substr(0, since.find(",\"messages\"")),
            "{\"first_id\":4,\"last_id\":5,\"missed\":3");
  ASSERT_EQ(brelvane_configure("{\"history_size\":600}"), 0);
  EXPECT_EQ(poll_ids(0), (std::vector<long long>{4, 5}));
  for (int i = 6; i <= 605; ++i) ASSERT_EQ(mqtt_publish("h", "m", 0, 0), 0);
  std::vector<long long> ids = poll_ids(0);
  ASSERT_EQ(ids.size(), 600u);
  EXPECT_EQ(ids.front(), 6);
  EXPECT_EQ(ids.back(), 605);
  // Back to the default: the newest 500.
  ASSERT_EQ(brelvane_configure(nullptr), 0);
  ids = poll_ids(0);
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), 106);
  since = brelvane_history_since(5, 1);
  EXPECT_EQ(since.substr(0, since.find(",\"messages\"")),
            "{\"first_id\":106,\"last_id\":605,\"missed\":100");
}

}  // namespace
