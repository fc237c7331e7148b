// brelvane-passwd's edits of a password file. Input: one byte choosing the
// edit (set, remove, upgrade), a user name up to the first line feed, then
// the file's text. Checked: an edit is refused with a line of the file, or
// gives a file the broker reads whole in which only the edited user
// changed, comments and the other users' hashes kept; an upgrade changes
// nothing the second time.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "passwd_edit.h"
#include "security/password_file.h"
#include "security/password_hash.h"

namespace {

using namespace bvm;

// A cheap hash ($6$) for the fuzzer's passwords, made once.
const std::string& field_of_pw() {
  static const std::string field = [] {
    std::string f, error;
    FUZZ_CHECK(password_hash_make("pw", &f, &error, password_scheme::salted_sha512));
    return f;
  }();
  return field;
}

std::map<std::string, std::string> users(std::string_view text) {
  const password_file file = password_file_parse(text);
  std::map<std::string, std::string> out;
  for (const password_entry& e : file.entries) out[e.username] = password_hash_text(e.hash);
  return out;
}

size_t comments(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '#') ++n;
  }
  return n;
}

// "line N: ..." with N a line of text.
bool names_a_line(const std::string& error, std::string_view text) {
  if (!error.starts_with("line ")) return false;
  size_t n = 0;
  size_t i = 5;
  while (i < error.size() && error[i] >= '0' && error[i] <= '9') {
    n = n * 10 + static_cast<size_t>(error[i] - '0');
    if (n > text.size() + 1) return false;
    ++i;
  }
  return n >= 1 && n <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = input.find('\n');
  const std::string user(input.substr(0, split));
  const std::string_view text =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  const bool readable = password_file_parse(text).ok();
  const auto before = users(text);
  std::string out;
  std::string error;

  switch (data[0] % 3) {
    case 0: {
      if (!password_file_name_ok(user, &error)) break;
      error = passwd::set_user(text, user, field_of_pw(), &out);
      if (!error.empty()) {
        FUZZ_CHECK(!readable && names_a_line(error, text));
        break;
      }
      FUZZ_CHECK(readable && password_file_parse(out).ok());
      auto after = users(out);
      FUZZ_CHECK(password_file_check(password_file_parse(out), user, "pw"));
      after.erase(user);
      auto expected = before;
      expected.erase(user);
      FUZZ_CHECK(after == expected);
      FUZZ_CHECK(comments(out) == comments(text));
      break;
    }
    case 1: {
      bool found = false;
      error = passwd::remove_user(text, user, &found, &out);
      if (!error.empty()) {
        FUZZ_CHECK(!readable && names_a_line(error, text));
        break;
      }
      FUZZ_CHECK(readable && found == (before.count(user) == 1));
      auto expected = before;
      expected.erase(user);
      FUZZ_CHECK(users(out) == expected && password_file_parse(out).ok());
      FUZZ_CHECK(comments(out) == comments(text));
      break;
    }
    default: {
      const passwd::hash_maker make = [](std::string_view pw, std::string* field,
                                         std::string* why) {
        return password_hash_make(pw, field, why, password_scheme::salted_sha512);
      };
      size_t upgraded = 0;
      error = passwd::upgrade(text, make, &out, &upgraded);
      if (!error.empty()) {
        FUZZ_CHECK(names_a_line(error, text));
        break;
      }
      FUZZ_CHECK(password_file_parse(out).ok());
      const auto after = users(out);
      for (const auto& [name, hash] : before) FUZZ_CHECK(after.at(name) == hash);
      FUZZ_CHECK(after.size() == before.size() + upgraded);
      FUZZ_CHECK(comments(out) == comments(text));
      std::string again;
      size_t twice = 0;
      FUZZ_CHECK(passwd::upgrade(out, make, &again, &twice).empty());
      FUZZ_CHECK(twice == 0 && again == out);
      break;
    }
  }
  return 0;
}
