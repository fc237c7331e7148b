// TLS for one client of a TLS listener, between its socket and the paths
// plain clients take.
//
// Receiving: the loop reads ciphertext from the socket as always and hands
// it here; the plaintext that comes out goes into the client's input exactly
// as plain bytes do (MQTT packets, or the WebSocket handshake and frames).
// Sending: packets collect as plaintext in the client's output queue, with
// its bound, as for a plain client; a flush encrypts them a slice at a time
// and writes the ciphertext. A slice is taken only once the ciphertext of
// the last one has left, so a slow peer's backlog stays in the output queue
// where the bound sees it.
//
// The handshake itself may run on a worker (net/tls_handshakes.h): while
// it does, the record holds no session and its socket is off the loop's
// poller; the loop takes the session back when the worker is done.
//
// A plain client has no record of this kind: its paths check one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_handshakes.h"
#include "net/tls_session.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

struct client_tls {
  client_tls() = default;
  // A record freed while its handshake is away lets go of the claim, so the
  // handshake's return finds no client.
  ~client_tls();
  client_tls(const client_tls&) = delete;
  client_tls& operator=(const client_tls&) = delete;

  // Null while the handshake runs on a worker (`away` is set then).
  std::unique_ptr<tls_session> session;
  std::shared_ptr<tls_handshake_claim> away;
  std::vector<uint8_t> cipher;  // ciphertext taken from the session, not yet written
  size_t cipher_sent = 0;       // bytes of `cipher` the socket took
  // The listener names clients by their certificate (use_identity_as_username).
  bool identity_as_username = false;
  // The host was told about a failed handshake (once).
  bool failure_told = false;

  // Ciphertext waiting for the socket.
  size_t pending() const noexcept;
};

// A record for a client accepted on a TLS listener, with a session on the
// listener's current context; null with *error when none can be made.
std::unique_ptr<client_tls> client_tls_create(std::shared_ptr<const tls_context> context,
                                              bool identity_as_username, std::string* error);

// Hands c's handshake to the worker pool (`threads` workers); the caller has
// not put c's socket on the loop's poller. False when the pool cannot take
// it: c keeps its session and the loop runs the handshake.
bool client_tls_send_away(mqtt_client* c, int64_t deadline_ms, size_t threads) noexcept
    REQUIRES(s_mutex);

// The record a returning handshake belongs to, with the session (and the
// ciphertext not yet written) put back; null when the record was freed
// meanwhile (r is then dropped by the caller). Adds the worker's bytes to
// the counters.
mqtt_client* client_tls_take_back(tls_handshake_result* r) noexcept REQUIRES(s_mutex);

// True while c's handshake runs on a worker.
bool client_tls_away(const mqtt_client* c) noexcept;

// Ciphertext read from c's socket: the plaintext it gives is appended to
// *plain and the handshake records it calls for are queued (the loop's flush
// writes them). False when the session failed: the caller marks c closing
// (close_reason::tls_failed); the alert still leaves with the close.
bool client_tls_receive(mqtt_client* c, const uint8_t* data, size_t n, std::vector<uint8_t>* plain)
    REQUIRES(s_mutex);

// client_flush for a TLS client: encrypts the queued output and writes what
// the socket takes.
void client_tls_flush(mqtt_client* c) noexcept REQUIRES(s_mutex);

// Before the socket closes: an orderly close_notify when the session is open.
void client_tls_close(mqtt_client* c) noexcept REQUIRES(s_mutex);

// False once the session has ended (the peer's close_notify) or failed:
// the connection can carry nothing more.
bool client_tls_usable(const mqtt_client* c) noexcept;

// The subject CN of c's verified client certificate; "" without one.
std::string client_tls_identity(const mqtt_client* c);

}  // namespace bvm
