// The host's configuration (brelvane_configure): listeners and limits.
//
// One plain record, guarded by s_mutex. The host replaces it only while the
// broker is stopped; the network thread and the routing path read it under
// s_mutex, where every limit is needed anyway. A broker that was never
// configured runs on the defaults below, which are the limits it always had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/bridge_config.h"
#include "state/state.h"

namespace bvm {

struct listener_tls;

// The defaults: the behaviour of a broker that was never configured.
inline constexpr int64_t DEFAULT_MAX_CLIENTS = 1020;
inline constexpr int64_t DEFAULT_CONNECT_TIMEOUT_MS = 10000;
inline constexpr int64_t DEFAULT_MAX_PACKET_SIZE = 1048576;  // Remaining Length
inline constexpr int64_t DEFAULT_MAX_CLIENT_OUTPUT = int64_t{8} * 1024 * 1024;
inline constexpr int64_t DEFAULT_MAX_SESSIONS = 10000;
inline constexpr int64_t DEFAULT_MAX_QUEUED_MESSAGES = 1000;
inline constexpr int64_t DEFAULT_MAX_QUEUED_BYTES = 4194304;
inline constexpr int64_t DEFAULT_HISTORY_SIZE = 500;
inline constexpr int64_t DEFAULT_CONNECT_DECISION_TIMEOUT_MS = 10000;
inline constexpr int64_t DEFAULT_RECEIVE_SIZE = 8192;
inline constexpr int64_t DEFAULT_AUTH_FAILURE_WINDOW_MS = 60000;
// Threads that run the TLS handshakes of TLS listeners' clients.
inline constexpr int64_t DEFAULT_TLS_HANDSHAKE_THREADS = 2;

// Input buffers (raw bytes, WebSocket messages) hold one whole packet plus
// this much: the fixed header and what arrived behind the packet.
inline constexpr size_t INPUT_HEADROOM = 4096;

inline constexpr size_t MAX_LISTENERS = 16;
inline constexpr size_t LISTENER_ADDRESS_MAX = 46;  // the longest IPv6 text, with its NUL
inline constexpr size_t WEBSOCKET_PATH_MAX = 256;   // with its NUL
inline constexpr size_t SECURITY_PATH_MAX = 4096;   // a file path, with its NUL

enum class listener_transport : uint8_t { tcp, ws };

struct listener_setting {
  listener_transport transport = listener_transport::tcp;
  char address[LISTENER_ADDRESS_MAX] = {};
  int32_t port = -1;  // -1: the start's argument for this transport
  // Set: the listener speaks TLS (MQTT over TLS, or wss) with these files.
  std::shared_ptr<const listener_tls> tls;
};

// clang-tidy flags the loop variable ("__i0") of the implicitly defined copy
// of the listeners' array, whose element now has a class type: the
// compiler's name, not ours.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
struct broker_settings {
  // Without listeners the start opens its ports on every IPv4 address.
  size_t listener_count = 0;
  bool listeners_given = false;
  listener_setting listeners[MAX_LISTENERS] = {};
  int64_t max_clients = DEFAULT_MAX_CLIENTS;
  int64_t connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT_MS;
  int64_t max_packet_size = DEFAULT_MAX_PACKET_SIZE;
  int64_t max_client_output = DEFAULT_MAX_CLIENT_OUTPUT;
  int64_t max_retained_messages = 0;         // 0: no limit
  int64_t max_retained_bytes = 0;            // 0: no limit
  int64_t max_subscriptions_per_client = 0;  // 0: no limit
  // Full protocol mode: filters one SUBSCRIBE or UNSUBSCRIBE may name; a
  // request with more ends the connection. 0: no limit.
  int64_t max_filters_per_subscribe = 0;
  int64_t max_sessions = DEFAULT_MAX_SESSIONS;
  int64_t max_queued_messages = DEFAULT_MAX_QUEUED_MESSAGES;
  int64_t max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
  int64_t history_size = DEFAULT_HISTORY_SIZE;
  char websocket_path[WEBSOCKET_PATH_MAX] = {};  // "": every path
  // Off: the broker as it always was (QoS 2 refused, subscriptions granted
  // at most QoS 1). On: the protocol as far as docs/protocol.md lists it.
  bool full_protocol = false;
  // The password file (mosquitto_passwd form) and the access rule file
  // (acl_file form), read at every start; "": none.
  char password_file[SECURITY_PATH_MAX] = {};
  char acl_file[SECURITY_PATH_MAX] = {};
  // Whether a client without a user name may connect.
  bool allow_anonymous = true;
  // On: a new persistent session past max_sessions evicts the detached
  // session seen least recently. Off: the CONNECT that would add it is
  // refused (level 5: Quota exceeded; level 4: server unavailable), and no
  // stored session is ever dropped to make room.
  bool evict_sessions = true;
  // On: every CONNECT the built-in checks let through waits for the host's
  // answer (brelvane_connect_decide), refused when none comes in time.
  bool connect_decisions = false;
  int64_t connect_decision_timeout_ms = DEFAULT_CONNECT_DECISION_TIMEOUT_MS;
  // The most one receive takes from a plain TCP client's socket. Above the
  // default, fewer and larger receives (and fewer, larger writes to the
  // receivers) for clients that send in bulk; TLS and WebSocket clients
  // keep the default.
  int64_t receive_size = DEFAULT_RECEIVE_SIZE;
  // The listen backlog of every listener: connections the kernel completes
  // and holds until the broker accepts them, beyond which a burst's SYNs
  // wait for their retransmission (a second and more). 0: as the listeners
  // always had it, 128 for TCP and 64 for WebSocket.
  int64_t listen_backlog = 0;
  // Seconds between two publications of the broker's own status topics
  // ($SYS/broker/...); 0: none, and "$SYS" topics are left to the clients
  // as any other topic.
  int64_t sys_interval = 0;
  // Sockets accepted and not yet past their CONNECT, at most, in all and
  // from one source address (0: no limit). At either limit the oldest such
  // socket is closed to make room for the newcomer, and with either set a
  // full broker closes the oldest one rather than turn a newcomer away:
  // sockets that never speak cannot keep real clients out.
  int64_t max_pending_connects = 0;
  int64_t max_pending_connects_per_address = 0;
  // PUBLISH packets and their bytes (fixed header included) one connection
  // may send per second, each a token bucket holding one second's worth
  // (0: no limit). A client past either is slowed by leaving its socket
  // unread until the bucket has refilled; nothing it sent is dropped.
  int64_t max_publish_rate = 0;
  int64_t max_publish_bytes_rate = 0;
  // Failed password checks one source address may have within
  // auth_failure_window_ms (0: no limit). Past it, a CONNECT from that
  // address carrying a user name or password is refused as not authorised
  // without being checked, until the window that began with the first
  // failure ends.
  int64_t max_auth_failures_per_address = 0;
  int64_t auth_failure_window_ms = DEFAULT_AUTH_FAILURE_WINDOW_MS;
  // Threads that run TLS handshakes (and decrypt the record that comes with
  // the client's last handshake flight) away from the network thread, which
  // then never spends a public-key operation: a fleet reconnecting at once
  // delays the connected clients by no more than its bytes. They start with
  // the first TLS connection; 0 runs handshakes on the network thread.
  int64_t tls_handshake_threads = DEFAULT_TLS_HANDSHAKE_THREADS;
  // Upstream brokers this one bridges to (config/bridge_config.h); they
  // start and stop with the broker.
  std::vector<bridge_config> bridges;

  // The cap of a client's unconsumed input and of a WebSocket message.
  size_t input_limit() const noexcept {
    return static_cast<size_t>(max_packet_size) + INPUT_HEADROOM;
  }
};

// The configuration in force.
extern constinit broker_settings s_settings GUARDED_BY(s_mutex);

// Parses a whole configuration: NULL or "" gives the defaults. On a refusal
// returns false with *error "Invalid configuration: <key>: <reason>" and
// leaves *out as it was. Takes no lock.
[[nodiscard]] bool settings_parse(const char* text, broker_settings* out, std::string* error);

// The configuration as the JSON object brelvane_config_json starts with:
// every key in its fixed order, without the closing brace, so the caller can
// add what only the running broker knows. Throws std::bad_alloc.
void settings_write_json(const broker_settings& s, std::string* out);

// "tcp" or "ws".
const char* transport_name(listener_transport t) noexcept;

}  // namespace bvm
