// Host decisions on CONNECT over loopback: the held client waits for the
// host's answer (allow, a refusal code, none in time) while everyone else is
// served, what it sends meanwhile waits with it, a client that leaves or a
// late answer leaves nothing behind, and the built-in checks come first.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// A connect request or refusal copied out of the library's slot.
struct request {
  // The event kind; wait_for compares it with BRELVANE_EVENT_* values.
  int kind = 0;
  uint64_t request_id = 0;
  std::string client_id;
  std::string username;
  std::string password;
  std::string address;
  int port = 0;
  std::string transport;
  int protocol_level = 0;
  std::string reason;
  std::string certificate_subject;
};

// Copies every field into owned strings. client_id and the password from the payload are copied by
// length, so zero bytes survive. The username, address, transport, reason and certificate subject
// are read as zero-terminated strings.
request copy_of(const brelvane_event& e) {
  request r;
  r.kind = e.kind;
  r.request_id = e.request_id;
  r.client_id.assign(e.client_id, e.client_id_len);
  r.username = e.username;
  r.password.assign(static_cast<const char*>(e.payload), e.payload_len);
  r.address = e.address;
  r.port = e.port;
  r.transport = e.transport;
  r.protocol_level = e.protocol_level;
  r.reason = e.reason;
  r.certificate_subject = e.certificate_subject;
  return r;
}

// Waits for the first event of `kind` for client_id; others are skipped.
bool wait_for(int kind, const std::string& client_id, request* found, int timeout_ms = 5000) {
  // Waits on the events fd for 20 ms at a time and then drains everything ready. Events that do
  // not match are consumed and lost, so a later wait cannot see them. Returns false once
  // timeout_ms passes.
  auto t0 = std::chrono::steady_clock::now();
  while (ms_since(t0) < timeout_ms) {
    pollfd p{brelvane_events_fd(), POLLIN, 0};
    // A timeout or an error of poll just loops again until the deadline.
    if (::poll(&p, 1, 20) != 1) continue;
    brelvane_event e;
    while (brelvane_events_next(&e) == 1) {
      if (e.kind == kind && std::string(e.client_id, e.client_id_len) == client_id) {
        *found = copy_of(e);
        return true;
      }
    }
  }
  return false;
}

// Discards every queued event so that an earlier test's events cannot match.
void drain_events() {
  brelvane_event e;
  while (brelvane_events_next(&e) == 1) {
  }
}

class ConnectDecisions : public broker_test {
 protected:
  // Not started by the fixture: every test starts through start_deciding or start, after
  // configuring.
  ConnectDecisions() { auto_start_ = false; }
  void SetUp() override {
    // Clearing the callback makes events queue for brelvane_events_next, which wait_for depends
    // on.
    ASSERT_EQ(brelvane_events_set_callback(nullptr, nullptr), 0);
    drain_events();
  }
  void TearDown() override {
    broker_test::TearDown();
    // Stopping comes first because a running broker refuses configuration. Then the defaults come
    // back with decisions off, the callback and event selection are cleared, and events left by
    // the stop are dropped.
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(brelvane_events_set_callback(nullptr, nullptr), 0);
    brelvane_events_select(0);
    drain_events();
  }
  // Starts with host decisions on (and the extra keys given) and the user
  // list given.
  void start_deciding(int timeout_ms = 5000, const std::string& extra = "",
                      const char* users = nullptr) {
    // extra must begin with a comma, for example ",\"connect_timeout_ms\":200".
    std::string config = "{\"connect_decisions\":true,\"connect_decision_timeout_ms\":" +
                         std::to_string(timeout_ms) + extra + "}";
    ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(users), 0) << mqtt_last_error();
  }
  // Sends CONNECT and returns its request.
  request ask(test_client& c, const connect_opts& o) {
    c.send(connect_packet(o));
    request r;
    // If no request arrives within 5 s the test fails and a default request with id 0 is returned.
    EXPECT_TRUE(wait_for(BRELVANE_EVENT_CONNECT_REQUEST, o.client_id, &r)) << o.client_id;
    return r;
  }
  // A client let in through the host.
  void admit(test_client& c, const connect_opts& o) {
    c.connect(port_);
    request r = ask(c, o);
    ASSERT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), 0);
    // A v5 CONNACK has one more byte than a v4 one, the empty property length.
    c.expect_hex(o.level == 5 ? "20 03 00 00 00" : "20 02 00 00");
  }
};

