// brelvane_reload_tls, and the context building it shares with
// brelvane_configure.
#include "host/tls_reload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"
#include "config/listener_tls.h"
#include "host/lifecycle.h"
#include "net/tls_context.h"
#include "os/file.h"
#include "os/socket.h"
#include "state/last_error.h"

namespace bvm {
namespace {

// Always returns false, so callers can end a boolean expression with it; the message reads
// "Invalid configuration: <key>: <reason>".
bool refuse(std::string* error, const std::string& key, std::string_view reason) {
  *error = "Invalid configuration: " + key + ": " + std::string(reason);
  return false;
}

// A file the context needs, opened once up front so that a missing or
// unreadable one is reported as such rather than as OpenSSL's parse error.
bool readable(const std::string& path, const std::string& key, std::string* error) {
  const std::string why = os::unreadable_reason(path);
  // An empty reason means the file can be read; otherwise refuse sets *error and the whole
  // expression is false.
  return why.empty() || refuse(error, key, why);
}

// Maps the setting that tls_context::build blamed to its key suffix; for none the suffix is empty
// and the error names only "listeners[i].tls".
const char* member_of(tls_setting_field field) noexcept {
  switch (field) {
    case tls_setting_field::cert:
      return ".cert";
    case tls_setting_field::key:
      return ".key";
    case tls_setting_field::ca:
      return ".ca";
    case tls_setting_field::alpn:
      return ".alpn";
    case tls_setting_field::ciphers:
      return ".ciphers";
    case tls_setting_field::ciphersuites:
      return ".ciphersuites";
    case tls_setting_field::none:
      break;
  }
  return "";
}

// A context from the files of one listener; null with *error naming the
// key ("listeners[0].tls.key: ...") when it cannot be built.
std::shared_ptr<const tls_context> build(const listener_tls& tls, size_t index,
                                         std::string* error) {
  const std::string key = "listeners[" + std::to_string(index) + "].tls";
  const tls_settings& f = tls.files;
  // Checked in order with short-circuiting, so only the first unreadable file is reported; the CA
  // file is checked only when one is configured.
  if (!readable(f.cert_chain_file, key + ".cert", error) ||
      !readable(f.key_file, key + ".key", error) ||
      (!f.ca_file.empty() && !readable(f.ca_file, key + ".ca", error))) {
    return nullptr;
  }
  std::string why;
  tls_setting_field field = tls_setting_field::none;
  auto context = tls_context::build(f, &why, &field);
  // A key that fails to parse at listener 0 yields "Invalid configuration: listeners[0].tls.key:
  // <reason>".
  if (!context) refuse(error, key + member_of(field), why);
  return context;
}

// Every TLS listener's context, built before any is put in force.
bool build_all(const broker_settings& s, std::vector<std::shared_ptr<const tls_context>>* built,
               std::string* error) {
  // Listeners without TLS keep a null entry, which both callers skip.
  built->resize(s.listener_count);
  for (size_t i = 0; i < s.listener_count; ++i) {
    if (!s.listeners[i].tls) continue;
    (*built)[i] = build(*s.listeners[i].tls, i, error);
    // Stops at the first failure; contexts already built are dropped with the vector, so none is
    // put in force.
    if (!(*built)[i]) return false;
  }
  return true;
}

}  // namespace

bool tls_listeners_configured(const broker_settings& s) noexcept {
  for (size_t i = 0; i < s.listener_count; ++i) {
    if (s.listeners[i].tls) return true;
  }
  return false;
}

bool tls_contexts_create(broker_settings* s, std::string* error) {
  std::vector<std::shared_ptr<const tls_context>> built;
  if (!build_all(*s, &built, error)) return false;
  for (size_t i = 0; i < s->listener_count; ++i) {
    if (!built[i]) continue;
    // Each TLS listener gets its own copy of its TLS settings with a fresh slot, and the
    // configuration then points at that copy.
    auto tls = std::make_shared<listener_tls>(*s->listeners[i].tls);
    tls->contexts = std::make_shared<tls_context_slot>();
    tls->contexts->replace(std::move(built[i]));
    s->listeners[i].tls = std::move(tls);
  }
  return true;
}

bool tls_contexts_refresh(const broker_settings& s, std::string* error) {
  std::vector<std::shared_ptr<const tls_context>> built;
  if (!build_all(s, &built, error)) return false;
  for (size_t i = 0; i < s.listener_count; ++i) {
    // Relies on the slot tls_contexts_create gave each TLS listener; replacing into it changes
    // what the live listener uses.
    if (built[i]) s.listeners[i].tls->contexts->replace(std::move(built[i]));
  }
  return true;
}

namespace {

int reload_tls() {
  lock_guard whole(g_lifecycle_mutex);
  // The copy shares the listeners' TLS objects, and so their slots, with s_settings, so the
  // refresh reaches the listeners in force while files are read and parsed without s_mutex.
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
  // Any exception, such as std::bad_alloc while building strings, becomes -1 with "Out of memory".
  try {
    return bvm::reload_tls();
  } catch (...) {
    bvm::set_last_error("Out of memory");
    return -1;
  }
}
