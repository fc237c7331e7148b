// Routing cost against the number of subscriptions: every client holds ten
// filters, nine exact and one wildcard filter (a tenth of all filters) at
// one of five shapes and depths, and each message reaches exactly one
// client. The same layout over 100 clients (1,000 subscriptions) and 10,000
// clients (100,000 subscriptions) shows how the cost per message grows with
// filters that do not match the topic.
//
// The records are live but marked as having a broken socket, so a delivery
// stops before any system call: the figure is the broker's matching and
// encoding. Each record holds its own descriptor on /dev/null, which nothing
// writes to.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/text.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/socket.h"
#include "routing/membership.h"
#include "routing/route.h"
#include "routing/route_index.h"
#include "routing/routing_change.h"
#include "state/state.h"

namespace bvm {
namespace {

constexpr int FILTERS_PER_CLIENT = 10;

// The one wildcard filter of client i; the first two shapes match the
// client's own topics, the others never match what the benchmark sends.
std::string wildcard_filter(int i) {
  std::string id = std::to_string(i);
  switch (i % 5) {
    case 0:
      return "fleet/" + id + "/+";
    case 1:
      return "fleet/" + id + "/#";
    case 2:
      return "site/" + std::to_string(i % 100) + "/+/temp";
    case 3:
      return "+/" + id + "/alarm";
    default:
      return "region/" + std::to_string(i % 10) + "/fleet/" + id + "/+/+/#";
  }
}

struct scale_set {
  std::vector<mqtt_client*> clients;

  static bool add_subscription(mqtt_client* c, const std::string& filter) {
    subscription* s = try_new<subscription>();
    if (s == nullptr) return false;
    copy_text(s->filter, filter.c_str());
    s->qos = 0;
    s->next = c->subs;
    c->subs = s;
    return true;
  }

  bool build(int count) REQUIRES(s_mutex) {
    for (int i = 0; i < count; ++i) {
      int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      mqtt_client* c = try_new<mqtt_client>();
      if (c == nullptr) {
        ::close(fd);
        return false;
      }
      c->sock = os::unique_fd(fd);
      c->connected = 1;
      c->protocol_level = 4;
      c->out_broken = 1;
      copy_text(c->client_id, ("scale-" + std::to_string(i)).c_str());
      clients.push_back(c);
      client_list_insert(c);
      // The wildcard filter first, so that it ends up last in the list and
      // the exact filters are tried before it by a plain walk.
      bool ok = add_subscription(c, wildcard_filter(i));
      for (int k = 0; k + 1 < FILTERS_PER_CLIENT && ok; ++k) {
        ok = add_subscription(c, "fleet/" + std::to_string(i) + "/m" + std::to_string(k));
      }
      if (!ok) return false;
    }
    routing_changed();
    return true;
  }

