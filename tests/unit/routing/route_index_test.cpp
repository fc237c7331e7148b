// The fan-out through the subscription index against the plain walk it
// replaces, kept here as the reference: random clients and sessions built
// through the real CONNECT/SUBSCRIBE/UNSUBSCRIBE handlers, random closes,
// frees (with wills) and take-overs between messages, and after every message
// the same bytes on every socket, the same queue entries in every session and
// the same packet identifiers drawn.
#include "routing/route_index.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/text.h"
#include "handlers/client_end.h"
#include "handlers/dispatch.h"
#include "handlers/handlers.h"
#include "message/history.h"
#include "message/subscription.h"
#include "net/client.h"
#include "protocol/framing.h"
#include "routing/membership.h"
#include "routing/retained.h"
#include "routing/route.h"
#include "session/outgoing.h"
#include "session/session.h"
#include "state/state.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

void put_str(bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size() >> 8));
  b.push_back(static_cast<uint8_t>(s.size() & 0xFF));
  b.insert(b.end(), s.begin(), s.end());
}

bytes with_header(uint8_t type, const bytes& body) {
  bytes p{type};
  size_t v = body.size();
  do {
    uint8_t d = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v > 0) d |= 0x80;
    p.push_back(d);
  } while (v > 0);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

bytes connect_packet(int level, const std::string& id, bool clean, const std::string* will) {
  bytes b;
  put_str(b, "MQTT");
  b.push_back(static_cast<uint8_t>(level));
  uint8_t flags = clean ? 0x02 : 0x00;
  if (will != nullptr) flags |= 0x04 | 0x08;  // will at QoS 1
  b.push_back(flags);
  b.push_back(0);
  b.push_back(0);
  if (level == 5) b.push_back(0);
  put_str(b, id);
  if (will != nullptr) {
    if (level == 5) b.push_back(0);
    put_str(b, *will);
    put_str(b, "last words");
  }
  return with_header(0x10, b);
}

bytes filters_packet(uint8_t type, int level, const std::vector<std::string>& filters,
                     const std::vector<int>* qos) {
  bytes b{0x12, 0x34};
  if (level == 5) b.push_back(0);
  for (size_t i = 0; i < filters.size(); ++i) {
    put_str(b, filters[i]);
    if (qos != nullptr) b.push_back(static_cast<uint8_t>((*qos)[i]));
  }
  return with_header(type, b);
}

struct queued {
  std::string topic;
  uint16_t pid;
  uint8_t retain;
  bool operator==(const queued&) const = default;
};

void PrintTo(const queued& q, std::ostream* os) {
  *os << "{" << q.topic << ", pid " << q.pid << ", retain " << int{q.retain} << "}";
}

std::vector<queued> queue_of(const mqtt_session* s) {
  std::vector<queued> q;
  for (const queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    q.push_back(queued{std::string(m->msg->stored_topic()), m->pid, m->retain});
  }
  return q;
}

// What the plain walk does with one message: the bytes each live client is
// sent, the entries each session gains, the identifiers drawn, and the lists
// with a match in the order they are met.
struct expectation {
  std::map<const mqtt_client*, bytes> sent;
  std::map<const mqtt_session*, std::vector<queued>> queues;
  std::vector<route_hit> hits;
  uint16_t next_pid = 0;
};

const subscription* plain_first_match(const subscription* list, const char* topic) {
  for (const subscription* s = list; s != nullptr; s = s->next) {
    if (mqtt_topic_matches(s->filter, topic) != 0) return s;
  }
  return nullptr;
}

expectation plain_walk(const std::string& topic, const bytes& payload, int qos, int retain)
    REQUIRES(s_mutex) {
  expectation e;
  const std::string stored = topic.substr(0, 255);  // a queue entry keeps 255 bytes
  uint16_t pid_counter = s_out_pkt_id;
  auto draw = [&] {
    uint16_t id = pid_counter;
    pid_counter = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    return id;
  };
  for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) e.queues[s] = queue_of(s);
  for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    const subscription* sub = plain_first_match(c->subs, topic.c_str());
    if (sub != nullptr) e.hits.push_back(route_hit{c, nullptr, sub});
    bool live = c->live();
    if (sub == nullptr || (!live && c->session == nullptr)) continue;
    int effective = qos < sub->qos ? qos : sub->qos;
    uint16_t pid = effective > 0 ? draw() : 0;
    if (effective > 0 && c->session != nullptr) {
      e.queues[c->session].push_back(
          queued{stored, live ? pid : uint16_t{0}, static_cast<uint8_t>(retain)});
    }
    if (!live) continue;
    byte_buf packet;
    EXPECT_TRUE(build_publish_packet(topic.c_str(), payload.data(), payload.size(), effective,
                                     static_cast<uint8_t>(retain), pid, c->protocol_level,
                                     &packet));
    bytes& out = e.sent[c];
    out.insert(out.end(), packet.data(), packet.data() + packet.size());
  }
  for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    const subscription* sub = plain_first_match(s->subs, topic.c_str());
    if (sub != nullptr) e.hits.push_back(route_hit{nullptr, s, sub});
    if (sub == nullptr || s->owner != nullptr) continue;
    int effective = qos < sub->qos ? qos : sub->qos;
    if (effective > 0) {
      e.queues[s].push_back(queued{stored, 0, static_cast<uint8_t>(retain)});
    }
  }
  e.next_pid = pid_counter;
  return e;
}

