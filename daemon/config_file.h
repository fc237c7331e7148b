// The configuration file's syntax: "option = value" lines.
//
// Kept apart from what the options mean (options.cpp) so that the syntax can
// be fuzzed and tested on text alone, without a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bvm::mqttd {

// One "option = value" line of the file.
struct config_entry {
  std::string option;  // as written, without dashes: "port", "no-storage"
  std::string value;   // the rest of the line, blanks around it removed
  int line = 0;        // 1-based
};

// Splits text into entries. A line is blank, a comment (its first non-blank
// character is '#'), or "option = value" with blanks allowed around both;
// a '#' inside a value is part of it, so paths may contain one. Blanks are
// spaces, tabs and CRs (lines may end in CR LF). Returns an empty text on success; else what is
// wrong, and error_line tells where.
std::string parse_config_text(std::string_view text, std::vector<config_entry>& entries,
                              int& error_line);

}  // namespace bvm::mqttd
