// The password file: one user a line, as mosquitto_passwd writes it,
//
//   NAME:HASH
//
// where HASH is a $7$ or $6$ field (security/password_hash.h). Blank lines,
// lines of spaces and lines whose first non-blank character is "#" are
// skipped; spaces and tabs before the name and at the end of a line, and a
// carriage return before the line feed, are ignored. A name is every byte
// before the first colon and may not be empty.
//
// A line that is not of this form (no colon, an empty name, a plain-text or
// malformed hash, a name given twice) is reported with its line number and
// left out, so the caller can refuse the whole file or run with the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "security/password_hash.h"

namespace bvm {

struct password_entry {
  std::string username;
  password_hash hash;
  size_t line = 0;  // 1-based line of the file it came from
};

struct password_file_problem {
  size_t line = 0;  // 1-based
  std::string message;
};

struct password_file {
  std::vector<password_entry> entries;  // in file order, names unique
  std::vector<password_file_problem> problems;

  bool ok() const noexcept { return problems.empty(); }
  // "line N: message" for each problem, one a line.
  std::string problems_text() const;
  // The entry for username, or null.
  const password_entry* find(std::string_view username) const noexcept;
};

// Reads the whole text of a password file.
password_file password_file_parse(std::string_view text);

// The CONNECT check: true when username is in the file and password hashes
// to its digest. An unknown name still costs one default PBKDF2 run, so the
// answer's timing does not tell which names exist.
[[nodiscard]] bool password_file_check(const password_file& file, std::string_view username,
                                       std::string_view password) noexcept;

// Adds username with a fresh $7$ hash of password, or gives an existing
// entry the new hash. Returns false with the reason in *error (the name
// rules of password_file_line); the file is then unchanged.
[[nodiscard]] bool password_file_set(password_file* file, std::string_view username,
                                     std::string_view password, std::string* error);

// Removes username; false when it is not in the file.
bool password_file_remove(password_file* file, std::string_view username);

// The file's text as the tool writes it: one "name:hash" line per entry, in
// order, each ended by a line feed. Comments and bad lines of the text it was
// read from are not kept.
std::string password_file_text(const password_file& file);

// Whether username can stand in the file: not empty, without a colon, a
// line break or a NUL byte, not starting with '#' and without blanks at
// either end (a reader would take those for a comment or cut them). False
// with the reason in *error.
[[nodiscard]] bool password_file_name_ok(std::string_view username, std::string* error);

// A new line for the file (without the line feed): username, a colon and a
// fresh hash of password ($7$ unless scheme says otherwise). Returns false
// with the reason in *error when the name cannot stand in the file
// (password_file_name_ok) or hashing fails.
[[nodiscard]] bool password_file_line(std::string_view username, std::string_view password,
                                      std::string* line, std::string* error,
                                      password_scheme scheme = password_scheme::pbkdf2_sha512);

}  // namespace bvm