class RouteIndex : public ::testing::Test {
 public:
  void SetUp() override {
    lock_guard lock(s_mutex);
    ASSERT_EQ(s_clients, nullptr);
    ASSERT_EQ(s_sessions, nullptr);
  }

  void TearDown() override {
    lock_guard lock(s_mutex);
    while (s_clients != nullptr) {
      mqtt_client* c = s_clients;
      client_list_unlink(c);
      c->will_flag = 0;
      free_client(c);
    }
    forget_freed();
    session_clear_all();
    retained_clear_all();
    history_clear();
    s_out_pkt_id = 1;
    test_route_rebuild_after(4);
  }

  // A connected client on one end of a socket pair; the test reads the other.
  mqtt_client* connect(int level, const std::string& id, bool clean, const std::string* will)
      REQUIRES(s_mutex) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return nullptr;
    }
    mqtt_client* c = client_create(os::unique_fd(fds[0]), false);
    if (c == nullptr) {
      ADD_FAILURE() << "client_create";
      return nullptr;
    }
    client_list_insert(c);
    peers_[c] = os::unique_fd(fds[1]);
    feed(c, connect_packet(level, id, clean, will));
    forget_freed();  // a take-over frees the other connection with this id
    drain_all();
    return c;
  }

  void feed(mqtt_client* c, const bytes& packet) REQUIRES(s_mutex) {
    size_t consumed = 0;
    EXPECT_GT(process_single_mqtt_packet(c, packet.data(), packet.size(), &consumed), 0);
    EXPECT_EQ(consumed, packet.size());
  }

  bytes read_peer(const mqtt_client* c) {
    bytes got;
    uint8_t buf[65536];
    for (;;) {
      long n = ::recv(peers_[c].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  void drain_all() {
    for (auto& p : peers_) (void)read_peer(p.first);
  }

  // Drops the peers of records no longer in s_clients (freed by a take-over
  // or by the test), before their addresses can be reused.
  void forget_freed() REQUIRES(s_mutex) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      bool linked = false;
      for (const mqtt_client* c = s_clients; c != nullptr; c = c->next)
        linked = linked || c == it->first;
      it = linked ? std::next(it) : peers_.erase(it);
    }
  }

  std::vector<mqtt_client*> clients() REQUIRES(s_mutex) {
    std::vector<mqtt_client*> v;
    for (mqtt_client* c = s_clients; c != nullptr; c = c->next) v.push_back(c);
    return v;
  }

  // Compares what the routing did with what the plain walk said it would.
  void check(const expectation& e, const std::string& what) REQUIRES(s_mutex) {
    EXPECT_EQ(s_out_pkt_id, e.next_pid) << what;
    for (auto& p : peers_) {
      auto it = e.sent.find(p.first);
      bytes want = it == e.sent.end() ? bytes{} : it->second;
      EXPECT_EQ(read_peer(p.first), want) << what << " client " << p.first->client_id;
    }
    for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      auto it = e.queues.find(s);
      ASSERT_NE(it, e.queues.end()) << what;
      EXPECT_EQ(queue_of(s), it->second) << what << " session " << s->client_id;
    }
  }

  std::map<const mqtt_client*, os::unique_fd> peers_;
};

// Levels chosen so that filters overlap: the same texts exact and under
// wildcards, "$" topics, empty levels, and one level longer than a filter.
const std::vector<std::string> LEVELS = {"a", "b", "$SYS", "", "x", std::string(300, 'l')};

// How the random topics and filters are shaped: short and mostly alike, so
// that most messages reach several lists; or deep, with wildcards at every
// depth, so that the wildcard tree grows branches that share levels.
enum class shape { short_alike, deep_wildcards };

