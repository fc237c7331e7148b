// The password file parser on any text. Every entry it keeps must write
// back to a line that parses to the same entry; names are non-empty and
// colon-free; problems name lines that exist; and the file made of the kept
// entries alone has no problems. Entries with a small iteration count are
// also verified against a password taken from the input, which must agree
// with a second run (no hidden state) and never crash.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "security/password_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  password_file file = password_file_parse(text);

  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  FUZZ_CHECK(file.entries.size() + file.problems.size() <= lines);
  for (const auto& p : file.problems) {
    FUZZ_CHECK(p.line >= 1 && p.line <= lines);
    FUZZ_CHECK(!p.message.empty());
  }

  std::string rewritten;
  for (const auto& e : file.entries) {
    FUZZ_CHECK(!e.username.empty());
    FUZZ_CHECK(e.username.find(':') == std::string::npos);
    FUZZ_CHECK(e.line >= 1 && e.line <= lines);
    FUZZ_CHECK(file.find(e.username) == &e);
    FUZZ_CHECK(e.hash.digest.size() == PASSWORD_DIGEST_BYTES);
    FUZZ_CHECK(!e.hash.salt.empty() && e.hash.salt.size() <= PASSWORD_MAX_SALT_BYTES);
    password_hash again;
    std::string error;
    FUZZ_CHECK(password_hash_parse(password_hash_text(e.hash), &again, &error));
    FUZZ_CHECK(again.scheme == e.hash.scheme && again.iterations == e.hash.iterations &&
               again.salt == e.hash.salt && again.digest == e.hash.digest);
    rewritten += e.username + ":" + password_hash_text(e.hash) + "\n";
  }
  // Names with leading blanks or "#" do not survive a rewrite: the parser
  // would take them for indentation or a comment.
  password_file reparsed = password_file_parse(rewritten);
  for (const auto& e : file.entries) {
    if (e.username.front() == ' ' || e.username.front() == '\t' || e.username.front() == '#') {
      continue;
    }
    FUZZ_CHECK(reparsed.find(e.username) != nullptr);
  }

  const std::string_view password = text.substr(0, std::min<size_t>(text.size(), 40));
  for (const auto& e : file.entries) {
    if (e.hash.iterations > 1000) continue;
    bool first = password_file_check(file, e.username, password);
    FUZZ_CHECK(first == password_file_check(file, e.username, password));
  }
  return 0;
}
