#include "session/receive_window.h"

#include <memory>

#include "events/counters.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/framing.h"
#include "session/outgoing.h"
#include "session/publish_limits.h"
#include "session/session.h"
#include "session/subscription_ids.h"
#include "storage/storage.h"

namespace bvm {

namespace {

constexpr uint8_t PROPERTY_RECEIVE_MAXIMUM = 0x21;

// The length of one property's value, after its identifier; false for an
// identifier a CONNECT may not carry.
bool property_value_length(uint8_t id, const packet_reader& r, size_t* n) noexcept {
  switch (id) {
    case 0x17:  // request problem information
    case 0x19:  // request response information
      *n = 1;
      return true;
    case 0x21:  // receive maximum
    case 0x22:  // topic alias maximum
      *n = 2;
      return true;
    case 0x11:  // session expiry interval
    case 0x27:  // maximum packet size
      *n = 4;
      return true;
    case 0x15:  // authentication method
    case 0x16:  // authentication data
    case 0x26:  // user property: the name here, the value read as another string
    {
      if (r.len - r.pos < 2) return false;
      *n = 2 + static_cast<size_t>(r.data[r.pos] << 8 | r.data[r.pos + 1]);
      return true;
    }
    default:
      return false;
  }
}

bool skip(packet_reader& r, size_t n) noexcept {
  const uint8_t* ignored;
  return r.read_bytes(n, &ignored);
}

// False when the message was larger than the client takes: discarded as
// if delivered, without taking a slot.
bool send_delivery(mqtt_client* c, const message& m, int qos, int retain, uint16_t pid) noexcept
    REQUIRES(s_mutex) {
  byte_buf packet;
  if (!build_delivery_packet(c, m, qos, static_cast<uint8_t>(retain), pid, &packet,
                             is_own_message(c, m))) {
    return true;
  }
  if (!publish_needs_limits(c)) {
    client_send_packet(c, packet.data(), packet.size());
  } else if (!send_publish_within_limits(c, packet.view())) {
    return false;
  }
  c->conn_msgs_out += 1;
  s_messages_delivered += 1;
  window_take(c);
  return true;
}

// The oldest session entry never sent, if any.
queued_message* first_unsent(mqtt_session* s) noexcept {
  for (queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    if (m->pid == 0) return m;
  }
  return nullptr;
}

}  // namespace

uint16_t connect_receive_maximum(packet_reader r) noexcept {
  uint32_t total;
  size_t used;
  if (r.at_end() || mqtt_decode_varlen(r.data + r.pos, r.len - r.pos, &total, &used) != 0) {
    return 0;
  }
  if (!skip(r, used) || total > r.len - r.pos) return 0;
  packet_reader props{r.data + r.pos, total, 0};
  uint16_t found = 65535;
  while (!props.at_end()) {
    uint8_t id;
    size_t n;
    if (!props.read_u8(&id) || !property_value_length(id, props, &n)) return 0;
    if (id == PROPERTY_RECEIVE_MAXIMUM) {
      if (!props.read_u16(&found)) return 0;
      continue;
    }
    if (!skip(props, n)) return 0;
    if (id == 0x26) {  // the user property's value
      size_t value_n;
      if (!property_value_length(0x26, props, &value_n) || !skip(props, value_n)) return 0;
    }
  }
  return found;
}

bool window_full(const mqtt_client* c) noexcept {
  return c->receive_maximum != 0 && c->inflight_out >= c->receive_maximum;
}

void window_take(mqtt_client* c) noexcept {
  if (c->receive_maximum != 0 && c->inflight_out < 65535) c->inflight_out += 1;
}

void window_hold(mqtt_client* c, const message_ref& msg, int qos, int retain) noexcept {
  if (!msg) {
    session_count_drop(c->session);
    return;
  }
  try {
    // Created with the first held delivery: an empty deque already holds a
    // block of memory, which every idle connection would pay for.
    if (!c->held) c->held = std::make_unique<std::deque<held_delivery>>();
    c->held->push_back(held_delivery{msg, static_cast<uint8_t>(qos), static_cast<uint8_t>(retain)});
  } catch (...) {
    session_count_drop(c->session);
    return;
  }
  const auto limit = static_cast<uint64_t>(s_settings.max_queued_messages);
  while (c->held->size() > limit) {
    c->held->pop_front();
    session_count_drop(c->session);
  }
}

void window_release(mqtt_client* c) noexcept {
  if (c->receive_maximum == 0) return;
  if (c->inflight_out > 0) c->inflight_out -= 1;
  if (!c->live()) return;
  if (c->session != nullptr) session_drop_expired(c->session);
  while (!window_full(c)) {
    if (c->session != nullptr) {
      queued_message* m = first_unsent(c->session);
      if (m == nullptr) return;
      mark_sessions_dirty();
      m->pid = next_packet_id_for(c);
      int qos = m->qos == 2 && s_settings.full_protocol ? 2 : 1;
      if (!send_delivery(c, *m->msg, qos, m->retain, m->pid)) session_ack(c->session, m->pid);
      continue;
    }
    if (!c->held || c->held->empty()) return;
    held_delivery d = std::move(c->held->front());
    c->held->pop_front();
    if (c->held->empty()) c->held.reset();
    if (d.msg->expired(os::mono_millis())) continue;  // not delivered once expired
    (void)send_delivery(c, *d.msg, d.qos, d.retain, next_packet_id_for(c));
  }
}

}  // namespace bvm