std::string random_level(std::mt19937& rng, shape how) {
  if (how == shape::short_alike) return LEVELS[rng() % 8 == 0 ? rng() % LEVELS.size() : rng() % 2];
  static const std::vector<std::string> DEEP = {"a", "b", "c", "", "$SYS", "$", "a$", "x"};
  return DEEP[rng() % 4 == 0 ? rng() % DEEP.size() : rng() % 3];
}

std::string random_topic(std::mt19937& rng, shape how = shape::short_alike) {
  std::string t;
  int n = how == shape::short_alike ? 1 + static_cast<int>(rng() % 2) + (rng() % 8 == 0 ? 1 : 0)
                                    : 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    if (i > 0) t += '/';
    t += random_level(rng, how);
  }
  return t;
}

std::string random_filter(std::mt19937& rng, shape how = shape::short_alike) {
  if (how == shape::short_alike) {
    int kind = static_cast<int>(rng() % 10);
    if (kind < 5) return random_topic(rng);  // exact, often the same texts
    std::string f;
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) f += '/';
      f += rng() % 3 == 0 ? std::string("+") : LEVELS[rng() % LEVELS.size()];
    }
    if (rng() % 3 == 0) f += f.empty() ? "#" : "/#";
    return f.empty() ? "#" : f;
  }
  // Mostly wildcards: "+" at any depth, "#" after any depth (none included).
  if (rng() % 5 == 0) return random_topic(rng, how);
  std::string f;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    if (i > 0) f += '/';
    f += rng() % 3 == 0 ? std::string("+") : random_level(rng, how);
  }
  if (n == 0 || rng() % 3 == 0) return f + (n == 0 ? "#" : "/#");
  return f;
}

