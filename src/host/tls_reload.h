// Building the TLS contexts of the configured listeners: at
// brelvane_configure, and again at brelvane_reload_tls.
#pragma once

#include <string>

#include "config/settings.h"

namespace bvm {

// For a configuration just parsed: gives every TLS listener of *s its own
// context slot and fills it from the files. Returns false with *error
// ("Invalid configuration: listeners[1].tls.key: ...") when a context
// cannot be built. Takes no lock.
[[nodiscard]] bool tls_contexts_create(broker_settings* s, std::string* error);

// For the configuration in force: builds a context from the files of every
// TLS listener and puts them in force (in each listener's slot) only when
// all of them could be built, so a failed reload leaves every listener with
// the context it had. Takes no lock: the slots guard themselves.
[[nodiscard]] bool tls_contexts_refresh(const broker_settings& s, std::string* error);

// Whether any listener of s speaks TLS.
bool tls_listeners_configured(const broker_settings& s) noexcept;

}  // namespace bvm
