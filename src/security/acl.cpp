/*
 * Parses an access rule text into anonymous, per-user and pattern lists, and decides reads and
 * writes against those lists. acl_parse reads line by line with config_line_reader, splits off the
 * keyword and an optional access word with take_word, checks the filter and stores the rule in the
 * list chosen by the last "user" line; any bad line becomes a problem and is skipped. acl_allows
 * refuses writes to $SYS topics first. It then runs decide over the client's own list and, only
 * when that list has no match, over the patterns after substitute has put the client's id and name
 * into them. A subscription is checked for form only.
 */
#include "security/acl.h"

#include "base/config_lines.h"
#include "topic/rule_match.h"

namespace bvm {
namespace {

constexpr std::string_view BLANKS = " \t";

// Splits off the first word of *rest (which is trimmed).
std::string_view take_word(std::string_view* rest) {
  // With no blank, end is npos and substr takes the whole text, so the word is everything and
  // *rest becomes empty. "read a/b" gives "read" and leaves "a/b".
  size_t end = rest->find_first_of(BLANKS);
  std::string_view word = rest->substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view{} : trim_blanks(rest->substr(end));
  return word;
}

// On an unknown word *access is not written, so the caller's default access stays in place.
bool access_word(std::string_view word, acl_access* access) {
  if (word == "read") {
    *access = acl_access::read;
  } else if (word == "write") {
    *access = acl_access::write;
  } else if (word == "readwrite") {
    *access = acl_access::readwrite;
  } else if (word == "deny") {
    *access = acl_access::deny;
  } else {
    return false;
  }
  return true;
}

// A "%" in a pattern must be a whole level "%c" or "%u"; in a topic rule
// it is an ordinary character.
bool placeholders_whole_levels(std::string_view filter) {
  size_t start = 0;
  // Using "<=" lets a trailing slash yield a final empty level. "a/%c" passes; "a/x%c" fails
  // because its level "x%c" holds a '%' without being a whole placeholder.
  while (start <= filter.size()) {
    size_t slash = filter.find('/', start);
    // When slash is npos, slash - start is huge and substr simply takes the rest of the text.
    std::string_view level = filter.substr(start, slash - start);
    if (level.find('%') != std::string_view::npos && level != "%c" && level != "%u") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// no_match is what lets acl_allows fall through from a client's own list to the patterns.
enum class verdict { allow, deny, no_match };

// Deny rules first, then grants; filter_of(i) is the filter of list[i] for
// this client (empty: the rule does not apply to it).
template <typename FilterOf>
verdict decide(const std::vector<acl_rule>& list, std::string_view topic, acl_operation op,
               FilterOf filter_of) {
  // All denies are tried before any grant, so a matching deny wins wherever it stands in the list.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].access != acl_access::deny) continue;
    const std::string& filter = filter_of(i);
    // An empty filter means the rule does not apply to this client (see substitute), so it is
    // skipped.
    if (!filter.empty() && topic_filter_match(filter, topic)) return verdict::deny;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // The access and operation values share bits (read 1, write 2, readwrite 3, deny 0). readwrite
    // & write is 2, which grants; deny & anything is 0, which never grants.
    if (!(static_cast<uint8_t>(list[i].access) & static_cast<uint8_t>(op))) continue;
    const std::string& filter = filter_of(i);
    if (!filter.empty() && topic_filter_match(filter, topic)) return verdict::allow;
  }
  return verdict::no_match;
}

// Substitutes %c and %u in each pattern; a pattern that cannot apply to the
// client gets an empty filter, which matches nothing.
struct pattern_filters {
  std::vector<std::string> filters;
  bool refused = false;  // a substituted name would have added a wildcard
};

// Rebuilds each pattern level by level. For client id "t1", "dev/%c/#" becomes "dev/t1/#".
pattern_filters substitute(const std::vector<acl_rule>& patterns, const acl_client& client) {
  pattern_filters out;
  out.filters.reserve(patterns.size());
  for (const auto& rule : patterns) {
    std::string filter;
    bool applies = true;
    size_t start = 0;
    for (;;) {
      size_t slash = rule.filter.find('/', start);
      std::string_view level = std::string_view(rule.filter).substr(start, slash - start);
      if (level == "%c" || level == "%u") {
        std::string_view value = level == "%c" ? client.client_id : client.username;
        // The level is still copied, but the whole filter is dropped at the end of this pattern.
        if (level == "%u" && client.anonymous) applies = false;
        // One such name refuses the entire pattern step, even for patterns whose filters would not
        // match the topic.
        if (value.find_first_of("+#") != std::string_view::npos) out.refused = true;
        filter += value;
      } else {
        filter += level;
      }
      if (slash == std::string::npos) break;
      filter += '/';
      start = slash + 1;
    }
    // Pushing an entry for every pattern keeps filters index-aligned with patterns, which the
    // lambda in acl_allows relies on.
    out.filters.push_back(applies ? std::move(filter) : std::string());
  }
  return out;
}

bool is_sys_topic(std::string_view topic) {
  // "$SYS" and "$SYS/x" count as $SYS topics; "$SYSTEM" does not, because its fifth character is
  // 'T'.
  return topic.starts_with("$SYS") && (topic.size() == 4 || topic[4] == '/');
}

}  // namespace

std::string acl_rules::problems_text() const { return config_problems_text(problems); }

acl_rules acl_parse(std::string_view text) {
  acl_rules rules;
  // Rules before any "user" line go to the anonymous list.
  std::vector<acl_rule>* current = &rules.anonymous;
  config_line_reader lines(text);
  config_line next;
  while (lines.next(&next)) {
    const size_t line_no = next.number;
    const std::string_view line = next.text;
    auto problem = [&](std::string message) {
      rules.problems.push_back({line_no, std::move(message)});
    };
    if (line.find('\0') != std::string_view::npos) {
      problem("NUL byte in the line");
      continue;
    }
    std::string_view rest = line;
    std::string_view keyword = take_word(&rest);
    if (keyword == "user") {
      if (rest.empty()) {
        problem("'user' without a name");
        continue;
      }
      // operator[] creates the section on first sight. A repeated "user NAME" returns the same
      // list, so later rules are appended to it. The whole trimmed rest, spaces included, is the
      // name.
      current = &rules.users[std::string(rest)];
      continue;
    }
    if (keyword != "topic" && keyword != "pattern") {
      problem("unknown keyword '" + std::string(keyword) + "' (expected topic, pattern or user)");
      continue;
    }
    acl_rule rule;
    rule.line = line_no;
    // The word is taken from a copy, so when it is not an access word, rest still holds it as the
    // start of the filter.
    std::string_view after_access = rest;
    std::string_view first = take_word(&after_access);
    if (access_word(first, &rule.access)) {
      if (after_access.empty()) {
        problem("'" + std::string(keyword) + " " + std::string(first) + "' without a filter");
        continue;
      }
      rest = after_access;
    } else if (rest.empty()) {
      problem("'" + std::string(keyword) + "' without a filter");
      continue;
    }
    if (!topic_filter_well_formed(rest)) {
      problem("malformed filter '" + std::string(rest) + "'");
      continue;
    }
    rule.filter.assign(rest);
    if (keyword == "pattern") {
      if (!placeholders_whole_levels(rule.filter)) {
        problem("'%c' and '%u' must each be a whole level of the filter");
        continue;
      }
      rules.patterns.push_back(std::move(rule));
    } else {
      current->push_back(std::move(rule));
    }
  }
  return rules;
}

bool acl_allows(const acl_rules& rules, const acl_client& client, std::string_view topic,
                acl_operation operation) {
  // This check comes before any rule, so no grant can reach a $SYS topic for writing.
  if (operation == acl_operation::write && is_sys_topic(topic)) return false;
  const std::vector<acl_rule>* own = &rules.anonymous;
  if (!client.anonymous) {
    auto it = rules.users.find(client.username);
    // An authenticated user without a section has no own list and goes straight to the patterns.
    own = it == rules.users.end() ? nullptr : &it->second;
  }
  if (own) {
    verdict v = decide(*own, topic, operation,
                       [&](size_t i) -> const std::string& { return (*own)[i].filter; });
    // Any allow or deny from the client's own list is final; the patterns are consulted only on
    // no_match.
    if (v != verdict::no_match) return v == verdict::allow;
  }
  if (rules.patterns.empty()) return false;
  pattern_filters filters = substitute(rules.patterns, client);
  // A refused substitution answers false for read and write alike.
  if (filters.refused) return false;
  return decide(rules.patterns, topic, operation, [&](size_t i) -> const std::string& {
           return filters.filters[i];
         }) == verdict::allow;
}

// The rules and the client are not consulted, because reading is filtered per message.
bool acl_allows_subscribe(const acl_rules&, const acl_client&, std::string_view filter) {
  return topic_filter_well_formed(filter);
}

}  // namespace bvm
