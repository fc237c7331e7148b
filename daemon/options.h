// brelvane-mqttd's command line: the settings it gathers and the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_reader.h"
#include "http.h"

namespace bvm::mqttd {

inline constexpr const char* PROGRAM = "brelvane-mqttd";
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_START_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

inline constexpr const char* DEFAULT_STORAGE_DIR = "brelvane-data";
inline constexpr int DEFAULT_STATUS_INTERVAL_S = 5;
inline constexpr const char* DEFAULT_HTTP_BIND = "127.0.0.1";
// An action token is sent in a header and compared whole: long enough not to
// be guessed, printable ASCII without blanks so that it survives every shell,
// config file and header.
inline constexpr size_t MIN_HTTP_TOKEN = 16;
inline constexpr size_t MAX_HTTP_TOKEN = 256;
// The library's own log limits, restored by a reload that no longer sets one.
inline constexpr int DEFAULT_RETENTION_DAYS = 30;
inline constexpr int DEFAULT_MAX_TOTAL_MB = 1024;
inline constexpr int DEFAULT_MAX_FILE_MB = 64;
// Seconds between two publications of the $SYS/broker/... status topics,
// the interval monitoring tools expect.
inline constexpr int DEFAULT_SYS_INTERVAL_S = 10;

// The HTTP server's bounds on slow and idle clients. 64 workers: a browser
// opens up to six connections and a scraper one, so this serves several
// dashboards and scrapers at once for a few MiB of stacks, and threads are
// only made as connections need them. 16 connections per address: two
// browsers' worth, so one address cannot hold more than a quarter of the
// workers. 5 s for a whole request or response: far beyond what a client
// on any real network needs for a request of a few hundred bytes, and the
// bound on how long a stop waits.
inline constexpr int DEFAULT_HTTP_WORKERS = 64;
inline constexpr int DEFAULT_HTTP_CONNECTIONS_PER_ADDRESS = 16;
inline constexpr int DEFAULT_HTTP_TIMEOUT_MS = 5000;

// A limit of the broker (brelvane_configure): the option's name, the
// configuration key it sets, and the value the program sets when the option
// is not given (0: the library's own default, which already bounds it).
struct limit_option {
  const char* option;  // "max-clients"
  const char* key;     // "max_clients"
  int64_t program_default = 0;
};

// The program's bounds where the library's default is none: one client must
// not be able to fill memory with retained messages or subscriptions.
inline constexpr int64_t DEFAULT_MAX_RETAINED_MESSAGES = 100000;
inline constexpr int64_t DEFAULT_MAX_RETAINED_BYTES = 256 * 1024 * 1024;
inline constexpr int64_t DEFAULT_MAX_SUBSCRIPTIONS_PER_CLIENT = 1000;
// Nor stall every other client with one SUBSCRIBE of many thousand filters.
inline constexpr int64_t DEFAULT_MAX_FILTERS_PER_SUBSCRIBE = 1000;
// Nor take the network thread for itself by publishing as fast as it can.
// Per connection, each a bucket that holds one second's worth: a device
// publishes a few messages a second and a gateway for a few hundred
// devices some hundreds, far below 5,000; 8 MiB/s (about 67 Mbit/s) passes
// a full-size 1 MiB message eight times a second. An over-rate client is
// slowed (its socket left unread), never cut off or refused.
inline constexpr int64_t DEFAULT_MAX_PUBLISH_RATE = 5000;
inline constexpr int64_t DEFAULT_MAX_PUBLISH_BYTES_RATE = 8 * 1024 * 1024;
// Wrong passwords from one address: 100 in a minute. Generous for a fleet
// behind one NAT address whose devices retry with a stale password every
// few seconds; a guesser gets 100 tries a minute instead of as many as the
// password workers can check. A correct password from that address is
// refused until the minute that began with the first failure has passed.
inline constexpr int64_t DEFAULT_MAX_AUTH_FAILURES_PER_ADDRESS = 100;

// The program's admission limits when not given (the library's default is
// no limit): sockets that have not sent their CONNECT, in all and from one
// address. A quarter of the default --max-clients, so silent sockets can
// never fill the broker; per address a quarter of that, so one address that
// churns sockets closes only its own, and no fewer than the 64 connections
// the broker takes from a listener at a time, so that a client whose
// CONNECT waits in the backlog is read before a burst behind it can choose
// it to make room.
inline constexpr int64_t DEFAULT_MAX_PENDING_CONNECTS = 256;
inline constexpr int64_t DEFAULT_MAX_PENDING_CONNECTS_PER_ADDRESS = 64;

// The program's listen backlog: the kernel's usual cap (net.core.somaxconn).
// Connections beyond the backlog are dropped at their SYN and retried a
// second or more later, so a backlog smaller than the connections an
// attacker keeps reopening would delay real clients by that second however
// fast the admission limits make room; queued connections cost the kernel
// memory only while they are there.
inline constexpr int64_t DEFAULT_LISTEN_BACKLOG = 4096;

inline constexpr limit_option LIMIT_OPTIONS[] = {
    {"max-clients", "max_clients"},
    {"connect-timeout-ms", "connect_timeout_ms"},
    {"max-packet-size", "max_packet_size"},
    {"max-client-output", "max_client_output"},
    {"max-retained-messages", "max_retained_messages", DEFAULT_MAX_RETAINED_MESSAGES},
    {"max-retained-bytes", "max_retained_bytes", DEFAULT_MAX_RETAINED_BYTES},
    {"max-subscriptions-per-client", "max_subscriptions_per_client",
     DEFAULT_MAX_SUBSCRIPTIONS_PER_CLIENT},
    {"max-filters-per-subscribe", "max_filters_per_subscribe", DEFAULT_MAX_FILTERS_PER_SUBSCRIBE},
    {"max-publish-rate", "max_publish_rate", DEFAULT_MAX_PUBLISH_RATE},
    {"max-publish-bytes-rate", "max_publish_bytes_rate", DEFAULT_MAX_PUBLISH_BYTES_RATE},
    {"max-auth-failures-per-address", "max_auth_failures_per_address",
     DEFAULT_MAX_AUTH_FAILURES_PER_ADDRESS},
    {"auth-failure-window-ms", "auth_failure_window_ms"},
    {"tls-handshake-threads", "tls_handshake_threads"},
    {"max-sessions", "max_sessions"},
    {"max-queued-messages", "max_queued_messages"},
    {"max-queued-bytes", "max_queued_bytes"},
    {"history-size", "history_size"},
    {"receive-size", "receive_size"},
    {"listen-backlog", "listen_backlog", DEFAULT_LISTEN_BACKLOG},
    {"max-pending-connects", "max_pending_connects", DEFAULT_MAX_PENDING_CONNECTS},
    {"max-pending-connects-per-address", "max_pending_connects_per_address",
     DEFAULT_MAX_PENDING_CONNECTS_PER_ADDRESS},
};

// One socket the broker listens on, as a mosquitto.conf describes it
// ("listener PORT [ADDRESS]" and the options after it): with a list of these
// the broker opens exactly them, and the port options' listeners are not
// made.
struct listener_spec {
  bool websocket = false;
  std::string address;  // numeric IPv4 or IPv6
  int port = 0;
  // TLS when tls_cert is not empty. Client certificates are asked for only
  // when required, as mosquitto does: its cafile alone asks for none.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  bool tls_require_client_cert = false;
  bool use_identity_as_username = false;
  bool tls13_only = false;
  std::string ciphers;       // TLS 1.2 cipher list; empty: the library's
  std::string ciphersuites;  // TLS 1.3 suites; empty: the library's
  std::string origin;        // "FILE:LINE" of the line that made it
  bool tls() const { return !tls_cert.empty(); }
  bool operator==(const listener_spec&) const = default;
};

struct options {
  int tcp_port = 1883;
  int ws_port = 9001;      // 0: no WebSocket listener
  std::string users_path;  // empty: no user list, every client is let in
  // The library's password_file, acl_file and allow_anonymous; empty or
  // unset: its defaults (no password file, no rules, anonymous clients in).
  std::string password_file;
  std::string acl_file;
  std::optional<bool> allow_anonymous;
  // --evict-sessions: whether a new persistent session past max-sessions
  // evicts the stored session seen least recently (the library's default)
  // or is refused, which the program does unless told otherwise.
  bool evict_sessions = false;
  // --protocol: true for "full" (QoS 2 and MQTT 5 semantics), the program's
  // default; false for "basic", which leaves "full_protocol" out so the
  // broker runs in the library's own default protocol mode.
  bool full_protocol = true;
  // --bind: the numeric addresses the listeners open on, TCP and (with a
  // WebSocket port) WebSocket on each; empty: every IPv4 address.
  std::vector<std::string> binds;
  // The limits given, as (configuration key, value); the others keep the
  // library's defaults.
  std::vector<std::pair<std::string, int64_t>> limits;
  std::string websocket_path;  // empty: every path
  // TLS listeners next to the plain ones: MQTT over TLS on tls_port and
  // MQTT over secure WebSocket on wss_port (0: none), on the --bind
  // addresses (default every IPv4 address), with this certificate chain and
  // key. With a CA file, client certificates are asked for and checked
  // against it; --tls-require-client-cert refuses clients without one.
  int tls_port = 0;
  int wss_port = 0;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  bool tls_require_client_cert = false;
  bool tls() const { return tls_port != 0 || wss_port != 0; }
  // True when a listener of either kind speaks TLS.
  bool any_tls() const {
    if (tls()) return true;
    for (const listener_spec& l : listeners) {
      if (l.tls()) return true;
    }
    return false;
  }
  // --bridges: the text of the bridges file (a JSON array); empty: none.
  std::string bridges_json;
  // --sys-interval: seconds between two publications of the status topics
  // ($SYS/broker/...); 0: none.
  int sys_interval_s = DEFAULT_SYS_INTERVAL_S;

