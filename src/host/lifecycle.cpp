// The control calls: start, stop, status, version.
//
// Start and stop serialise on s_mutex. The start holds it throughout; the
// stop holds it in two phases and never while it waits for the network
// thread, which takes s_mutex in every iteration.
#include "host/lifecycle.h"

#include <memory>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "bridge/bridges.h"
#include "config/settings.h"
#include "handlers/auth_failures.h"
#include "handlers/client_end.h"
#include "handlers/password_checks.h"
#include "handlers/sys_topics.h"
#include "loop/loop.h"
#include "net/client.h"
#include "os/clock.h"
#include "os/socket.h"
#include "routing/membership.h"
#include "security/auth.h"
#include "security/security.h"
#include "snapshot/snapshot.h"
#include "state/last_error.h"
#include "state/state.h"
#include "storage/fs_state.h"
#include "storage/storage.h"

namespace bvm {

constinit mutex g_lifecycle_mutex;

namespace {

const char* network_error_text(network_start_error e) {
  switch (e) {
    case network_start_error::tcp_socket:
      return "Failed to create TCP socket";
    case network_start_error::tcp_bind:
      return "Failed to bind TCP port";
    case network_start_error::tcp_listen:
      return "Failed to listen on TCP port";
    case network_start_error::thread:
      return "Failed to create worker thread";
    case network_start_error::listener:
    case network_start_error::none:
      break;
  }
  return "";
}

// When the configured client limit asks for more descriptors than the
// process may open, the start still succeeds (the library leaves the host's
// limits alone) and says so; connections past the descriptor limit then
// fail at accept. Besides the clients and the listeners, the poller, its
// wake-up, the standard streams and the storage files hold descriptors.
constexpr long long DESCRIPTORS_BESIDES_CLIENTS = 2 + 3 + 4;

std::string descriptor_warning() REQUIRES(s_mutex) {
  bound_listener bound[MAX_LISTENERS + 1];
  auto listeners = static_cast<long long>(network_bound_listeners(bound, MAX_LISTENERS + 1));
  long long limit = os::open_file_limit();
  long long want = s_settings.max_clients + listeners + DESCRIPTORS_BESIDES_CLIENTS;
  if (limit < 0 || want <= limit || s_settings.max_clients == DEFAULT_MAX_CLIENTS) return {};
  return "Warning: max_clients " + std::to_string(s_settings.max_clients) +
         " needs more open files than this process may have (RLIMIT_NOFILE " +
         std::to_string(limit) + "); connections past that limit are refused";
}

// With configured listeners, the stats report shows the first bound port of
// each transport, so a port 0 that was bound is visible there too.
void show_bound_ports() REQUIRES(s_mutex) {
  if (!s_settings.listeners_given) return;
  bound_listener bound[MAX_LISTENERS + 1];
  size_t n = network_bound_listeners(bound, MAX_LISTENERS + 1);
  bool tcp_seen = false;
  bool ws_seen = false;
  for (size_t i = 0; i < n; ++i) {
    bool ws = bound[i].transport == listener_transport::ws;
    if (ws && !ws_seen) s_ws_port = bound[i].port;
    if (!ws && !tcp_seen) s_tcp_port = bound[i].port;
    (ws ? ws_seen : tcp_seen) = true;
  }
}

constexpr const char* BOTH_USER_LISTS =
    "auth_json must be NULL or \"\" when a password_file is configured: the password file is "
    "the user list";

// Reads the files the configuration names, without s_mutex (the lifecycle
// lock keeps the configuration still meanwhile).
bool read_configured_files(security_files* files, std::string* error) REQUIRES(g_lifecycle_mutex)
    EXCLUDES(s_mutex) {
  auto settings = std::make_unique<broker_settings>();
  {
    lock_guard lock(s_mutex);
    if (broker_running()) return true;  // the start refuses before it looks at them
    *settings = s_settings;
  }
  return security_read_files(*settings, files, error);
}

int broker_start(int tcp_port, int ws_port, const char* auth_json) {
  lock_guard whole(g_lifecycle_mutex);
  std::string error;
  std::string warning;
  // The files' rules before the swap below, what was in force after it: the
  // old rules are freed once the lock is released.
  security_files files;
  std::string file_error;
  // The bridges start once the broker runs, outside s_mutex (their stores
  // are opened from disk); the lifecycle lock keeps a stop out meanwhile.
  std::vector<bridge_config> bridges;
  std::string bridge_dir;
  bool files_read = read_configured_files(&files, &file_error);
  {
    lock_guard lock(s_mutex);
    bool json_users = auth_json != nullptr && auth_json[0] != '\0';
    if (broker_running()) {
      error = "Broker is already running";
    } else {
      clear_last_error();
      // The socket layer needs no start-up on this platform.
      s_ws_port = ws_port;
      s_tcp_port = tcp_port < 1 ? 1883 : tcp_port;
      auth_clear();
      auth_failures_clear();
      if (!files_read) {
        error = file_error;
      } else if (json_users && s_settings.password_file[0] != '\0') {
        error = BOTH_USER_LISTS;
      } else if (json_users && !auth_load(auth_json, &error)) {
        // error holds the refusal
      } else {
        security_swap(&files);
        storage_startup();
        std::string detail;
        network_start_error e = network_start(s_tcp_port, s_ws_port, &detail);
        if (e != network_start_error::none) {
          error = e == network_start_error::listener ? detail : network_error_text(e);
        } else {
          s_start_time = os::wall_seconds();
          sys_topics_start();
          show_bound_ports();
          warning = descriptor_warning();
          storage_start_writer();
          bridges = s_settings.bridges;
          if (s_fs_usable.load(std::memory_order_relaxed) != 0) bridge_dir = s_fs_dir;
        }
      }
    }
  }
  if (error.empty() && !bridges.empty()) {
    std::string bridge_warning = bridges_start(bridges, bridge_dir);
    if (warning.empty()) warning = bridge_warning;
  }
  // The message is written after the lock has been released.
  if (error.empty()) {
    if (!warning.empty()) set_last_error(warning.c_str());
    return 0;
  }
  set_last_error(error.c_str());
  return error == "Broker is already running" ? 0 : -1;
}

int broker_stop() {
  lock_guard whole(g_lifecycle_mutex);
  // The bridges end first: they publish into the broker, and what they hold
  // for their upstreams stays in their stores for the next start.
  bridges_stop();
  {
    lock_guard lock(s_mutex);
    if (!broker_running()) return 0;
    s_broker_running.store(0, std::memory_order_relaxed);
    network_begin_stop();
  }
  network_wait_stopped();
  // The loop is gone, so no check can be answered; the held clients are
  // freed below.
  password_checks_stop();
  {
    lock_guard lock(s_mutex);
    while (s_clients != nullptr) {
      mqtt_client* c = s_clients;
      client_list_unlink(c);
      c->will_flag = 0;
      free_client(c);
    }
  }
  storage_shutdown();
  return 0;
}

}  // namespace
}  // namespace bvm

extern "C" {

BV_EXPORT int mqtt_broker_start(int tcp_port, int ws_port, const char* auth_json) {
  try {
    return bvm::broker_start(tcp_port, ws_port, auth_json);
  } catch (...) {
    bvm::set_last_error("out of memory while starting the broker");
    return -1;
  }
}

BV_EXPORT int mqtt_broker_stop(void) {
  try {
    return bvm::broker_stop();
  } catch (...) {
    return 0;
  }
}

BV_EXPORT int mqtt_broker_status(void) { return bvm::broker_running() ? 1 : 0; }

BV_EXPORT const char* mqtt_version(void) { return BV_VERSION_TEXT; }

}  // extern "C"
