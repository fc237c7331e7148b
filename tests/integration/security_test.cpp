// The password file, anonymous refusal and access rules, end to end over
// loopback: the configuration names the files, the start loads them, and
// CONNECT, PUBLISH and every delivery (live, retained, queued) obey them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// A private folder with the two files, removed at the end.
class security_test : public broker_test {
 protected:
  security_test() { auto_start_ = false; }
  void SetUp() override {
    broker_test::SetUp();
    char tmpl[] = "/tmp/bv_security_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    passwd_ = dir_ + "/passwd";
    acl_ = dir_ + "/acl";
  }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
    EXPECT_EQ(brelvane_set_acl(nullptr), 0);
    EXPECT_EQ(mqtt_reset_state(), 0);  // retained messages and sessions of this test
    for (const std::string& f : {passwd_, passwd_ + ".tmp", acl_}) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Configures the files (and anonymous access) and starts; users are added
  // through the run-time call, which hashes them as the tool does.
  // extra: more members of the configuration (",\"key\":value").
  void start_with(const std::string& acl, bool allow_anonymous = true,
                  const std::vector<std::pair<std::string, std::string>>& users =
                      {{"alice", "alice-pw"}, {"bob", "bob-pw"}},
                  const std::string& extra = "") {
    write_file(passwd_, "");
    std::string config = "{\"password_file\":\"" + passwd_ +
                         "\",\"allow_anonymous\":" + (allow_anonymous ? "true" : "false") + extra;
    if (!acl.empty()) {
      write_file(acl_, acl);
      config += ",\"acl_file\":\"" + acl_ + "\"";
    }
    ASSERT_EQ(brelvane_configure((config + "}").c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
    for (const auto& [user, pass] : users) {
      ASSERT_EQ(brelvane_set_user(user.c_str(), pass.c_str()), 0) << mqtt_last_error();
    }
  }
  // A connected client with these credentials (none when user is empty).
  test_client login(const std::string& id, const std::string& user = "",
                    const std::string& pass = "") {
    connect_opts o = opts(id);
    o.has_user = o.has_pass = !user.empty();
    o.user = user;
    o.pass = pass;
    test_client c(port_);
    c.handshake(o);
    return c;
  }
  std::string dir_, passwd_, acl_;
};

struct credential_case {
  const char* name;
  int level;
  bool has_user;
  std::string user;
  std::string pass;
  bool allow_anonymous;
  bool accepted;
};

const std::string LONG_NAME(130, 'n');
const std::string LONG_PASS = std::string(127, 'p') + std::string(173, 'q');  // 300 bytes

TEST_F(security_test, PasswordFileCredentialTable) {
  const credential_case cases[] = {
      {"right password", 4, true, "alice", "alice-pw", true, true},
      {"right password level 5", 5, true, "bob", "bob-pw", true, true},
      {"wrong password", 4, true, "alice", "bob-pw", true, false},
      {"wrong password level 5", 5, true, "alice", "x", true, false},
      {"unknown user", 4, true, "carol", "alice-pw", true, false},
      {"300-byte password, whole", 4, true, "long", LONG_PASS, true, true},
      // The same first 127 bytes: only a check of the whole password tells.
      {"300-byte password, other tail", 4, true, "long",
       std::string(127, 'p') + std::string(173, 'r'), true, false},
      {"the first 127 bytes only", 4, true, "long", std::string(127, 'p'), true, false},
      // The client record keeps 127 bytes of a name; the rules must not judge
      // a longer one (or one cut at a NUL) as the shorter name it becomes.
      {"name past 127 bytes, in the file", 4, true, LONG_NAME, "n-pw", true, false},
      {"name with a NUL", 4, true, std::string("alice\0x", 7), "alice-pw", true, false},
      {"anonymous allowed", 4, false, "", "", true, true},
      {"anonymous refused", 4, false, "", "", false, false},
      {"anonymous refused level 5", 5, false, "", "", false, false},
      {"empty user name counts as anonymous", 4, true, "", "", false, false},
      {"named client while anonymous refused", 4, true, "alice", "alice-pw", false, true},
  };
  for (bool allow : {true, false}) {
    start_with(
        "", allow,
        {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"long", LONG_PASS}, {LONG_NAME, "n-pw"}});
    for (const auto& tc : cases) {
      if (tc.allow_anonymous != allow) continue;
      SCOPED_TRACE(tc.name);
      connect_opts o = opts("cred", tc.level);
      o.has_user = o.has_pass = tc.has_user;
      o.user = tc.user;
      o.pass = tc.pass;
      test_client c(port_);
      c.send(connect_packet(o));
      if (tc.accepted) {
        c.expect_hex(tc.level == 5 ? "20 03 00 00 00" : "20 02 00 00");
        c.ping();
      } else {
        c.expect_close_after(tc.level == 5 ? "20 03 00 86 00" : "20 02 00 05");
      }
    }
    mqtt_broker_stop();
  }
}

int64_t auth_failures_refused() {
  const std::string counters = brelvane_counters_json();
  const std::string key = "\"auth_failures_refused\":";
  const size_t at = counters.find(key);
  return at == std::string::npos ? -1 : std::stoll(counters.substr(at + key.size()));
}

// Failed password checks per address: past the limit within the window a
// CONNECT with credentials is refused unchecked (0x87 at level 5, as not
// authorised), one without credentials is not affected, and the window's
// end lets the right password in again. Without the setting nothing
// changes.
TEST_F(security_test, FailedPasswordsPerAddressTable) {
  enum class then { refused_checked, refused_unchecked, accepted };
  struct step {
    const char* name;
    int level;
    const char* user;  // "" for an anonymous client
    const char* pass;
    then outcome;
  };
  const step limited[] = {
      {"1st wrong password", 4, "alice", "x", then::refused_checked},
      {"2nd wrong password, level 5", 5, "alice", "y", then::refused_checked},
      {"3rd: an unknown user", 4, "mallory", "z", then::refused_checked},
      {"the right password, past the limit", 4, "alice", "alice-pw", then::refused_unchecked},
      {"the right password, level 5", 5, "bob", "bob-pw", then::refused_unchecked},
      {"an anonymous client", 4, "", "", then::accepted},
  };
  const step unlimited[] = {
      {"1st wrong password", 4, "alice", "x", then::refused_checked},
      {"2nd wrong password", 4, "alice", "y", then::refused_checked},
      {"3rd wrong password", 5, "alice", "z", then::refused_checked},
      {"4th wrong password", 4, "alice", "w", then::refused_checked},
      {"the right password", 4, "alice", "alice-pw", then::accepted},
  };
  const auto run = [this](const step& s) {
    SCOPED_TRACE(s.name);
    connect_opts o = opts("guess", s.level);
    o.has_user = o.has_pass = s.user[0] != '\0';
    o.user = s.user;
    o.pass = s.pass;
    test_client c(port_);
    c.send(connect_packet(o));
    switch (s.outcome) {
      case then::accepted:
        c.expect_hex(s.level == 5 ? "20 03 00 00 00" : "20 02 00 00");
        c.ping();
        break;
      case then::refused_checked:
        c.expect_close_after(s.level == 5 ? "20 03 00 86 00" : "20 02 00 05");
        break;
      case then::refused_unchecked:
        c.expect_close_after(s.level == 5 ? "20 03 00 87 00" : "20 02 00 05");
        break;
    }
  };

  start_with("", true, {{"alice", "alice-pw"}, {"bob", "bob-pw"}},
             ",\"max_auth_failures_per_address\":3,\"auth_failure_window_ms\":1500");
  const auto window_began = std::chrono::steady_clock::now();
  for (const step& s : limited) run(s);
  EXPECT_EQ(auth_failures_refused(), 2);
  // The window began with the first failure; after it the right password
  // is checked again, and a wrong one starts a new window.
  std::this_thread::sleep_until(window_began + std::chrono::milliseconds(1600));
  run({"the right password, after the window", 4, "alice", "alice-pw", then::accepted});
  run({"a wrong one, in a new window", 4, "alice", "x", then::refused_checked});
  run({"the right one again", 4, "alice", "alice-pw", then::accepted});
  mqtt_broker_stop();

  ASSERT_EQ(brelvane_configure(nullptr), 0);
  start_with("");
  for (const step& s : unlimited) run(s);
  EXPECT_EQ(auth_failures_refused(), -1);  // reported only with the setting
  mqtt_broker_stop();
}

TEST_F(security_test, BadFilesAndTwoUserListsFailTheStart) {
  struct row {
    const char* name;
    std::string passwd;  // text of the password file; "-" for no file at all
    std::string acl;     // text of the acl file; "-" for none configured
    const char* auth_json;
    std::string error;
  };
  const std::string missing = "password_file " + passwd_ + ": no such file";
  const std::vector<row> rows = {
      {"missing password file", "-", "-", nullptr, missing},
      {"plain-text password", "alice:secret\n", "-", nullptr,
       "password_file " + passwd_ + ": line 1: "},
      {"bad access rule", "", "topic read a\nbogus line\n", nullptr,
       "acl_file " + acl_ + ": line 2: "},
      {"both user lists", "", "-", R"([{"username":"a","password":"b"}])",
       "auth_json must be NULL or \"\" when a password_file is configured: the password file is "
       "the user list"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    unlink(passwd_.c_str());
    if (r.passwd != "-") write_file(passwd_, r.passwd);
    std::string config = "{\"password_file\":\"" + passwd_ + "\"";
    if (r.acl != "-") {
      write_file(acl_, r.acl);
      config += ",\"acl_file\":\"" + acl_ + "\"";
    }
    ASSERT_EQ(brelvane_configure((config + "}").c_str()), 0);
    EXPECT_EQ(start(r.auth_json), -1);
    EXPECT_EQ(mqtt_broker_status(), 0);
    EXPECT_EQ(std::string(mqtt_last_error()).substr(0, r.error.size()), r.error);
  }
}

// alice may publish and read under "shared/", read "feed/#", and never
// "secret/#"; anonymous clients read "public/#"; every client owns its
// "clients/<id>/#" and its user's "users/<name>/#".
constexpr char RULES[] =
    "topic read public/#\n"
    "user alice\n"
    "topic readwrite shared/#\n"
    "topic read feed/#\n"
    "topic deny secret/#\n"
    "pattern readwrite clients/%c/#\n"
    "pattern readwrite users/%u/#\n";

TEST_F(security_test, RefusedPublishIsDroppedButAcknowledged) {
  start_with(RULES);
  test_client watcher = login("watcher", "alice", "alice-pw");
  watcher.subscribe_to("#");
  test_client alice = login("alice-1", "alice", "alice-pw");
  // QoS 1 to a topic alice may only read: acknowledged, never routed.
  alice.send(publish_packet("feed/x", "no", 1, 7));
  alice.expect(hex("40 02 00 07"));
  alice.send(publish_packet("secret/x", "no", 0));
  alice.send(publish_packet("$SYS/x", "no", 1, 8));
  alice.expect(hex("40 02 00 08"));
  alice.send(publish_packet("shared/x", "yes", 1, 9));
  alice.expect(hex("40 02 00 09"));
  watcher.expect_publish("shared/x", "yes");
  // A refused retained message is not stored either.
  alice.send(publish_packet("feed/r", "no", 0, 0, true));
  alice.ping();
  test_client late = login("late", "alice", "alice-pw");
  late.subscribe_to("feed/#");
  EXPECT_TRUE(late.silent_for(200));
}

TEST_F(security_test, DeliveriesCarryOnlyReadableTopics) {
  start_with(RULES);
  // Retained before anyone subscribed, by the host (which the rules do not bind).
  ASSERT_EQ(mqtt_publish("secret/r", "hidden", 0, 1), 0);
  ASSERT_EQ(mqtt_publish("feed/r", "visible", 0, 1), 0);
  test_client alice = login("alice-1", "alice", "alice-pw");
  alice.subscribe_to("#");  // granted: reading is decided per message
  alice.expect_publish("feed/r", "visible", 0, 0, true);
  test_client anon = login("anon");
  anon.subscribe_to("#");
  test_client bob = login("bob-1", "bob", "bob-pw");
  bob.subscribe_to("#");
  for (const char* topic : {"secret/a", "feed/a", "public/a", "clients/bob-1/a", "users/bob/a",
                            "clients/alice-1/a", "$SYS/a", "other"}) {
    ASSERT_EQ(mqtt_publish(topic, "m", 0, 0), 0);
  }
  // The next packet each client gets is the first readable one, in order.
  alice.expect_publish("feed/a", "m");
  alice.expect_publish("clients/alice-1/a", "m");
  anon.expect_publish("public/a", "m");
  bob.expect_publish("clients/bob-1/a", "m");
  bob.expect_publish("users/bob/a", "m");
  for (test_client* c : {&alice, &anon, &bob}) EXPECT_TRUE(c->silent_for(200));
}

TEST_F(security_test, QueuedMessagesAreCheckedWhenTheClientReturns) {
  start_with(RULES);
  connect_opts o = opts("alice-q");
  o.clean = false;
  o.login("alice", "alice-pw");
  {
    test_client c(port_);
    c.handshake(o);
    c.subscribe_to("#", 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  // While alice is away the rules narrow: feed/ is no longer hers.
  ASSERT_EQ(brelvane_set_acl("user alice\ntopic read shared/#\n"), 0);
  ASSERT_EQ(mqtt_publish("feed/q", "gone", 1, 0), 0);
  ASSERT_EQ(mqtt_publish("shared/q", "kept", 1, 0), 0);
  test_client c(port_);
  c.handshake(o, true);
  bytes p = c.read_packet();
  std::string text(p.begin(), p.end());
  EXPECT_NE(text.find("shared/q"), std::string::npos) << to_hex(p);
  EXPECT_TRUE(c.silent_for(200));  // feed/q was dropped from the queue, not sent
}

TEST_F(security_test, ReloadKeepsOldRulesWhenTheFileIsBad) {
  start_with("user alice\ntopic read feed/#\n");
  test_client alice = login("alice-1", "alice", "alice-pw");
  alice.subscribe_to("#");
  write_file(acl_, "user alice\nbogus feed/#\n");
  EXPECT_EQ(brelvane_reload_security(), -1);
  EXPECT_EQ(std::string(mqtt_last_error()).rfind("acl_file " + acl_ + ": line 2: ", 0), 0u)
      << mqtt_last_error();
  ASSERT_EQ(mqtt_publish("other/a", "m", 0, 0), 0);
  ASSERT_EQ(mqtt_publish("feed/a", "m", 0, 0), 0);
  alice.expect_publish("feed/a", "m");
  // A good file applies to the subscription already made.
  write_file(acl_, "user alice\ntopic read other/#\n");
  ASSERT_EQ(brelvane_reload_security(), 0) << mqtt_last_error();
  ASSERT_EQ(mqtt_publish("feed/a", "m", 0, 0), 0);
  ASSERT_EQ(mqtt_publish("other/a", "m", 0, 0), 0);
  alice.expect_publish("other/a", "m");
  EXPECT_EQ(brelvane_set_acl("topic read a/#/b\n"), -1);
  EXPECT_EQ(std::string(mqtt_last_error()).rfind("Invalid access rules: line 1: ", 0), 0u);
}

TEST_F(security_test, UsersChangeAtRunTimeAndTheFileFollows) {
  start_with("");
  ASSERT_EQ(brelvane_set_user("carol", "first"), 0);
  ASSERT_EQ(brelvane_set_user("carol", "second"), 0);
  login("c1", "carol", "second").ping();
  std::string text = read_file(passwd_);
  EXPECT_NE(text.find("carol:$7$101$"), std::string::npos) << text;
  EXPECT_NE(text.find("alice:$7$"), std::string::npos) << text;
  ASSERT_EQ(brelvane_remove_user("carol"), 0);
  EXPECT_EQ(read_file(passwd_).find("carol:"), std::string::npos);
  {
    connect_opts o = opts("c2");
    o.login("carol", "second");
    test_client c(port_);
    c.send(connect_packet(o));
    c.expect_close_after("20 02 00 05");
  }
  EXPECT_EQ(brelvane_remove_user("carol"), -1);
  EXPECT_EQ(std::string(mqtt_last_error()), "No such user: carol");
  EXPECT_EQ(brelvane_set_user("a:b", "x"), -1);
  // What the file says survives a restart.
  mqtt_broker_stop();
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  login("a1", "alice", "alice-pw").ping();
}

TEST_F(security_test, WithoutAPasswordFileUserCallsRefuse) {
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(brelvane_set_user("x", "y"), -1);
  EXPECT_EQ(std::string(mqtt_last_error()),
            "No password_file in force: configure one and start the broker");
}

TEST_F(security_test, ManyWrongPasswordsLeaveTheBrokerResponsive) {
  start_with("");
  constexpr int ATTEMPTS = 200;
  connect_opts bad = opts("guess");
  bad.has_user = bad.has_pass = true;
  bad.user = "alice";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < ATTEMPTS; ++i) {
    bad.pass = "guess-" + std::to_string(i);
    test_client c(port_);
    c.send(connect_packet(bad));
    bytes before;
    ASSERT_TRUE(c.closed_within(3000, &before));
    ASSERT_EQ(to_hex(before), "20 02 00 05");
  }
  long long ms = ms_since(t0);
  RecordProperty("ms_per_refused_connect", std::to_string(ms / ATTEMPTS));
  std::printf("%d refused CONNECTs took %lld ms\n", ATTEMPTS, ms);
  test_client sub = login("sub", "bob", "bob-pw");
  sub.subscribe_to("t");
  test_client pub = login("pub", "alice", "alice-pw");
  pub.send(publish_packet("t", "after"));
  sub.expect_publish("t", "after");
}

}  // namespace
