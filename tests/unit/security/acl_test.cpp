// Access rules: the decisions of tests/data/acl/cases.txt for the rules in
// tests/data/acl/acl_file (the same table is checked against mosquitto by
// tests/peer/test_acl_mosquitto.py), the matcher, and the parser's reports.
#include "security/acl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "topic/rule_match.h"

namespace bvm {
namespace {

// Reads the named file under BV_TEST_DATA_DIR whole, in binary mode so no newline translation
// happens. A missing file records a failure but still returns an empty string, so the caller's own
// checks then fail on empty input.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(BV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test data " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In the case table a user written as "-" stands for an anonymous client: the flag is true and the
// user name is left empty. Any other word becomes the user name of a named client with that client
// id.
acl_client client_of(const std::string& user, const std::string& client_id) {
  return user == "-" ? acl_client{true, {}, client_id} : acl_client{false, user, client_id};
}

// Each table line holds user, client id, operation, one or two topic words, and allow or deny as
// its last word. For example, "- c1 write a/b allow" expects that anonymous client c1 may publish
// to a/b.
TEST(Acl, DecisionsOfTheSharedTable) {
  acl_rules rules = acl_parse(read_data("acl/acl_file"));
  ASSERT_TRUE(rules.ok()) << rules.problems_text();
  std::istringstream cases(read_data("acl/cases.txt"));
  int checked = 0;
  for (std::string line; std::getline(cases, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Blank lines and lines whose first word starts with '#' are skipped. w[0] cannot be empty
    // here, because >> never yields an empty word.
    if (w.empty() || w[0][0] == '#') continue;
    SCOPED_TRACE(line);
    // Five words is the shortest valid line, so w[3] and w.back() are always in range below.
    ASSERT_GE(w.size(), 5u);
    const acl_client client = client_of(w[0], w[1]);
    const std::string& op = w[2];
    const bool want = w.back() == "allow";
    // Any last word other than allow or deny stops the test, so a typo cannot silently count as
    // deny.
    ASSERT_TRUE(want || w.back() == "deny");
    bool got = false;
    if (op == "write") {
      got = acl_allows(rules, client, w[3], acl_operation::write);
    } else if (op == "subscribe") {
      got = acl_allows_subscribe(rules, client, w[3]);
    } else if (op == "read") {
      // Subscribed to the filter, the client gets the message when the
      // filter matches the topic and the topic may be read.
      const std::string& filter = w[3];
      // A six-word read line gives the filter and then the topic; a five-word one uses the filter
      // itself as the topic, for example "u c read a/b allow".
      const std::string& topic = w.size() == 6 ? w[4] : w[3];
      // All three must hold: the subscription is allowed, the filter matches the topic, and the
      // topic may be read. The && stops at the first refusal.
      got = acl_allows_subscribe(rules, client, filter) && topic_filter_match(filter, topic) &&
            acl_allows(rules, client, topic, acl_operation::read);
    } else {
      // FAIL() returns from the test at once, so later lines are not checked.
      FAIL() << "unknown operation " << op;
    }
    EXPECT_EQ(got, want);
    ++checked;
  }
  // Guards against a table with only comments or blank lines passing without any check.
  EXPECT_GT(checked, 0);
}

// The table fixes these matching rules. '+' matches exactly one level, even an empty one ("a/"
// against "a/+"). "a/#" also matches its parent "a". A filter that starts with a wildcard never
// matches a topic whose first level starts with '$', but a literal "$SYS" level does.
TEST(TopicFilterMatch, Table) {
  struct match_case {
    const char* filter;
    const char* topic;
    bool match;
  };
  const match_case cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/b/c", false},    {"a/b/c", "a/b", false},
      {"a/+", "a/b", true},     {"a/+", "a/", true},        {"a/+", "a", false},
      {"a/+/c", "a/b/c", true}, {"+/+", "/x", true},        {"+", "/x", false},
      {"#", "a/b/c", true},     {"#", "/", true},           {"a/#", "a", true},
      {"a/#", "a/b/c", true},   {"a/#", "ab", false},       {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true}, {"$SYS/+", "$SYS/x", true},
      {"a/+/#", "a/b", true},   {"a//b", "a//b", true},     {"a/b", "a//b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_filter_match(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

// Accepted filters have '#' only as the whole last level and '+' only as a whole level; spaces are
// accepted. Rejected are the empty filter, wildcards inside a level, and a filter with a NUL byte.
TEST(TopicFilterMatch, WellFormedFilters) {
  for (const char* good : {"a", "#", "+", "a/+/b", "a/#", "/", "+/+", "$SYS/#", "a b/c"}) {
    EXPECT_TRUE(topic_filter_well_formed(good)) << good;
  }
  for (std::string bad :
       {std::string(""), std::string("a#"), std::string("a/#/b"), std::string("a+/b"),
        std::string("#/"), std::string("a/b+"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(topic_filter_well_formed(bad)) << bad;
  }
}

TEST(Acl, ParserReportsBadLinesAndKeepsTheRest) {
  struct bad_case {
    const char* line;
    const char* message_part;
  };
  const bad_case cases[] = {
      {"user", "without a name"},
      {"topics read a", "unknown keyword"},
      {"topic", "without a filter"},
      {"topic read", "without a filter"},
      {"topic deny   ", "without a filter"},
      {"pattern write", "without a filter"},
      {"topic read a/#/b", "malformed filter"},
      {"topic read a+", "malformed filter"},
      {"pattern read dev/x%c/y", "whole level"},
      {"pattern read dev/%d", "whole level"},
      {"TOPIC read a", "unknown keyword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The keyword check is case-sensitive, so "TOPIC" is reported as unknown. A '%' code in a
    // pattern must fill a whole level.
    acl_rules rules = acl_parse(std::string("topic read ok\n# c\n") + c.line + "\ntopic write w\n");
    ASSERT_EQ(rules.problems.size(), 1u) << rules.problems_text();
    EXPECT_EQ(rules.problems[0].line, 3u);
    EXPECT_NE(rules.problems[0].message.find(c.message_part), std::string::npos)
        << rules.problems[0].message;
    EXPECT_EQ(rules.anonymous.size(), 2u) << "the good lines are kept";
  }
}

// Leading and repeated whitespace, tabs and CRLF endings are accepted. "topic a" with no access
// word gets readwrite. A filter or user name is the rest of the line, inner spaces kept and
// trailing whitespace dropped.
TEST(Acl, LineSyntax) {
  acl_rules rules = acl_parse(
      "  # comment\r\n"
      "topic a\r\n"
      "\ttopic   read   with space/+  \n"
      "topic deny d\n"
      "topic read\tpercent%c\n"
      "user  two words \n"
      "topic write x\n"
      "pattern p/%u/%c\n");
  ASSERT_TRUE(rules.ok()) << rules.problems_text();
  ASSERT_EQ(rules.anonymous.size(), 4u);
  EXPECT_EQ(rules.anonymous[0].filter, "a");
  EXPECT_EQ(rules.anonymous[0].access, acl_access::readwrite);
  EXPECT_EQ(rules.anonymous[0].line, 2u);
  EXPECT_EQ(rules.anonymous[1].filter, "with space/+");
  EXPECT_EQ(rules.anonymous[1].access, acl_access::read);
  EXPECT_EQ(rules.anonymous[2].access, acl_access::deny);
  EXPECT_EQ(rules.anonymous[3].filter, "percent%c");  // only patterns substitute
  ASSERT_EQ(rules.users.count("two words"), 1u);
  EXPECT_EQ(rules.users.at("two words").size(), 1u);
  // The pattern line also has no access word. It applies to named clients: at the last check %u
  // becomes "two words" and %c becomes "c1".
  ASSERT_EQ(rules.patterns.size(), 1u);

  const acl_client anon{true, {}, "c"};
  EXPECT_TRUE(acl_allows(rules, anon, "with space/x", acl_operation::read));
  EXPECT_FALSE(acl_allows(rules, anon, "with space/x", acl_operation::write));
  // Topic rules do not substitute, so "percent%c" matches only that literal text and not
  // "percentc".
  EXPECT_TRUE(acl_allows(rules, anon, "percent%c", acl_operation::read));
  EXPECT_FALSE(acl_allows(rules, anon, "percentc", acl_operation::read));
  const acl_client named{false, "two words", "c1"};
  EXPECT_TRUE(acl_allows(rules, named, "x", acl_operation::write));
  // Rules after a user line belong to that user only. A named client is checked against its own
  // rules and the patterns, not the anonymous rules.
  EXPECT_FALSE(acl_allows(rules, named, "a", acl_operation::write)) << "not the anonymous rules";
  EXPECT_TRUE(acl_allows(rules, named, "p/two words/c1", acl_operation::read));
}

// A user name or client id containing '+' or '#' makes the pattern refuse rather than act as a
// wildcard. An id of "+" would otherwise turn dev/%c/# into dev/+/#, which matches dev/d1/t.
TEST(Acl, NamesWithWildcardsOrSlashesCannotWidenAPattern) {
  acl_rules rules = acl_parse(
      "user u\ntopic read own/#\npattern readwrite dev/%c/#\n"
      "pattern read inbox/%u\n");
  ASSERT_TRUE(rules.ok());
  auto allows = [&](std::string_view user, std::string_view id, std::string_view topic) {
    return acl_allows(rules, acl_client{false, user, id}, topic, acl_operation::read);
  };
  EXPECT_TRUE(allows("u", "d1", "dev/d1/t"));
  EXPECT_FALSE(allows("u", "+", "dev/d1/t"));
  EXPECT_FALSE(allows("u", "#", "dev/d1/t"));
  // "d1/+" is refused for its '+', even though a slash alone is accepted, as the next case shows.
  EXPECT_FALSE(allows("u", "d1/+", "dev/d1/x/t"));
  EXPECT_FALSE(allows("+", "d1", "inbox/anyone"));
  EXPECT_FALSE(allows("+", "d1", "dev/d1/t")) << "a wildcard in any substituted name refuses";
  // A slash in a client id adds levels, as it does in the topic: the client
  // gets the tree named by its whole id and nothing above it.
  EXPECT_TRUE(allows("u", "a/b", "dev/a/b/t"));
  EXPECT_FALSE(allows("u", "a/b", "dev/a/t"));
  // The user's topic rule own/# is separate from the patterns and still grants access.
  EXPECT_TRUE(allows("u", "d1", "own/x")) << "the user's own rules still count";
}

// Publishing to "$SYS" or anything below it is refused even when a rule grants readwrite, while
// reading stays granted by the rule. "$SYSTEM" is a different first level and is not covered.
TEST(Acl, ClientsNeverPublishToSysTopics) {
  acl_rules rules = acl_parse("topic readwrite $SYS/#\ntopic readwrite $SYSTEM\n");
  const acl_client anon{true, {}, "c"};
  EXPECT_FALSE(acl_allows(rules, anon, "$SYS/x", acl_operation::write));
  EXPECT_FALSE(acl_allows(rules, anon, "$SYS", acl_operation::write));
  EXPECT_TRUE(acl_allows(rules, anon, "$SYS/x", acl_operation::read));
  EXPECT_TRUE(acl_allows(rules, anon, "$SYSTEM", acl_operation::write))
      << "only the $SYS tree is the broker's";
}

// Empty text parses with no problems. With no rules, read and write are refused for anonymous and
// named clients alike, yet a subscribe is refused only when the filter is malformed. So in the
// table's read case, the read check refuses.
TEST(Acl, EmptyRulesRefuseEverything) {
  acl_rules rules = acl_parse("");
  EXPECT_TRUE(rules.ok());
  EXPECT_FALSE(acl_allows(rules, acl_client{true, {}, "c"}, "a", acl_operation::read));
  EXPECT_FALSE(acl_allows(rules, acl_client{false, "u", "c"}, "a", acl_operation::write));
  EXPECT_TRUE(acl_allows_subscribe(rules, acl_client{true, {}, "c"}, "a/#"));
  EXPECT_FALSE(acl_allows_subscribe(rules, acl_client{true, {}, "c"}, "a/#/b"));
}

}  // namespace
}  // namespace bvm
