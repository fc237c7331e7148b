// The password file: lines written by mosquitto_passwd (run here, so the
// fixtures are the tool's own output) verify with the right password only,
// the lines we write have the tool's form, and malformed lines are reported
// by line number.
#include "security/password_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace bvm {
namespace {

namespace fs = std::filesystem;

// The tool path is fixed; SetUpTestSuite asserts that it exists before any test of the suite runs.
constexpr const char* TOOL = "/usr/bin/mosquitto_passwd";

// Runs the tool with arguments (no shell, so passwords pass unchanged).
int run_tool(const std::vector<std::string>& args) {
  // The child builds argv from pointers into args, with TOOL as argv[0] and a null at the end. The
  // const_cast is needed because execv takes char* const[]. Nothing is quoted, so spaces and
  // colons reach the tool unchanged.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TOOL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TOOL, argv.data());
    // Reached only if execv fails. _exit skips exit handlers in the child copy of the test
    // process, and 127 makes the caller's check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so it can never be mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file in binary mode, with no error check; a missing file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct user_case {
  std::string name;
  std::string password;
  bool old_form;  // -H sha512: the $6$ hash
};

// A function-local static, so setup and every test see the same users. The list covers a password
// with a space and a colon, passwords over 127 bytes, non-ASCII bytes, an empty password, and both
// hash forms.
const std::vector<user_case>& tool_users() {
  static const std::vector<user_case> users = {
      {"alice", "secret", false},
      {"bob", "with space: and colon", false},
      {"carol", "hunter2", true},
      {"dora", std::string(300, 'x'), false},  // longer than any 127-byte cut
      {"emil", std::string(200, 'y'), true},
      {"f\xc3\xa9lix", "p\xc3\xa4ss\xe2\x82\xac", false},  // UTF-8 both
      {"gus", "", false},
  };
  return users;
}

class PasswordFileFromTool : public ::testing::Test {
 protected:
  // The first call passes -c to create the file and -b to take the password from the command line;
  // later calls pass only -b and add to the file. "-H sha512" asks for the $6$ form.
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(TOOL)) << TOOL << " is missing: install Debian's mosquitto package";
    char dir_template[] = "/tmp/bv-passwd-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir_template then holds the created directory.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string file = (fs::path(dir_) / "passwd").string();
    bool first = true;
    for (const auto& u : tool_users()) {
      std::vector<std::string> args;
      if (u.old_form) args.insert(args.end(), {"-H", "sha512"});
      args.push_back(first ? "-c" : "-b");
      if (first) args.push_back("-b");
      args.insert(args.end(), {file, u.name, u.password});
      ASSERT_EQ(run_tool(args), 0) << "mosquitto_passwd failed for " << u.name;
      first = false;
    }
    // text_ keeps the tool's output, which every test of the suite parses again.
    text_ = read_text(file);
  }
  // remove_all with an error_code never throws. dir_ stays empty when setup failed before mkdtemp.
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  static std::string dir_;
  static std::string text_;
};
std::string PasswordFileFromTool::dir_;
std::string PasswordFileFromTool::text_;

// For each user the test checks the scheme of its form, the default iterations for $7$ only, and
// the salt length. It checks that only the exact password verifies: a 127-byte cut, an added '!'
// or a dropped first byte all fail, so no truncation applies here.
TEST_F(PasswordFileFromTool, EveryUserVerifiesWithItsPasswordOnly) {
  password_file file = password_file_parse(text_);
  ASSERT_TRUE(file.ok()) << file.problems_text() << text_;
  ASSERT_EQ(file.entries.size(), tool_users().size());
  for (const auto& u : tool_users()) {
    SCOPED_TRACE(u.name);
    const password_entry* entry = file.find(u.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->hash.scheme,
              u.old_form ? password_scheme::salted_sha512 : password_scheme::pbkdf2_sha512);
    if (!u.old_form) {
      EXPECT_EQ(entry->hash.iterations, PASSWORD_DEFAULT_ITERATIONS);
    }
    EXPECT_EQ(entry->hash.salt.size(), PASSWORD_SALT_BYTES);
    EXPECT_TRUE(password_file_check(file, u.name, u.password));
    EXPECT_FALSE(password_file_check(file, u.name, u.password + "!"));
    EXPECT_FALSE(password_file_check(file, u.name, "wrong"));
    if (u.password.size() > 127) {
      EXPECT_FALSE(password_file_check(file, u.name, u.password.substr(0, 127)));
    }
    if (!u.password.empty()) {
      EXPECT_FALSE(password_file_check(file, u.name, u.password.substr(1)));
    }
    // The text of the parsed hash is the tool's text.
    EXPECT_NE(text_.find(u.name + ":" + password_hash_text(entry->hash) + "\n"), std::string::npos);
  }
  // An unknown name, a name in other case and the empty name all fail.
  EXPECT_FALSE(password_file_check(file, "nobody", "secret"));
  EXPECT_FALSE(password_file_check(file, "ALICE", "secret"));
  EXPECT_FALSE(password_file_check(file, "", ""));
}

