// TLS on one configured listener: the files and choices the host gave under
// "listeners[i].tls", and the context its new connections use.
//
// The record itself never changes once parsed (configurations are replaced
// whole); the context slot inside it is what a certificate reload swaps, so
// every copy of the configuration sees the reloaded context.
#pragma once

#include <memory>
#include <string>

#include "codec/json.h"
#include "config/tls_settings.h"

namespace bvm {

class tls_context_slot;  // net/tls_context.h

struct listener_tls {
  tls_settings files;
  // The subject CN of a verified client certificate is the client's user
  // name; a client without one is refused as not authorised.
  bool use_identity_as_username = false;
  // The context new connections take; made and filled by brelvane_configure
  // (host/tls_reload.h), refilled by brelvane_reload_tls. Null in a record
  // only parsed.
  std::shared_ptr<tls_context_slot> contexts;
};

// Reads the "tls" object of a listener; key is its name in errors
// ("listeners[0].tls"). Checks the values only; the files are read when the
// context is built (host/tls_reload.h). On a refusal returns false with
// *error "Invalid configuration: <key>.<member>: <reason>".
[[nodiscard]] bool listener_tls_parse(const rapidjson::Value& v, const std::string& key,
                                      std::shared_ptr<const listener_tls>* out, std::string* error);

// The object as the configuration report writes it (paths, never contents).
void listener_tls_write_json(const listener_tls& tls, std::string* out);

}  // namespace bvm
