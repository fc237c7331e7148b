#include "net/backlog.h"

#include <utility>

#include "base/alloc.h"
#include "net/client.h"
#include "net/ws_frames.h"

namespace bvm {

// One held entry: a message to encode when it is fed, or a packet that was
// sent while the backlog existed, already framed.
struct backlog_item {
  backlog_item* next = nullptr;
  message_ref msg;  // null for a held packet
  backlog_encoder encode = nullptr;
  uint16_t packet_id = 0;
  uint8_t qos = 0;
  byte_buf bytes;  // the held packet
};

client_backlog::~client_backlog() {
  while (head != nullptr) destroy(std::exchange(head, head->next));
}

void backlog_free(client_backlog* b) noexcept { destroy(b); }

size_t backlog_held_bytes(const mqtt_client* c) noexcept {
  return c->backlog != nullptr ? c->backlog->held_bytes : 0;
}

namespace {

void append_item(client_backlog* b, backlog_item* it) noexcept {
  if (b->tail != nullptr) {
    b->tail->next = it;
  } else {
    b->head = it;
  }
  b->tail = it;
}

// The packet of a held message, framed for the client, into the output.
// A message that cannot be encoded is skipped; false when the stream cannot
// go on (memory short, or the socket failed).
bool feed_message(mqtt_client* c, const backlog_item& it) noexcept REQUIRES(s_mutex) {
  byte_buf packet;
  if (!it.encode(c, *it.msg, it.qos, it.packet_id, &packet)) return true;
  if (c->is_websocket == 0) return client_write_accepted(c, packet.data(), packet.size());
  ws_frame frame;
  if (!ws_build_client_frame(c, packet.data(), packet.size(), &frame)) {
    mark_closing(c, close_reason::connection_lost);
    return false;
  }
  return client_write_accepted(c, frame.data(), frame.size());
}

}  // namespace

void backlog_push_message(mqtt_client* c, backlog_encoder encode, message_ref m, int qos,
                          uint16_t packet_id) noexcept {
  client_mark(c);  // the loop feeds a backlog and watches the socket for it
  if (c->backlog == nullptr) c->backlog = try_new<client_backlog>();
  backlog_item* it = c->backlog != nullptr ? try_new<backlog_item>() : nullptr;
  if (it == nullptr) {
    mark_closing(c, close_reason::connection_lost);
    return;
  }
  it->msg = std::move(m);
  it->encode = encode;
  it->qos = static_cast<uint8_t>(qos);
  it->packet_id = packet_id;
  append_item(c->backlog, it);
}

bool backlog_push_bytes(mqtt_client* c, const uint8_t* head, size_t head_len, const uint8_t* body,
                        size_t body_len) noexcept {
  backlog_item* it = try_new<backlog_item>();
  if (it == nullptr) return false;
  if (!it->bytes.reserve_exact(head_len + body_len)) {
    destroy(it);
    return false;
  }
  if (head_len > 0) it->bytes.append_within_capacity(head, head_len);
  it->bytes.append_within_capacity(body, body_len);
  c->backlog->held_bytes += it->bytes.size();
  append_item(c->backlog, it);
  return true;
}

void backlog_feed(mqtt_client* c) noexcept {
  client_backlog* b = c->backlog;
  if (b == nullptr) return;
  while (b->head != nullptr && c->live() && c->out_broken == 0 &&
         c->pending_output() < BACKLOG_IN_FLIGHT) {
    backlog_item* it = b->head;
    b->head = it->next;
    if (b->head == nullptr) b->tail = nullptr;
    bool ok;
    if (it->msg) {
      ok = feed_message(c, *it);
    } else {
      b->held_bytes -= it->bytes.size();
      // Counted against the bound when it was held: it goes out as accepted.
      ok = client_write_accepted(c, it->bytes.data(), it->bytes.size());
    }
    destroy(it);
    if (!ok) return;
  }
  if (b->head == nullptr) {
    c->backlog = nullptr;
    backlog_free(b);
  }
}

}  // namespace bvm
