/*
 * Matches a topic against a rule's filter, both given with lengths, and checks whether a filter is
 * well formed. Both functions peel one level at a time off a string_view with next_level. Matching
 * succeeds at once on a "#" level. Every other filter level must equal its topic level or be "+".
 * The match holds only if both texts run out together.
 */
#include "topic/rule_match.h"

namespace bvm {
namespace {

// Takes the next level off *rest; after the last level *rest is null.
std::string_view next_level(std::string_view* rest, bool* more) {
  size_t slash = rest->find('/');
  std::string_view level = rest->substr(0, slash);
  *more = slash != std::string_view::npos;
  *rest = *more ? rest->substr(slash + 1) : std::string_view{};
  return level;
}

}  // namespace

bool topic_filter_match(std::string_view filter, std::string_view topic) noexcept {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  bool filter_more = true;
  bool topic_more = true;
  while (filter_more) {
    std::string_view f = next_level(&filter, &filter_more);
    if (f == "#") return true;  // the parent level too: "a/#" matches "a"
    // Here the topic has run out before the filter. For example, "a/b" against topic "a" fails at
    // this point, while "a/#" has already returned true on the line above.
    if (!topic_more) return false;
    std::string_view t = next_level(&topic, &topic_more);
    if (f != "+" && f != t) return false;
  }
  // Every filter level was used, so any topic level left over fails the match. For example, "a/+"
  // against "a/b/c" consumes "a" and "b", leaves "c", and returns false.
  return !topic_more;
}

bool topic_filter_well_formed(std::string_view filter) noexcept {
  if (filter.empty() || filter.find('\0') != std::string_view::npos) return false;
  bool more = true;
  while (more) {
    std::string_view level = next_level(&filter, &more);
    if (level.find_first_of("+#") == std::string_view::npos) continue;
    if (level.size() != 1) return false;
    if (level == "#" && more) return false;
  }
  return true;
}

}  // namespace bvm
