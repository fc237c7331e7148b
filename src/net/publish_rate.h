// Per-connection publish rate: PUBLISH packets and bytes per second, each a
// token bucket that holds one second's worth (max_publish_rate,
// max_publish_bytes_rate). A client that finds a bucket empty is not read
// from until it has refilled: its packets wait in its own buffers and the
// kernel's, TCP slows the sender, and nothing it sent is dropped or refused.
// The loop stops polling the paused client for input and wakes for it when
// the pause ends; the keep-alive counts from the pause's end, since a client
// that is not being read cannot show that it is alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

namespace bvm {

struct mqtt_client;

// A client's buckets, made with its first PUBLISH while a limit is set.
// Levels are in thousandths of a message (of a byte): one millisecond at
// rate R adds R of them, so no fraction is lost between two refills.
struct publish_rate_state {
  int64_t messages_level = 0;
  int64_t bytes_level = 0;
  int64_t refilled_at_ms = 0;
  int64_t paused_until_ms = 0;   // the end of the latest pause (kept after it ends)
  uint8_t paused = 0;            // not read from until paused_until_ms
  uint64_t paused_ms_total = 0;  // time spent paused, for the clients report
};

// True when either limit is set.
bool publish_rate_limited() noexcept REQUIRES(s_mutex);

// Before a complete PUBLISH of packet_bytes is handled: true when it may
// be (its cost is taken, possibly below zero for a packet larger than a
// second's worth: the debt is paid by a longer pause before the next one),
// false when the client is paused now (the packet stays unhandled).
bool publish_rate_admit(mqtt_client* c, size_t packet_bytes, int64_t now_ms) noexcept
    REQUIRES(s_mutex);

// True while c is paused: the loop neither polls nor reads it.
bool publish_rate_paused(const mqtt_client* c) noexcept;

// The loop's check of a paused client: once its pause is over it is read
// again, and true is returned (the caller services its buffered packets).
bool publish_rate_resume_due(mqtt_client* c, int64_t now_ms) noexcept REQUIRES(s_mutex);

// The monotonic millisecond c's latest pause ended or ends; 0 if never.
int64_t publish_rate_paused_until(const mqtt_client* c) noexcept;

// Milliseconds c has spent paused; 0 if never.
uint64_t publish_rate_paused_ms(const mqtt_client* c) noexcept;

// Pauses begun, and milliseconds clients spent paused, since the library
// was loaded: the counters report's figures.
int64_t publish_rate_pauses_total() noexcept;
int64_t publish_rate_paused_ms_total() noexcept;

}  // namespace bvm