TEST_F(PasswordFileFromTool, CommentsBlankLinesIndentsAndCrLfAreAccepted) {
  std::string text = "# users\n\n   \n\t# indented comment\r\n";
  std::istringstream lines(text_);
  for (std::string line; std::getline(lines, line);) text += "  " + line + " \r\n";
  password_file file = password_file_parse(text);
  ASSERT_TRUE(file.ok()) << file.problems_text();
  ASSERT_EQ(file.entries.size(), tool_users().size());
  EXPECT_EQ(file.entries.front().line, 5u);
  EXPECT_TRUE(password_file_check(file, "alice", "secret"));
}

TEST(PasswordFile, MadeLinesHaveTheToolsFormAndVerify) {
  // The $7$ line starts with a fixed "101" field, then 16 base64 characters of salt (12 bytes) and
  // 86 characters plus "==" of digest (88 characters, 64 bytes).
  const std::regex form(R"(^ann:\$7\$101\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==$)");
  std::string line, again, error;
  ASSERT_TRUE(password_file_line("ann", "open sesame", &line, &error)) << error;
  ASSERT_TRUE(password_file_line("ann", "open sesame", &again, &error)) << error;
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_NE(line, again) << "each line gets a fresh salt";
  // again.substr(4) drops "ann:", so bea gets ann's second hash. Verifying bea with the same
  // password shows the hash does not depend on the user name.
  password_file file = password_file_parse(line + "\n" + "bea:" + again.substr(4));
  ASSERT_TRUE(file.ok()) << file.problems_text();
  EXPECT_TRUE(password_file_check(file, "ann", "open sesame"));
  EXPECT_TRUE(password_file_check(file, "bea", "open sesame"));
  EXPECT_FALSE(password_file_check(file, "ann", "open sesame "));
}

TEST(PasswordFile, MadeLinesOfEachSchemeHaveTheToolsFormAndVerify) {
  // The tool's -H sha512-pbkdf2 (its default) and -H sha512.
  const struct {
    password_scheme scheme;
    const char* form;
  } cases[] = {
      {password_scheme::pbkdf2_sha512, R"(^ann:\$7\$101\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==$)"},
      {password_scheme::salted_sha512, R"(^ann:\$6\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==$)"},
  };
  for (const auto& c : cases) {
    std::string line, error;
    ASSERT_TRUE(password_file_line("ann", "open sesame", &line, &error, c.scheme)) << error;
    EXPECT_TRUE(std::regex_match(line, std::regex(c.form))) << line;
    password_file file = password_file_parse(line);
    ASSERT_TRUE(file.ok()) << file.problems_text();
    EXPECT_EQ(file.entries.front().hash.scheme, c.scheme);
    EXPECT_TRUE(password_file_check(file, "ann", "open sesame"));
    EXPECT_FALSE(password_file_check(file, "ann", "open sesame "));
  }
}

// Setting an existing user replaces its hash instead of adding a second entry. A name with ':' is
// refused and leaves the entries unchanged.
TEST(PasswordFile, UsersAreAddedChangedRemovedAndWrittenBack) {
  password_file file = password_file_parse("# kept out of the rewrite\n");
  std::string error;
  ASSERT_TRUE(password_file_set(&file, "ann", "one", &error)) << error;
  ASSERT_TRUE(password_file_set(&file, "bea", "two", &error)) << error;
  ASSERT_TRUE(password_file_set(&file, "ann", "three", &error)) << error;
  EXPECT_FALSE(password_file_set(&file, "c:d", "x", &error));
  EXPECT_EQ(file.entries.size(), 2u);
  EXPECT_FALSE(password_file_check(file, "ann", "one"));
  EXPECT_TRUE(password_file_check(file, "ann", "three"));

  password_file again = password_file_parse(password_file_text(file));
  ASSERT_TRUE(again.ok()) << again.problems_text();
  EXPECT_TRUE(password_file_check(again, "ann", "three"));
  EXPECT_TRUE(password_file_check(again, "bea", "two"));
  // Writing, parsing and writing again gives the same text, so the written text is stable after
  // one round.
  EXPECT_EQ(password_file_text(again), password_file_text(file));

  EXPECT_TRUE(password_file_remove(&again, "ann"));
  // Removal reports whether the name was present, so a second removal returns false.
  EXPECT_FALSE(password_file_remove(&again, "ann"));
  EXPECT_FALSE(password_file_check(again, "ann", "three"));
  EXPECT_EQ(again.entries.size(), 1u);
}

