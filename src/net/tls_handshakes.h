// TLS handshakes away from the network thread. A client accepted on a TLS
// listener is handed here with its fresh session and a duplicate of its
// socket; a small pool of worker threads runs the handshake on the
// non-blocking socket (each worker polls all the handshakes it holds, so a
// client that stalls mid-handshake holds up nobody), decrypts what came
// with the client's last flight, and hands the session back through a queue
// under the pool's own leaf lock, waking the loop. The loop takes the
// session back and serves the client as if it had run the handshake itself.
//
// A worker touches no broker state: the record the handshake belongs to is
// named by a claim only the loop reads (under s_mutex). The loop keeps the
// record, with its admission and CONNECT deadline, while the worker holds
// the socket's readiness; when the record is freed first, its socket is
// shut down, the worker sees the hang-up at once, and the loop drops the
// returned handshake. The loop never runs a public-key operation for a
// client handed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/tls_session.h"
#include "os/socket.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;

// Which record a handshake belongs to. Shared between the record's TLS
// state and the handshake in flight; the record clears it as it is freed.
// Only threads holding s_mutex read or write `client`; a worker only
// carries the claim.
struct tls_handshake_claim {
  mqtt_client* client GUARDED_BY(s_mutex) = nullptr;
};

enum class tls_handshake_end : uint8_t {
  open,       // done: the session carries data from now on
  failed,     // the session failed; its alert waits in the session
  lost,       // the socket closed or failed (or was shut down by the broker)
  timed_out,  // nothing completed the handshake by the deadline
};

// A handshake as it comes back to the loop.
struct tls_handshake_result {
  std::shared_ptr<tls_handshake_claim> claim;
  std::unique_ptr<tls_session> session;
  tls_handshake_end end = tls_handshake_end::lost;
  std::vector<uint8_t> plaintext;  // decrypted bytes that came with the last flight
  std::vector<uint8_t> unsent;     // ciphertext the socket has not taken yet
  uint64_t bytes_in = 0;           // what the worker read from and wrote to the socket
  uint64_t bytes_out = 0;
};

// Hands a handshake to the pool, starting `threads` workers first when none
// run. fd is the worker's own descriptor of the client's socket; deadline_ms
// (monotonic) ends a handshake that has not completed. False when the pool
// cannot take it (no thread could start, memory short): nothing was taken
// and the caller runs the handshake itself. Any thread but a worker.
[[nodiscard]] bool tls_handshake_submit(std::shared_ptr<tls_handshake_claim> claim,
                                        os::unique_fd fd, std::unique_ptr<tls_session>& session,
                                        int64_t deadline_ms, size_t threads) noexcept;

// Moves the handshakes the workers have finished into *out (appended).
void tls_handshakes_take(std::vector<tls_handshake_result>* out) noexcept;

// Ends the workers and frees every handshake in flight or not yet taken.
// Called once the loop has ended and before its poller closes (a worker
// wakes it); the next submit starts them again.
void tls_handshakes_stop() noexcept EXCLUDES(s_mutex);

// Test seam: while held, the workers leave the handshakes handed to them
// waiting, so a test can see that the loop serves others meanwhile.
void test_hold_tls_handshakes(bool hold) noexcept;

}  // namespace bvm
