// Client records and the send path.
//
// One mqtt_client per accepted connection, in s_clients newest first. The
// network thread creates and frees them; handlers only mark a record
// `closing`, and the loop frees it at the end of its iteration.
//
// Sending never blocks: client_send_packet appends the (framed) packet to the
// client's pending output and writes what the socket takes at once; the loop
// writes the rest when the socket becomes writable. Pending output is
// bounded, so a peer that stops reading cannot stall the broker. It holds
// small packets as copies and shared packets (client_send_shared) as
// references, and leaves in gathered writes.
//
// Inside a loop iteration the network thread batches: packets are only
// queued, and each client's queued output leaves in one write at the end of
// the iteration (a fan-in subscriber gets one send, not one per packet).
// Sends from other threads (mqtt_publish) are written at once as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_buf.h"
#include "base/packet_id_set.h"
#include "base/shared_bytes.h"
#include "config/settings.h"
#include "message/message.h"
#include "message/subscription_index.h"
#include "net/client_task.h"
#include "net/level5_client.h"
#include "net/out_queue.h"
#include "net/receive_size.h"
#include "os/socket.h"
#include "state/state.h"

namespace bvm {

struct subscription;
struct mqtt_session;
struct ws_inflate_stream;
struct ws_deflate_stream;
struct client_backlog;
struct client_tls;
struct admission_peer;
struct publish_rate_state;

// Inbound buffer sizes: none at accept (the loop lends its own buffer of
// 4096 or more for a read; a client keeps it only for bytes left over), never
// more than the largest packet plus 4096 (s_settings.input_limit()); by
// default 1 MiB + 4096, which holds the largest packet (1 MiB Remaining
// Length plus its fixed header).
inline constexpr size_t IN_BUF_INITIAL = 4096;
inline constexpr size_t IN_BUF_LIMIT = DEFAULT_MAX_PACKET_SIZE + INPUT_HEADROOM;
// Output piling up past s_settings.max_client_output (behind earlier packets
// the socket did not take) marks the client closing as a broken connection;
// this is that bound by default.
inline constexpr size_t MAX_PENDING_OUTPUT = DEFAULT_MAX_CLIENT_OUTPUT;

// A shared block smaller than this is copied into a client's output rather
// than referenced: a reference costs about as much as the bytes and would
// split a run of small packets into more pieces.
inline constexpr size_t CLIENT_SHARED_MIN = 1024;

// A will, kept apart from the record: most connections never set one.
struct client_will {
  // The topic's first 255 bytes, all of it for most wills; what the
  // default mode keeps. whole_topic() is the topic as published.
  char topic[256] = {};
  // A topic longer than 255 bytes in full protocol mode, whole; null for
  // every other.
  std::unique_ptr<char[]> long_topic;
  byte_buf payload;  // copy with a NUL after it
  int32_t qos = 0;
  int32_t retain = 0;
  // Full protocol mode, level 5: the will's properties, forwarded like a
  // PUBLISH's (without the two below), its expiry and its delay.
  bool has_extras = false;
  byte_buf properties;
  bool expires = false;
  uint32_t expiry_interval = 0;  // seconds
  uint32_t delay = 0;            // Will Delay Interval, seconds
  bool payload_utf8 = false;     // Payload Format Indicator 1

