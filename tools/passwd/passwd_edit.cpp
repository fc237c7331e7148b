// Line-level edits of a password file; what a line means is the broker's
// reader's (security/password_file.h).
#include "passwd_edit.h"

#include <vector>

#include "security/password_file.h"

namespace bvm::passwd {
namespace {

constexpr std::string_view BLANKS = " \t";

// One line of the text: its bytes without the line feed, and whether one
// ended it.
struct line {
  std::string_view text;
  bool ended = false;

  // Without the CR of a CR LF ending.
  std::string_view body() const {
    return text.ends_with('\r') ? text.substr(0, text.size() - 1) : text;
  }
  std::string_view trimmed() const {
    std::string_view b = body();
    const size_t first = b.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return b.substr(first, b.find_last_not_of(BLANKS) - first + 1);
  }
  // A user's line (not blank, not a comment).
  bool is_entry() const {
    const std::string_view t = trimmed();
    return !t.empty() && t.front() != '#';
  }
  std::string_view name() const {
    const std::string_view t = trimmed();
    return t.substr(0, t.find(':'));
  }
  // What follows the name's colon; absent without a colon.
  bool field(std::string_view* out) const {
    const std::string_view t = trimmed();
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) return false;
    *out = t.substr(colon + 1);
    return true;
  }
  // The same line ending as this one's.
  std::string ending() const { return std::string(text.ends_with('\r') ? "\r" : "") + "\n"; }
};

std::vector<line> lines_of(std::string_view text) {
  std::vector<line> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back({text.substr(0, end), end != std::string_view::npos});
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

// Empty when the broker would read every line of text; else the first bad
// line.
std::string check(std::string_view text) {
  const password_file file = password_file_parse(text);
  if (file.ok()) return {};
  return "line " + std::to_string(file.problems.front().line) + ": " +
         file.problems.front().message;
}

void append(std::string* out, const line& l) {
  out->append(l.text);
  if (l.ended) out->push_back('\n');
}

}  // namespace

std::string set_user(std::string_view text, std::string_view username, std::string_view field,
                     std::string* out) {
  if (std::string error = check(text); !error.empty()) return error;
  std::string result;
  bool replaced = false;
  for (const line& l : lines_of(text)) {
    if (l.is_entry() && l.name() == username) {
      result.append(username);
      result.push_back(':');
      result.append(field);
      result += l.ended ? l.ending() : "";
      replaced = true;
    } else {
      append(&result, l);
    }
  }
  if (!replaced) {
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result.append(username);
    result.push_back(':');
    result.append(field);
    result.push_back('\n');
  }
  if (std::string error = check(result); !error.empty()) return error;
  *out = std::move(result);
  return {};
}

std::string remove_user(std::string_view text, std::string_view username, bool* found,
                        std::string* out) {
  if (std::string error = check(text); !error.empty()) return error;
  std::string result;
  *found = false;
  for (const line& l : lines_of(text)) {
    if (l.is_entry() && l.name() == username) {
      *found = true;
    } else {
      append(&result, l);
    }
  }
  *out = std::move(result);
  return {};
}

std::string upgrade(std::string_view text, const hash_maker& make, std::string* out,
                    size_t* upgraded) {
  std::string result;
  *upgraded = 0;
  size_t number = 0;
  for (const line& l : lines_of(text)) {
    ++number;
    std::string_view field;
    if (!l.is_entry() || !l.field(&field) || field.starts_with("$7$") || field.starts_with("$6$")) {
      // Not a plain-text line: the check below reports what is wrong with
      // it, if anything.
      append(&result, l);
      continue;
    }
    std::string error;
    if (!password_file_name_ok(l.name(), &error)) {
      return "line " + std::to_string(number) + ": " + error;
    }
    std::string hashed;
    if (!make(field, &hashed, &error)) return "line " + std::to_string(number) + ": " + error;
    result.append(l.name());
    result.push_back(':');
    result.append(hashed);
    result += l.ended ? l.ending() : "";
    ++*upgraded;
  }
  // Line numbers are the original's: each line stays one line.
  if (std::string error = check(result); !error.empty()) return error;
  *out = std::move(result);
  return {};
}

}  // namespace bvm::passwd
