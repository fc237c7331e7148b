// brelvane_reload_tls, and the context building it shares with
// brelvane_configure.
#include "server/tls_reload.h"

#include <memory>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "broker/last_error.h"
#include "broker/listener_tls.h"
#include "server/lifecycle.h"

namespace bvm {

bool tls_listeners_configured(const broker_settings& s) noexcept {
  for (size_t i = 0; i < s.listener_count; ++i) {
    if (s.listeners[i].tls) return true;
  }
  return false;
}

bool tls_contexts_refresh(const broker_settings& s, std::string* error) {
  std::vector<std::shared_ptr<const tls_context>> built(s.listener_count);
  for (size_t i = 0; i < s.listener_count; ++i) {
    const listener_setting& l = s.listeners[i];
    if (!l.tls) continue;
    built[i] = listener_tls_build(*l.tls, "listeners[" + std::to_string(i) + "].tls", error);
    if (!built[i]) return false;
  }
  for (size_t i = 0; i < s.listener_count; ++i) {
    if (built[i]) s.listeners[i].tls->contexts->replace(std::move(built[i]));
  }
  return true;
}

namespace {

int reload_tls() {
  lock_guard whole(g_lifecycle_mutex);
  auto settings = std::make_unique<broker_settings>();
  {
    lock_guard lock(s_mutex);
    *settings = s_settings;
  }
  std::string error;
  if (!tls_listeners_configured(*settings)) {
    error = "No TLS listener configured";
  } else if (tls_contexts_refresh(*settings, &error)) {
    return 0;
  }
  set_last_error(error.c_str());
  return -1;
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT int brelvane_reload_tls(void) {
  try {
    return bvm::reload_tls();
  } catch (...) {
    bvm::set_last_error("Out of memory");
    return -1;
  }
}
