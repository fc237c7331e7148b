// The message history: the last routed messages (500 unless the host
// configured history_size), for the host's poll and the topics report. An
// entry holds a reference to the routed message, not a copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

// The ring's size until the host configures another.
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

// The number of entries the ring holds when full.
int32_t history_capacity() noexcept REQUIRES(s_mutex);

// Makes the ring `slots` entries long (slots >= 1), given as an empty ring
// of that size that the caller allocated without the lock. The newest
// entries that fit are kept, their ids unchanged, so the ids held stay one
// contiguous run ending with the newest. Returns the old ring, to be freed
// after the lock is released (it may hold the last references).
std::vector<history_entry> history_resize(std::vector<history_entry> slots) noexcept
    REQUIRES(s_mutex);

}  // namespace bvm
