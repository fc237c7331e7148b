// The host's extension calls through a running broker on loopback: binary
// publishing end to end (subscriber, history, retained store, storage log,
// snapshot, session queue), the refused topics, the lossless history read,
// the clients and sessions reports over TCP and WebSocket, an administrative
// disconnect with its will, and deleting a retained message.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "brelvane_mqtt.h"
#include "codec/base64.h"
#include "integration/support/test_client.h"
#include "os/clock.h"

using namespace bvt;
namespace fs = std::filesystem;

namespace {

rapidjson::Document parse(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// Zero bytes, bytes that are not UTF-8, and text after them.
constexpr char BINARY_BYTES[] = "\x00head\x00\xff\xfe tail\x00";
// The length constructor keeps the embedded zero bytes and drops only the literal's terminating
// NUL, giving 14 bytes; built from the bare pointer, the string would stop at the first byte and
// be empty.
const std::string BINARY(BINARY_BYTES, sizeof BINARY_BYTES - 1);

// Gives the encoding that the history's payload_b64 field and the storage log are compared
// against.
std::string b64(const std::string& s) {
  return bvm::bv_base64_string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Passes explicit lengths, so topics and payloads with zero bytes reach brelvane_publish whole;
// retain is mapped to 1 or 0.
int publish_bytes(const std::string& topic, const std::string& payload, int qos = 0,
                  bool retain = false) {
  return brelvane_publish(topic.data(), topic.size(), payload.data(), payload.size(), qos,
                          retain ? 1 : 0);
}

// Joins the ids with a trailing comma each: ids 5, 6, 7 give "5,6,7,", and an empty array gives
// "", matching the rows' ids strings.
std::string ids_of(const rapidjson::Value& messages) {
  std::string out;
  for (const auto& m : messages.GetArray()) out += std::to_string(m["id"].GetInt64()) + ",";
  return out;
}

// The local port of a test peer's socket: the broker's view of its peer.
int local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads the test socket's own ephemeral port, which the clients report must show as the
  // connection's port.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

// A masked client frame of at most 125 bytes.
bytes ws_frame(const bytes& payload) {
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  bytes f;
  f.reserve(6 + payload.size());
  f.push_back(0x82);
  // Only the single-byte length form is written, so the payload must be at most 125 bytes; the
  // length is combined with the mask flag.
  f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  for (uint8_t k : key) f.push_back(k);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The four-byte key repeats through the payload: byte 5 is masked with key[1], because 5 & 3
    // is 1.
    f.push_back(static_cast<uint8_t>(payload[i] ^ key[i & 3]));
  }
  return f;
}

// A WebSocket MQTT client: upgrade without extensions, then CONNECT.
void ws_connect(test_client& c, int ws_port, const connect_opts& o) {
  // ASSERT in a void helper only returns from it; the caller carries on after a failure.
  ASSERT_TRUE(c.connect(ws_port));
  std::string req =
      "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
  c.send(bytes(req.begin(), req.end()));
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
  // Reads exactly the expected response's length, so no byte of the first WebSocket frame is taken
  // with it; the comparison is byte for byte, so header order matters.
  bytes got = c.read_n(answer.size());
  ASSERT_EQ(std::string(got.begin(), got.end()), answer);
  // The whole CONNECT travels in one masked frame.
  c.send(ws_frame(connect_packet(o)));
  // The level 5 CONNACK frame is one byte longer than the level 4 one.
  c.expect_hex(o.level == 5 ? "82 05 20 03 00 00 00" : "82 04 20 02 00 00");
}

class HostApi : public broker_test {};

}  // namespace

TEST_F(HostApi, BinaryPayloadReachesSubscriberHistoryAndRetainedStore) {
  test_client sub(port_);
  sub.handshake(opts("sub"));
  sub.subscribe_to("bin/#", 1);
  ASSERT_EQ(publish_bytes("bin/a", BINARY, 1, true), 0) << mqtt_last_error();
  // The host's QoS 1 publish is the subscriber's first delivery, so it carries packet id 1.
  sub.expect_publish("bin/a", BINARY, 1, 1, /*retain=*/true);

  // An after id of 0 with limit 0 returns every stored message.
  rapidjson::Document page = parse(brelvane_history_since(0, 0));
  ASSERT_EQ(page["messages"].Size(), 1u);
  const rapidjson::Value& m = page["messages"][0];
  // A payload that is not text appears only as payload_b64, with no payload key.
  EXPECT_FALSE(m.HasMember("payload"));
  EXPECT_EQ(m["payload_b64"].GetString(), b64(BINARY));
  EXPECT_STREQ(m["topic"].GetString(), "bin/a");
  // Messages published through the host calls are attributed to the client id "broker".
  EXPECT_STREQ(m["client_id"].GetString(), "broker");
  EXPECT_EQ(m["qos"].GetInt(), 1);
  EXPECT_TRUE(m["retain"].GetBool());

  // The seventeen calls' reports keep showing a payload up to its first NUL.
  rapidjson::Document poll = parse(mqtt_poll_messages_json(0));
  // BINARY starts with a zero byte, so the truncated payload is the empty string.
  EXPECT_STREQ(poll[0]["payload"].GetString(), "");
  EXPECT_EQ(parse(mqtt_get_stats_json())["total_published"].GetInt64(), 1);

  test_client late(port_);
  late.handshake(opts("late"));
  late.subscribe_to("bin/a", 0);
  // The retained copy is delivered at the late subscriber's requested QoS 0.
  late.expect_publish("bin/a", BINARY, 0, 0, /*retain=*/true);
}

TEST_F(HostApi, TopicsThatCannotBePublishedAreRefused) {
  struct row {
    std::string topic;
    const char* reason;
  };
  // Each row pairs a topic with the exact mqtt_last_error text its refusal must set.
  const row rows[] = {
      {"", "Invalid topic name: empty"},
      {std::string("a\0b", 3), "Invalid topic name: contains a zero byte"},
      {"caf\xC3", "Invalid topic name: not valid UTF-8"},
      {"\xED\xA0\x80", "Invalid topic name: not valid UTF-8"},  // a surrogate
      {"a/+/b", "Invalid topic name: contains a wildcard ('+' or '#')"},
      {"a/#", "Invalid topic name: contains a wildcard ('+' or '#')"},
      {std::string(65536, 'x'), "Invalid topic name: longer than 65535 bytes"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(publish_bytes(r.topic, "x"), -1) << r.reason;
    EXPECT_STREQ(mqtt_last_error(), r.reason);
  }
  // A null topic is refused with its own message, separate from the empty topic.
  EXPECT_EQ(brelvane_publish(nullptr, 0, "x", 1, 0, 0), -1);
  EXPECT_STREQ(mqtt_last_error(), "Invalid topic name: NULL");
  for (int qos : {-1, 3}) {
    EXPECT_EQ(publish_bytes("t", "x", qos), -1);
    EXPECT_STREQ(mqtt_last_error(), "Invalid QoS");
  }
  // A null payload is refused only with a non-zero length; null with length 0 is accepted below.
  EXPECT_EQ(brelvane_publish("t", 1, nullptr, 5, 0, 0), -1);
  EXPECT_STREQ(mqtt_last_error(), "Invalid payload: NULL with a non-zero length");
  // No refused call reached the poll or the published count.
  EXPECT_STREQ(mqtt_poll_messages_json(0), "[]");
  EXPECT_EQ(parse(mqtt_get_stats_json())["total_published"].GetInt64(), 0);

  // The limits themselves are accepted: 65535 bytes, non-ASCII, no payload.
  EXPECT_EQ(publish_bytes(std::string(65535, 'x'), "x"), 0);
  // Well-formed multi-byte UTF-8, here two and four bytes a character, passes the check that
  // refused the cut-off and surrogate forms.
  EXPECT_EQ(publish_bytes("caf\xC3\xA9/\xF0\x9F\x98\x80", ""), 0);
  EXPECT_EQ(brelvane_publish("t", 1, nullptr, 0, 2, 0), 0);
  rapidjson::Document page = parse(brelvane_history_since(0, 0));
  ASSERT_EQ(page["messages"].Size(), 3u);
  // The lossless read shows the whole topic; the poll its first 255 bytes.
  EXPECT_EQ(page["messages"][0]["topic"].GetStringLength(), 65535u);
  // The second accepted message had an empty payload, shown as "".
  EXPECT_STREQ(page["messages"][1]["payload"].GetString(), "");
  EXPECT_EQ(page["messages"][2]["qos"].GetInt(), 2);
}

TEST_F(HostApi, HistoryReadAfterAnIdWithLimit) {
  // Before any message, first_id is 1 and last_id 0: the empty range sits just before the next id.
  EXPECT_STREQ(brelvane_history_since(0, 0),
               "{\"first_id\":1,\"last_id\":0,\"missed\":0,\"messages\":[]}");
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(mqtt_publish("t", ("m" + std::to_string(i)).c_str(), 0, 0), 0);
  }
  struct row {
    int64_t after;
    int limit;
    const char* ids;
  };
  // The rows show negative after ids read like 0, a limit of 0 or below means no limit, and an
  // after id at or past last_id gives an empty page.
  const row rows[] = {
      {0, 0, "1,2,3,4,5,6,7,8,9,10,"},
      {-7, -1, "1,2,3,4,5,6,7,8,9,10,"},
      {4, 3, "5,6,7,"},
      {4, 0, "5,6,7,8,9,10,"},
      {9, 5, "10,"},
      {10, 0, ""},
      {1000, 0, ""},
      {INT64_MAX, 0, ""},
      {INT64_MIN, 2, "1,2,"},
  };
  for (const row& r : rows) {
    rapidjson::Document page = parse(brelvane_history_since(r.after, r.limit));
    EXPECT_EQ(ids_of(page["messages"]), r.ids) << r.after << " " << r.limit;
    EXPECT_EQ(page["first_id"].GetInt64(), 1);
    EXPECT_EQ(page["last_id"].GetInt64(), 10);
    EXPECT_EQ(page["missed"].GetInt64(), 0);
  }
  // The first call learns the timestamp, so the second call's whole text, including key order, can
  // be compared exactly.
  rapidjson::Document one = parse(brelvane_history_since(4, 1));
  int64_t ts = one["messages"][0]["timestamp"].GetInt64();
  EXPECT_EQ(
      std::string(brelvane_history_since(4, 1)),
      "{\"first_id\":1,\"last_id\":10,\"missed\":0,\"messages\":[{\"id\":5,\"topic\":\"t\","
      "\"payload\":\"m5\",\"qos\":0,\"retain\":false,\"client_id\":\"broker\",\"timestamp\":" +
          std::to_string(ts) + "}]}");
}

TEST_F(HostApi, HistoryReadCountsExactlyWhatLeftTheRing) {
  for (int i = 1; i <= 600; ++i) {
    ASSERT_EQ(mqtt_publish("t", std::to_string(i).c_str(), 0, 0), 0);
  }
  struct row {
    int64_t after;
    int limit;
    int64_t missed;
    size_t count;
    int64_t first;
  };
  // 600 messages into a ring keeping 500 leaves ids 101 to 600; missed counts the ids after
  // `after` that left the ring, so after 50 misses 51 to 100, which is 50, and after 99 misses
  // only id 100.
  const row rows[] = {
      {0, 0, 100, 500, 101}, {-1, 0, 100, 500, 101}, {50, 10, 50, 10, 101}, {99, 1, 1, 1, 101},
      {100, 0, 0, 500, 101}, {350, 0, 0, 250, 351},  {599, 0, 0, 1, 600},   {600, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    rapidjson::Document page = parse(brelvane_history_since(r.after, r.limit));
    EXPECT_EQ(page["first_id"].GetInt64(), 101);
    EXPECT_EQ(page["last_id"].GetInt64(), 600);
    EXPECT_EQ(page["missed"].GetInt64(), r.missed) << r.after;
    const rapidjson::Value& messages = page["messages"];
    ASSERT_EQ(messages.Size(), r.count) << r.after;
    if (r.count == 0) continue;
    EXPECT_EQ(messages[0]["id"].GetInt64(), r.first);
    EXPECT_EQ(messages[0]["payload"].GetString(), std::to_string(r.first));
    for (rapidjson::SizeType i = 1; i < messages.Size(); ++i) {
      EXPECT_EQ(messages[i]["id"].GetInt64(), messages[i - 1]["id"].GetInt64() + 1);
    }
  }
  // A host that follows the ids loses nothing it was not told about.
  int64_t last = 0;
  int64_t seen = 0;
  int64_t missed = 0;
  // Pages of 64 from id 0: the first reports 100 missed, then 500 messages arrive over 8 pages (7
  // of 64 and one of 52), and an empty page ends the loop.
  for (;;) {
    rapidjson::Document page = parse(brelvane_history_since(last, 64));
    missed += page["missed"].GetInt64();
    const rapidjson::Value& messages = page["messages"];
    if (messages.Empty()) break;
    seen += messages.Size();
    last = messages[messages.Size() - 1]["id"].GetInt64();
  }
  EXPECT_EQ(seen + missed, 600);
  EXPECT_EQ(missed, 100);

  // Emptied while stopped, the history holds nothing; ids go on.
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // Resetting while stopped empties the history but keeps the id counter, so first_id becomes 601;
  // after 590, the ids 591 to 600 are the 10 reported missed.
  ASSERT_EQ(mqtt_reset_state(), 0);
  rapidjson::Document page = parse(brelvane_history_since(590, 0));
  EXPECT_EQ(page["first_id"].GetInt64(), 601);
  EXPECT_EQ(page["last_id"].GetInt64(), 600);
  EXPECT_EQ(page["missed"].GetInt64(), 10);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
}

class HostApiWs : public broker_test {
 protected:
  // Auto start is off so SetUp can start the broker with arguments that give ws_port_ a listener.
  HostApiWs() { auto_start_ = false; }
  void SetUp() override { ASSERT_EQ(start(nullptr, true), 0) << mqtt_last_error(); }
};

TEST_F(HostApiWs, ClientsAndSessionsReportsForTcpAndWebSocket) {
  // Lower bound for connected_since and last_seen, in wall-clock seconds.
  int64_t before = bvm::os::wall_seconds();
  test_client tcp(port_);
  connect_opts o = opts("tcp-1");
  o.clean = false;
  o.keep_alive = 60;
  o.has_user = true;
  o.user = "alice";
  tcp.handshake(o);
  tcp.subscribe_to("a/#", 1);
  // This QoS 0 PUBLISH is what messages_in counts as 1 on the TCP client.
  tcp.send(publish_packet("up/1", "x", 0));

  test_client ws;
  connect_opts w = opts("ws-1", 5);
  w.keep_alive = 30;
  ws_connect(ws, ws_port_, w);
  ws.send(ws_frame(subscribe_packet(1, {{"w/+", 0}}, 5)));
  ws.expect_hex("82 06 90 04 00 01 00 00");

  ASSERT_EQ(publish_bytes("a/b", BINARY, 1), 0);
  tcp.expect_publish("a/b", BINARY, 1, 1);
  // The client's PUBLISH is counted asynchronously, so the report is polled until it shows.
  ASSERT_TRUE(eventually([] {
    rapidjson::Document d = parse(brelvane_clients_json());
    return d.Size() == 2 && d[1]["messages_in"].GetUint64() == 1;
  }));
  rapidjson::Document d = parse(brelvane_clients_json());
  ASSERT_EQ(d.Size(), 2u);
  // Newest first.
  const rapidjson::Value& wc = d[0];
  const rapidjson::Value& tc = d[1];
  EXPECT_STREQ(wc["client_id"].GetString(), "ws-1");
  EXPECT_STREQ(wc["username"].GetString(), "");
  EXPECT_STREQ(wc["transport"].GetString(), "ws");
  EXPECT_EQ(wc["protocol_level"].GetInt(), 5);
  EXPECT_EQ(wc["keep_alive"].GetInt(), 30);
  // The reported port is the peer port, the test socket's local one.
  EXPECT_EQ(wc["port"].GetInt(), local_port_of(ws.fd()));
  EXPECT_EQ(wc["messages_in"].GetUint64(), 0u);
  EXPECT_EQ(wc["messages_out"].GetUint64(), 0u);
  ASSERT_EQ(wc["subscriptions"].Size(), 1u);
  EXPECT_STREQ(wc["subscriptions"][0]["filter"].GetString(), "w/+");
  EXPECT_EQ(wc["subscriptions"][0]["qos"].GetInt(), 0);

  EXPECT_STREQ(tc["client_id"].GetString(), "tcp-1");
  EXPECT_STREQ(tc["username"].GetString(), "alice");
  EXPECT_STREQ(tc["address"].GetString(), "127.0.0.1");
  EXPECT_EQ(tc["port"].GetInt(), local_port_of(tcp.fd()));
  EXPECT_STREQ(tc["transport"].GetString(), "tcp");
  EXPECT_EQ(tc["protocol_level"].GetInt(), 4);
  EXPECT_EQ(tc["keep_alive"].GetInt(), 60);
  EXPECT_GE(tc["connected_since"].GetInt64(), before);
  EXPECT_LE(tc["connected_since"].GetInt64(), bvm::os::wall_seconds());
  EXPECT_EQ(tc["messages_in"].GetUint64(), 1u);
  EXPECT_EQ(tc["messages_out"].GetUint64(), 1u);
  EXPECT_EQ(tc["pending_output"].GetUint64(), 0u);
  // CONNACK 4 + SUBACK 5 + the PUBLISH; CONNECT + SUBSCRIBE + PUBLISH.
  size_t publish_size = publish_packet("a/b", BINARY, 1, 1).size();
  // The outgoing bytes are CONNACK 4, SUBACK 5 and the single delivered PUBLISH with packet id 1.
  EXPECT_EQ(tc["bytes_out"].GetUint64(), 4 + 5 + publish_size);
  size_t in = connect_packet(o).size() + subscribe_packet(1, {{"a/#", 1}}).size() +
              publish_packet("up/1", "x", 0).size();
  EXPECT_EQ(tc["bytes_in"].GetUint64(), in);
  ASSERT_EQ(tc["subscriptions"].Size(), 1u);
  EXPECT_STREQ(tc["subscriptions"][0]["filter"].GetString(), "a/#");
  EXPECT_EQ(tc["subscriptions"][0]["qos"].GetInt(), 1);

  // The persistent session: bound, with the unacknowledged QoS 1 copy.
  rapidjson::Document s = parse(brelvane_sessions_json());
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_STREQ(s[0]["client_id"].GetString(), "tcp-1");
  EXPECT_TRUE(s[0]["connected"].GetBool());
  ASSERT_EQ(s[0]["subscriptions"].Size(), 1u);
  EXPECT_STREQ(s[0]["subscriptions"][0]["filter"].GetString(), "a/#");
  EXPECT_EQ(s[0]["queued"].GetUint64(), 1u);
  // queued_bytes counts payload bytes only: BINARY's 14 for the unacknowledged copy.
  EXPECT_EQ(s[0]["queued_bytes"].GetUint64(), BINARY.size());

  // Detached, it keeps its subscriptions and queues.
  tcp.close();
  ASSERT_TRUE(eventually([] { return parse(brelvane_clients_json()).Size() == 1; }));
  ASSERT_EQ(publish_bytes("a/c", "xyz", 1), 0);
  s = parse(brelvane_sessions_json());
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_FALSE(s[0]["connected"].GetBool());
  EXPECT_EQ(s[0]["subscriptions"].Size(), 1u);
  EXPECT_EQ(s[0]["queued"].GetUint64(), 2u);
  // The detached session queues "xyz" too: 14 + 3 = 17 bytes in two messages.
  EXPECT_EQ(s[0]["queued_bytes"].GetUint64(), BINARY.size() + 3);
  EXPECT_GE(s[0]["last_seen"].GetInt64(), before);
  // A level 4 session has no expiry: nothing about one in its entry.
  EXPECT_FALSE(s[0].HasMember("expiry_interval"));
  EXPECT_FALSE(s[0].HasMember("expires_at"));
}

TEST_F(HostApi, DisconnectEndsTheClientAndPublishesItsWill) {
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("wills/#", 0);
  test_client victim(port_);
  connect_opts o = opts("victim");
  o.will = true;
  o.will_topic = "wills/victim";
  o.will_payload = "gone";
  victim.handshake(o);

  // An unknown client id is refused with -1 and a message.
  EXPECT_EQ(brelvane_disconnect_client("nobody"), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such client");
  EXPECT_EQ(brelvane_disconnect_client(nullptr), -1);
  EXPECT_EQ(brelvane_disconnect_client("victim"), 0);
  // An administrative disconnect closes the socket and, unlike a client DISCONNECT, still
  // publishes the will.
  EXPECT_TRUE(victim.closed_within(2000));
  watcher.expect_publish("wills/victim", "gone");
  // Only the watcher stays connected.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 1; }));
  // The victim is already gone, so a second disconnect fails.
  EXPECT_EQ(brelvane_disconnect_client("victim"), -1);
  watcher.ping();
}

TEST_F(HostApi, DeleteRetainedRemovesOneTopic) {
  ASSERT_EQ(mqtt_publish("r/a", "one", 0, 1), 0);
  ASSERT_EQ(mqtt_publish("r/b", "two", 0, 1), 0);
  // A 300-byte topic, longer than the retained store's key.
  std::string long_topic(300, 'L');
  ASSERT_EQ(mqtt_publish(long_topic.c_str(), "three", 0, 1), 0);
  EXPECT_EQ(brelvane_delete_retained("r/a"), 0);
  EXPECT_EQ(brelvane_delete_retained("r/a"), -1);
  EXPECT_STREQ(mqtt_last_error(), "No retained message on that topic");
  EXPECT_EQ(brelvane_delete_retained(nullptr), -1);
  // Delete takes a topic name, not a filter, so the wildcard form matches nothing.
  EXPECT_EQ(brelvane_delete_retained("r/#"), -1);
  // A topic longer than the store's key finds the entry its publish made.
  EXPECT_EQ(brelvane_delete_retained(long_topic.c_str()), 0);
  // Only r/b is left retained.
  EXPECT_EQ(parse(mqtt_get_stats_json())["retained_count"].GetInt(), 1);

  test_client c(port_);
  c.handshake(opts("c"));
  c.subscribe_to("r/#", 0);
  c.expect_publish("r/b", "two", 0, 0, /*retain=*/true);
  c.ping();
}

// Storage keeps every byte too: the log writes the payload as Base64, the
// snapshot brings back the retained message and the session's queue.
class HostApiStorage : public broker_test {
 protected:
  HostApiStorage() { auto_start_ = false; }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique name, giving each test its own directory.
    char tmpl[] = "/tmp/bvhost-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The storage directory and logging must be set before start so the broker writes there.
    ASSERT_EQ(mqtt_set_storage_dir(dir_.c_str()), 0);
    mqtt_set_log_enabled(1);
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }
  void TearDown() override {
    broker_test::TearDown();
    // Cleared only after the base TearDown has stopped the broker, so nothing is written into the
    // directory as it is removed.
    mqtt_set_storage_dir(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Joins every .jsonl log file in the directory into one string to search.
      if (e.path().extension() == ".jsonl") all += read_file(e.path().string());
    }
    return all;
  }
  fs::path dir_;
};

TEST_F(HostApiStorage, BinaryPayloadSurvivesLogSnapshotAndSessionQueue) {
  {
    // A persistent session subscribes, then detaches when its client leaves this scope.
    test_client keeper(port_);
    connect_opts o = opts("keeper");
    o.clean = false;
    keeper.handshake(o);
    keeper.subscribe_to("bin/#", 1);
  }
  // Waits until the keeper is gone, so the next publish is queued in the detached session.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(publish_bytes("bin/r", BINARY, 1, true), 0);
  // Flushes so the log holds the publish before it is read.
  ASSERT_EQ(mqtt_storage_flush(), 0) << mqtt_last_error();
  EXPECT_NE(logs().find("\"enc\":\"base64\",\"payload\":\"" + b64(BINARY) + "\""),
            std::string::npos)
      << logs();
  // Stopping writes the final snapshot that the restart reloads.
  ASSERT_EQ(mqtt_broker_stop(), 0);  // the final snapshot

  // Reset clears the in-memory state, so the queue and retained message can come back only from
  // storage.
  ASSERT_EQ(mqtt_reset_state(), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client keeper(port_);
  connect_opts o = opts("keeper");
  o.clean = false;
  keeper.handshake(o, /*session_present=*/true);
  // The payload ends the PUBLISH packet, so its last 14 bytes must equal BINARY.
  bytes queued = keeper.read_packet();
  bytes tail(BINARY.begin(), BINARY.end());
  ASSERT_GE(queued.size(), tail.size());
  EXPECT_EQ(to_hex(bytes(queued.end() - static_cast<std::ptrdiff_t>(tail.size()), queued.end())),
            to_hex(tail));

  test_client late(port_);
  late.handshake(opts("late"));
  late.subscribe_to("bin/r", 0);
  late.expect_publish("bin/r", BINARY, 0, 0, /*retain=*/true);

  // Deleted, the message is gone from the next snapshot too.
  EXPECT_EQ(brelvane_delete_retained("bin/r"), 0);
  ASSERT_EQ(mqtt_storage_flush(), 0);
  std::string snapshot = read_file((dir_ / "retained.json").string());
  EXPECT_EQ(snapshot.find("bin/r"), std::string::npos) << snapshot;
}
