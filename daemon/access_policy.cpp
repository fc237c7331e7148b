/*
 * Decides from the parsed options whether some clients prove who they are and whether clients
 * without a user name get in, then puts that decision into words. has_credential_source feeds
 * anonymous_allowed, and the two together give closed_to_strangers. who_may_connect joins the
 * named sources with the anonymous decision.
 */
#include "access_policy.h"

namespace bvm::mqttd {

namespace {

bool names_clients_by_certificate(const options& opts) {
  for (const listener_spec& l : opts.listeners) {
    if (l.use_identity_as_username) return true;
  }
  return false;
}

// "users of FILE", "users of FILE and of LIST", or empty without either.
std::string named_users(const options& opts) {
  std::string text;
  for (const std::string* file : {&opts.password_file, &opts.users_path}) {
    if (file->empty()) continue;
    text += text.empty() ? "users of " : " and of ";
    text += *file;
  }
  return text;
}

}  // namespace

bool has_credential_source(const options& opts) {
  return !opts.password_file.empty() || !opts.users_path.empty() ||
         names_clients_by_certificate(opts);
}

bool anonymous_allowed(const options& opts) {
  // A user list shuts out anonymous clients whatever --allow-anonymous says. Otherwise an explicit
  // setting wins, and an unset one allows them only without a credential source. Example: a
  // password file and no flag give value_or(false), so false.
  return opts.users_path.empty() && opts.allow_anonymous.value_or(!has_credential_source(opts));
}

bool closed_to_strangers(const options& opts) {
  return has_credential_source(opts) && !anonymous_allowed(opts);
}

std::string who_may_connect(const options& opts) {
  std::string known = named_users(opts);
  if (names_clients_by_certificate(opts)) {
    known += known.empty() ? "" : ", ";
    known += "clients named by their certificates";
  }
  if (known.empty()) {
    // With no source here, only an explicit --allow-anonymous false reaches the second text, since
    // the unset default then allows anonymous clients.
    return anonymous_allowed(opts) ? "anyone: no credentials are asked"
                                   : "anyone with a user name, whose password is not checked";
  }
  if (anonymous_allowed(opts)) return known + ", and anyone without a user name";
  return known + " only";
}

}  // namespace bvm::mqttd
