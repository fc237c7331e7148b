// Bystanders: idle clients whose subscriptions never match the measured
// traffic. They make the broker's subscription index large and varied, so a
// run shows whether the cost of routing a message grows with filters that
// do not match it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bvm::bench {

// Every bystander filter holds a level starting with this marker, at a
// position where no measured topic (<prefix>/p2p/<n>, <prefix>/fan-in,
// <prefix>/fan-out) has it, or more levels than any measured topic: none
// can match one.
inline constexpr const char* BYSTANDER_MARK = "idle-";

// Whether a level of the topic prefix starts with the marker: with such a
// prefix a bystander filter could match a measured topic.
bool prefix_has_mark(const std::string& prefix);

// The `count` filters of bystander `index`, all distinct across bystanders.
// One in ten (counted over all bystanders' filters) is a wildcard filter,
// in turn of several shapes: starting with '+', sharing the measured
// topics' first levels and then '+', descending the measured path through
// '+', '#' at various depths. The others are exact filters, some sharing
// the measured topics' levels, some in a tree of their own.
std::vector<std::string> bystander_filters(const std::string& prefix, int index, int count);

}  // namespace bvm::bench
