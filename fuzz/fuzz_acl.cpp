// The access rule parser and the decisions on any input. Layout: the rule
// text up to the first NUL byte, then topic names, one a line, to decide on
// for a few clients (anonymous, a user named in the text, names holding
// wildcards). Checks: kept rules have well-formed filters and lines that
// exist; the matcher agrees with a plain level-splitting reference;
// decisions are repeatable; no client may publish to $SYS; a subscription
// is granted exactly for well-formed filters.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "reference_match.h"
#include "security/acl.h"
#include "topic/rule_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view queries =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  acl_rules rules = acl_parse(text);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  auto check_list = [&](const std::vector<acl_rule>& list) {
    for (const auto& r : list) {
      FUZZ_CHECK(topic_filter_well_formed(r.filter));
      FUZZ_CHECK(r.line >= 1 && r.line <= lines);
    }
  };
  check_list(rules.anonymous);
  check_list(rules.patterns);
  for (const auto& [name, list] : rules.users) {
    FUZZ_CHECK(!name.empty());
    check_list(list);
  }
  for (const auto& p : rules.problems) FUZZ_CHECK(p.line >= 1 && p.line <= lines);

  std::vector<acl_client> clients = {{true, {}, "c1"}, {false, "u", "c/2"}, {false, "+", "#"}};
  if (!rules.users.empty()) clients.push_back({false, rules.users.begin()->first, "id"});

  size_t start = 0;
  for (int n = 0; n < 16 && start <= queries.size(); ++n) {
    size_t end = queries.find('\n', start);
    std::string_view topic =
        queries.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? queries.size() + 1 : end + 1;
    for (const auto& r : rules.anonymous) {
      FUZZ_CHECK(topic_filter_match(r.filter, topic) == fuzz::reference_match(r.filter, topic));
    }
    for (const auto& c : clients) {
      for (acl_operation op : {acl_operation::read, acl_operation::write}) {
        bool once = acl_allows(rules, c, topic, op);
        FUZZ_CHECK(once == acl_allows(rules, c, topic, op));
        if (op == acl_operation::write && (topic == "$SYS" || topic.starts_with("$SYS/"))) {
          FUZZ_CHECK(!once);
        }
      }
      FUZZ_CHECK(acl_allows_subscribe(rules, c, topic) == topic_filter_well_formed(topic));
    }
  }
  return 0;
}
