// The retained store: one message per topic, newest first. An entry holds a
// reference to the routed message; its key is the message's stored topic:
// whole in full protocol mode, else cut at 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct retained_message {
  message_ref msg;      // never null; payload never empty; topic() is the key
  int32_t qos = 0;      // as offered by the publish that stored it
  int64_t updated = 0;  // wall-clock seconds of the last store or replace
  retained_message* next = nullptr;

  std::string_view topic() const noexcept { return msg->topic(); }
  const char* topic_c() const noexcept { return msg->topic_c(); }
};

extern retained_message* s_retained GUARDED_BY(s_mutex);

// Stores or replaces (keeping the entry's place) the retained message of key
// (cut to 255 bytes in the default mode); an empty payload deletes it. Marks the store
// dirty on every call. A null msg (memory was short) stores nothing but
// still updates an existing entry's QoS and time, keeping its payload.
// Within the configured limits only: a new key past max_retained_messages
// or max_retained_bytes is not stored, nor a replacement past
// max_retained_bytes (the entry keeps its message, QoS and time).
void retained_store(std::string_view key, const message_ref& msg, bool empty_payload,
                    int qos) noexcept REQUIRES(s_mutex);
// True when retained_store would keep a message of payload_len bytes (not
// 0) on key within max_retained_messages and max_retained_bytes. A store
// refused by a limit is counted in s_retained_refused.
bool retained_has_room(std::string_view key, size_t payload_len) noexcept REQUIRES(s_mutex);
// The same from bytes, for loading and tests.
void set_retained_message(const char* topic, const uint8_t* payload, size_t payload_len,
                          int qos) noexcept REQUIRES(s_mutex);

retained_message* retained_find(std::string_view topic) noexcept REQUIRES(s_mutex);
int retained_count() noexcept REQUIRES(s_mutex);
// Frees every retained message.
void retained_clear_all() noexcept REQUIRES(s_mutex);

}  // namespace bvm