// ---- the answer -------------------------------------------------------------

struct answer_case {
  const char* name;
  int level;
  int decision;
  const char* connack;
};

class ConnectDecisionAnswer : public ConnectDecisions,
                              public ::testing::WithParamInterface<answer_case> {};

TEST_P(ConnectDecisionAnswer, TheClientGetsTheCodeOfItsLevel) {
  const answer_case& tc = GetParam();
  start_deciding();
  // Refusals and completed connects are selected so that wait_for can see those events as well as
  // requests.
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECT_REFUSED | BRELVANE_EVENT_CONNECTED), 0);
  connect_opts o = opts("asker", tc.level);
  o.login("ann", "secret");
  test_client c(port_);
  request r = ask(c, o);
  // An id from a host request is above 0; a refusal by a built-in check reports 0, as
  // TheBuiltInUserListIsAskedFirst shows.
  EXPECT_GT(r.request_id, 0u);
  EXPECT_EQ(r.username, "ann");
  EXPECT_EQ(r.password, "secret");
  EXPECT_EQ(r.address, "127.0.0.1");
  EXPECT_GT(r.port, 0);
  EXPECT_EQ(r.transport, "tcp");
  EXPECT_EQ(r.protocol_level, tc.level);
  EXPECT_EQ(r.certificate_subject, "");
  // Nothing is answered before the host is.
  EXPECT_TRUE(c.silent_for(150));
  ASSERT_EQ(brelvane_connect_decide(r.request_id, tc.decision), 0) << mqtt_last_error();
  request told;
  if (tc.decision == BRELVANE_CONNECT_ALLOW) {
    c.expect_hex(tc.connack);
    c.ping();
    EXPECT_TRUE(wait_for(BRELVANE_EVENT_CONNECTED, "asker", &told));
  } else {
    // A refusal sends its CONNACK and then closes the connection.
    c.expect_close_after(tc.connack, 3000);
    ASSERT_TRUE(wait_for(BRELVANE_EVENT_CONNECT_REFUSED, "asker", &told));
    EXPECT_EQ(told.reason, "host_refused");
  }
  // Answered once: a second answer finds no open request.
  EXPECT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such connect request");
}

INSTANTIATE_TEST_SUITE_P(
    All, ConnectDecisionAnswer,
    ::testing::Values(answer_case{"allow_v4", 4, BRELVANE_CONNECT_ALLOW, "20 02 00 00"},
                      answer_case{"allow_v5", 5, BRELVANE_CONNECT_ALLOW, "20 03 00 00 00"},
                      answer_case{"not_authorized_v4", 4, 0x87, "20 02 00 05"},
                      answer_case{"not_authorized_v5", 5, 0x87, "20 03 00 87 00"},
                      answer_case{"bad_credentials_v4", 4, 0x86, "20 02 00 04"},
                      answer_case{"unavailable_v4", 4, 0x88, "20 02 00 03"},
                      answer_case{"busy_v4", 4, 0x89, "20 02 00 03"},
                      answer_case{"bad_version_v4", 4, 0x84, "20 02 00 01"},
                      answer_case{"bad_identifier_v4", 4, 0x85, "20 02 00 02"},
                      answer_case{"banned_v4", 4, 0x8A, "20 02 00 05"},
                      answer_case{"banned_v5", 5, 0x8A, "20 03 00 8a 00"},
                      answer_case{"rate_v5", 5, 0x9F, "20 03 00 9f 00"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConnectDecisions, AValueThatIsNoDecisionChangesNothing) {
  start_deciding();
  test_client c(port_);
  request r = ask(c, opts("odd"));
  // Values that are neither 0 nor a known refusal code are rejected, negatives and values above a
  // byte too. The request stays open, which the allow below proves.
  for (int bad : {1, 5, 0x7F, 0x8B, 0x8D, 0xA0, -1, 256}) {
    EXPECT_EQ(brelvane_connect_decide(r.request_id, bad), -1) << bad;
    EXPECT_STREQ(mqtt_last_error(), "Invalid connect decision");
  }
  // An unknown id gets a message of its own, different from a bad decision value.
  EXPECT_EQ(brelvane_connect_decide(r.request_id + 1000, BRELVANE_CONNECT_ALLOW), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such connect request");
  ASSERT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), 0);
  c.expect_hex("20 02 00 00");
}

// ---- what the held client sends, and its session ----------------------------

TEST_F(ConnectDecisions, PacketsSentBeforeTheAnswerWaitAndFollowItInOrder) {
  start_deciding();
  test_client c(port_);
  // CONNECT, SUBSCRIBE and PINGREQ in one write: the CONNACK must come first.
  c.send(concat({connect_packet(opts("eager")), subscribe_packet(1, {{"e/#", 0}}), hex("c0 00")}));
  request r;
  ASSERT_TRUE(wait_for(BRELVANE_EVENT_CONNECT_REQUEST, "eager", &r));
  // Neither the SUBACK nor the PINGRESP may come before the answer.
  EXPECT_TRUE(c.silent_for(200));
  ASSERT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), 0);
  c.expect_hex("20 02 00 00");
  // SUBACK for packet id 1 granting QoS 0, then PINGRESP, in the order they were sent.
  c.expect_hex("90 03 00 01 00");
  c.expect_hex("d0 00");
  // The subscription made while held is in force, so a publish from the host reaches the client.
  ASSERT_EQ(mqtt_publish("e/1", "x", 0, 0), 0);
  c.expect_publish("e/1", "x");
}

