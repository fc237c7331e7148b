// brelvane-passwd: makes and changes password files in the form
// mosquitto_passwd writes, with its options, so that a file made by either
// tool is read by the other and by both brokers. The hashes are the
// library's own (security/password_hash.h), and the file is replaced whole
// (os::replace_file), keeping its permission bits (0600 for a new file).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "passwd_edit.h"
#include "password_prompt.h"
#include "security/password_file.h"
#include "security/password_hash.h"

namespace {

using namespace bvm;

constexpr const char* PROGRAM = "brelvane-passwd";
// Exit statuses: 0 on success, including -U with nothing to hash; 1 when reading, hashing, editing
// or writing fails; 2 for a command line that cannot be used.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// The largest file read: far more users than a password file holds.
constexpr int64_t MAX_FILE = int64_t{64} << 20;

void usage(std::FILE* out) {
  (void)std::fputs(
      "Usage: brelvane-passwd [-H sha512-pbkdf2|sha512] [-c | -D] FILE USER\n"
      "       brelvane-passwd [-H sha512-pbkdf2|sha512] [-c] -b FILE USER PASSWORD\n"
      "       brelvane-passwd [-H sha512-pbkdf2|sha512] -U FILE\n"
      "Makes and changes password files for brelvane-mqttd (--password-file) in the\n"
      "form mosquitto_passwd writes.\n"
      " -b  batch: the password is the last argument (visible to other users of the\n"
      "     machine while the command runs); else it is asked for twice, without echo\n"
      "     on a terminal, or read as two lines from a pipe\n"
      " -c  create FILE with USER alone, replacing a file that is there\n"
      " -D  delete USER from FILE\n"
      " -H  the hash: sha512-pbkdf2 ($7$, the default) or sha512 ($6$, for old brokers;\n"
      "     much cheaper to attack)\n"
      " -U  hash every plain-text password of FILE (user:password lines); lines\n"
      "     already hashed stay as they are\n"
      "Comments, blank lines and the other users stay as they are. A file with a line\n"
      "the broker would not read is not changed. See brelvane-passwd(1).\n",
      out);
}

// Prints the problem and a hint to stderr and returns 2, so main can return the result directly.
int usage_error(const std::string& message) {
  (void)std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
  (void)std::fprintf(stderr, "Try '%s -h' for more information.\n", PROGRAM);
  return EXIT_USAGE;
}

int fail(const std::string& message) {
  (void)std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
  return EXIT_FAILED;
}

// Filled by read_arguments; once it returns no error, at most one of create, remove and upgrade is
// set, and args holds exactly the count the mode needs.
struct request {
  bool batch = false;
  bool create = false;
  bool remove = false;
  bool upgrade = false;
  password_scheme scheme = password_scheme::pbkdf2_sha512;
  std::vector<std::string> args;  // FILE USER [PASSWORD]
};

// Reads the command line; returns an empty text or what is wrong with it.
std::string read_arguments(int argc, char** argv, request* r, bool* help) {
  int i = 1;
  // Options end at the first argument that does not start with '-', or that is "-" alone. For
  // example, "-b -- -x bob pw" leaves args as {"-x", "bob", "pw"}.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string_view a = argv[i];
    // Help returns at once, so anything wrong later on the command line is not reported.
    if (a == "-h" || a == "--help") {
      *help = true;
      return {};
    }
    if (a == "-b") {
      r->batch = true;
    } else if (a == "-c") {
      r->create = true;
    } else if (a == "-D") {
      r->remove = true;
    } else if (a == "-U") {
      r->upgrade = true;
    } else if (a == "-H") {
      // -H consumes the next argument as its value, so "-H -b" is refused as an unknown hash.
      if (++i == argc) return "option '-H' needs a hash: sha512-pbkdf2 or sha512";
      const std::string_view h = argv[i];
      if (h == "sha512-pbkdf2") {
        r->scheme = password_scheme::pbkdf2_sha512;
      } else if (h == "sha512") {
        r->scheme = password_scheme::salted_sha512;
      } else {
        return "unknown hash '" + std::string(h) + "': expected sha512-pbkdf2 or sha512";
      }
    } else if (a == "--") {
      ++i;
      break;
    } else {
      return "unknown option '" + std::string(a) + "'";
    }
  }
  for (; i < argc; ++i) r->args.emplace_back(argv[i]);
  // One argument for -U, three with -b, else two. For example, "-c -b f u p" wants 3 and gets 3.
  const size_t wanted = r->upgrade ? 1 : r->batch ? 3 : 2;
  // The bools add as integers, so any two of these flags together count as more than one.
  if (r->create + r->remove + r->upgrade > 1) return "-c, -D and -U exclude each other";
  if (r->batch && (r->remove || r->upgrade)) return "-b has no password to take with -D or -U";
  if (r->args.size() != wanted) {
    return r->upgrade ? "-U takes the file alone"
           : r->batch ? "-b takes the file, the user and the password"
                      : "expected the file and the user";
  }
  return {};
}