  const char* whole_topic() const noexcept { return long_topic ? long_topic.get() : topic; }
};

// Why a record was marked closing; the first reason recorded stands.
enum class close_reason : uint8_t {
  none,
  clean,             // the client sent DISCONNECT
  keep_alive,        // silent past 1.5 x its keep-alive
  protocol_error,    // a packet or frame the broker refuses
  slow_consumer,     // its output passed the bound
  taken_over,        // the same identifier connected again
  connect_deadline,  // no CONNECT in time after the accept
  connection_lost,   // the socket closed or failed without DISCONNECT
  host,              // brelvane_disconnect_client
  broker_stop,       // mqtt_broker_stop
  tls_failed,        // the TLS handshake or a TLS record failed
};

// A CONNECT held for the password file's check on a worker thread
// (handlers/password_checks.h) or for the host's decision
// (handlers/connect_decisions.h). The rest of the CONNECT (take-over,
// session, CONNACK) waits for the answer.
inline constexpr int32_t DECISION_PENDING = -1;
inline constexpr int32_t DECISION_TIMED_OUT = 0x100;
// The name and password a held CONNECT gave, kept while the password is
// checked when the host is to be asked next.
struct held_credentials {
  std::string username;
  std::string password;
};
struct held_connect {
  uint64_t request_id = 0;            // 0: not held
  int64_t deadline_ms = 0;            // monotonic: no answer by then refuses it
  int32_t answer = DECISION_PENDING;  // 0 allows; else a refusal reason code or DECISION_TIMED_OUT
  uint8_t clean = 1;                  // the CONNECT's Clean Session / Clean Start
  uint8_t assigned_id = 0;            // the broker named the client
  uint8_t password_check = 0;         // 1: the answer is the password file's, not the host's
  std::unique_ptr<held_credentials> for_host;  // set when the host decides after the check
};

// A delivery waiting for the client's receive window.
struct held_delivery {
  message_ref msg;
  uint8_t qos = 1;
  uint8_t retain = 0;
};

struct mqtt_client {
  mqtt_client();
  ~mqtt_client();
  mqtt_client(const mqtt_client&) = delete;
  mqtt_client& operator=(const mqtt_client&) = delete;

  // The fields the loop reads for every client in every iteration come
  // first, together, so that a walk over the list touches one or two cache
  // lines per record instead of one per field.
  mqtt_client* next = nullptr;
  mqtt_client* prev = nullptr;  // s_clients is linked both ways: unlinking takes no walk
  os::unique_fd sock;           // invalid once closed
  uint8_t closing = 0;
  uint8_t connected = 0;
  uint8_t is_websocket = 0;
  uint8_t out_broken = 0;  // a write failed hard: further output is dropped
  uint8_t out_queued = 0;  // `out` holds bytes batched but not yet offered to the socket
  close_reason why_closing = close_reason::none;
  // Loop bookkeeping (network thread).
  uint8_t ready_in = 0;         // readable in this iteration
  uint8_t ready_out = 0;        // writable in this iteration
  uint8_t resume = 0;           // complete input left unprocessed: service without waiting
  uint8_t marked = 0;           // on the attention list (client_mark)
  uint8_t timer_connected = 0;  // `connected` as the keep-alive wheel last saw it
  uint32_t poll_interest = 0;   // events registered with the poller
  int32_t keep_alive = 0;       // seconds; 0 = not enforced
  int64_t last_activity = 0;    // monotonic milliseconds of the accept or the last receive
  int64_t accepted_at = 0;      // monotonic milliseconds of the accept (CONNECT deadline)
  uint64_t serial = 0;          // accept order: s_clients runs from the highest down
  // Keep-alive wheel (net/keep_alive_wheel.h): the slot's list, and the slot.
  mqtt_client* timer_next = nullptr;
  mqtt_client* timer_prev = nullptr;
  int64_t timer_slot = -1;  // absolute slot number; -1 while on no slot
  // Identifier index (net/client_ids.h).
  mqtt_client* id_next = nullptr;
  uint32_t id_hash = 0;
  uint8_t id_indexed = 0;
  // Send path.
  out_queue out;  // bytes accepted for sending, not yet written (copies and shared blocks)
  // Owned; output paced behind retained messages (net/backlog.h). While it
  // exists, new packets wait in it rather than in `out`.
  client_backlog* backlog = nullptr;

