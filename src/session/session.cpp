#include "session/session.h"

#include <cstring>
#include <vector>

#include "base/alloc.h"
#include "base/text.h"
#include "events/counters.h"
#include "message/subscription.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "security/security.h"
#include "session/outgoing.h"
#include "session/publish_limits.h"
#include "session/receive_window.h"
#include "session/subscription_ids.h"
#include "storage/storage.h"

namespace bvm {

mqtt_session* s_sessions = nullptr;
int32_t s_session_count = 0;
int64_t s_session_dropped = 0;

namespace {

// Removes the head entry of the queue and frees it.
void drop_head(mqtt_session* s) noexcept {
  queued_message* m = s->queue_head;
  s->queue_head = m->next;
  if (s->queue_head == nullptr) s->queue_tail = nullptr;
  s->queue_count -= 1;
  s->queue_bytes -= m->msg->payload_size();
  destroy(m);
}

// Removes, unsent, the entries `drop` picks.
template <class Drop>
void drop_where(mqtt_session* s, Drop drop) noexcept REQUIRES(s_mutex) {
  queued_message* prev = nullptr;
  queued_message* m = s->queue_head;
  while (m != nullptr) {
    queued_message* next = m->next;
    if (!drop(*m)) {
      prev = m;
    } else {
      (prev == nullptr ? s->queue_head : prev->next) = next;
      if (s->queue_tail == m) s->queue_tail = prev;
      s->queue_count -= 1;
      s->queue_bytes -= m->msg->payload_size();
      destroy(m);
    }
    m = next;
  }
}

// Messages queued while the session had no client were queued before their
// reader was known: those the access rules do not let the returning client
// read are removed unsent, as if they had never matched.
void drop_unreadable(mqtt_session* s, const mqtt_client* c) noexcept REQUIRES(s_mutex) {
  drop_where(s, [c](const queued_message& m) REQUIRES(s_mutex) {
    return !acl_permits(c, m.msg->topic(), acl_operation::read);
  });
}

}  // namespace

void session_free_queue(mqtt_session* s) noexcept {
  while (s->queue_head != nullptr) drop_head(s);
}

void session_drop_expired(mqtt_session* s) noexcept {
  // Only full protocol mode counts expiry down.
  if (!s_settings.full_protocol) return;
  const int64_t now = os::mono_millis();
  drop_where(s, [now](const queued_message& m) { return m.pid == 0 && m.msg->expired(now); });
}

mqtt_session* session_find(const char* client_id) noexcept {
  for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    if (std::strcmp(s->client_id, client_id) == 0) return s;
  }
  return nullptr;
}

void session_count_drop(mqtt_session* s) noexcept {
  s_session_dropped += 1;
  if (s != nullptr) s->dropped += 1;
}

void session_enqueue(mqtt_session* s, const message_ref& msg, int retain, uint16_t pid,
                     int qos) noexcept {
  mark_sessions_dirty();
  queued_message* m = msg ? try_new<queued_message>() : nullptr;
  if (m == nullptr) {
    session_count_drop(s);
    return;
  }
  size_t payload_len = msg->payload_size();
  m->msg = msg;
  m->retain = retain != 0 ? 1 : 0;
  m->pid = pid;
  m->qos = static_cast<uint8_t>(qos == 2 ? 2 : 1);
  if (s->queue_tail != nullptr) {
    s->queue_tail->next = m;
  } else {
    s->queue_head = m;
  }
  s->queue_tail = m;
  s->queue_count += 1;
  s->queue_bytes += payload_len;
  const auto max_items = static_cast<uint64_t>(s_settings.max_queued_messages);
  const auto max_bytes = static_cast<uint64_t>(s_settings.max_queued_bytes);
  while ((s->queue_count > max_items || s->queue_bytes > max_bytes) && s->queue_head != m) {
    drop_head(s);
    session_count_drop(s);
  }
}

void session_enqueue(mqtt_session* s, const message_ref& msg, int retain, uint16_t pid, int qos,
                     bool released) noexcept {
  session_enqueue(s, msg, retain, pid, qos);
  // The entry just appended is the tail unless memory was short.
  queued_message* m = s->queue_tail;
  if (released && m != nullptr && m->qos == 2 && m->pid == pid && pid != 0) m->released = 1;
}

