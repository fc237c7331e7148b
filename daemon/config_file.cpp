// The configuration file's syntax; what each option means is options.cpp's.
#include "config_file.h"

namespace bvm::mqttd {
namespace {

// A CR counts as a blank: a file edited on another system may carry one at
// the end of a line, also after trailing spaces.
constexpr std::string_view BLANKS = " \t\r";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string parse_config_text(std::string_view text, std::vector<config_entry>& entries,
                              int& error_line) {
  entries.clear();
  error_line = 0;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    // Values become file names handed on as C strings, where a NUL would
    // silently cut them short.
    if (line.find('\0') != std::string_view::npos) {
      error_line = number;
      return "the line contains a NUL byte";
    }
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error_line = number;
      return "expected 'option = value', found '" + std::string(line) + "'";
    }
    const std::string_view option = trim(line.substr(0, eq));
    if (option.empty()) {
      error_line = number;
      return "no option name before '='";
    }
    entries.push_back({std::string(option), std::string(trim(line.substr(eq + 1))), number});
  }
  return {};
}

}  // namespace bvm::mqttd
