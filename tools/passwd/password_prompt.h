// Reading a password from standard input: from a terminal without echo
// (restored afterwards, also when a signal ends the program while it is
// off), or a line of a pipe as it comes.
#pragma once

#include <string>

namespace bvm::passwd {

// The longest password read; a longer line is refused rather than cut.
inline constexpr size_t MAX_PASSWORD = 65535;

// Reads one line from stdin into *password, without its line ending, after
// writing prompt to stderr when stdin is a terminal. Returns an empty text, or why there is no
// password (end of input, a line too long, a read error).
std::string read_password(const char* prompt, std::string* password);

}  // namespace bvm::passwd
