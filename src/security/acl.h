// Access rules in the acl_file syntax of mosquitto (mosquitto.conf(5)), so
// that existing files work unchanged:
//
//   # a comment (the first non-blank character is "#")
//   topic [read|write|readwrite|deny] FILTER    rules for anonymous clients,
//                                               until the first "user" line
//   user NAME                                   the rules after it are NAME's
//   pattern [read|write|readwrite|deny] FILTER  a rule for every client, where
//                                               a level "%c" stands for the
//                                               client id and "%u" for the
//                                               user name
//
// Without an access word a rule grants read and write. FILTER is the rest of
// the line and may hold spaces when an access word is given. A user's rules
// are the topic rules of that user only: an authenticated client never gets
// the anonymous rules, and a user without a section has only the patterns.
//
// A decision (acl_allows) is made in this order:
//   1. the client's own topic rules: a matching "deny" refuses; else a
//      matching rule that grants the access asked for allows;
//   2. the patterns, the same way;
//   3. anything else is refused.
// So a "deny" narrows the grants of its own list only: a user's topic grant
// is not taken back by a deny pattern. A pattern whose %c or %u would put a
// "+" or "#" into its filter (a client id like "+") refuses at step 2, so a
// client cannot widen a pattern by its choice of name; a pattern with %u
// never matches an anonymous client. Filters match topics as subscriptions
// do, so "#" and "+/..." do not reach topics beginning with "$".
//
// Topics beginning with "$SYS" are the broker's own: no rule lets a client
// publish to them.
//
// Reading is decided per message, when a message is delivered (retained
// ones included), not when a subscription is made: SUBSCRIBE is granted for
// any well-formed filter and the messages whose topics the client may not
// read are left out. A wildcard over a partly denied tree ("#" where
// "topic deny secret/#" stands) therefore brings every readable message
// and none of the denied ones, and a rule change applies to existing
// subscriptions at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bvm {

enum class acl_access : uint8_t {
  deny = 0,
  read = 1,
  write = 2,
  readwrite = 3,
};

// What a client asks to do with a topic name.
enum class acl_operation : uint8_t {
  read = 1,   // receive a message published there
  write = 2,  // publish there
};

struct acl_rule {
  std::string filter;
  acl_access access = acl_access::readwrite;
  size_t line = 0;  // 1-based line of the file
};

struct acl_problem {
  size_t line = 0;  // 1-based
  std::string message;
};

// Who asks: a client with a user name (given in CONNECT and accepted) or an
// anonymous one, and its client id.
struct acl_client {
  bool anonymous = true;
  std::string_view username;  // ignored when anonymous
  std::string_view client_id;
};

struct acl_rules {
  std::vector<acl_rule> anonymous;                                  // before the first user
  std::map<std::string, std::vector<acl_rule>, std::less<>> users;  // by user name
  std::vector<acl_rule> patterns;
  // Lines that could not be read; they are left out of the rules.
  std::vector<acl_problem> problems;

  bool ok() const noexcept { return problems.empty(); }
  // "line N: message" for each problem, one a line.
  std::string problems_text() const;
};

// Reads the whole text of an access rule file. Unknown keywords, a missing
// name or filter, a malformed filter and a "%c" or "%u" that is not a whole
// level are reported with their line numbers.
acl_rules acl_parse(std::string_view text);

// The decision for one message: may client read (receive) or write
// (publish) on the topic name (no wildcards).
[[nodiscard]] bool acl_allows(const acl_rules& rules, const acl_client& client,
                              std::string_view topic, acl_operation operation);

// Whether a SUBSCRIBE to filter is granted: true for every well-formed
// filter, since reading is decided per message (see above).
[[nodiscard]] bool acl_allows_subscribe(const acl_rules& rules, const acl_client& client,
                                        std::string_view filter);

}  // namespace bvm
