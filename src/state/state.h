// Module-wide broker state. It lives as long as the loaded library: the
// counters, the ports and everything the other subsystems keep (retained
// store, sessions, history, user list) survive a stop and a new start; only
// the clients end with a stop.
//
// The lock order, the one list of it (docs/architecture.md points here). A
// thread holding a lock may take only locks further down; never the
// reverse:
//
//   1. the lifecycle lock (host/lifecycle.h): whole starts and stops
//   2. a report's lock (inspect/report_slot.h) or s_fs_iomutex
//      (storage/fs_state.h): one report's text, or all storage file work
//   3. s_mutex (below): all broker state
//   4. s_fs_qmutex (storage/fs_state.h): the log queue, the storage counters
//   5. leaves, each taken alone, nothing taken while it is held: a bridge's
//      hand-off and report locks (bridge/link.h), the password check queue
//      (handlers/password_checks.cpp), the TLS handshake pool's queues
//      (net/tls_handshakes.cpp), the host's event queue
//      (events/queue.h), the shared WebSocket deflate stream
//      (net/ws_deflate.cpp), the last-error text (state/last_error.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "state/sync.h"

namespace bvm {

struct mqtt_client;

// The broker lock: guards every item of broker state below and the state of
// the MQTT engine, sessions and history.
extern constinit mutex s_mutex;

// --- guarded by s_mutex -----------------------------------------------------
extern mqtt_client* s_clients GUARDED_BY(s_mutex);     // newest connection first
extern int64_t s_bytes_in GUARDED_BY(s_mutex);         // every byte a receive returned
extern int64_t s_bytes_out GUARDED_BY(s_mutex);        // bytes actually written to sockets
extern int64_t s_total_received GUARDED_BY(s_mutex);   // PUBLISH packets, refused ones too
extern int64_t s_total_published GUARDED_BY(s_mutex);  // accepted host publishes
extern int32_t s_tcp_port GUARDED_BY(s_mutex);         // 1883 until the first start
extern int32_t s_ws_port GUARDED_BY(s_mutex);          // as passed to the last start; 9001 before
extern int64_t s_start_time GUARDED_BY(s_mutex);       // wall-clock seconds of the last start

// Tells the fan-out's index (routing/route_index.h) that the lists it mirrors
// may have changed: a client linked into or out of s_clients or freed, a
// subscription added or removed, a list handed between a client and its
// session, a session created or freed. Code that changes a list or
// s_clients calls it before the next message is routed. Any thread.
void routing_changed() noexcept;
// The count of those changes; the index is current while it has not moved.
uint64_t routing_generation() noexcept;

// --- relaxed atomics, read without a lock -----------------------------------
extern constinit std::atomic<int> s_broker_running;

inline bool broker_running() noexcept {
  return s_broker_running.load(std::memory_order_relaxed) != 0;
}

}  // namespace bvm