  char client_id[128] = {};
  byte_buf username;           // with a NUL after it; empty without a username (client_username)
  int32_t protocol_level = 0;  // 4, 5, 3 (MQTT 3.1, full mode), or 0 before CONNECT
  uint8_t ws_handshake_done = 0;
  byte_buf in_buf;                // received bytes not yet consumed (raw frames for WebSocket)
  subscription* subs = nullptr;   // owned; on loan from the session while bound
  subscription_index subs_index;  // of `subs`, and travels with it
  // A SUBSCRIBE or UNSUBSCRIBE part-way through (handlers/subscribe.cpp);
  // null when none is open.
  std::unique_ptr<client_task> task;
  mqtt_session* session = nullptr;  // not owned
  // Full protocol mode, plain TCP: the size of the client's next receive.
  uint32_t receive_now = RECEIVE_START;
  // QoS 2 messages this client published and has not released (full
  // protocol mode, a client without a session; a session keeps its own).
  packet_id_set awaiting_release;
  // Full protocol mode, level 5: the client's Receive Maximum (0: no window
  // is kept), the QoS 1 and 2 deliveries sent and not yet completed, and
  // those waiting for a free slot (a client without a session; a session's
  // queue holds its own as entries never sent).
  uint16_t receive_maximum = 0;
  uint16_t inflight_out = 0;
  // Full protocol mode, a client without a session: the identifier its next
  // QoS 1 or 2 delivery takes (a session keeps its own counter).
  uint16_t next_packet_id = 1;
  std::unique_ptr<std::deque<held_delivery>> held;  // created with the first held delivery
  uint8_t will_flag = 0;
  client_will* will = nullptr;  // owned; created by a CONNECT that carries a will
  held_connect decision;        // a CONNECT waiting for the host's answer
  // Full protocol mode, level 5: topic aliases, what the client asked for in
  // its CONNECT; created by that CONNECT, null for every other connection.
  std::unique_ptr<level5_client> v5;
  // Its publish rate buckets (net/publish_rate.h): made with its first
  // PUBLISH while a rate limit is set, null for every other connection.
  std::unique_ptr<publish_rate_state> publish_rate;

  // WebSocket state.
  byte_buf ws_frag_buf;  // uncompressed message being reassembled
  int32_t ws_frag_opcode = 0;
  uint8_t ws_in_fragment = 0;
  uint8_t ws_deflate = 0;
  char ws_protocol[32] = {};
  uint8_t ws_protocol_mqtt = 0;
  byte_buf ws_data;  // MQTT bytes unwrapped from frames, not yet consumed
  uint8_t ws_frag_compressed = 0;
  ws_inflate_stream* ws_inflate = nullptr;  // owned; created on the first compressed frame
  uint8_t ws_msg_compressed = 0;
  // How packets are compressed for this client (net/ws_frames.h): with
  // `ws_own_deflate` (full protocol mode) small packets go plain and the
  // others through the connection's own stream, whose window is at most
  // 2^ws_window_bits (0: the client allows no window zlib can make, so
  // nothing is compressed) and which keeps its context from packet to
  // packet unless the client asked for server_no_context_takeover.
  uint8_t ws_own_deflate = 0;
  uint8_t ws_window_bits = 15;
  uint8_t ws_keep_context = 1;
  ws_deflate_stream* ws_deflater = nullptr;  // owned; created for the first packet it compresses

  // Per-connection figures for the host's clients report.
  int64_t connected_since = 0;  // wall-clock seconds of the accepted CONNECT
  uint64_t conn_bytes_in = 0;   // bytes received on this connection
  uint64_t conn_bytes_out = 0;  // bytes the socket took
  uint64_t conn_msgs_in = 0;    // PUBLISH packets received
  uint64_t conn_msgs_out = 0;   // PUBLISH packets accepted for sending

  // Set for a client of a TLS listener (net/client_tls.h); null otherwise.
  std::unique_ptr<client_tls> tls;

  // Admission (net/admission.h): set while the socket counts as pending
  // (accepted under an admission limit, no CONNECT yet), with its place
  // among all pending sockets and among those of its address.
  admission_peer* pending_peer = nullptr;
  mqtt_client* pending_older = nullptr;
  mqtt_client* pending_newer = nullptr;
  mqtt_client* peer_older = nullptr;
  mqtt_client* peer_newer = nullptr;

