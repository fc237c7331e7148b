// The message history: the last 500 routed messages, for the host's poll and
// the topics report. An entry holds a reference to the routed message, not a
// copy of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "broker/state.h"
#include "message/message.h"

namespace bvm {

inline constexpr int32_t HISTORY_SLOTS = 500;

struct history_entry {
  int64_t id = 0;
  int64_t timestamp = 0;  // wall-clock seconds
  message_ref msg;        // topic, payload, QoS, RETAIN flag and publisher
};

extern int32_t s_log_count GUARDED_BY(s_mutex);
extern int32_t s_log_head GUARDED_BY(s_mutex);
extern int64_t s_log_id_seq GUARDED_BY(s_mutex);

// The i-th entry in age order (0 = oldest), i < s_log_count.
history_entry& history_at(int32_t i) noexcept REQUIRES(s_mutex);

// Records a routed message in the ring; the oldest entry goes when it is full.
void history_record(const message_ref& msg) noexcept REQUIRES(s_mutex);

// Empties the ring; ids go on from where they were.
void history_clear() noexcept REQUIRES(s_mutex);

}  // namespace bvm