// Refused are the empty name, names with ':', CR, LF or NUL, a leading '#', and leading or
// trailing whitespace. password_file_line and password_file_name_ok must give the same error text.
TEST(PasswordFile, NamesThatCannotBeWrittenAreRefused) {
  for (std::string name :
       {std::string(""), std::string("a:b"), std::string("a\nb"), std::string("a\rb"),
        std::string("a\0b", 3), std::string("#a"), std::string(" a"), std::string("a\t")}) {
    std::string line, error;
    EXPECT_FALSE(password_file_line(name, "pw", &line, &error)) << name;
    EXPECT_FALSE(error.empty());
    std::string again;
    EXPECT_FALSE(password_file_name_ok(name, &again)) << name;
    EXPECT_EQ(again, error);
  }
}

// A good $7$ field to build malformed lines from (password "pw").
std::string good_field() {
  std::string line, error;
  EXPECT_TRUE(password_file_line("x", "pw", &line, &error));
  return line.substr(2);
}

TEST(PasswordFile, MalformedLinesAreReportedWithTheirNumbers) {
  const std::string field = good_field();
  // The salt is the 16 characters after the 7-character prefix; the digest starts after the '$' at
  // offset 23 and runs to the end.
  const std::string salt = field.substr(7, 16);
  const std::string digest = field.substr(7 + 16 + 1);
  struct bad_case {
    std::string line;
    std::string message_part;
  };
  const std::vector<bad_case> cases = {
      {"nocolon", "no ':'"},
      {":" + field, "empty user name"},
      {"u:plaintext", "not hashed"},
      {"u:$5$abc$def", "unknown hash type"},
      {"u:", "not hashed"},
      {"u:$7$", "iteration count"},
      {"u:$7$x$" + salt + "$" + digest, "iteration count"},
      {"u:$7$-1$" + salt + "$" + digest, "iteration count"},
      {"u:$7$0$" + salt + "$" + digest, "between 1 and"},
      {"u:$7$1000001$" + salt + "$" + digest, "between 1 and"},
      {"u:$7$99999999999999999999$" + salt + "$" + digest, "iteration count"},
      {"u:$7$101$" + salt, "no '$'"},
      {"u:$7$101$$" + digest, "salt"},
      {"u:$7$101$!!!!$" + digest, "salt"},
      {"u:$7$101$" + std::string(100, 'A') + "$" + digest, "salt"},
      {"u:$7$101$" + salt + "$", "digest"},
      {"u:$7$101$" + salt + "$" + digest.substr(4), "digest"},
      {"u:$7$101$" + salt + "$" + digest + "AAAA", "digest"},
      {"u:$7$101$" + salt + "$" + digest + "=", "digest"},
      {"u:$7$101$" + salt + "$" + digest.substr(0, 86) + "=A", "digest"},
      {"u:$6$" + salt, "no '$'"},
      {"u:$6$" + salt + "$" + digest + " x", "digest"},
      {std::string("u\0v:", 4) + field, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    password_file file = password_file_parse("# header\nok:" + field + "\n" + c.line + "\n");
    ASSERT_EQ(file.problems.size(), 1u) << file.problems_text();
    EXPECT_EQ(file.problems[0].line, 3u);
    EXPECT_NE(file.problems[0].message.find(c.message_part), std::string::npos)
        << file.problems[0].message;
    EXPECT_EQ(file.entries.size(), 1u) << "the good line is kept";
    EXPECT_EQ(file.problems_text().rfind("line 3: ", 0), 0u);
  }
}

// A second line for a name is reported with its own number and ignored, so only the first password
// verifies.
TEST(PasswordFile, ASecondLineForAUserIsAProblemAndTheFirstStays) {
  std::string a, b, error;
  ASSERT_TRUE(password_file_line("u", "first", &a, &error));
  ASSERT_TRUE(password_file_line("u", "second", &b, &error));
  password_file file = password_file_parse(a + "\n" + b + "\n");
  ASSERT_EQ(file.problems.size(), 1u);
  EXPECT_EQ(file.problems[0].line, 2u);
  EXPECT_TRUE(password_file_check(file, "u", "first"));
  EXPECT_FALSE(password_file_check(file, "u", "second"));
}

// Empty text, a lone newline, a comment without a newline and blank CRLF lines all parse with no
// problems and no entries.
TEST(PasswordFile, EmptyTextHasNoUsers) {
  for (const char* text : {"", "\n", "# only a comment", "\r\n\r\n"}) {
    password_file file = password_file_parse(text);
    EXPECT_TRUE(file.ok());
    EXPECT_TRUE(file.entries.empty());
  }
}

}  // namespace
}  // namespace bvm
