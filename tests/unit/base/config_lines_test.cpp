// The line walk shared by the password file and the access rule file: which
// lines reach the parser, with which numbers and which text.
#include "base/config_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bvm {
namespace {

// The defaulted equality lets EXPECT_EQ compare whole vectors of walked lines.
struct walked {
  size_t number;
  std::string text;
  bool operator==(const walked&) const = default;
};

// gtest uses this to print a failing vector, with entries shown as 3:'user x'.
void PrintTo(const walked& w, std::ostream* os) { *os << w.number << ":'" << w.text << "'"; }

// This collects every line the reader hands out until next() returns false, with the text copied
// out of the view.
std::vector<walked> walk(std::string_view text) {
  std::vector<walked> out;
  config_line_reader reader(text);
  config_line line;
  while (reader.next(&line)) out.push_back({line.number, std::string(line.text)});
  return out;
}

struct walk_case {
  const char* what;
  std::string_view text;
  std::vector<walked> lines;
};

TEST(ConfigLineReader, NumbersTrimsAndPassesOverCommentsAndBlanks) {
  // A line this long checks that no length limit splits or drops it.
  const std::string long_line(100000, 'x');
  const walk_case cases[] = {
      {"empty text", "", {}},
      {"only blanks and comments", "\n \t\n# c\n  # indented\r\n\r\n", {}},
      {"last line without a line feed", "a\nb", {{1, "a"}, {2, "b"}}},
      {"numbers count skipped lines", "# c\n\nuser x\n", {{3, "user x"}}},
      {"CR LF endings", "a\r\n\r\nb\r\n", {{1, "a"}, {3, "b"}}},
      {"blanks around the text", " \ta b \t\r\n", {{1, "a b"}}},
      {"one CR only is the line ending", "a\r\r\n", {{1, "a\r"}}},
      {"CR inside the text stays", "a\rb\n", {{1, "a\rb"}}},
      {"# after text is not a comment", "a # b\n", {{1, "a # b"}}},
      {"NUL byte is text", std::string_view("a\0b\n", 4), {{1, std::string("a\0b", 3)}}},
      {"a very long line is one line", long_line, {{1, long_line}}},
  };
  // The case's description is printed with any mismatch to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(walk(c.text), c.lines) << c.what;
}

TEST(ConfigLineReader, TrimBlanksTakesSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  // CR and LF are not blanks, so trimming leaves them in place.
  EXPECT_EQ(trim_blanks("\ra\n"), "\ra\n");
}

// This gives config_problems_text a line number and a message per problem, which the expected text
// shows as "line N: message".
struct numbered_problem {
  size_t line;
  std::string message;
};

TEST(ConfigProblemsText, OneLineEachWithItsNumber) {
  EXPECT_EQ(config_problems_text(std::vector<numbered_problem>{}), "");
  EXPECT_EQ(config_problems_text(std::vector<numbered_problem>{{2, "bad"}, {10, "worse"}}),
            "line 2: bad\nline 10: worse\n");
}

}  // namespace
}  // namespace bvm