void run_differential(RouteIndex& t, uint32_t seed, shape how) REQUIRES(s_mutex) {
  std::mt19937 rng(seed);
  const char* IDS[] = {"p", "q", "r", "s", "t", "u", "v", "w", "y", "z"};
  int messages = 0;
  int indexed = 0;
  for (int step = 0; step < 2500; ++step) {
    std::vector<mqtt_client*> cs = t.clients();
    int op = static_cast<int>(rng() % 100);
    if (op < 6 || cs.empty()) {
      int level = rng() % 3 == 0 ? 5 : 4;
      std::string id = IDS[rng() % 10];
      std::string will = random_topic(rng, how);
      (void)t.connect(level, id, rng() % 2 == 0, rng() % 4 == 0 ? &will : nullptr);
    } else if (op < 26) {
      mqtt_client* c = cs[rng() % cs.size()];
      if (c->closing != 0) continue;
      std::vector<std::string> filters;
      std::vector<int> qos;
      for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
        filters.push_back(random_filter(rng, how));
        qos.push_back(static_cast<int>(rng() % 2));
      }
      t.feed(c, filters_packet(0x82, c->protocol_level, filters, &qos));
      t.drain_all();
    } else if (op < 29) {
      mqtt_client* c = cs[rng() % cs.size()];
      if (c->closing != 0 || c->subs == nullptr) continue;
      std::vector<std::string> filters{c->subs->filter, random_filter(rng, how)};
      t.feed(c, filters_packet(0xA2, c->protocol_level, filters, nullptr));
      t.drain_all();
    } else if (op < 31) {
      // Closing but still linked, as between a handler and the loop's free pass.
      cs[rng() % cs.size()]->closing = 1;
    } else if (op < 34) {
      // The loop's free pass: unlinked, the will routed, then freed.
      mqtt_client* c = cs[rng() % cs.size()];
      client_list_unlink(c);
      c->closing = 1;
      bool will = c->will_flag != 0 && c->will != nullptr && c->will->topic[0] != '\0';
      std::string will_topic = will ? c->will->topic : "";
      c->sock.reset();  // free_client closes it before the will
      expectation e;
      if (will)
        e = plain_walk(will_topic, bytes{'l', 'a', 's', 't', ' ', 'w', 'o', 'r', 'd', 's'}, 1, 0);
      free_client(c);
      t.forget_freed();
      if (will) t.check(e, "will of " + will_topic);
    } else if (op < 36) {
      const uint32_t AFTER[] = {1, 1, 2, 3, 0};
      test_route_rebuild_after(AFTER[rng() % 5]);
    } else if (op < 38) {
      // A change the index is not told about, as code outside the handlers
      // may make: the index goes stale and the fan-outs walk or rebuild.
      routing_changed();
    } else {
      std::string topic = random_topic(rng, how);
      bytes payload(rng() % 20, static_cast<uint8_t>('0' + step % 10));
      int qos = static_cast<int>(rng() % 2);
      int retain = static_cast<int>(rng() % 2);
      expectation e = plain_walk(topic, payload, qos, retain);
      std::vector<route_hit>* hits = nullptr;
      if (route_index_lookup(topic.c_str(), &hits)) {
        ++indexed;
        ASSERT_EQ(hits->size(), e.hits.size()) << topic;
        for (size_t i = 0; i < hits->size(); ++i) {
          EXPECT_EQ((*hits)[i].client, e.hits[i].client) << topic << " hit " << i;
          EXPECT_EQ((*hits)[i].session, e.hits[i].session) << topic << " hit " << i;
          EXPECT_EQ((*hits)[i].sub, e.hits[i].sub) << topic << " hit " << i;
        }
      }
      dispatch_to_subscribers(topic.c_str(), payload.data(), payload.size(), qos, retain);
      t.check(e, "topic " + topic);
      ++messages;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Both roads were taken, and often.
  EXPECT_GT(indexed, messages / 3);
  EXPECT_LT(indexed, messages);
}

TEST_F(RouteIndex, SameDeliveriesAsThePlainWalk) {
  lock_guard lock(s_mutex);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    run_differential(*this, seed, shape::short_alike);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RouteIndex, SameDeliveriesAsThePlainWalkWithDeepWildcards) {
  lock_guard lock(s_mutex);
  for (uint32_t seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    run_differential(*this, seed, shape::deep_wildcards);
    if (HasFatalFailure()) return;
  }
}

// Many lists at once, built directly rather than through the handlers, so
// that the wildcard tree gets large and branchy: a few hundred clients and
// detached sessions with up to eight overlapping filters each (now and then
// the same text twice, and now and then a filter the subscribe check would
// refuse, as a stored list could hold), thousands of topics after each round
// of changes, and every lookup must find the same lists, in the same order,
// with the same first matching entry as matching each list in turn.
TEST_F(RouteIndex, SameHitsAsMatchingEveryListAtScale) {
  lock_guard lock(s_mutex);
  std::mt19937 rng(7);
  std::vector<mqtt_client*> records;
  auto add = [&](subscription** list, const std::string& filter) {
    subscription* sub = try_new<subscription>();
    ASSERT_NE(sub, nullptr);
    copy_text(sub->filter, filter.c_str());
    sub->qos = static_cast<int32_t>(rng() % 2);
    sub->next = *list;
    *list = sub;
  };
  const char* REFUSED[] = {"a/#/b", "a+/b", "#a", "+a/#", "a/b#"};
  auto refill = [&](subscription** list) {
    subscription_free_all(list);
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) {
      std::string f = rng() % 100 == 0 ? REFUSED[rng() % 5]
                      : rng() % 20 == 0 && *list != nullptr
                          ? std::string((*list)->filter)
                          : random_filter(rng, shape::deep_wildcards);
      add(list, f);
      if (HasFatalFailure()) return;
    }
  };
  for (int i = 0; i < 300; ++i) {
    mqtt_client* c = try_new<mqtt_client>();
    ASSERT_NE(c, nullptr);
    copy_text(c->client_id, ("direct-" + std::to_string(i)).c_str());
    client_list_insert(c);
    records.push_back(c);
    refill(&c->subs);
  }
  std::vector<mqtt_session*> sessions;
  for (int i = 0; i < 100; ++i) {
    mqtt_session* s = session_create(("held-" + std::to_string(i)).c_str());
    ASSERT_NE(s, nullptr);
    sessions.push_back(s);
    refill(&s->subs);
  }
  if (HasFatalFailure()) return;
  test_route_rebuild_after(1);
  for (int round = 0; round < 6 && !HasFailure(); ++round) {
    routing_changed();
    for (int k = 0; k < 3000 && !HasFailure(); ++k) {
      std::string topic = random_topic(rng, shape::deep_wildcards);
      std::vector<route_hit> want;
      for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
        if (const subscription* sub = plain_first_match(c->subs, topic.c_str()))
          want.push_back(route_hit{c, nullptr, sub});
      }
      for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
        if (const subscription* sub = plain_first_match(s->subs, topic.c_str()))
          want.push_back(route_hit{nullptr, s, sub});
      }
      std::vector<route_hit>* hits = nullptr;
      ASSERT_TRUE(route_index_lookup(topic.c_str(), &hits)) << topic;
      ASSERT_EQ(hits->size(), want.size()) << topic;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*hits)[i].client, want[i].client) << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].session, want[i].session) << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].sub, want[i].sub) << topic << " hit " << i;
      }
    }
    // A round of changes: some lists refilled, one client moved to the head.
    for (int n = 0; n < 40; ++n) {
      bool session = rng() % 4 == 0;
      refill(session ? &sessions[rng() % sessions.size()]->subs
                     : &records[rng() % records.size()]->subs);
    }
    mqtt_client* moved = records[rng() % records.size()];
    client_list_unlink(moved);
    client_list_insert(moved);
  }
  for (mqtt_client* c : records) {
    client_list_unlink(c);
    subscription_free_all(&c->subs);
    destroy(c);
  }
  routing_changed();
}

