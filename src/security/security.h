// The password file and the access rules the running broker enforces.
//
// Both are read from the files the configuration names ("password_file",
// "acl_file") at every start and by brelvane_reload_security, parsed and
// checked whole outside s_mutex, and swapped in under it, so a bad file never
// replaces good rules. Readers (CONNECT, PUBLISH, every delivery) hold
// s_mutex anyway; a null pointer means "not configured", which keeps the
// routing path at one branch when no access rules are in force.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "security/acl.h"
#include "security/password_file.h"
#include "state/state.h"

namespace bvm {

// A password file as loaded, with the path it is written back to.
struct password_set {
  std::string path;
  password_file file;
};

// The user list of the password file; null when none is configured.
extern std::shared_ptr<const password_set> s_passwords GUARDED_BY(s_mutex);
// The access rules; null when none are in force (every topic is allowed).
extern std::shared_ptr<const acl_rules> s_acl GUARDED_BY(s_mutex);

// What the files of a configuration hold, read without a lock.
struct security_files {
  std::shared_ptr<const password_set> passwords;
  std::shared_ptr<const acl_rules> acl;
};

// Reads and parses the files settings names. False with *error naming the
// key, the file and the first problem (with its line) when a file is
// missing, unreadable or has a line that cannot be read.
[[nodiscard]] bool security_read_files(const broker_settings& settings, security_files* out,
                                       std::string* error);

// Puts *files in force; *files then holds what was in force, for the caller
// to free after the lock.
void security_swap(security_files* files) noexcept REQUIRES(s_mutex);

// Whether the client with this user name ("" when it gave none) and
// identifier may receive (read) or publish (write) on topic.
bool security_acl_allows(const char* username, const char* client_id, std::string_view topic,
                         acl_operation operation) noexcept REQUIRES(s_mutex);

// The cheap test for the hot paths: true at once when no rules are in force.
// A template so that this layer needs no client record (net/client.h sits
// above it): Client is mqtt_client at every call.
template <class Client>
inline bool acl_permits(const Client* c, std::string_view topic, acl_operation operation) noexcept
    REQUIRES(s_mutex) {
  return s_acl == nullptr ||
         security_acl_allows(c->username_text(), c->client_id, topic, operation);
}

}  // namespace bvm
