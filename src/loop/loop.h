// The network thread: one readiness loop that serves every listener and
// every client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/settings.h"
#include "state/state.h"

namespace bvm {

// A connection must complete its CONNECT (for WebSocket, the upgrade
// handshake and then CONNECT) within this long of being accepted, or it is
// closed as broken. Sockets that never speak would otherwise hold the client
// slots for good and lock every real client out. The default of
// connect_timeout_ms.
inline constexpr int64_t CONNECT_DEADLINE_MS = 10000;

// listener: a configured listener could not be opened (the text says which).
enum class network_start_error { none, tcp_socket, tcp_bind, tcp_listen, listener, thread };

// Opens the listeners and starts the network thread. Without configured
// listeners: TCP on every IPv4 address and tcp_port, and WebSocket on
// ws_port when it is above 0 (a failure there is silent). With them:
// exactly those, an absent port taking tcp_port or ws_port; any failure
// fails, with *detail set. On failure nothing stays open. Called by the
// start with s_mutex held.
network_start_error network_start(int32_t tcp_port, int32_t ws_port, std::string* detail) noexcept
    REQUIRES(s_mutex);

// A socket the running broker listens on, as bound.
struct bound_listener {
  listener_transport transport = listener_transport::tcp;
  char address[LISTENER_ADDRESS_MAX] = {};
  int32_t port = 0;
  bool tls = false;
};

// Copies up to max bound listeners into out, in the order they were opened;
// returns how many (0 while stopped).
size_t network_bound_listeners(bound_listener* out, size_t max) noexcept REQUIRES(s_mutex);

// First half of a stop, with s_mutex held: shuts the listeners and every
// client socket down and wakes the loop, which then ends.
void network_begin_stop() noexcept REQUIRES(s_mutex);

// Second half, without s_mutex: waits until the network thread has ended,
// ends the TLS handshake workers (freeing the handshakes in flight), then
// closes the listeners. State the thread uses is freed only after this.
void network_wait_stopped() noexcept EXCLUDES(s_mutex);

// The bound port of the WebSocket listener, or -1 when there is none.
int network_ws_listener_port() noexcept;

// Test seam: makes the loop bail out of the next readiness wait as if it
// had failed, to exercise the pause-and-retry path.
void test_fail_next_wait() noexcept;

}  // namespace bvm
