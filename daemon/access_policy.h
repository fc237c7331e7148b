// Who brelvane-mqttd lets in when the operator has not said: a broker that
// checks credentials refuses clients without them, and a broker that checks
// none listens on this machine only. The library's own default (every
// client in, every address) is what a host gets; the program is closed
// until its operator opens it.
#pragma once

#include <string>

#include "options.h"

namespace bvm::mqttd {

// True when some clients prove who they are: a password file (--password-file),
// a user list (--users), or a listener that names clients by their
// certificates (use_identity_as_username).
bool has_credential_source(const options& opts);

// Whether a client without a user name is let in: as --allow-anonymous
// says; when it is not given, only while there is no credential source. A
// user list admits only its users, an anonymous client included.
bool anonymous_allowed(const options& opts);

// True when every client that gets in has proved who it is: a credential
// source, and anonymous clients refused. Only then do the listeners open
// beyond loopback without --bind.
bool closed_to_strangers(const options& opts);

// Who may connect, for the line printed at start after the listeners:
// "users of /etc/brelvane/passwd only", "anyone: no credentials are asked",
// ...
std::string who_may_connect(const options& opts);

}  // namespace bvm::mqttd
