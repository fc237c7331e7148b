// brelvane-mqttd: the broker as a standalone program.
//
// A host like any other: it uses only the public C API of the shared library.
// All of the project's signal handling lives here, since the library never
// touches the host's signals. SIGINT, SIGTERM and SIGHUP are blocked before
// the broker starts, so the library's threads inherit the mask and only the
// main thread reads them, from a signalfd. The main loop waits on it and on
// the library's event queue at once: watched messages are printed as the
// broker pushes them (nothing runs while nothing comes), and between waits
// the loop prints the status line and storage warnings.
// SIGHUP reads the config file and the command line again and applies what
// can change while the broker runs.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "access_policy.h"
#include "brelvane_mqtt.h"
#include "broker_config.h"
#include "events.h"
#include "http.h"
#include "journal.h"
#include "monitor.h"
#include "options.h"
#include "pid_file.h"
#include "service_notify.h"

namespace bvm::mqttd {
namespace {

// How long one wait for a signal or an event lasts at most; the loop does
// its periodic work (storage warnings, the status line) between waits.
constexpr std::chrono::milliseconds TICK{250};

// A descriptor closed with its owner.
class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) (void)close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits up to timeout for one of the blocked signals (read from its
// signalfd) or for events (events_fd, -1 for none). Returns the signal, 0
// when none came (*events_ready tells whether events wait), -1 on failure.
int wait_for_signal_or_events(int signal_fd, int events_fd, std::chrono::milliseconds timeout,
                              bool* events_ready) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {events_fd, POLLIN, 0}};
  const nfds_t count = events_fd >= 0 ? 2 : 1;
  *events_ready = false;
  const int n = poll(fds, count, static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (count == 2 && (fds[1].revents & POLLIN) != 0) *events_ready = true;
  if ((fds[0].revents & POLLIN) == 0) return 0;
  signalfd_siginfo info{};
  if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  return static_cast<int>(info.ssi_signo);
}

// Reads the whole file into text. Returns an empty text on success, else why
// it could not be read.
std::string read_text_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::generic_category().message(errno);
  text.clear();
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  // A directory opens fine on Linux; the read is what fails (EISDIR).
  const int read_errno = std::ferror(file) != 0 ? errno : 0;
  if (std::fclose(file) != 0 && read_errno == 0) {
    return std::generic_category().message(errno);
  }
  if (read_errno != 0) return std::generic_category().message(read_errno);
  // The list travels as a C string; a NUL would silently cut it short.
  if (text.find('\0') != std::string::npos) return "the file contains a NUL byte";
  return {};
}

// True when text holds nothing but JSON white space.
bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Tells whether the broker could open a listener on port, by binding it for
// a moment. Returns an empty text when it could, else why not. The library
// goes on without a WebSocket listener it cannot open and says nothing, so
// this is how the program learns it before announcing the port.
std::string listen_port_problem(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};  // no verdict; let the broker try
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string why;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    why = std::generic_category().message(errno);
  }
  close(fd);
  return why;
}

// A token for the dashboard's actions when none was configured: 24 random
// bytes in hex. Empty when the system has no randomness to give.
std::string random_token() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += DIGITS[b >> 4];
    token += DIGITS[b & 15];
  }
  return token;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Hands the storage options to the library; they must be set while the
// broker is stopped. Returns an empty text, or the library's refusal.
std::string configure_storage(const options& opts) {
  if (!opts.storage) {
    if (mqtt_set_storage_dir(nullptr) != 0) return mqtt_last_error();
    return {};
  }
  if (mqtt_set_storage_dir(opts.storage_dir.c_str()) != 0 ||
      mqtt_set_persistence_enabled(opts.persistence ? 1 : 0) != 0) {
    return mqtt_last_error();
  }
  (void)mqtt_set_log_enabled(opts.log ? 1 : 0);
  (void)mqtt_set_log_limits(opts.retention_days, opts.max_total_mb, opts.max_file_mb);
  return {};
}

// The status line: on a terminal, or wherever an interval was asked for.
std::optional<status_reporter> make_status_reporter(const options& opts) {
  std::optional<status_reporter> status;
  if (!opts.quiet && (opts.status_interval_s > 0 || isatty(STDOUT_FILENO) == 1)) {
    status.emplace(opts.status_interval_s > 0 ? opts.status_interval_s : DEFAULT_STATUS_INTERVAL_S,
                   std::chrono::steady_clock::now());
  }
  return status;
}