// The rules the tree must keep, case by case: one list, its filters in list
// order, a topic, and which filter is the list's first match (-1: none),
// from the index as from matching the list in turn.
TEST_F(RouteIndex, TreeKeepsTheMatchingRules) {
  struct rule_case {
    std::vector<std::string> filters;  // list order
    std::string topic;
    int first;
  };
  const std::vector<rule_case> CASES = {
      {{"#", "+/x", "+"}, "$SYS/x", -1},  // "$" topics: no wildcard first level
      {{"#", "$SYS/#"}, "$SYS/x", 1},     // but a literal "$" level matches
      {{"+/x", "$SYS/+"}, "$SYS/x", 1},
      {{"#"}, "a$/x", 0},     // "$" only counts as the first byte
      {{"a/b/#"}, "a/b", 0},  // "#" also matches the parent level
      {{"a/+/#"}, "a/b", 0},
      {{"a/#"}, "ab", -1},
      {{"a/+"}, "a/", 0},  // "+" takes an empty last level
      {{"a/+"}, "a", -1},
      {{"+/a", "/#"}, "/a", 0},  // an empty first level
      {{"/#"}, "/", 0},
      {{"a/+/b"}, "a//b", 0},  // an empty level inside
      {{"+/+"}, "a", -1},
      {{"+/+"}, "/", 0},
      {{"+"}, "a/b", -1},
      {{"a/b", "a/+", "#"}, "a/b", 0},  // list order decides, not the kind
      {{"a/+", "a/b", "#"}, "a/b", 0},
      {{"#", "a/+", "a/b"}, "a/b", 0},
      {{"x/+", "a/+/c", "a/b/c"}, "a/b/c", 1},
      {{"+/+/+", "a/#"}, "a/b", 1},
      {{"a/+/c/#", "a/b/c"}, "a/b/c", 0},
      // A filter the subscribe check refuses, from a stored list: matched
      // as the walk matches it ("#" there takes the rest of the topic).
      {{"a/b/#/c", "a/b/c"}, "a/b/c", 0},
  };
  lock_guard lock(s_mutex);
  test_route_rebuild_after(1);
  for (const rule_case& k : CASES) {
    SCOPED_TRACE(k.topic);
    mqtt_client* c = try_new<mqtt_client>();
    ASSERT_NE(c, nullptr);
    std::vector<const subscription*> order;
    for (auto f = k.filters.rbegin(); f != k.filters.rend(); ++f) {
      subscription* sub = try_new<subscription>();
      ASSERT_NE(sub, nullptr);
      copy_text(sub->filter, f->c_str());
      sub->next = c->subs;
      c->subs = sub;
    }
    for (const subscription* sub = c->subs; sub != nullptr; sub = sub->next) order.push_back(sub);
    client_list_insert(c);
    const subscription* want = k.first < 0 ? nullptr : order[static_cast<size_t>(k.first)];
    EXPECT_EQ(plain_first_match(c->subs, k.topic.c_str()), want);
    std::vector<route_hit>* hits = nullptr;
    ASSERT_TRUE(route_index_lookup(k.topic.c_str(), &hits));
    if (want == nullptr) {
      EXPECT_TRUE(hits->empty());
    } else {
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ((*hits)[0].client, c);
      EXPECT_EQ((*hits)[0].sub, want);
    }
    client_list_unlink(c);
    subscription_free_all(&c->subs);
    destroy(c);
  }
}

