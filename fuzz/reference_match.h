// The plain topic matcher the fuzz targets hold the broker's matchers to:
// filter and topic split into levels and compared level by level.
#pragma once

#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string_view> topic_levels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// "+" matches exactly one level, an empty one included; "#" (always last)
// matches the parent level and any number of levels below it; filters
// starting with a wildcard leave out topics starting with "$".
inline bool reference_match(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '#' || filter[0] == '+')) {
    return false;
  }
  std::vector<std::string_view> f = topic_levels(filter);
  std::vector<std::string_view> t = topic_levels(topic);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

}  // namespace fuzz
