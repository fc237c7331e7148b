// Cumulative counters for a host's metrics: the copies the broker handed to
// connections and how connections began and ended. They only grow, across
// stops and starts, for as long as the library is loaded, so a scraper can
// take rates from them; reports of the moment (clients, sessions) cannot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/client.h"
#include "state/state.h"

namespace bvm {

// PUBLISH packets handed to a connection's output: routed copies, retained
// messages sent at SUBSCRIBE and session queues replayed at reconnect.
extern int64_t s_messages_delivered GUARDED_BY(s_mutex);

// Why a CONNECT (or a socket, when the broker is full) was turned away, in
// the order the counters report them.
// session_limit: a new persistent session past max_sessions with eviction
// off (evict_sessions false).
enum class refusal : uint8_t {
  bad_credentials,
  bad_client_id,
  unsupported_protocol,
  server_full,
  session_limit
};
inline constexpr size_t REFUSAL_KINDS = 5;
inline constexpr size_t CLOSE_REASON_KINDS = static_cast<size_t>(close_reason::tls_failed) + 1;

// Relaxed atomics: a refusal at the accept is counted without the broker
// lock, and the counters need no order among themselves.
struct connection_counters {
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> refused[REFUSAL_KINDS] = {};
  std::atomic<int64_t> ended[CLOSE_REASON_KINDS] = {};
  // Clients connected now (CONNECT accepted, not yet ended), and the most
  // there were at once since the peak was last reset (at each start).
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> peak{0};
  // Sockets without a CONNECT closed to make room for newer ones under the
  // admission limits (net/admission.h).
  std::atomic<int64_t> pending_closed{0};
};
extern constinit connection_counters s_connection_counters;

inline void count_connected() noexcept {
  s_connection_counters.accepted.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = s_connection_counters.connected.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = s_connection_counters.peak.load(std::memory_order_relaxed);
  while (now > peak &&
         !s_connection_counters.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
inline void count_refused(refusal why) noexcept {
  s_connection_counters.refused[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}
// A connected client's end; one whose close gave no reason counts as a lost
// connection, as its event says.
inline void count_ended(close_reason why) noexcept {
  if (why == close_reason::none) why = close_reason::connection_lost;
  s_connection_counters.ended[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  s_connection_counters.connected.fetch_sub(1, std::memory_order_relaxed);
}

// Retained messages the store had no room for (max_retained_messages,
// max_retained_bytes): not stored, and at level 5 in full protocol mode
// refused with Quota exceeded.
extern int64_t s_retained_refused GUARDED_BY(s_mutex);

// Messages refused where they enter the broker because memory for them was
// short (a client's PUBLISH or will, a host's publish, a bridged message):
// not routed anywhere. Relaxed: the host's calls and the bridges count
// before taking the broker lock.
extern constinit std::atomic<int64_t> s_messages_refused_no_memory;
inline void count_refused_no_memory() noexcept {
  s_messages_refused_no_memory.fetch_add(1, std::memory_order_relaxed);
}

// Persistent sessions ended by their expiry (a level 5 Session Expiry
// Interval, full protocol mode) while their client was away.
extern int64_t s_sessions_expired GUARDED_BY(s_mutex);

// SUBSCRIBE and UNSUBSCRIBE requests that named more filters than
// max_filters_per_subscribe allows (their connections were ended).
extern int64_t s_subscribe_filters_refused GUARDED_BY(s_mutex);

}  // namespace bvm
