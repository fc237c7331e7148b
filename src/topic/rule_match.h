// Matching a topic name against the filter of a rule: the access rules and
// the bridges' topic rules, which hold their texts with lengths. The same
// rules as the subscription matcher (topic/subscription_match.h), which
// works on the C texts of subscriptions: levels split at "/", "+" is one
// whole level (an empty one too), "#" as the last level matches the rest
// including the parent ("a/#" matches "a"), and a topic beginning with "$"
// is not matched by a wildcard in the first level.
#pragma once

#include <string_view>

namespace bvm {

[[nodiscard]] bool topic_filter_match(std::string_view filter, std::string_view topic) noexcept;

// True for a filter a rule may hold: not empty, no NUL byte, "#" only as the
// whole last level, "+" only as a whole level.
[[nodiscard]] bool topic_filter_well_formed(std::string_view filter) noexcept;

}  // namespace bvm
