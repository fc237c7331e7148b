#include "bystanders.h"

#include <string_view>

namespace bvm::bench {

namespace {

constexpr int WILDCARD_EVERY = 10;

std::string wildcard_filter(const std::string& prefix, const std::string& b, const std::string& k,
                            long long shape) {
  const std::string mark = BYSTANDER_MARK;
  switch (shape % 5) {
    case 0:  // a tree has to try '+' at the root before rejecting it
      return "+/" + mark + b + "/" + k + "/#";
    case 1:  // the measured prefix, then '+', rejected at the last level
      return prefix + "/+/" + mark + b + "-" + k;
    case 2:  // down the measured path through '+', one level deeper
      return prefix + "/p2p/+/" + mark + b + "/#";
    case 3:  // '+' at every level, longer than any measured topic
      return "+/+/+/+/" + mark + b + "-" + k;
    default:  // '#' right below the measured prefix
      return prefix + "/" + mark + b + "-" + k + "/#";
  }
}

std::string exact_filter(const std::string& prefix, const std::string& b, const std::string& k,
                         long long shape) {
  const std::string mark = BYSTANDER_MARK;
  switch (shape % 3) {
    case 0:  // beside the measured topics
      return prefix + "/" + mark + b + "/" + k;
    case 1:  // below a measured topic
      return prefix + "/p2p/" + b + "/" + mark + k;
    default:  // a tree of its own
      return mark + "site-" + b + "/dev-" + k + "/temp";
  }
}

}  // namespace

bool prefix_has_mark(const std::string& prefix) {
  std::string_view rest = prefix;
  while (true) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).starts_with(BYSTANDER_MARK)) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<std::string> bystander_filters(const std::string& prefix, int index, int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  const std::string b = std::to_string(index);
  for (int i = 0; i < count; ++i) {
    long long j = static_cast<long long>(index) * count + i;
    const std::string k = std::to_string(i);
    if (j % WILDCARD_EVERY == WILDCARD_EVERY - 1) {
      out.push_back(wildcard_filter(prefix, b, k, j / WILDCARD_EVERY));
    } else {
      out.push_back(exact_filter(prefix, b, k, j));
    }
  }
  return out;
}

}  // namespace bvm::bench
