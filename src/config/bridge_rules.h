// Which messages a bridge carries and under which names.
//
// A rule is {direction, pattern, qos, local prefix, remote prefix}. Its local
// filter is local_prefix + pattern, its remote filter remote_prefix +
// pattern (the prefixes are plain text, normally ending in "/").
//   out:  a message published here whose topic matches the local filter goes
//         upstream; the local prefix is taken off its topic and the remote
//         prefix put on.
//   in:   the bridge subscribes upstream to the remote filter; a message
//         arriving on a matching topic has the remote prefix taken off and
//         the local prefix put on before it is published here.
//   both: the two at once.
// An empty pattern maps one topic: local_prefix here is remote_prefix there,
// and then both prefixes must be given. A carried message keeps the lower of
// its own QoS and the rule's, as a subscription at the rule's QoS would.
// Where several rules match, the first one in the list decides, so a message
// crosses a bridge once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bvm {

enum class bridge_direction : uint8_t { out, in, both };

struct bridge_rule {
  bridge_direction direction = bridge_direction::out;
  std::string pattern;
  uint8_t qos = 0;
  std::string local_prefix;
  std::string remote_prefix;
};

// Null when the rule can be used, else what is wrong with it: a QoS above 2,
// a prefix with a wildcard or a NUL byte, a pattern or full filter that is
// not a well-formed topic filter, an empty pattern without both prefixes.
const char* bridge_rule_problem(const bridge_rule& rule) noexcept;

struct bridge_route {
  std::string topic;  // the topic on the other side
  uint8_t qos = 0;    // min(message QoS, rule QoS)
  size_t rule = 0;    // index of the rule that decided
};

// Where a message published here on local_topic goes upstream, or nothing.
std::optional<bridge_route> bridge_route_out(std::span<const bridge_rule> rules,
                                             std::string_view local_topic, uint8_t qos);
// Under which local topic a message that arrived from upstream is published
// here, or nothing (it matches no in/both rule: a stray delivery).
std::optional<bridge_route> bridge_route_in(std::span<const bridge_rule> rules,
                                            std::string_view remote_topic, uint8_t qos);

struct bridge_subscription {
  std::string filter;
  uint8_t qos = 0;
  bool operator==(const bridge_subscription&) const = default;
};
// The subscriptions the bridge makes upstream (remote filters of in/both
// rules) and here (local filters of out/both rules), in rule order, each
// filter once at the highest QoS asked for it.
std::vector<bridge_subscription> bridge_remote_subscriptions(std::span<const bridge_rule> rules);
std::vector<bridge_subscription> bridge_local_subscriptions(std::span<const bridge_rule> rules);

// Loop prevention: a message remembers the bridge it arrived over (empty
// when a local client or the host published it). It never goes back out
// over that same bridge, or two brokers bridging the same topic both ways
// would pass it back and forth for ever.
inline bool bridge_may_forward(std::string_view origin_bridge,
                               std::string_view bridge_name) noexcept {
  return origin_bridge.empty() || origin_bridge != bridge_name;
}

}  // namespace bvm
