// Reading the password and access rule files, and the per-client decision.
#include "security/security.h"

#include <utility>

#include "os/file.h"

namespace bvm {

std::shared_ptr<const password_set> s_passwords;
std::shared_ptr<const acl_rules> s_acl;

namespace {

// Larger files are refused: both are read whole into memory at every start.
constexpr size_t MAX_SECURITY_FILE = size_t{64} * 1024 * 1024;

// "<key> <path>: <reason>".
bool refuse_file(std::string* error, const char* key, const char* path, std::string_view reason) {
  error->assign(key);
  error->append(" ");
  error->append(path);
  error->append(": ");
  error->append(reason);
  return false;
}

bool read_file(const char* key, const char* path, std::string* text, std::string* error) {
  switch (os::read_whole_file(path, MAX_SECURITY_FILE, text)) {
    case os::read_status::ok:
      return true;
    case os::read_status::absent:
      return refuse_file(error, key, path, "no such file");
    case os::read_status::unreadable:
      break;
  }
  return refuse_file(error, key, path,
                     "cannot be read (not a regular file, no permission or larger than 64 MiB)");
}

// The first problem only: it names its line, and a file with many bad lines
// would not fit the last error anyway.
template <class Problems>
std::string first_problem(const Problems& problems) {
  return "line " + std::to_string(problems.front().line) + ": " + problems.front().message;
}

}  // namespace

bool security_read_files(const broker_settings& settings, security_files* out, std::string* error) {
  security_files files;
  if (settings.password_file[0] != '\0') {
    std::string text;
    if (!read_file("password_file", settings.password_file, &text, error)) return false;
    auto set = std::make_shared<password_set>();
    set->path = settings.password_file;
    set->file = password_file_parse(text);
    if (!set->file.ok()) {
      return refuse_file(error, "password_file", settings.password_file,
                         first_problem(set->file.problems));
    }
    files.passwords = std::move(set);
  }
  if (settings.acl_file[0] != '\0') {
    std::string text;
    if (!read_file("acl_file", settings.acl_file, &text, error)) return false;
    auto rules = std::make_shared<acl_rules>(acl_parse(text));
    if (!rules->ok()) {
      return refuse_file(error, "acl_file", settings.acl_file, first_problem(rules->problems));
    }
    files.acl = std::move(rules);
  }
  *out = std::move(files);
  return true;
}

void security_swap(security_files* files) noexcept {
  s_passwords.swap(files->passwords);
  s_acl.swap(files->acl);
}

bool security_acl_allows(const char* username, const char* client_id, std::string_view topic,
                         acl_operation operation) noexcept {
  acl_client who;
  // A client that gave no user name, or an empty one, is anonymous: the
  // rules have no section for the empty name.
  who.anonymous = username[0] == '\0';
  who.username = username;
  who.client_id = client_id;
  try {
    return acl_allows(*s_acl, who, topic, operation);
  } catch (...) {
    return false;  // out of memory while expanding a pattern: refused
  }
}

}  // namespace bvm
