// The host's event queue: routed messages that match a host filter and the
// broker events the host selected, in the order they happened, for the host
// to take through a descriptor (brelvane_events_next) or a callback thread.
//
// Lock: the queue has a mutex of its own, a leaf: it is taken after s_mutex
// (events are queued where they happen, often under it) and nothing is
// taken while it is held. Host code never runs under it.
//
// Bounded by events and by bytes (topics and payloads): when full the
// OLDEST events go, and the event then at the front carries the count, so a
// host learns exactly how many it lost and where.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brelvane_mqtt.h"
#include "message/message.h"

namespace bvm {

// --- what is wanted: relaxed atomics, read on the hot path -----------------

// True while the host has at least one message filter.
extern constinit std::atomic<bool> s_events_messages_wanted;
// The broker event kinds the host selected (never BRELVANE_EVENT_MESSAGE).
extern constinit std::atomic<unsigned> s_events_kinds;

inline bool events_messages_wanted() noexcept {
  return s_events_messages_wanted.load(std::memory_order_relaxed);
}
inline bool events_kind_wanted(int kind) noexcept {
  return (s_events_kinds.load(std::memory_order_relaxed) & static_cast<unsigned>(kind)) != 0;
}

// --- one queued event --------------------------------------------------------

// The texts of a broker event, kept apart so that a message event (the
// common one, often hundreds of thousands in the queue) stays small.
struct event_texts {
  std::string topic;    // subscribed / unsubscribed filter
  std::string payload;  // storage warning text, or a connect request's password
  std::string client_id;
  std::string username;
  std::string address;
  std::string certificate_subject;  // connect request: subject of the client certificate
};

// A message event holds a reference to the routed message (no copy); a
// broker event holds its few short texts. Texts that are not set read "".
struct event_record {
  int kind = 0;
  int qos = 0;
  int port = 0;
  int protocol_level = 0;
  uint64_t dropped = 0;  // events lost just before this one
  int64_t timestamp_ms = 0;
  int64_t message_id = 0;
  uint64_t request_id = 0;             // connect request
  message_ref msg;                     // message events
  std::unique_ptr<event_texts> texts;  // broker events
  const char* transport = "";          // static texts
  const char* reason = "";

  // What the byte bound counts: topic and payload bytes.
  size_t bytes() const noexcept;
  // Points out's fields into this record (valid while it is unchanged).
  void fill(brelvane_event* out) const noexcept;
};

// --- producers (any thread, any broker lock held or not) -------------------

// Queues a routed message with its history id. A null message (memory was
// short when it was routed) is counted as lost.
void events_push_message(const message_ref& msg, int64_t message_id) noexcept;
// Queues a broker event; rec.kind must be selected (the caller checked
// events_kind_wanted, which is cheaper than building the record).
void events_push(event_record&& rec) noexcept;
// Counts one event that could not be built (memory was short) as lost.
void events_count_lost() noexcept;
// Queues a storage warning when that kind is selected.
void events_push_storage_warning(const char* text) noexcept;

// --- consumers -----------------------------------------------------------------

// Sets the bounds (0 keeps one) and drops the oldest events past the new
// ones. False for values past what the queue can index.
bool events_set_limits(size_t max_events, size_t max_bytes) noexcept;
// The eventfd, readable exactly while events are pending; -1 when it could
// not be created.
int events_fd() noexcept;
// Takes the oldest event into *out; false when none is pending or a
// callback is set (the callback thread takes them then).
bool events_pop(event_record* out) noexcept;

// --- the callback thread's side (events/callback.cpp) -----------------------

using event_callback = brelvane_event_callback;

// Sets or clears the callback; see brelvane_events_set_callback. False when
// the thread could not be started.
bool events_set_callback(event_callback cb, void* user) noexcept;

}  // namespace bvm
