// Persistent sessions and their offline queues.
//
// A level 4 client that connects with clean session 0 gets a session that
// outlives its connection. While bound, the session's subscription list is
// on loan to the client (`subs` of the client); while detached, the session
// keeps its subscriptions and queues matching QoS 1 messages. The queue also
// records every QoS 1 message sent to the bound client until its PUBACK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/packet_id_set.h"
#include "config/settings.h"
#include "message/message.h"
#include "message/subscription_index.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct subscription;

// The default limits (max_sessions, max_queued_messages, max_queued_bytes);
// the ones in force are in s_settings.
inline constexpr int32_t MAX_SESSIONS = DEFAULT_MAX_SESSIONS;
inline constexpr uint64_t MAX_QUEUE_ITEMS = DEFAULT_MAX_QUEUED_MESSAGES;
inline constexpr uint64_t MAX_QUEUE_BYTES = DEFAULT_MAX_QUEUED_BYTES;

inline constexpr uint32_t SESSION_NEVER_EXPIRES = 0xFFFFFFFF;

// A queued message refers to the routed message; it is sent with the
// message's stored topic (cut at 255 bytes).
struct queued_message {
  message_ref msg;  // never null
  uint8_t retain = 0;
  uint16_t pid = 0;  // identifier of the last transmission; 0 = never sent
  uint8_t qos = 1;   // 2 only in full protocol mode
  // QoS 2: the client's PUBREC came and PUBREL was sent; only PUBCOMP is
  // awaited, and a resume resends the PUBREL instead of the message.
  uint8_t released = 0;
  queued_message* next = nullptr;  // towards the tail (newer)
};

struct mqtt_session {
  char client_id[128] = {};
  subscription* subs = nullptr;          // owned while detached; empty while bound
  subscription_index subs_index;         // of `subs`, and travels with it
  queued_message* queue_head = nullptr;  // oldest
  queued_message* queue_tail = nullptr;
  uint64_t queue_count = 0;
  uint64_t queue_bytes = 0;
  // QoS 2 messages the client published and has not released: kept across
  // reconnects so a resent PUBLISH is not routed twice.
  packet_id_set awaiting_release;
  // Full protocol mode: the identifier the session's next QoS 1 or 2
  // delivery takes; a restored session goes on after the identifiers its
  // queue holds (session_continue_ids).
  uint16_t next_packet_id = 1;
  mqtt_client* owner = nullptr;
  int64_t last_seen = 0;  // wall-clock seconds of the last attach or detach
  // Seconds the session outlives its connection (a level 5 Session Expiry
  // Interval, full protocol mode); SESSION_NEVER_EXPIRES for level 4 ones.
  uint32_t expiry_interval = SESSION_NEVER_EXPIRES;
  // Messages for this session lost to its queue limits (or to short memory)
  // since it was made; the sessions report shows it, a restart clears it.
  uint64_t dropped = 0;
  mqtt_session* next = nullptr;
};

extern mqtt_session* s_sessions GUARDED_BY(s_mutex);  // newest first
extern int32_t s_session_count GUARDED_BY(s_mutex);
extern int64_t s_session_dropped GUARDED_BY(s_mutex);

// Counts a message lost for s (null: a connection without a session) in
// s_session_dropped and in s's own count.
void session_count_drop(mqtt_session* s) noexcept REQUIRES(s_mutex);

// Appends a message (QoS 1 delivery); the oldest entries go when a limit is
// passed, never the one just appended. A null msg (memory was short) is
// counted as dropped.
void session_enqueue(mqtt_session* s, const message_ref& msg, int retain, uint16_t pid,
                     int qos = 1) noexcept REQUIRES(s_mutex);
// The same for an entry loaded from the snapshot: released marks a QoS 2
// delivery already past the client's PUBREC.
void session_enqueue(mqtt_session* s, const message_ref& msg, int retain, uint16_t pid, int qos,
                     bool released) noexcept REQUIRES(s_mutex);
// The same from bytes (loading and tests).
void session_enqueue(mqtt_session* s, const char* topic, const uint8_t* payload, size_t payload_len,
                     int retain, uint16_t pid, int qos = 1, bool released = false) noexcept
    REQUIRES(s_mutex);
// Removes the oldest entry with this identifier (a PUBACK, or a PUBCOMP).
void session_ack(mqtt_session* s, uint16_t pid) noexcept REQUIRES(s_mutex);
// The QoS of the oldest entry sent under this identifier, 0 when none is
// recorded.
int session_sent_qos(const mqtt_session* s, uint16_t pid) noexcept REQUIRES(s_mutex);
// Marks the oldest QoS 2 entry with this identifier released (a PUBREC).
void session_release(mqtt_session* s, uint16_t pid) noexcept REQUIRES(s_mutex);
// The most QoS 2 messages one client may have published and not yet
// released (full protocol mode); one more closes the connection.
size_t awaiting_release_limit() noexcept REQUIRES(s_mutex);
// The set of identifiers awaiting PUBREL for a client's QoS 2 publishes:
// its session's when it has one, else its own.
packet_id_set& awaiting_release_of(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Removes the entries never sent whose message expired (a level 5 Message
// Expiry Interval): they are not delivered. One already sent is resent, as
// its delivery had begun.
void session_drop_expired(mqtt_session* s) noexcept REQUIRES(s_mutex);
// A session brought back from storage: its identifier counter moves past
// the highest identifier its queue holds, so entries in flight keep theirs.
void session_continue_ids(mqtt_session* s) noexcept REQUIRES(s_mutex);
// Sends the whole queue to the session's client after a resume.
void session_redeliver(mqtt_session* s, mqtt_client* c) noexcept REQUIRES(s_mutex);

mqtt_session* session_find(const char* client_id) noexcept REQUIRES(s_mutex);
// Frees every entry of the queue (a session being destroyed).
void session_free_queue(mqtt_session* s) noexcept REQUIRES(s_mutex);
// Sum of all queue_count values as the stats report adds them (32-bit).
int32_t session_queued_total() noexcept REQUIRES(s_mutex);

}  // namespace bvm