// The identifier counter wraps in the middle of a fan-out; QoS 1 copies of
// one encoding still carry their own identifiers at both levels, with QoS 0
// copies of the same level encoded in between.
TEST_F(RouteIndex, IdentifiersAcrossTheWrap) {
  lock_guard lock(s_mutex);
  for (uint32_t after : {1u, 0u}) {
    test_route_rebuild_after(after);
    for (int i = 0; i < 12; ++i) {
      int level = (i / 2) % 2 == 0 ? 4 : 5;
      mqtt_client* c = connect(level, "w" + std::to_string(i), true, nullptr);
      ASSERT_NE(c, nullptr);
      std::vector<int> qos{i % 3 == 1 ? 0 : 1};
      feed(c, filters_packet(0x82, level, {i % 5 == 0 ? "wrap/+" : "wrap/x"}, &qos));
    }
    drain_all();
    s_out_pkt_id = 65533;
    bytes payload{'p'};
    expectation e = plain_walk("wrap/x", payload, 1, 0);
    dispatch_to_subscribers("wrap/x", payload.data(), payload.size(), 1, 0);
    check(e, "wrap");
    EXPECT_EQ(s_out_pkt_id, 6);  // eight QoS 1 copies: 65533 to 65535, then 1 to 5
  }
}

// A stale index is never read: with rebuilding switched off every message
// takes the plain walk, and a rebuild happens only when asked for.
TEST_F(RouteIndex, RebuildsOnlyAfterChangesAndWhenAllowed) {
  lock_guard lock(s_mutex);
  std::vector<int> qos{0};
  mqtt_client* c = connect(4, "one", true, nullptr);
  ASSERT_NE(c, nullptr);
  feed(c, filters_packet(0x82, 4, {"k/1"}, &qos));
  routing_changed();  // a change made without telling the index
  std::vector<route_hit>* hits = nullptr;
  test_route_rebuild_after(0);
  EXPECT_FALSE(route_index_lookup("k/1", &hits));
  test_route_rebuild_after(2);
  uint64_t before = route_index_rebuilds();
  EXPECT_TRUE(route_index_lookup("k/1", &hits));  // the second stale lookup rebuilds
  EXPECT_EQ(route_index_rebuilds(), before + 1);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].client, c);
  EXPECT_TRUE(route_index_lookup("k/1", &hits));
  EXPECT_EQ(route_index_rebuilds(), before + 1);  // nothing changed
  // A change the index is not told about (the list emptied directly, as
  // code outside the handlers may do) leaves it stale until rebuilt.
  subscription_free_all(&c->subs);
  EXPECT_FALSE(route_index_lookup("k/1", &hits));
  EXPECT_TRUE(route_index_lookup("k/1", &hits));
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(route_index_rebuilds(), before + 2);
}

// Subscription churn through the handlers and the loop's free pass is
// followed in place: after each change the index is current without a
// rebuild, and every lookup finds what the plain walk does.
TEST_F(RouteIndex, FollowsChurnInPlace) {
  lock_guard lock(s_mutex);
  std::vector<int> q1{1};
  std::vector<int> q0{0};
  std::vector<int> q10{1, 0};
  mqtt_client* a = connect(4, "a", true, nullptr);
  mqtt_client* b = connect(4, "b", false, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  feed(a, filters_packet(0x82, 4, {"k/1", "k/+"}, &q10));
  feed(b, filters_packet(0x82, 4, {"k/#"}, &q0));
  drain_all();
  test_route_rebuild_after(1);
  std::vector<route_hit>* hits = nullptr;
  ASSERT_TRUE(route_index_lookup("k/1", &hits));  // built here
  const uint64_t rebuilds = route_index_rebuilds();

  const std::vector<std::string> TOPICS = {"k/1", "k/2", "k", "k/1/x", "m/1", "$SYS/k", "n/k/1"};
  auto same_as_plain_walk = [&](const std::string& what) REQUIRES(s_mutex) {
    for (const std::string& topic : TOPICS) {
      expectation e = plain_walk(topic, bytes{}, 0, 0);
      ASSERT_TRUE(route_index_lookup(topic.c_str(), &hits)) << what << ", " << topic;
      ASSERT_EQ(hits->size(), e.hits.size()) << what << ", " << topic;
      for (size_t i = 0; i < hits->size(); ++i) {
        EXPECT_EQ((*hits)[i].client, e.hits[i].client) << what << ", " << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].session, e.hits[i].session) << what << ", " << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].sub, e.hits[i].sub) << what << ", " << topic << " hit " << i;
      }
    }
  };
  auto free_pass = [&](mqtt_client* c) REQUIRES(s_mutex) {
    client_list_unlink(c);
    c->closing = 1;
    free_client(c);
    forget_freed();
  };
  mqtt_client* c = nullptr;
  struct step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<step> STEPS = {
      {"exact filter added", [&] { feed(a, filters_packet(0x82, 4, {"m/1"}, &q0)); }},
      {"wildcard filter added ahead of a matching one",
       [&] { feed(a, filters_packet(0x82, 4, {"+/1"}, &q0)); }},
      {"filter in a new branch", [&] { feed(b, filters_packet(0x82, 4, {"n/+/1"}, &q1)); }},
      {"unsubscribe from the middle of a list",
       [&] { feed(a, filters_packet(0xA2, 4, {"k/+"}, nullptr)); }},
      {"new connection", [&] { c = connect(4, "c", true, nullptr); }},
      {"new connection subscribes", [&] { feed(c, filters_packet(0x82, 4, {"#"}, &q0)); }},
      {"clean connection freed", [&] { free_pass(c); }},
      {"persistent connection freed: its list goes to the session", [&] { free_pass(b); }},
      {"persistent connection back: the list returns",
       [&] { b = connect(4, "b", false, nullptr); }},
      {"last filter of a list removed",
       [&] {
         feed(b, filters_packet(0xA2, 4, {"k/#", "n/+/1"}, nullptr));
       }},
  };
  for (const step& s : STEPS) {
    uint64_t followed = route_index_followed();
    s.run();
    drain_all();
    if (HasFatalFailure()) return;
    EXPECT_GT(route_index_followed(), followed) << s.what;
    same_as_plain_walk(s.what);
    if (HasFatalFailure()) return;
    EXPECT_EQ(route_index_rebuilds(), rebuilds) << s.what;
  }
}