  // Output accepted and not yet written: the queue, and for a TLS client
  // the ciphertext of it that the socket has not taken.
  size_t pending_output() const noexcept {
    return tls == nullptr ? out.pending() : out.pending() + tls_pending_output();
  }
  size_t tls_pending_output() const noexcept;  // net/client_tls.cpp
  // The username of the CONNECT, "" without one.
  const char* username_text() const noexcept {
    return username.size() != 0 ? reinterpret_cast<const char*>(username.data()) : "";
  }
  bool live() const noexcept { return sock.valid() && closing == 0; }
};

// Puts c on the attention list as it is marked closing (client.cpp).
void client_mark_closing(mqtt_client* c) noexcept;

// Marks c closing, recording why unless a reason was recorded before, and
// puts it on the loop's attention list to be freed.
inline void mark_closing(mqtt_client* c, close_reason why) noexcept {
  if (c->why_closing == close_reason::none) c->why_closing = why;
  c->closing = 1;
  client_mark_closing(c);
}

// A new record for an accepted socket; null when memory is short (the caller
// closes the socket). It has no input buffer: the loop receives into a
// shared one and a client keeps a buffer only for bytes left over between
// reads.
mqtt_client* client_create(os::unique_fd sock, bool websocket) noexcept;

// Writes what the socket takes of pending output, then shuts the socket down
// and closes it (nothing when it is already closed).
void client_close_socket(mqtt_client* c) noexcept REQUIRES(s_mutex);

// The attention list: clients whose poll interest, output or closing may
// have changed since the loop last looked at them. Whatever queues output
// for a client, gives it a backlog or marks it closing from outside its own
// servicing puts it here, so the loop's work per iteration follows the
// clients that had activity rather than all of them. A freed record leaves
// the list (its entry becomes null).
void client_mark(mqtt_client* c) noexcept REQUIRES(s_mutex);
// The list itself, for the loop (entries may be null).
std::vector<mqtt_client*>& client_marked() noexcept REQUIRES(s_mutex);

// Sends one complete MQTT packet (framed first for a WebSocket client).
// Ignores a null client and one whose socket is closed; never blocks.
void client_send_packet(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept
    REQUIRES(s_mutex);

// Queues raw bytes (already framed) behind the pending output and writes
// what the socket takes (in a batch: at the end of it). A packet that would
// push the pending output past MAX_PENDING_OUTPUT marks the client closing
// instead (its will stays armed); pending output is what the socket has not
// taken, so batched bytes are offered to it before a packet is refused.
// While the client has a backlog the bytes are held behind it, and what it
// holds counts as pending (the messages waiting in it do not).
// Returns false when the bytes were not accepted.
bool client_write(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept REQUIRES(s_mutex);

// The same for a packet in two pieces (a frame header and its payload),
// which leave together as if they were one buffer.
bool client_write_parts(mqtt_client* c, const uint8_t* head, size_t head_len, const uint8_t* body,
                        size_t body_len) noexcept REQUIRES(s_mutex);

// Queues bytes that were already accepted for the client (a packet fed from
// its backlog) behind the pending output, without the bound, and writes what
// the socket takes (in a batch: at the end of it). False when memory is
// short (the client is then closing) or the socket has failed.
bool client_write_accepted(mqtt_client* c, const uint8_t* bytes, size_t len) noexcept
    REQUIRES(s_mutex);

// Sends one complete MQTT packet held in a shared block (framed first for a
// WebSocket client) without copying it into the client's output: a packet
// going to many clients is kept once. Small blocks are copied all the same.
// Ignores a null client and one whose socket is closed; never blocks.
void client_send_shared(mqtt_client* c, const shared_bytes_ref& packet) noexcept REQUIRES(s_mutex);

// client_write_parts for a body held in a shared block, queued as a
// reference (the head is copied). Same bound, order and batching.
bool client_write_shared(mqtt_client* c, const uint8_t* head, size_t head_len,
                         const shared_bytes_ref& body) noexcept REQUIRES(s_mutex);

// Writes pending output now, as far as the socket takes it.
void client_flush(mqtt_client* c) noexcept REQUIRES(s_mutex);

// A batch spans one loop iteration of the network thread, which holds
// s_mutex throughout, so no other thread ever writes inside one. While it
// is open, client_write only queues and sets `out_queued`; before ending it
// the loop flushes every client with `out_queued` set.
void client_batch_begin() noexcept REQUIRES(s_mutex);
void client_batch_end() noexcept REQUIRES(s_mutex);

}  // namespace bvm