// The settings a reload can only note: the listeners and the user list are
// handed to the library at start, and the storage folder and snapshots may
// change only while it is stopped. The watch follows the event queue from
// the start, so it is not switched on or off midway either.
void warn_about_restart_settings(const options& was, const options& now) {
  const struct {
    const char* name;
    bool changed;
  } fixed[] = {
      {"port", was.tcp_port != now.tcp_port},
      {"ws-port", was.ws_port != now.ws_port},
      {"users", was.users_path != now.users_path},
      {"password-file", was.password_file != now.password_file},
      {"acl-file", was.acl_file != now.acl_file},
      {"allow-anonymous", was.allow_anonymous != now.allow_anonymous},
      {"evict-sessions", was.evict_sessions != now.evict_sessions},
      {"protocol", was.full_protocol != now.full_protocol},
      {"bind", was.binds != now.binds},
      {"websocket-path", was.websocket_path != now.websocket_path},
      {"tls-port", was.tls_port != now.tls_port},
      {"wss-port", was.wss_port != now.wss_port},
      {"tls-cert", was.tls_cert != now.tls_cert},
      {"tls-key", was.tls_key != now.tls_key},
      {"tls-ca", was.tls_ca != now.tls_ca},
      {"tls-require-client-cert", was.tls_require_client_cert != now.tls_require_client_cert},
      {"bridges", was.bridges_json != now.bridges_json},
      {"sys-interval", was.sys_interval_s != now.sys_interval_s},
      {"listener", was.listeners != now.listeners},
      {"pid-file", was.pid_file != now.pid_file},
      {"http", was.http_port != now.http_port},
      {"http-bind", was.http_bind != now.http_bind},
      {"http-token", was.http_token != now.http_token},
      {"http-workers", was.http_workers != now.http_workers},
      {"http-connections-per-address",
       was.http_connections_per_address != now.http_connections_per_address},
      {"http-timeout-ms", was.http_timeout_ms != now.http_timeout_ms},
      {"storage", was.storage != now.storage || was.storage_dir != now.storage_dir},
      {"no-persistence", was.persistence != now.persistence},
      {"watch", was.watch != now.watch},
      {"watch-queue", was.watch_queue != now.watch_queue},
  };
  for (const auto& f : fixed) {
    if (f.changed) {
      report(priority::warning, "%s: warning: reload: '%s' changes only at a restart\n", PROGRAM,
             f.name);
    }
  }
  // The limits are handed to the library with the listeners, before the
  // start.
  const auto value_of = [](const options& o, const char* key) {
    for (const auto& [k, v] : o.limits) {
      if (k == key) return v;
    }
    return int64_t{-1};
  };
  for (const limit_option& l : LIMIT_OPTIONS) {
    if (value_of(was, l.key) != value_of(now, l.key)) {
      report(priority::warning, "%s: warning: reload: '%s' changes only at a restart\n", PROGRAM,
             l.option);
    }
  }
}

// Applies the settings that can change while the broker runs: the message
// log and its limits (the library takes them at once) and the status line.
// A setting left out now returns to its default.
void apply_reloaded(options& current, const options& next) {
  if (current.storage && next.storage == current.storage) {
    (void)mqtt_set_log_enabled(next.log ? 1 : 0);
    (void)mqtt_set_log_limits(
        next.retention_days >= 0 ? next.retention_days : DEFAULT_RETENTION_DAYS,
        next.max_total_mb >= 0 ? next.max_total_mb : DEFAULT_MAX_TOTAL_MB,
        next.max_file_mb >= 0 ? next.max_file_mb : DEFAULT_MAX_FILE_MB);
    current.log = next.log;
    current.retention_days = next.retention_days;
    current.max_total_mb = next.max_total_mb;
    current.max_file_mb = next.max_file_mb;
  }
  current.quiet = next.quiet;
  current.status_interval_s = next.status_interval_s;
}

// SIGHUP: the password file and the access rules in force are read again.
// The library keeps the rules it has when a file cannot be read or has a
// bad line, so a broken edit never opens (or closes) the broker.
void reload_security(const options& opts) {
  if (opts.password_file.empty() && opts.acl_file.empty()) return;
  if (brelvane_reload_security() != 0) {
    report(priority::error,
           "%s: reload of the password and access files failed, the rules in "
           "force stay: %s\n",
           PROGRAM, mqtt_last_error());
    return;
  }
  print(stdout, "%s: password and access files reloaded\n", PROGRAM);
}

