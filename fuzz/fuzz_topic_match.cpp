// The topic matcher (character by character, no splitting) against a
// reference that splits filter and topic into levels and compares them.
// Only filters that topic_filter_valid accepts are compared; other filters
// still run through the matcher, which must stay within the texts.
//
// Input: the filter, a zero byte, the topic (up to the next zero byte).
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "reference_match.h"
#include "topic/subscription_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (zero == nullptr) return 0;
  std::string filter(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
  std::string rest(reinterpret_cast<const char*>(zero + 1),
                   size - static_cast<size_t>(zero - data) - 1);
  std::string topic(rest.c_str());  // up to the next zero byte
  int got = bvm::mqtt_topic_matches(filter.c_str(), topic.c_str());
  FUZZ_CHECK(got == 0 || got == 1);
  if (!bvm::topic_filter_valid(filter.c_str())) return 0;
  bool want = fuzz::reference_match(filter, topic);
  if ((got != 0) != want) {
    std::fprintf(stderr, "filter \"%s\" topic \"%s\": matcher %d, reference %d\n", filter.c_str(),
                 topic.c_str(), got, want ? 1 : 0);
    std::abort();
  }
  return 0;
}