  int http_port = 0;  // 0: no HTTP server
  std::string http_bind = DEFAULT_HTTP_BIND;
  // The token the dashboard's actions (disconnect, delete retained, publish)
  // must carry; empty: a random one is made at start and printed.
  std::string http_token;
  // The bounds on slow and idle HTTP clients: worker threads, connections
  // served at once from one address, and the deadline for a whole request
  // and for a whole response.
  int http_workers = DEFAULT_HTTP_WORKERS;
  int http_connections_per_address = DEFAULT_HTTP_CONNECTIONS_PER_ADDRESS;
  int http_timeout_ms = DEFAULT_HTTP_TIMEOUT_MS;
  http_limits http_bounds() const {
    return {static_cast<size_t>(http_workers), static_cast<size_t>(http_connections_per_address),
            http_timeout_ms};
  }

  bool storage = true;  // false: --no-storage
  std::string storage_dir = DEFAULT_STORAGE_DIR;
  bool persistence = true;
  bool log = false;
  // -1 keeps the library's own value; 0 means no limit.
  int retention_days = -1;
  int max_total_mb = -1;
  int max_file_mb = -1;

  bool quiet = false;
  // 0: not given. The status line then appears only on a terminal, every
  // DEFAULT_STATUS_INTERVAL_S seconds; given, it also appears on a pipe.
  int status_interval_s = 0;
  bool watch = false;
  int watch_queue = 0;  // 0: the library's bound of its event queue

