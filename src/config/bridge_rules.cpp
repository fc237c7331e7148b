/*
 * Checks bridge rules and applies them: maps a topic from one side of a bridge to the other and
 * lists the subscriptions each side needs. bridge_route_out and bridge_route_in share remap,
 * passing the local or the remote prefix as the near side, and stop at the first rule in list
 * order that matches in the wanted direction. The two subscription lists share subscriptions,
 * which joins each rule's prefix and pattern and merges equal filters. bridge_rule_problem checks
 * prefixes for wildcards and NUL bytes and checks that the joined filters are well formed.
 */
#include "config/bridge_rules.h"

#include <algorithm>

#include "topic/rule_match.h"

namespace bvm {
namespace {

bool plain_text(std::string_view s) noexcept {
  // The view is built with length 3 so '\0' is part of the set; a plain "+#" literal would stop at
  // its NUL.
  return s.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

// both counts as out and as in.
bool goes_out(bridge_direction d) noexcept { return d != bridge_direction::in; }
bool comes_in(bridge_direction d) noexcept { return d != bridge_direction::out; }

// The topic on the far side when `topic` matches near_prefix + pattern: the
// near prefix swapped for the far one. A filter ending in "/#" also matches
// its parent level, which may be shorter than the near prefix; such a topic
// has no place under the far prefix and is not carried.
std::optional<std::string> remap(const bridge_rule& r, std::string_view near_prefix,
                                 std::string_view far_prefix, std::string_view topic) {
  // An empty pattern maps one exact topic: with local "a/b" and remote "x/y", out maps "a/b" to
  // "x/y" and nothing else.
  if (r.pattern.empty()) {
    if (topic != near_prefix) return std::nullopt;
    return std::string(far_prefix);
  }
  std::string filter(near_prefix);
  filter += r.pattern;
  if (!topic_filter_match(filter, topic)) return std::nullopt;
  // A match alone does not prove the prefix: filter "a/b/#" also matches "a/b", which is shorter
  // than near prefix "a/b/", so that topic is dropped here.
  if (topic.substr(0, near_prefix.size()) != near_prefix) return std::nullopt;
  std::string out(far_prefix);
  // With local "plant/", pattern "sensors/#" and remote "site7/", "plant/sensors/t1" becomes
  // "site7/sensors/t1".
  out += topic.substr(near_prefix.size());
  if (out.empty()) return std::nullopt;  // "a/" under "a/#" with no far prefix: no topic name
  return out;
}

std::vector<bridge_subscription> subscriptions(std::span<const bridge_rule> rules, bool remote) {
  std::vector<bridge_subscription> out;
  for (const bridge_rule& r : rules) {
    if (remote ? !comes_in(r.direction) : !goes_out(r.direction)) continue;
    std::string filter = remote ? r.remote_prefix : r.local_prefix;
    filter += r.pattern;
    // The linear search keeps first-seen rule order; rules giving "x/#" at qos 0 and 2 yield one
    // subscription at qos 2.
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const bridge_subscription& s) { return s.filter == filter; });
    if (same == out.end()) {
      out.push_back(bridge_subscription{std::move(filter), r.qos});
    } else {
      same->qos = std::max(same->qos, r.qos);
    }
  }
  return out;
}

}  // namespace

const char* bridge_rule_problem(const bridge_rule& rule) noexcept {
  // The first problem found is returned, checked in this order.
  if (rule.qos > 2) return "qos must be 0, 1 or 2";
  if (!plain_text(rule.local_prefix)) return "local_prefix may not hold '+', '#' or a NUL byte";
  if (!plain_text(rule.remote_prefix)) return "remote_prefix may not hold '+', '#' or a NUL byte";
  // An empty pattern skips the filter checks; the topic is then the bare prefix, already free of
  // wildcards.
  if (rule.pattern.empty()) {
    if (rule.local_prefix.empty() || rule.remote_prefix.empty()) {
      return "an empty pattern maps one topic and needs both prefixes";
    }
    return nullptr;
  }
  if (!topic_filter_well_formed(rule.pattern)) return "pattern is not a valid topic filter";
  // Concatenation can throw bad_alloc in this noexcept function, so the catch turns it into a
  // message. The joined filters are checked because a prefix without a trailing '/' such as "a"
  // with pattern "#" gives "a#", where '#' is not a whole level.
  try {
    if (!topic_filter_well_formed(rule.local_prefix + rule.pattern) ||
        !topic_filter_well_formed(rule.remote_prefix + rule.pattern)) {
      return "prefix and pattern together are not a valid topic filter (end the prefix in '/')";
    }
  } catch (...) {
    return "out of memory";
  }
  return nullptr;
}

std::optional<bridge_route> bridge_route_out(std::span<const bridge_rule> rules,
                                             std::string_view local_topic, uint8_t qos) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const bridge_rule& r = rules[i];
    if (!goes_out(r.direction)) continue;
    if (auto topic = remap(r, r.local_prefix, r.remote_prefix, local_topic)) {
      // The message's QoS is capped by the rule's, and i tells the caller which rule decided.
      return bridge_route{std::move(*topic), std::min(qos, r.qos), i};
    }
  }
  return std::nullopt;
}

std::optional<bridge_route> bridge_route_in(std::span<const bridge_rule> rules,
                                            std::string_view remote_topic, uint8_t qos) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const bridge_rule& r = rules[i];
    if (!comes_in(r.direction)) continue;
    // The same first-match search as bridge_route_out with the sides swapped: the remote prefix is
    // taken off and the local one put on.
    if (auto topic = remap(r, r.remote_prefix, r.local_prefix, remote_topic)) {
      return bridge_route{std::move(*topic), std::min(qos, r.qos), i};
    }
  }
  return std::nullopt;
}

std::vector<bridge_subscription> bridge_remote_subscriptions(std::span<const bridge_rule> rules) {
  return subscriptions(rules, true);
}

std::vector<bridge_subscription> bridge_local_subscriptions(std::span<const bridge_rule> rules) {
  return subscriptions(rules, false);
}

}  // namespace bvm
