// The groups are gathered from the lists rather than kept up to date change
// by change, like the subscription index: a gathering after a change reads
// only the lists, so it cannot drift from them. Only the cursors outlive a
// gathering, so turns go on across members joining and leaving.
#include "routing/shared_groups.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/no_destructor.h"
#include "message/subscription.h"
#include "net/backlog.h"
#include "net/client.h"
#include "security/security.h"
#include "session/receive_window.h"
#include "session/session.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

struct group {
  std::string text;    // "$share/NAME/FILTER", the key of the group
  std::string filter;  // FILTER, which topics are matched against
  std::vector<route_hit> members;
  size_t cursor = 0;  // where the next turn starts
};

struct groups_state {
  uint64_t built = 0;  // routing generation gathered; 0 = none
  const mqtt_client* clients_head = nullptr;
  const mqtt_session* sessions_head = nullptr;
  std::vector<group> groups;
  std::vector<route_hit> picked;  // the last pick's result; room for every group
};

groups_state& state() noexcept REQUIRES(s_mutex) {
  static no_destructor<groups_state> s;
  return *s;
}

void add_members(std::vector<group>& groups, std::unordered_map<std::string_view, size_t>& by_text,
                 const std::unordered_map<std::string, size_t>& cursors, mqtt_client* c,
                 mqtt_session* s, const subscription* list) REQUIRES(s_mutex) {
  for (const subscription* sub = list; sub != nullptr; sub = sub->next) {
    if (!subscription_is_shared(*sub)) continue;
    auto [at, added] = by_text.try_emplace(std::string_view(sub->filter_text()), groups.size());
    if (added) {
      group& g = groups.emplace_back();
      g.text = sub->filter_text();
      g.filter = sub->filter_text() + sub->share_at;
      if (auto old = cursors.find(g.text); old != cursors.end()) g.cursor = old->second;
    }
    groups[at->second].members.push_back(route_hit{c, s, sub});
  }
}

bool gather(groups_state& x, uint64_t gen) noexcept REQUIRES(s_mutex) {
  x.built = 0;
  try {
    std::unordered_map<std::string, size_t> cursors;
    for (const group& g : x.groups) cursors.emplace(g.text, g.cursor);
    std::vector<group> groups;
    std::unordered_map<std::string_view, size_t> by_text;
    for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
      add_members(groups, by_text, cursors, c, nullptr, c->subs);
    }
    for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      add_members(groups, by_text, cursors, nullptr, s, s->subs);
    }
    // A turn past the end (members left) starts again from the first.
    for (group& g : groups) g.cursor %= g.members.size();
    x.picked.reserve(groups.size());
    x.groups = std::move(groups);
  } catch (...) {
    return false;  // memory is short: the groups miss this message
  }
  x.built = gen;
  x.clients_head = s_clients;
  x.sessions_head = s_sessions;
  return true;
}

bool make_current(groups_state& x) noexcept REQUIRES(s_mutex) {
  const uint64_t gen = routing_generation();
  if (x.built == gen && x.clients_head == s_clients && x.sessions_head == s_sessions) return true;
  return gather(x, gen);
}

int effective_qos(const route_hit& h, int qos) noexcept {
  return qos < h.sub->qos ? qos : h.sub->qos;
}

bool output_has_room(const mqtt_client* c, size_t packet_size) noexcept REQUIRES(s_mutex) {
  const auto bound = static_cast<size_t>(s_settings.max_client_output);
  const size_t pending = c->pending_output() + backlog_held_bytes(c);
  return pending < bound && packet_size <= bound - pending;
}

// 1: connected, may read, with room in its output and its window.
bool takes_it_now(const route_hit& h, const char* topic, int qos, size_t packet_size) noexcept
    REQUIRES(s_mutex) {
  mqtt_client* c = h.client;
  if (c == nullptr || !c->live()) return false;
  if (!acl_permits(c, topic, acl_operation::read)) return false;
  if (!output_has_room(c, packet_size)) return false;
  return effective_qos(h, qos) == 0 || !window_full(c);
}

// 2: a persistent session that keeps the message for later.
bool keeps_it_for_later(const route_hit& h, const char* topic, int qos) noexcept REQUIRES(s_mutex) {
  if (effective_qos(h, qos) == 0) return false;  // QoS 0 is not queued
  if (h.client == nullptr) return h.session->owner == nullptr;
  mqtt_client* c = h.client;
  if (c->session == nullptr) return false;
  if (!acl_permits(c, topic, acl_operation::read)) return false;
  return !c->live() || window_full(c);
}

// 3: connected and may read.
bool is_a_reader(const route_hit& h, const char* topic) noexcept REQUIRES(s_mutex) {
  return h.client != nullptr && h.client->live() &&
         acl_permits(h.client, topic, acl_operation::read);
}

bool qualifies(int pass, const route_hit& h, const char* topic, int qos,
               size_t packet_size) noexcept REQUIRES(s_mutex) {
  switch (pass) {
    case 0:
      return takes_it_now(h, topic, qos, packet_size);
    case 1:
      return keeps_it_for_later(h, topic, qos);
    default:
      return is_a_reader(h, topic);
  }
}

}  // namespace

const std::vector<route_hit>& shared_groups_pick(const char* topic, int qos,
                                                 size_t packet_size) noexcept {
  groups_state& x = state();
  x.picked.clear();
  if (!make_current(x)) return x.picked;
  for (group& g : x.groups) {
    if (mqtt_topic_matches(g.filter.c_str(), topic) == 0) continue;
    const size_t n = g.members.size();
    for (int pass = 0; pass < 3; ++pass) {
      size_t k = 0;
      while (k < n && !qualifies(pass, g.members[(g.cursor + k) % n], topic, qos, packet_size)) {
        ++k;
      }
      if (k == n) continue;
      const size_t chosen = (g.cursor + k) % n;
      g.cursor = (chosen + 1) % n;
      x.picked.push_back(g.members[chosen]);  // within the capacity reserved
      break;
    }
  }
  return x.picked;
}

}  // namespace bvm