TEST_F(ConnectDecisions, APersistentSessionIsResumedOnlyOnceAllowed) {
  start_deciding();
  connect_opts o = opts("keeper");
  o.clean = false;
  {
    test_client first;
    admit(first, o);
    first.subscribe_to("k/t", 1);
  }
  // Waiting until the first connection is gone makes the QoS 1 publish below queue in the offline
  // session.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_publish("k/t", "queued", 1, 0), 0);
  test_client again(port_);
  request r = ask(again, o);
  EXPECT_TRUE(again.silent_for(150)) << "nothing of the session before the answer";
  ASSERT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), 0);
  // The second byte 01 is the session-present flag: the session was resumed only after the answer.
  again.expect_hex("20 02 01 00");
  bytes p = again.read_packet();
  // 0x30 in the high nibble is PUBLISH, the queued message delivered after the CONNACK.
  EXPECT_EQ(p[0] & 0xF0, 0x30);
  EXPECT_NE(std::string(p.begin(), p.end()).find("queued"), std::string::npos);
}

// ---- no answer, a client that leaves, a stop ------------------------------

TEST_F(ConnectDecisions, NoAnswerInTimeRefusesAsNotAuthorised) {
  // The decision's timeout, not the shorter CONNECT deadline, ends the wait.
  start_deciding(600, ",\"connect_timeout_ms\":200");
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECT_REFUSED), 0);
  for (int level : {4, 5}) {
    std::string id = "slow" + std::to_string(level);
    test_client c(port_);
    auto t0 = std::chrono::steady_clock::now();
    request r = ask(c, opts(id, level));
    bytes before;
    EXPECT_TRUE(c.closed_within(3000, &before));
    // 550 rather than 600 leaves room for timer slack.
    EXPECT_GE(ms_since(t0), 550);
    // A timed-out request gets the same codes as a host refusal with 0x87.
    EXPECT_EQ(to_hex(before), level == 5 ? "20 03 00 87 00" : "20 02 00 05");
    request told;
    ASSERT_TRUE(wait_for(BRELVANE_EVENT_CONNECT_REFUSED, id, &told));
    EXPECT_EQ(told.reason, "decision_timeout");
    EXPECT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), -1);
    EXPECT_STREQ(mqtt_last_error(), "No such connect request");
  }
}

TEST_F(ConnectDecisions, AClientThatLeavesWhileWaitingLeavesNothingBehind) {
  start_deciding();
  test_client c(port_);
  request r = ask(c, opts("leaver"));
  c.close();
  // The request is gone once the broker has dropped the client, so the answer below finds nothing.
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  EXPECT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), -1);
  EXPECT_STREQ(mqtt_last_error(), "No such connect request");
  // The broker goes on as before.
  test_client next;
  admit(next, opts("next"));
  next.ping();
}