void session_enqueue(mqtt_session* s, const char* topic, const uint8_t* payload, size_t payload_len,
                     int retain, uint16_t pid, int qos, bool released) noexcept {
  session_enqueue(s, message::make(topic, payload, payload_len, qos, retain != 0, ""), retain, pid,
                  qos, released);
}

void session_ack(mqtt_session* s, uint16_t pid) noexcept {
  queued_message* prev = nullptr;
  for (queued_message* m = s->queue_head; m != nullptr; prev = m, m = m->next) {
    if (m->pid != pid) continue;
    if (prev == nullptr) {
      s->queue_head = m->next;
    } else {
      prev->next = m->next;
    }
    if (s->queue_tail == m) s->queue_tail = prev;
    s->queue_count -= 1;
    s->queue_bytes -= m->msg->payload_size();
    destroy(m);
    return;
  }
}

int session_sent_qos(const mqtt_session* s, uint16_t pid) noexcept {
  if (pid == 0) return 0;
  for (const queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    if (m->pid == pid) return m->qos;
  }
  return 0;
}

void session_continue_ids(mqtt_session* s) noexcept {
  uint16_t highest = 0;
  for (const queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    if (m->pid > highest) highest = m->pid;
  }
  s->next_packet_id = highest == 65535 ? 1 : static_cast<uint16_t>(highest + 1);
}

void session_release(mqtt_session* s, uint16_t pid) noexcept {
  for (queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    if (m->pid != pid || m->qos != 2) continue;
    m->released = 1;
    return;
  }
}

// The per-session queue limit, so that state stays as bounded as the queue
// itself.
size_t awaiting_release_limit() noexcept {
  const int64_t limit = s_settings.max_queued_messages;
  return limit < 65535 ? static_cast<size_t>(limit) : size_t{65535};
}

packet_id_set& awaiting_release_of(mqtt_client* c) noexcept {
  return c->session != nullptr ? c->session->awaiting_release : c->awaiting_release;
}

void session_redeliver(mqtt_session* s, mqtt_client* c) noexcept {
  if (s->queue_head == nullptr) return;
  mark_sessions_dirty();
  if (s_acl != nullptr) drop_unreadable(s, c);
  session_drop_expired(s);
  // Entries too large for the client: discarded as if delivered, after the walk.
  std::vector<uint16_t> too_large;
  for (queued_message* m = s->queue_head; m != nullptr; m = m->next) {
    bool resend = m->pid != 0;
    // What was in flight is resent whatever the window; what was never
    // sent waits for a free slot (full protocol mode, level 5).
    if (!resend && window_full(c)) continue;
    window_take(c);
    uint16_t pid = resend ? m->pid : next_packet_id_for(c);
    if (!resend) m->pid = pid;
    if (m->released != 0) {
      // Past PUBREC: the message itself arrived, only its release is open.
      const id_ack_packet rel = pubrel(pid);
      client_send_packet(c, rel.data(), rel.size());
      continue;
    }
    // A broker switched back to the default mode sends at most QoS 1.
    int qos = m->qos == 2 && s_settings.full_protocol ? 2 : 1;
    byte_buf packet;
    if (!build_delivery_packet(c, *m->msg, qos, m->retain, pid, &packet,
                               is_own_message(c, *m->msg))) {
      continue;  // stays queued; sent at the next resume
    }
    if (resend) packet.data()[0] |= 0x08;  // DUP
    if (!publish_needs_limits(c)) {
      client_send_packet(c, packet.data(), packet.size());
    } else if (!send_publish_within_limits(c, packet.view())) {
      try {
        too_large.push_back(pid);
      } catch (...) {
        // Out of memory: the entry stays, tried again at the next resume.
      }
      continue;
    }
    c->conn_msgs_out += 1;
    s_messages_delivered += 1;
  }
  for (const uint16_t pid : too_large) {
    session_ack(s, pid);
    if (c->inflight_out > 0) c->inflight_out -= 1;  // its slot was taken above
  }
}

int32_t session_queued_total() noexcept {
  uint32_t total = 0;
  for (mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    total += static_cast<uint32_t>(s->queue_count);
  }
  return static_cast<int32_t>(total);
}

}  // namespace bvm
