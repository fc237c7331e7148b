// The run-time security calls: brelvane_set_user, brelvane_remove_user,
// brelvane_reload_security and brelvane_set_acl.
//
// Each works on a copy of what is in force and swaps the result in under
// s_mutex, so hashing, parsing and writing the file never hold the network
// thread; the lifecycle lock orders them against each other and against
// starts and stops. A user change is written back to the password file
// before it takes effect: what the broker enforces is always what the file
// says, and a restart or reload loses nothing.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brelvane_mqtt.h"
#include "host/lifecycle.h"
#include "os/file.h"
#include "security/security.h"
#include "state/last_error.h"

namespace bvm {
namespace {

constexpr const char* NO_PASSWORD_FILE =
    "No password_file in force: configure one and start the broker";

int fail(const std::string& error) {
  set_last_error(error.c_str());
  return -1;
}

std::shared_ptr<const password_set> passwords_in_force() EXCLUDES(s_mutex) {
  lock_guard lock(s_mutex);
  return s_passwords;
}

// Writes the changed list to its file, then puts it in force.
int commit_passwords(std::shared_ptr<password_set> changed) EXCLUDES(s_mutex) {
  std::string text = password_file_text(changed->file);
  if (!os::replace_file(changed->path.c_str(), text.data(), text.size())) {
    return fail("password_file " + changed->path + ": cannot be written: " + os::last_error_text());
  }
  std::shared_ptr<const password_set> old = std::move(changed);
  {
    lock_guard lock(s_mutex);
    s_passwords.swap(old);
  }
  return 0;  // the old list is freed here, after the lock
}

int set_user(const char* username, const char* password) {
  if (username == nullptr) return fail("Invalid user name: NULL");
  lock_guard whole(g_lifecycle_mutex);
  std::shared_ptr<const password_set> current = passwords_in_force();
  if (current == nullptr) return fail(NO_PASSWORD_FILE);
  auto changed = std::make_shared<password_set>(*current);
  std::string error;
  if (!password_file_set(&changed->file, username, password != nullptr ? password : "", &error)) {
    return fail("Invalid user: " + error);
  }
  return commit_passwords(std::move(changed));
}

int remove_user(const char* username) {
  if (username == nullptr) return fail("Invalid user name: NULL");
  lock_guard whole(g_lifecycle_mutex);
  std::shared_ptr<const password_set> current = passwords_in_force();
  if (current == nullptr) return fail(NO_PASSWORD_FILE);
  auto changed = std::make_shared<password_set>(*current);
  if (!password_file_remove(&changed->file, username)) {
    return fail(std::string("No such user: ") + username);
  }
  return commit_passwords(std::move(changed));
}

int reload_security() {
  lock_guard whole(g_lifecycle_mutex);
  auto settings = std::make_unique<broker_settings>();
  {
    lock_guard lock(s_mutex);
    *settings = s_settings;
  }
  security_files files;
  std::string error;
  if (!security_read_files(*settings, &files, &error)) return fail(error);
  {
    lock_guard lock(s_mutex);
    security_swap(&files);
  }
  return 0;
}

int set_acl(const char* text) {
  std::shared_ptr<const acl_rules> rules;
  if (text != nullptr) {
    auto parsed = std::make_shared<acl_rules>(acl_parse(text));
    if (!parsed->ok()) {
      const acl_problem& p = parsed->problems.front();
      return fail("Invalid access rules: line " + std::to_string(p.line) + ": " + p.message);
    }
    rules = std::move(parsed);
  }
  lock_guard whole(g_lifecycle_mutex);
  {
    lock_guard lock(s_mutex);
    s_acl.swap(rules);
  }
  return 0;
}

template <class Call>
int guarded(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    set_last_error("Out of memory");
    return -1;
  }
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT int brelvane_set_user(const char* username, const char* password) {
  return bvm::guarded([&] { return bvm::set_user(username, password); });
}

extern "C" BV_EXPORT int brelvane_remove_user(const char* username) {
  return bvm::guarded([&] { return bvm::remove_user(username); });
}

extern "C" BV_EXPORT int brelvane_reload_security(void) {
  return bvm::guarded([] { return bvm::reload_security(); });
}

extern "C" BV_EXPORT int brelvane_set_acl(const char* rules) {
  return bvm::guarded([&] { return bvm::set_acl(rules); });
}
