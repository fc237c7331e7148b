/*
 * Parses, queries, edits and writes back a password file held as a list of entries plus a list of
 * problems. password_file_parse splits each line at its first colon, hands the rest to
 * password_hash_parse and keeps names unique. password_file_check finds the entry and verifies the
 * password, and a decoy hash stands in for a missing name. password_file_set builds a line through
 * password_file_line and reads its hash back with password_hash_parse. password_file_text writes
 * the entries back in order.
 */
#include "security/password_file.h"

#include <algorithm>
#include <unordered_set>

#include "base/config_lines.h"

namespace bvm {
namespace {

// The hash of a name that is not in the file: an unknown name is checked
// against it so that it costs as much as a known one. The digest matches no
// password (it is all zeros).
const password_hash& decoy_hash() {
  // The decoy is built once, on first use. It carries the default iteration count, so checking an
  // unknown name costs one full default PBKDF2 run.
  static const password_hash decoy{password_scheme::pbkdf2_sha512, PASSWORD_DEFAULT_ITERATIONS,
                                   std::vector<uint8_t>(PASSWORD_SALT_BYTES, 0x5A),
                                   std::vector<uint8_t>(PASSWORD_DIGEST_BYTES, 0)};
  return decoy;
}

}  // namespace

std::string password_file::problems_text() const { return config_problems_text(problems); }

// A linear search; since names are unique, at most one entry can match.
const password_entry* password_file::find(std::string_view username) const noexcept {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const password_entry& e) { return e.username == username; });
  return it == entries.end() ? nullptr : &*it;
}

password_file password_file_parse(std::string_view text) {
  password_file file;
  // The set holds views into text, which stays alive for the whole call.
  std::unordered_set<std::string_view> names;
  config_line_reader lines(text);
  config_line next;
  while (lines.next(&next)) {
    const size_t line_no = next.number;
    const std::string_view line = next.text;
    auto problem = [&](std::string message) {
      file.problems.push_back({line_no, std::move(message)});
    };
    // Only the first colon splits, so any later colons go to the hash field.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      problem("no ':' between user name and password hash");
      continue;
    }
    std::string_view name = line.substr(0, colon);
    if (name.empty()) {
      problem("empty user name");
      continue;
    }
    if (name.find('\0') != std::string_view::npos) {
      problem("NUL byte in the user name");
      continue;
    }
    password_entry entry;
    std::string error;
    // The hash is checked before the name is recorded. A line with a bad hash therefore does not
    // stop a later line with the same name from loading.
    if (!password_hash_parse(line.substr(colon + 1), &entry.hash, &error)) {
      problem("user '" + std::string(name) + "': " + error);
      continue;
    }
    if (!names.insert(name).second) {
      problem("user '" + std::string(name) + "' is given twice");
      continue;
    }
    entry.username.assign(name);
    entry.line = line_no;
    file.entries.push_back(std::move(entry));
  }
  return file;
}

bool password_file_check(const password_file& file, std::string_view username,
                         std::string_view password) noexcept {
  const password_entry* entry = file.find(username);
  // The decoy is verified and its result discarded, so an unknown name still pays for hashing.
  if (!entry) {
    (void)password_hash_verify(decoy_hash(), password);
    return false;
  }
  return password_hash_verify(entry->hash, password);
}

bool password_file_set(password_file* file, std::string_view username, std::string_view password,
                       std::string* error) {
  std::string line;
  if (!password_file_line(username, password, &line, error)) return false;
  password_hash hash;
  // The offset skips the name and its colon. It is exact because password_file_line refuses names
  // that hold a colon.
  if (!password_hash_parse(std::string_view(line).substr(username.size() + 1), &hash, error)) {
    return false;
  }
  // Replacing in place keeps the entry's position and its original line number.
  for (auto& entry : file->entries) {
    if (entry.username == username) {
      entry.hash = std::move(hash);
      return true;
    }
  }
  file->entries.push_back({std::string(username), std::move(hash), 0});
  return true;
}

bool password_file_remove(password_file* file, std::string_view username) {
  auto it = std::find_if(file->entries.begin(), file->entries.end(),
                         [&](const password_entry& e) { return e.username == username; });
  if (it == file->entries.end()) return false;
  file->entries.erase(it);
  return true;
}

std::string password_file_text(const password_file& file) {
  std::string text;
  for (const auto& entry : file.entries) {
    // Only entries are written, so comments and rejected lines from the read text are lost.
    text += entry.username + ":" + password_hash_text(entry.hash) + "\n";
  }
  return text;
}

bool password_file_name_ok(std::string_view username, std::string* error) {
  if (username.empty()) {
    *error = "empty user name";
    return false;
  }
  // The explicit length 4 includes the NUL; built from the literal alone, the view would stop at
  // the NUL and hold only three characters.
  if (username.find_first_of(std::string_view(":\r\n\0", 4)) != std::string_view::npos) {
    *error = "a user name may not hold ':', a line break or a NUL byte";
    return false;
  }
  // A name that changes under trim_blanks has a leading or trailing blank.
  if (username != trim_blanks(username) || username.front() == '#') {
    *error = "a user name may not start with '#' or start or end with a space or tab";
    return false;
  }
  return true;
}

bool password_file_line(std::string_view username, std::string_view password, std::string* line,
                        std::string* error, password_scheme scheme) {
  if (!password_file_name_ok(username, error)) return false;
  std::string field;
  if (!password_hash_make(password, &field, error, scheme)) return false;
  *line = std::string(username) + ":" + field;
  return true;
}

}  // namespace bvm