TEST_F(ConnectDecisions, AStopEndsEveryOpenRequest) {
  start_deciding();
  test_client c(port_);
  request r = ask(c, opts("stopped"));
  ASSERT_EQ(mqtt_broker_stop(), 0);
  // A stop closes every held request.
  EXPECT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), -1);
  ASSERT_EQ(start(), 0);
  // Ids are not reused: the old one still finds nothing after a new start.
  test_client d(port_);
  request again = ask(d, opts("stopped"));
  // Request ids keep growing across a stop and a start, so an old id can never match a new
  // request.
  EXPECT_GT(again.request_id, r.request_id);
  EXPECT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), -1);
  ASSERT_EQ(brelvane_connect_decide(again.request_id, BRELVANE_CONNECT_ALLOW), 0);
  d.expect_hex("20 02 00 00");
}

// ---- many at once ------------------------------------------------------------

TEST_F(ConnectDecisions, ManyWaitingClientsHoldUpNoOneElse) {
  start_deciding();
  test_client sub;
  admit(sub, opts("sub"));
  sub.subscribe_to("flow", 0);
  test_client pub;
  admit(pub, opts("pub"));

  constexpr size_t WAITING = 40;
  // 40 held clients that alternate by index: even ones speak v4, odd ones v5.
  std::vector<test_client> waiting(WAITING);
  std::vector<request> asked;
  for (size_t i = 0; i < WAITING; ++i) {
    ASSERT_TRUE(waiting[i].connect(port_));
    asked.push_back(ask(waiting[i], opts("w" + std::to_string(i), i % 2 == 0 ? 4 : 5)));
  }
  // Everyone already in is served while they wait.
  for (int i = 0; i < 200; ++i) pub.send(publish_packet("flow", std::to_string(i)));
  for (int i = 0; i < 200; ++i) sub.expect_publish("flow", std::to_string(i));
  pub.ping();
  // Answered from another thread, out of order; every third refused.
  std::thread host([&] {
    for (size_t i = WAITING; i-- > 0;) {
      EXPECT_EQ(brelvane_connect_decide(asked[i].request_id, i % 3 == 0 ? 0x87 : 0), 0);
    }
  });
  // Joining first means every answer has returned before any client is checked.
  host.join();
  for (size_t i = 0; i < WAITING; ++i) {
    bool v5 = i % 2 != 0;
    if (i % 3 == 0) {
      bytes before;
      EXPECT_TRUE(waiting[i].closed_within(3000, &before)) << i;
      EXPECT_EQ(to_hex(before), v5 ? "20 03 00 87 00" : "20 02 00 05") << i;
    } else {
      waiting[i].expect_hex(v5 ? "20 03 00 00 00" : "20 02 00 00");
      waiting[i].ping();
    }
  }
}

// ---- what the host is told -------------------------------------------------

TEST_F(ConnectDecisions, TheUserNameAndPasswordArriveWhole) {
  start_deciding();
  std::string password;
  // Byte i is i*7 truncated to a char, so i=0 and i=256 give zero bytes in the middle of the data.
  for (int i = 0; i < 300; ++i) password.push_back(static_cast<char>(i * 7));  // zero bytes too
  const std::string user(200, 'u');
  connect_opts o = opts("long", 5);
  o.login(user, password);
  test_client c(port_);
  request r = ask(c, o);
  // 300 bytes show that the copy did not stop at a zero byte.
  EXPECT_EQ(r.password.size(), 300u);
  EXPECT_EQ(r.password, password);
  EXPECT_EQ(r.username, user);
  ASSERT_EQ(brelvane_connect_decide(r.request_id, BRELVANE_CONNECT_ALLOW), 0);
  c.expect_hex("20 03 00 00 00");
}

