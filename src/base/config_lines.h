// The line walk of the broker's line-based files (the password file, the
// access rule file): numbered lines, a carriage return before the line feed
// ignored, spaces and tabs around the text trimmed, and blank lines and
// lines whose first non-blank character is "#" passed over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bvm {

// s without the spaces and tabs at its start and end.
std::string_view trim_blanks(std::string_view s) noexcept;

struct config_line {
  size_t number = 0;      // 1-based, counting every line of the text
  std::string_view text;  // trimmed, never empty, never a comment
};

class config_line_reader {
 public:
  explicit config_line_reader(std::string_view text) noexcept : rest_(text) {}

  // The next line that holds something, in *line; false at the end of the
  // text. The text of a line points into the text given to the reader.
  bool next(config_line* line) noexcept;

 private:
  std::string_view rest_;
  size_t number_ = 0;
};

// "line N: message" for each problem (anything with `line` and `message`
// members), one a line, as the files' readers report them.
template <typename Problem>
std::string config_problems_text(const std::vector<Problem>& problems) {
  std::string text;
  for (const auto& p : problems) {
    text += "line " + std::to_string(p.line) + ": " + p.message + "\n";
  }
  return text;
}

}  // namespace bvm
