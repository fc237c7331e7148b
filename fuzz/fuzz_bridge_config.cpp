// The bridges' JSON configuration on any text, then routing on the rules it
// accepts. Layout: the JSON text up to the first NUL byte, then topic names,
// one a line, routed both ways through every accepted bridge. Checks:
// accepted bridges have unique valid names, addresses with a host and a
// port, usable rules; routed topics are valid topic names; the
// subscriptions are well-formed filters; a refusal says which value.
#include <string>
#include <string_view>
#include <vector>

#include "config/bridge_config.h"
#include "fuzz_support.h"
#include "topic/rule_match.h"

namespace {

bool valid_topic_name(std::string_view t) {
  return !t.empty() && t.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::vector<std::string_view> topics;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      topics.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }

  std::vector<bridge_config> bridges;
  std::string error;
  if (!parse_bridges_json(text, &bridges, &error)) {
    FUZZ_CHECK(error.rfind("bridges", 0) == 0);
    FUZZ_CHECK(bridges.empty());
    return 0;
  }
  for (size_t i = 0; i < bridges.size(); ++i) {
    const bridge_config& b = bridges[i];
    FUZZ_CHECK(!b.name.empty() && b.name.size() <= 64);
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(bridges[j].name != b.name);
    FUZZ_CHECK(!b.client_id.empty());
    FUZZ_CHECK(!b.addresses.empty());
    for (const auto& a : b.addresses) FUZZ_CHECK(!a.host.empty() && a.port != 0);
    FUZZ_CHECK(b.protocol_level == 4 || b.protocol_level == 5);
    FUZZ_CHECK(!b.rules.empty());
    for (const auto& r : b.rules) FUZZ_CHECK(bridge_rule_problem(r) == nullptr);
    for (const auto& s : bridge_remote_subscriptions(b.rules)) {
      FUZZ_CHECK(topic_filter_well_formed(s.filter) && s.qos <= 2);
    }
    for (const auto& s : bridge_local_subscriptions(b.rules)) {
      FUZZ_CHECK(topic_filter_well_formed(s.filter) && s.qos <= 2);
    }
    for (std::string_view t : topics) {
      if (!valid_topic_name(t)) continue;
      for (uint8_t qos = 0; qos <= 2; ++qos) {
        if (auto out = bridge_route_out(b.rules, t, qos)) {
          FUZZ_CHECK(valid_topic_name(out->topic));
          FUZZ_CHECK(out->qos <= qos && out->rule < b.rules.size());
        }
        if (auto in = bridge_route_in(b.rules, t, qos)) {
          FUZZ_CHECK(valid_topic_name(in->topic));
          FUZZ_CHECK(in->qos <= qos && in->rule < b.rules.size());
        }
      }
    }
  }
  return 0;
}
