// The configuration calls: brelvane_configure, brelvane_config_json and
// brelvane_listeners_json.
//
// A configuration is parsed and checked whole, and its history ring
// allocated, before any lock is taken; it is then swapped in under the
// lifecycle lock (so no start or stop is half-way) and s_mutex (which every
// reader of the settings holds).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "bridge/tls_client.h"
#include "config/settings.h"
#include "host/lifecycle.h"
#include "host/tls_reload.h"
#include "inspect/report_slot.h"
#include "loop/loop.h"
#include "message/history.h"
#include "state/last_error.h"

namespace bvm {
namespace {

constexpr const char* RUNNING_ERROR = "Broker is running: stop it before configuring";

int configure(const char* text) {
  broker_settings fresh;
  std::string error;
  if (!settings_parse(text, &fresh, &error)) {
    set_last_error(error.c_str());
    return -1;
  }
  // The files are read here, so a missing file or a key that does not match
  // its certificate is refused now, naming its key.
  if (!tls_contexts_create(&fresh, &error) || !bridge_tls_contexts_create(&fresh.bridges, &error)) {
    set_last_error(error.c_str());
    return -1;
  }
  std::vector<history_entry> ring(static_cast<size_t>(fresh.history_size));
  std::vector<history_entry> old_ring;  // freed after the locks
  {
    lock_guard whole(g_lifecycle_mutex);
    lock_guard lock(s_mutex);
    if (broker_running()) {
      error = RUNNING_ERROR;
    } else {
      if (fresh.history_size != history_capacity()) old_ring = history_resize(std::move(ring));
      s_settings = fresh;
      // The mode decides which entries are shared subscriptions, and so
      // what the subscription index holds.
      routing_changed();
      return 0;
    }
  }
  set_last_error(error.c_str());
  return -1;
}

void append_bound(const bound_listener* bound, size_t n, std::string* out) {
  out->append("[");
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out->append(",");
    out->append("{\"transport\":\"");
    out->append(transport_name(bound[i].transport));
    out->append("\",\"address\":\"");
    out->append(bound[i].address);  // numeric address text: nothing to escape
    out->append("\",\"port\":");
    out->append(std::to_string(bound[i].port));
    // Only TLS listeners carry the key, so plain ones read as they always did.
    if (bound[i].tls) out->append(",\"tls\":true");
    out->append("}");
  }
  out->append("]");
}

// The settings and the bound listeners, taken in one hold of s_mutex.
struct config_cut {
  broker_settings settings;
  bool running = false;
  bound_listener bound[MAX_LISTENERS + 1];
  size_t bound_count = 0;
};

void take_cut(config_cut* cut) EXCLUDES(s_mutex) {
  lock_guard lock(s_mutex);
  cut->settings = s_settings;
  cut->running = broker_running();
  cut->bound_count = network_bound_listeners(cut->bound, MAX_LISTENERS + 1);
}

bool build_config(std::string* out) {
  auto cut = std::make_unique<config_cut>();
  take_cut(cut.get());
  out->clear();
  settings_write_json(cut->settings, out);
  out->append(",\"running\":");
  out->append(cut->running ? "true" : "false");
  out->append(",\"bound_listeners\":");
  append_bound(cut->bound, cut->bound_count, out);
  out->append("}");
  return true;
}

bool build_listeners(std::string* out) {
  auto cut = std::make_unique<config_cut>();
  take_cut(cut.get());
  out->clear();
  append_bound(cut->bound, cut->bound_count, out);
  return true;
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT int brelvane_configure(const char* config_json) {
  try {
    return bvm::configure(config_json);
  } catch (...) {
    bvm::set_last_error("Out of memory");
    return -1;
  }
}

extern "C" BV_EXPORT const char* brelvane_config_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_config(text); }, "{}");
}

extern "C" BV_EXPORT const char* brelvane_listeners_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_listeners(text); }, "[]");
}