  void tear_down() REQUIRES(s_mutex) {
    for (mqtt_client* c : clients) {
      client_list_unlink(c);
      subscription_free_all(&c->subs);
      destroy(c);
    }
    clients.clear();
    routing_changed();
  }
};

// Topics spread over every client so the lookups do not stay in one corner
// of the index; each reaches one client through an exact filter.
std::vector<std::string> scale_topics(int count) {
  std::vector<std::string> topics;
  for (int n = 0; n < 4096; ++n) {
    int client =
        static_cast<int>((static_cast<uint64_t>(n) * 2654435761u) % static_cast<uint64_t>(count));
    topics.push_back("fleet/" + std::to_string(client) + "/m" + std::to_string(n % 9));
  }
  return topics;
}

// Arg: number of clients (ten filters each).
void BM_route_scale(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  static constexpr uint8_t PAYLOAD[16] = {};
  lock_guard lock(s_mutex);
  scale_set set;
  if (s_clients != nullptr || !set.build(count)) {
    set.tear_down();
    state.SkipWithError("could not create the clients (descriptor limit?)");
    return;
  }
  std::vector<std::string> topics = scale_topics(count);
  size_t n = 0;
  // The first dispatches build the index; they are not timed.
  for (int i = 0; i < 8; ++i) dispatch_to_subscribers(topics[0].c_str(), PAYLOAD, 0, 0, 0);
  uint64_t rebuilds = route_index_rebuilds();
  for (auto _ : state) {
    dispatch_to_subscribers(topics[n].c_str(), PAYLOAD, sizeof PAYLOAD, 0, 0);
    n = (n + 1) % topics.size();
  }
  uint64_t delivered = 0;
  for (mqtt_client* c : set.clients) delivered += c->conn_msgs_out;
  bool rebuilt = route_index_rebuilds() != rebuilds;
  set.tear_down();
  if (rebuilt) state.SkipWithError("the index was rebuilt during the run");
  state.SetLabel(std::to_string(count * FILTERS_PER_CLIENT) + " subscriptions");
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries/msg"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations() + 8);
}
BENCHMARK(BM_route_scale)->ArgName("clients")->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A dispatch right after a change to the lists of the same layout: with
// rebuild 0 the plain walk over every list, with rebuild 1 the index rebuilt
// and then consulted. This is what subscription churn (a connect storm, a
// burst of subscribes between messages) costs per message.
void BM_route_scale_after_change(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  bool rebuild = state.range(1) != 0;
  static constexpr uint8_t PAYLOAD[16] = {};
  lock_guard lock(s_mutex);
  scale_set set;
  if (s_clients != nullptr || !set.build(count)) {
    set.tear_down();
    state.SkipWithError("could not create the clients (descriptor limit?)");
    return;
  }
  std::string topic = "fleet/" + std::to_string(count / 2) + "/m3";
  test_route_rebuild_after(rebuild ? 1 : 0);
  for (auto _ : state) {
    routing_changed();
    dispatch_to_subscribers(topic.c_str(), PAYLOAD, sizeof PAYLOAD, 0, 0);
  }
  test_route_rebuild_after(4);
  set.tear_down();
  state.SetLabel(std::to_string(count * FILTERS_PER_CLIENT) + " subscriptions, " +
                 (rebuild ? "rebuild+lookup" : "plain walk"));
}
BENCHMARK(BM_route_scale_after_change)
    ->ArgNames({"clients", "rebuild"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Subscription churn at scale: before each dispatch one client gains a
// filter or loses the one it gained, as a SUBSCRIBE or UNSUBSCRIBE handler
// changes its list. With follow 1 the index is told (routing_change_begin/
// end, what the handlers do) and follows in place; with follow 0 it is not,
// and is rebuilt at the next dispatch. Args: clients, follow.
void BM_route_scale_churn(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  bool follow = state.range(1) != 0;
  static constexpr uint8_t PAYLOAD[16] = {};
  lock_guard lock(s_mutex);
  scale_set set;
  if (s_clients != nullptr || !set.build(count)) {
    set.tear_down();
    state.SkipWithError("could not create the clients (descriptor limit?)");
    return;
  }
  std::vector<std::string> topics = scale_topics(count);
  test_route_rebuild_after(1);
  for (int i = 0; i < 2; ++i) dispatch_to_subscribers(topics[0].c_str(), PAYLOAD, 0, 0, 0);
  uint64_t rebuilds = route_index_rebuilds();
  size_t n = 0;
  bool ok = true;
  for (auto _ : state) {
    mqtt_client* c = set.clients[(n / 2) % set.clients.size()];
    std::string filter = "churn/" + std::to_string(n / 2) + "/+";
    routing_change change = routing_change_begin();
    if (n % 2 == 0) {
      ok = ok && scale_set::add_subscription(c, filter);
      routing_changed();
    } else {
      ok = ok && subscription_remove(&c->subs, filter.c_str());
    }
    if (follow) routing_change_end(change, c, nullptr);
    dispatch_to_subscribers(topics[n % topics.size()].c_str(), PAYLOAD, sizeof PAYLOAD, 0, 0);
    n += 1;
  }
  uint64_t rebuilt = route_index_rebuilds() - rebuilds;
  test_route_rebuild_after(4);
  set.tear_down();
  if (!ok) state.SkipWithError("a churn filter could not be added or removed");
  state.SetLabel(std::to_string(count * FILTERS_PER_CLIENT) + " subscriptions, " +
                 (follow ? "followed in place" : "rebuilt"));
  state.counters["rebuilds/change"] =
      static_cast<double>(rebuilt) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_route_scale_churn)
    ->ArgNames({"clients", "follow"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bvm