  // The listeners a mosquitto.conf gave; empty: the port options say.
  std::vector<listener_spec> listeners;
  // Written with the program's process id at start and removed at the stop;
  // empty: none.
  std::string pid_file;
  // What the configuration file holds that the program does not do as
  // asked, one line each ("FILE:LINE: ..."), printed as warnings.
  std::vector<std::string> warnings;
  // The options the service manager's credentials set ("tls-key", ...).
  std::vector<std::string> credentials;

  std::string config_path;  // empty: no config file

  bool show_help = false;
  bool show_version = false;
};

// Fills opts from the config file that argv names (-c FILE), then from argv
// itself, whose options win over the file's. Returns an empty text on
// success, else what is wrong (a fault in the file starts with
// "FILE:LINE: "). With --help or --version the file is not read.
std::string parse_options(int argc, char** argv, options& opts);

// The same with the files read through reader; for tests and fuzzing,
// which give the texts without files.
std::string parse_options(int argc, char** argv, options& opts, const config_reader& reader);

void print_usage(std::FILE* out);

// Reports a command-line fault the way the usage text describes; returns
// EXIT_USAGE.
int usage_error(const std::string& message);

// Writes formatted text; a failed write to a closed terminal or pipe is not
// worth acting on.
[[gnu::format(printf, 2, 3)]] void print(std::FILE* to, const char* format, ...);

}  // namespace bvm::mqttd
