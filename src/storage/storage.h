// What the rest of the broker needs from storage: the dirty flags that tell
// the writer thread a snapshot is due, and the log queue's producer side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "message/message.h"

namespace bvm {

// Set (under s_mutex) by every change of the retained store and of the
// persistent sessions; cleared by a snapshot pass. Read without a lock.
extern constinit std::atomic<int> s_fs_dirty_ret;
extern constinit std::atomic<int> s_fs_dirty_sess;

inline void mark_retained_dirty() noexcept { s_fs_dirty_ret.store(1, std::memory_order_relaxed); }
inline void mark_sessions_dirty() noexcept { s_fs_dirty_sess.store(1, std::memory_order_relaxed); }

// Queues the message for the daily log when storage is active and logging
// is on. Never blocks on the disk; a refused record is only counted. Called
// on the routing path with s_mutex held.
void fs_log_enqueue(const message_ref& msg) noexcept;
// The same from bytes (tests and tools): the texts are taken up to their
// first NUL.
void fs_log_enqueue(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                    int retain, const char* client_id) noexcept;

}  // namespace bvm