// Lists of every size come and go through the handlers and the free pass,
// so that the index files lists into blocks freed by others of the same
// size, and into fresh ones past the sizes it keeps for reuse; after every
// change it is current without a rebuild and finds what the plain walk does.
TEST_F(RouteIndex, FollowsListsOfEverySizeInPlace) {
  lock_guard lock(s_mutex);
  test_route_rebuild_after(1);
  const std::vector<size_t> SIZES = {1, 2, 9, 64, 65, 80, 9, 1, 64};
  // n distinct filters, exact and wildcard, whose kinds shift with the
  // salt: lists overlap each other, and a topic often matches a list twice.
  auto filters_of = [](size_t n, size_t salt) {
    std::vector<std::string> f;
    for (size_t k = 0; k < n; ++k) {
      std::string id = std::to_string(k);
      switch ((k * 7 + salt) % 4) {
        case 0:
          f.push_back("s/" + id);
          break;
        case 1:
          f.push_back("s/+/" + id);
          break;
        case 2:
          f.push_back("s/" + id + "/#");
          break;
        default:
          f.push_back("u/" + id + "/+");
      }
    }
    return f;
  };
  const std::vector<std::string> TOPICS = {"s/0",   "s/3",    "s/1/2", "s/70/x", "s/70",
                                           "u/5/x", "u/70/y", "s",     "v"};
  std::vector<route_hit>* hits = nullptr;
  ASSERT_TRUE(route_index_lookup("s/0", &hits));  // built here
  const uint64_t rebuilds = route_index_rebuilds();
  auto same_as_plain_walk = [&](const std::string& what) REQUIRES(s_mutex) {
    for (const std::string& topic : TOPICS) {
      expectation e = plain_walk(topic, bytes{}, 0, 0);
      ASSERT_TRUE(route_index_lookup(topic.c_str(), &hits)) << what << ", " << topic;
      ASSERT_EQ(hits->size(), e.hits.size()) << what << ", " << topic;
      for (size_t i = 0; i < hits->size(); ++i) {
        EXPECT_EQ((*hits)[i].client, e.hits[i].client) << what << ", " << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].session, e.hits[i].session) << what << ", " << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].sub, e.hits[i].sub) << what << ", " << topic << " hit " << i;
      }
    }
  };
  std::vector<mqtt_client*> live;
  for (size_t round = 0; round < SIZES.size(); ++round) {
    std::string what = "round " + std::to_string(round) + ", " + std::to_string(SIZES[round]);
    mqtt_client* c = connect(4, "size" + std::to_string(round), true, nullptr);
    ASSERT_NE(c, nullptr) << what;
    std::vector<std::string> filters = filters_of(SIZES[round], round);
    std::vector<int> qos(filters.size(), static_cast<int>(round % 2));
    feed(c, filters_packet(0x82, 4, filters, &qos));
    drain_all();
    live.push_back(c);
    same_as_plain_walk(what + " subscribed");
    if (HasFatalFailure()) return;
    // Every other round the oldest list goes, leaving its block free.
    if (round % 2 == 1) {
      mqtt_client* gone = live.front();
      live.erase(live.begin());
      client_list_unlink(gone);
      gone->closing = 1;
      free_client(gone);
      forget_freed();
      same_as_plain_walk(what + " freed");
      if (HasFatalFailure()) return;
    }
    // And a filter leaves the middle of the newest list.
    if (filters.size() > 2) {
      feed(c, filters_packet(0xA2, 4, {filters[filters.size() / 2]}, nullptr));
      drain_all();
      same_as_plain_walk(what + " unsubscribed");
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(route_index_rebuilds(), rebuilds);
}

// A SUBSCRIBE and an UNSUBSCRIBE handled three filters per loop iteration:
// after every slice the index, told only what the slice added or removed,
// is current without a rebuild and finds what the plain walk does, new
// entries ahead of the list's older ones and replaced entries in place.
TEST_F(RouteIndex, FollowsRequestsHandledInSlices) {
  lock_guard lock(s_mutex);
  test_route_rebuild_after(1);
  std::vector<int> q0{0, 0, 0, 0};
  mqtt_client* a = connect(4, "a", true, nullptr);
  mqtt_client* b = connect(4, "b", true, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  feed(a, filters_packet(0x82, 4, {"s/1", "s/+/2", "u/#", "k/1"}, &q0));
  feed(b, filters_packet(0x82, 4, {"s/#", "s/1"}, &q0));
  drain_all();
  std::vector<route_hit>* hits = nullptr;
  ASSERT_TRUE(route_index_lookup("s/1", &hits));  // built here
  const uint64_t rebuilds = route_index_rebuilds();
  test_request_slice(3);
  const std::vector<std::string> TOPICS = {"s/1", "s/2", "s/1/2", "s/7/2", "u/5/x", "k/1", "v"};
  auto same_as_plain_walk = [&](const std::string& what) REQUIRES(s_mutex) {
    for (const std::string& topic : TOPICS) {
      expectation e = plain_walk(topic, bytes{}, 0, 0);
      ASSERT_TRUE(route_index_lookup(topic.c_str(), &hits)) << what << ", " << topic;
      ASSERT_EQ(hits->size(), e.hits.size()) << what << ", " << topic;
      for (size_t i = 0; i < hits->size(); ++i) {
        EXPECT_EQ((*hits)[i].client, e.hits[i].client) << what << ", " << topic << " hit " << i;
        EXPECT_EQ((*hits)[i].sub, e.hits[i].sub) << what << ", " << topic << " hit " << i;
      }
    }
  };
  // Held filters again (replaced in place), new exact and wildcard ones
  // matching the same topics, an invalid one; then most of them removed,
  // some never held.
  const std::vector<std::string> SUBSCRIBED = {"s/2",   "s/+/2", "s/1",   "+/1", "s/#",   "bad/#/x",
                                               "k/+",   "u/5/x", "s/7/2", "#",   "v",     "s/+",
                                               "u/+/x", "k/#",   "s/1/2", "+/+", "+/+/2", "u/#"};
  const std::vector<std::string> UNSUBSCRIBED = {"s/1", "#",   "nope",  "s/+/2", "k/+", "v",
                                                 "u/#", "+/1", "s/1/2", "gone",  "s/#"};
  const std::vector<int> qos(SUBSCRIBED.size(), 0);
  const std::vector<bytes> REQUESTS = {filters_packet(0x82, 4, SUBSCRIBED, &qos),
                                       filters_packet(0xA2, 4, UNSUBSCRIBED, nullptr)};
  for (const bytes& request : REQUESTS) {
    const std::string kind = request[0] == 0x82 ? "SUBSCRIBE" : "UNSUBSCRIBE";
    int slices = 0;
    const uint64_t followed = route_index_followed();
    for (;;) {
      size_t consumed = 0;
      const int r = process_single_mqtt_packet(a, request.data(), request.size(), &consumed);
      slices += 1;
      const std::string what = kind + " slice " + std::to_string(slices);
      same_as_plain_walk(what);
      if (HasFatalFailure()) return;
      EXPECT_EQ(route_index_rebuilds(), rebuilds) << what;
      if (r != 0) {
        EXPECT_EQ(r, 1) << what;
        EXPECT_EQ(a->task, nullptr) << what;
        break;
      }
      ASSERT_NE(a->task, nullptr) << what;
      ASSERT_LT(slices, 100) << kind;
    }
    // Three filters at a time, every slice followed in place.
    const int filter_slices = request[0] == 0x82 ? 6 : 4;
    EXPECT_GE(slices, filter_slices) << kind;
    EXPECT_GE(route_index_followed(), followed + static_cast<uint64_t>(filter_slices)) << kind;
    drain_all();
  }
  test_request_slice(0);
}

}  // namespace
}  // namespace bvm