// The TLS listeners' files, read again for the handshakes from now on (the
// paths are the start's: they change only at a restart). Files that cannot
// be used leave the certificates in use as they are.
void reload_certificates(const options& opts) {
  if (!opts.any_tls()) return;
  if (brelvane_reload_tls() != 0) {
    report(priority::error, "%s: TLS reload failed, the certificates in use stay: %s\n", PROGRAM,
           mqtt_last_error());
    return;
  }
  print(stdout, "%s: TLS certificates reloaded\n", PROGRAM);
}

// What the configuration file asks for that the program does differently.
void report_config_warnings(const options& opts) {
  for (const std::string& w : opts.warnings) {
    report(priority::warning, "%s: warning: %s\n", PROGRAM, w.c_str());
  }
}

// Runs the broker until SIGINT or SIGTERM. Returns the exit status.
int run(options opts, int argc, char** argv) {
  report_config_warnings(opts);
  service_notifier notifier;
  std::string users;
  if (!opts.users_path.empty()) {
    if (std::string why = read_text_file(opts.users_path, users); !why.empty()) {
      report(priority::error, "%s: cannot read users file '%s': %s\n", PROGRAM,
             opts.users_path.c_str(), why.c_str());
      return EXIT_USAGE;
    }
    // The library takes empty text as "no user list" and lets everyone in;
    // an empty file (truncated, say) must not open a broker that was meant
    // to be closed. An explicit [] still does.
    if (is_blank(users)) {
      report(priority::error, "%s: users file '%s' is empty; write [] to let every client in\n",
             PROGRAM, opts.users_path.c_str());
      return EXIT_USAGE;
    }
  }

  if (std::string why = configure_storage(opts); !why.empty()) {
    report(priority::error, "%s: cannot use storage folder '%s': %s\n", PROGRAM,
           opts.storage_dir.c_str(), why.c_str());
    return EXIT_USAGE;
  }

  // The library writes with MSG_NOSIGNAL; ignoring SIGPIPE also covers a
  // closed stdout or stderr.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // Blocked before the start, so every thread the library creates inherits
  // the mask and the signals stay pending for sigtimedwait() below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    report(priority::error, "%s: cannot block signals: %s\n", PROGRAM,
           std::generic_category().message(rc).c_str());
    return EXIT_START_FAILED;
  }

  // While anonymous clients are let in and no --bind is given the listeners
  // open on loopback only; `served` is what the broker is configured with, `opts` what the
  // operator gave (a reload compares against it).
  const bool loopback_default = loopback_by_default(opts);
  const options served = served_options(opts);
  int ws_port = opts.ws_port;
  // Listeners named with --bind all open or the start fails, so the check
  // below is for the default listeners only (the loopback default keeps
  // their lenience about the WebSocket port).
  if (ws_port > 0 && opts.listeners.empty() && (opts.binds.empty() || loopback_default)) {
    if (std::string why = listen_port_problem(ws_port); !why.empty()) {
      report(priority::warning,
             "%s: warning: WebSocket port %d cannot be opened (%s); serving MQTT over TCP only\n",
             PROGRAM, ws_port, why.c_str());
      ws_port = 0;
    }
  }

  // Taken before the start, so that the watch and the counts miss nothing
  // the broker does.
  broker_events events;
  if (std::string why = events.start(opts.watch, opts.http_port != 0, opts.watch_queue);
      !why.empty()) {
    report(priority::error, "%s: cannot follow the broker's events: %s\n", PROGRAM, why.c_str());
    return EXIT_START_FAILED;
  }
  // Signals are read from a descriptor, so that one wait covers them and
  // the events.
  const unique_fd signal_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signal_fd.get() < 0) {
    report(priority::error, "%s: cannot wait for signals: %s\n", PROGRAM,
           std::generic_category().message(errno).c_str());
    return EXIT_START_FAILED;
  }

  // Opened before the broker starts, so that a port in use ends the program
  // before storage loads or writes anything. Its threads start after the
  // signals were blocked, like the library's.
  http_service http;
  std::string token = opts.http_token;
  if (opts.http_port != 0 && token.empty()) {
    token = random_token();
    if (token.empty()) {
      report(priority::error, "%s: cannot make a token for the dashboard: %s\n", PROGRAM,
             std::generic_category().message(errno).c_str());
      return EXIT_START_FAILED;
    }
  }
  if (opts.http_port != 0) {
    if (std::string why =
            http.open(opts.http_bind, opts.http_port, token, opts.http_bounds(), &events);
        !why.empty()) {
      report(priority::error, "%s: cannot serve HTTP on %s: %s\n", PROGRAM, http.endpoint().c_str(),
             why.c_str());
      return EXIT_START_FAILED;
    }
  }

  // The whole configuration each start: what is not given returns to the
  // library's default.
  if (brelvane_configure(needs_configuration(served) ? configuration_json(served, ws_port).c_str()
                                                     : nullptr) != 0) {
    report(priority::error, "%s: the broker refused the configuration: %s\n", PROGRAM,
           mqtt_last_error());
    return EXIT_USAGE;
  }

  // Written before the broker listens, so that a file that cannot be
  // written stops the program before any client connects; removed when
  // run() returns.
  pid_file pid;
  if (!opts.pid_file.empty()) {
    if (std::string why = pid.write(opts.pid_file); !why.empty()) {
      report(priority::error, "%s: cannot write the pid file '%s': %s\n", PROGRAM,
             opts.pid_file.c_str(), why.c_str());
      return EXIT_START_FAILED;
    }
  }

  if (mqtt_broker_start(opts.tcp_port, ws_port,
                        opts.users_path.empty() ? nullptr : users.c_str()) != 0) {
    report(priority::error, "%s: the broker could not start on port %d: %s\n", PROGRAM,
           opts.tcp_port, mqtt_last_error());
    return EXIT_START_FAILED;
  }
  if (opts.http_port != 0 && !http.start()) {
    report(priority::error, "%s: cannot start the HTTP server's thread\n", PROGRAM);
    mqtt_broker_stop();
    return EXIT_START_FAILED;
  }
  // Peers wait for this line (with "ws://" when there is a WebSocket
  // listener) before they connect, so it is always the first one.
  std::string listening;
  if (!served.listeners.empty() || !served.binds.empty() || opts.tls()) {
    listening = bound_listeners();
  } else {
    listening = "tcp://0.0.0.0:" + std::to_string(opts.tcp_port);
    if (ws_port > 0) listening += ", ws://0.0.0.0:" + std::to_string(ws_port);
  }
  print(stdout, "%s %s: MQTT on %s\n", PROGRAM, mqtt_version(), listening.c_str());
  if (opts.http_port != 0) {
    print(stdout, "%s: dashboard on %s, metrics on %smetrics\n", PROGRAM, http.url().c_str(),
          http.url().c_str());
    // On stderr, which the journal keeps and a pipe of the watch does not
    // carry; a configured token is the operator's and is not repeated.
    if (opts.http_token.empty()) {
      report(priority::notice, "%s: dashboard actions token: %s\n", PROGRAM, token.c_str());
    }
  }
  // After the lines peers wait for; on stdout with them, since it says
  // where the broker listens rather than what went wrong.
  if (loopback_default) {
    print(stdout,
          "%s: listening on %s only, since clients without credentials are let in; give --bind "
          "0.0.0.0 to serve other machines, or --password-file or --users to require "
          "credentials\n",
          PROGRAM, LOOPBACK_DEFAULT_ADDRESS);
  }
  print(stdout, "%s: who may connect to %s: %s\n", PROGRAM, listening.c_str(),
        who_may_connect(opts).c_str());
  if (!opts.credentials.empty()) {
    std::string names;
    for (const std::string& c : opts.credentials) names += (names.empty() ? "" : ", ") + c;
    print(stdout, "%s: from the service's credentials: %s\n", PROGRAM, names.c_str());
  }
  (void)std::fflush(stdout);
  // A start that succeeds begins with an empty last error, so any text here
  // is a warning the start left (from storage, say).
  const std::string start_warning = mqtt_last_error();
  if (!start_warning.empty())
    report(priority::warning, "%s: warning: %s\n", PROGRAM, start_warning.c_str());

  storage_monitor storage;
  storage.after_start(opts, start_warning, std::chrono::steady_clock::now());
  std::optional<status_reporter> status = make_status_reporter(opts);
  if (events.fd() >= 0) events.drain(stdout);
  (void)std::fflush(stdout);

  // Every listener is open and the start lines are out: units ordered after
  // this one may start now.
  notifier.ready("MQTT on " + listening);
  if (!notifier.error().empty()) {
    report(priority::warning, "%s: warning: %s\n", PROGRAM, notifier.error().c_str());
  }

  int exit_status = EXIT_OK;
  int received = 0;
  auto next_tick = std::chrono::steady_clock::now() + TICK;
  auto next_watchdog = std::chrono::steady_clock::now();
  while (received == 0) {
    const auto wake_at =
        notifier.watchdog_enabled() ? std::min(next_tick, next_watchdog) : next_tick;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        wake_at - std::chrono::steady_clock::now());
    bool events_ready = false;
    const int sig = wait_for_signal_or_events(
        signal_fd.get(), events.fd(), std::max(wait, std::chrono::milliseconds(0)), &events_ready);
    if (events_ready) {
      events.drain(stdout);
      (void)std::fflush(stdout);
    }
    if (sig == SIGHUP) {
      notifier.reloading();
      options next;
      if (std::string error = parse_options(argc, argv, next); !error.empty()) {
        report(priority::error, "%s: reload failed, the settings stay as they were: %s\n", PROGRAM,
               error.c_str());
      } else {
        report_config_warnings(next);
        warn_about_restart_settings(opts, next);
        apply_reloaded(opts, next);
        status = make_status_reporter(opts);
        print(stdout, "%s: configuration reloaded%s%s\n", PROGRAM,
              opts.config_path.empty() ? "" : " from ", opts.config_path.c_str());
        reload_certificates(opts);
        (void)std::fflush(stdout);
      }
      reload_security(opts);
      (void)std::fflush(stdout);
      notifier.ready("MQTT on " + listening);
      continue;
    }
    if (sig > 0) {
      received = sig;
      break;
    }
    if (sig < 0) {
      report(priority::error, "%s: waiting for signals failed: %s\n", PROGRAM,
             std::generic_category().message(errno).c_str());
      exit_status = EXIT_START_FAILED;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (notifier.watchdog_enabled() && now >= next_watchdog) {
      next_watchdog = now + notifier.watchdog_interval();
      // Fed while the broker runs and its lock can be taken: a broker stuck
      // under its lock stops the pings, and the manager restarts it.
      if (mqtt_broker_status() != 0 && mqtt_get_stats_json() != nullptr) notifier.watchdog();
    }
    if (now < next_tick) continue;
    next_tick = now + TICK;
    if (mqtt_broker_status() == 0) {
      report(priority::error, "%s: the broker stopped on its own: %s\n", PROGRAM,
             mqtt_last_error());
      exit_status = EXIT_START_FAILED;
      break;
    }
    storage.tick(now);
    if (status) status->tick(stdout, now);
    (void)std::fflush(stdout);
  }

  notifier.stopping();
  // The HTTP server ends first: its requests are answered or cut off before
  // the broker goes away, and none sees a half-stopped broker.
  http.stop();
  // The stop drains the message log and writes the final snapshot.
  storage.before_stop();
  mqtt_broker_stop();
  // Messages routed after the last look (wills of the closed connections
  // are not published by a stop).
  if (events.fd() >= 0) {
    while (events.drain(stdout)) {
    }
  }
  storage.after_stop();
  if (received != 0) {
    print(stdout, "%s: stopped on %s, goodbye\n", PROGRAM, signal_name(received));
  } else {
    print(stdout, "%s: stopped, goodbye\n", PROGRAM);
  }
  (void)std::fflush(stdout);
  return exit_status;
}

}  // namespace
}  // namespace bvm::mqttd

int main(int argc, char** argv) {
  using namespace bvm::mqttd;
  detect_journal();
  options opts;
  if (std::string error = parse_options(argc, argv, opts); !error.empty()) {
    return usage_error(error);
  }
  if (opts.show_help) {
    print_usage(stdout);
    return EXIT_OK;
  }
  if (opts.show_version) {
    print(stdout, "%s %s\n", PROGRAM, mqtt_version());
    return EXIT_OK;
  }
  return run(opts, argc, argv);
}