std::string read_file(const std::string& path, std::string* text) {
  const int64_t size = os::file_size(path.c_str());
  // The size limit is checked before opening; the read loop below does not bound the text itself.
  if (size > MAX_FILE) return "cannot read " + path + ": larger than 64 MiB";
  std::FILE* f = os::open_file(path.c_str(), "rb");
  if (f == nullptr) return "cannot read " + path + ": " + std::strerror(errno);
  text->clear();
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, got);
  const bool failed = std::ferror(f) != 0;
  (void)std::fclose(f);
  // fread gives no cause for the failure, so a fixed EIO text is reported.
  if (failed) return "cannot read " + path + ": " + std::strerror(EIO);
  return {};
}

std::string write_file(const std::string& path, const std::string& text) {
  // The edited text replaces the file whole; on failure the platform's error text is appended.
  if (!os::replace_file(path.c_str(), text.data(), text.size())) {
    return "cannot write " + path + ": " + os::last_error_text();
  }
  return {};
}

// The password: the command line's with -b, else asked for twice.
std::string password_of(const request& r, std::string* password) {
  if (r.batch) {
    *password = r.args[2];
  } else {
    std::string again;
    if (std::string why = passwd::read_password("Password: ", password); !why.empty()) return why;
    if (std::string why = passwd::read_password("Reenter password: ", &again); !why.empty()) {
      return why;
    }
    if (again != *password) return "the passwords do not match";
  }
  // Checked after both ways of getting the password, so an empty -b argument is refused too.
  if (password->empty()) return "empty password";
  return {};
}

int run(const request& r) {
  const std::string& path = r.args[0];
  std::string text;
  std::string edited;
  // The -U path never needs a user or a password prompt. It hashes each plain-text line with the
  // scheme chosen by -H.
  if (r.upgrade) {
    if (std::string why = read_file(path, &text); !why.empty()) return fail(why);
    size_t upgraded = 0;
    // Captures the request so that every upgraded line uses the same -H scheme.
    const passwd::hash_maker make = [&r](std::string_view pw, std::string* field,
                                         std::string* error) {
      return password_hash_make(pw, field, error, r.scheme);
    };
    if (std::string why = passwd::upgrade(text, make, &edited, &upgraded); !why.empty()) {
      return fail(path + ": " + why + "; nothing was changed");
    }
    // When nothing was hashed, the file is not rewritten at all.
    if (upgraded == 0) return EXIT_OK;
    if (std::string why = write_file(path, edited); !why.empty()) return fail(why);
    return EXIT_OK;
  }

  const std::string& user = r.args[1];
  std::string error;
  // The user name is checked before the file is read or a password is asked for.
  if (!password_file_name_ok(user, &error)) return fail("user '" + user + "': " + error);
  // Read before asking for a password, so that a missing file is told at once.
  if (!r.create) {
    if (std::string why = read_file(path, &text); !why.empty()) {
      // The "(-c creates it)" hint is left off for -D, since creating a file would not help a
      // removal.
      return fail(why + (r.remove ? "" : " (-c creates it)"));
    }
  }
  if (r.remove) {
    bool found = false;
    if (std::string why = passwd::remove_user(text, user, &found, &edited); !why.empty()) {
      return fail(path + ": " + why + "; nothing was changed");
    }
    // A missing user is a failure, and the file is not written.
    if (!found) return fail("user '" + user + "' is not in " + path + "; nothing was changed");
    if (std::string why = write_file(path, edited); !why.empty()) return fail(why);
    return EXIT_OK;
  }

  std::string password;
  if (std::string why = password_of(r, &password); !why.empty()) return fail(why);
  std::string field;
  // Without -c, set_user edits the text read from the file. With -c the text is still empty, so
  // the result holds this user alone.
  if (!password_hash_make(password, &field, &error, r.scheme)) return fail(error);
  if (std::string why = passwd::set_user(text, user, field, &edited); !why.empty()) {
    return fail(path + ": " + why + "; nothing was changed");
  }
  if (std::string why = write_file(path, edited); !why.empty()) return fail(why);
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  request r;
  bool help = false;
  // Argument errors exit with 2 before any file is touched; help is handled only after the whole
  // command line parsed without error.
  if (std::string error = read_arguments(argc, argv, &r, &help); !error.empty()) {
    return usage_error(error);
  }
  if (help) {
    usage(stdout);
    return EXIT_OK;
  }
  return run(r);
}
