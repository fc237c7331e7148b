#include "base/config_lines.h"

namespace bvm {

std::string_view trim_blanks(std::string_view s) noexcept {
  constexpr std::string_view BLANKS = " \t";
  size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

bool config_line_reader::next(config_line* line) noexcept {
  while (!rest_.empty()) {
    ++number_;
    size_t end = rest_.find('\n');
    std::string_view text = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    // Only the one carriage return of a CR LF ending; a CR elsewhere is text.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = trim_blanks(text);
    if (text.empty() || text.front() == '#') continue;
    line->number = number_;
    line->text = text;
    return true;
  }
  return false;
}

}  // namespace bvm