TEST_F(ConnectDecisions, TheBuiltInUserListIsAskedFirst) {
  start_deciding(5000, "", R"([{"username":"ann","password":"right"}])");
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECT_REFUSED), 0);
  connect_opts wrong = opts("wrong");
  wrong.login("ann", "wrong");
  test_client w(port_);
  w.send(connect_packet(wrong));
  // The wrong password is refused by the built-in user list with v4 code 5, before any request
  // reaches the host.
  w.expect_close_after("20 02 00 05", 3000);
  request told;
  ASSERT_TRUE(wait_for(BRELVANE_EVENT_CONNECT_REFUSED, "wrong", &told));
  EXPECT_EQ(told.reason, "bad_credentials");
  // No request was opened for this client, so the refusal carries id 0.
  EXPECT_EQ(told.request_id, 0u);

  connect_opts right = wrong;
  right.client_id = "right";
  right.pass = "right";
  test_client ok(port_);
  // Only after the built-in check passes does the host get the request, with the password.
  request r = ask(ok, right);
  EXPECT_EQ(r.password, "right");
  // The host may still refuse a client that the built-in list accepted.
  ASSERT_EQ(brelvane_connect_decide(r.request_id, 0x87), 0);
  ok.expect_close_after("20 02 00 05", 3000);
}

TEST_F(ConnectDecisions, ACallbackMayAnswerFromTheEventThread) {
  start_deciding();
  // Static, because a lambda without captures is what converts to the plain function pointer the
  // callback needs; it is reset for each run.
  static std::atomic<int> answered{0};
  answered = 0;
  auto decide = [](const brelvane_event* e, void*) {
    if (e->kind != BRELVANE_EVENT_CONNECT_REQUEST) return;
    std::string user(e->username);
    // The callback answers from inside the event thread: "ok" is allowed and anything else gets
    // 0x86, which a v5 client receives as is.
    if (brelvane_connect_decide(e->request_id, user == "ok" ? 0 : 0x86) == 0) ++answered;
  };
  ASSERT_EQ(brelvane_events_set_callback(decide, nullptr), 0);
  for (const char* user : {"ok", "nope", "ok"}) {
    connect_opts o = opts(std::string("cb-") + user, 5);
    // Only a user name is set, without a password.
    o.has_user = true;
    o.user = user;
    test_client c(port_);
    c.send(connect_packet(o));
    if (std::string(user) == "ok") {
      c.expect_hex("20 03 00 00 00");
      c.ping();
    } else {
      c.expect_close_after("20 03 00 86 00", 3000);
    }
  }
  // The callback counts after its answer returns, which the client may see
  // first.
  EXPECT_TRUE(eventually([] { return answered.load() == 3; })) << answered.load();
}

// ---- the setting ------------------------------------------------------------

TEST_F(ConnectDecisions, TheSettingIsReportedOnlyWhenOnAndCheckedWhenGiven) {
  ASSERT_EQ(brelvane_configure(nullptr), 0);
  std::string off = brelvane_config_json();
  // Off, neither decision key appears in the report.
  EXPECT_EQ(off.find("connect_decision"), std::string::npos) << off;
  // An explicit false reports the same as leaving the key out.
  ASSERT_EQ(brelvane_configure(R"({"connect_decisions":false})"), 0);
  EXPECT_EQ(std::string(brelvane_config_json()), off);
  ASSERT_EQ(brelvane_configure(R"({"connect_decisions":true})"), 0);
  // Turned on, the timeout is reported too, at its default of 10000.
  EXPECT_NE(std::string(brelvane_config_json())
                .find(R"("connect_decisions":true,"connect_decision_timeout_ms":10000)"),
            std::string::npos);
  const struct {
    const char* config;
    const char* error;
  } refused[] = {
      {R"({"connect_decisions":1})",
       "Invalid configuration: connect_decisions: must be true or false"},
      {R"({"connect_decision_timeout_ms":99})",
       "Invalid configuration: connect_decision_timeout_ms: must be an integer from 100 to "
       "3600000"},
      {R"({"connect_decision_timeout_ms":"5"})",
       "Invalid configuration: connect_decision_timeout_ms: must be an integer"},
  };
  for (const auto& tc : refused) {
    EXPECT_EQ(brelvane_configure(tc.config), -1) << tc.config;
    EXPECT_STREQ(mqtt_last_error(), tc.error);
  }
  // Off, a CONNECT is answered at once as it always was.
  ASSERT_EQ(brelvane_configure(nullptr), 0);
  // Started with the defaults, so decisions are off.
  ASSERT_EQ(start(), 0);
  test_client c(port_);
  c.handshake(opts("plain"));
  brelvane_event e;
  // The handshake completed without any event being queued: no request was raised.
  EXPECT_EQ(brelvane_events_next(&e), 0);
}

}  // namespace
