// A client's paced backlog: output that waits behind a burst fed into the
// socket as it drains.
//
// A SUBSCRIBE to "#" may match far more retained bytes than the output bound
// allows, and pushing them all into the output at once would cut off a
// subscriber that reads as fast as it can. Instead the matched messages are
// held here as references (with the packet identifiers drawn when they were
// matched) and encoded into the output as the socket takes it, keeping about
// BACKLOG_IN_FLIGHT bytes queued. While a backlog exists, every later packet
// to the client is held behind it as well, so the client sees packets in the
// order they were sent. Those packets count toward the output bound (a
// client that stops reading while new messages arrive is still cut off); the
// held messages do not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buf.h"
#include "message/message.h"
#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct backlog_item;

// Output kept queued for a client with a backlog: enough to keep the socket
// busy between two loop iterations, little enough that the held messages
// are not copied into memory long before the client reads them.
inline constexpr size_t BACKLOG_IN_FLIGHT = size_t{256} * 1024;

// Encodes a held message as the MQTT packet the client gets (the backlog's
// owner knows the packet format and what the client asked of it; the send
// path only frames it). False when it cannot be built or the client does
// not take it; the message is then skipped.
using backlog_encoder = bool (*)(mqtt_client* c, const message& m, int qos, uint16_t packet_id,
                                 byte_buf* out) noexcept;

struct client_backlog {
  client_backlog() = default;
  ~client_backlog();
  client_backlog(const client_backlog&) = delete;
  client_backlog& operator=(const client_backlog&) = delete;

  backlog_item* head = nullptr;
  backlog_item* tail = nullptr;
  size_t held_bytes = 0;  // bytes of packets held behind the messages
};

// Frees a backlog (null is fine).
void backlog_free(client_backlog* b) noexcept;

// Bytes of packets held behind c's backlog (0 without one).
size_t backlog_held_bytes(const mqtt_client* c) noexcept;

// Holds one message for c (creating the backlog), to be encoded by encode
// when it is fed. Marks the client closing when memory is short: the
// stream cannot go on without the message.
void backlog_push_message(mqtt_client* c, backlog_encoder encode, message_ref m, int qos,
                          uint16_t packet_id) noexcept REQUIRES(s_mutex);

// Holds an already framed packet (in two pieces) behind c's backlog, which
// exists. False when memory is short.
[[nodiscard]] bool backlog_push_bytes(mqtt_client* c, const uint8_t* head, size_t head_len,
                                      const uint8_t* body, size_t body_len) noexcept
    REQUIRES(s_mutex);

// Moves held items into c's output while it holds less than
// BACKLOG_IN_FLIGHT bytes the socket has not taken; frees the backlog once
// it is empty. Does nothing for a client without one.
void backlog_feed(mqtt_client* c) noexcept REQUIRES(s_mutex);

}  // namespace bvm
