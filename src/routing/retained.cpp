#include "routing/retained.h"

#include "base/alloc.h"
#include "config/settings.h"
#include "events/counters.h"
#include "os/clock.h"
#include "storage/storage.h"

namespace bvm {

retained_message* s_retained = nullptr;

retained_message* retained_find(std::string_view topic) noexcept {
  for (retained_message* m = s_retained; m != nullptr; m = m->next) {
    if (m->topic() == topic) return m;
  }
  return nullptr;
}

int retained_count() noexcept {
  int n = 0;
  for (retained_message* m = s_retained; m != nullptr; m = m->next) ++n;
  return n;
}

namespace {

// The longest key: whole topics in full protocol mode, else 255 bytes.
size_t key_max() noexcept REQUIRES(s_mutex) {
  return s_settings.full_protocol ? std::string_view::npos : STORED_TOPIC_MAX;
}

// The store keeps messages whose whole topic is the key, so an entry's topic
// is also a C text. A host topic longer than the default mode keeps gets a
// copy under its cut topic (null when memory is short).
message_ref keyed(const message_ref& msg) noexcept REQUIRES(s_mutex) {
  if (!msg || msg->topic().size() <= key_max()) return msg;
  if (msg->has_extras()) {
    return message::make(msg->topic().substr(0, STORED_TOPIC_MAX), msg->payload_span(), msg->qos(),
                         msg->retain(), msg->origin(), msg->extras());
  }
  return message::make(msg->topic().substr(0, STORED_TOPIC_MAX), msg->payload_span(), msg->qos(),
                       msg->retain(), msg->origin());
}

// True when the payload bytes of the entries from `rest` on, plus `counted`
// already seen, plus `adding`, stay within max_bytes.
bool bytes_fit(const retained_message* rest, uint64_t counted, size_t adding,
               int64_t max_bytes) noexcept {
  uint64_t total = counted + adding;
  for (const retained_message* m = rest; m != nullptr; m = m->next) total += m->msg->payload_size();
  return total <= static_cast<uint64_t>(max_bytes);
}

}  // namespace

void retained_store(std::string_view key, const message_ref& given, bool empty, int qos) noexcept {
  mark_retained_dirty();
  message_ref msg = empty ? message_ref() : keyed(given);
  // The key is the stored form of the topic (cut at 255 bytes in the
  // default mode), so a longer host topic finds the entry it created
  // instead of adding a second one.
  key = key.substr(0, key_max());
  const int64_t max_count = s_settings.max_retained_messages;
  const int64_t max_bytes = s_settings.max_retained_bytes;
  const size_t new_bytes = msg ? msg->payload_size() : 0;
  // What the store holds besides the entry of this key, counted on the walk
  // that looks for that entry.
  int64_t others = 0;
  uint64_t other_bytes = 0;
  for (retained_message** link = &s_retained; *link != nullptr; link = &(*link)->next) {
    retained_message* m = *link;
    if (m->topic() != key) {
      others += 1;
      other_bytes += m->msg->payload_size();
      continue;
    }
    if (empty) {
      *link = m->next;
      destroy(m);
      return;
    }
    if (msg && max_bytes > 0 && !bytes_fit(m->next, other_bytes, new_bytes, max_bytes)) {
      s_retained_refused += 1;
      return;  // a replacement past the byte limit leaves the old message
    }
    // A message that could not be allocated keeps the old payload; QoS and
    // time are still updated.
    if (msg) m->msg = msg;
    m->qos = qos;
    m->updated = os::wall_seconds();
    return;
  }
  if (empty || !msg) return;
  // A new topic past a limit is not stored (the message is still routed).
  if ((max_count > 0 && others >= max_count) ||
      (max_bytes > 0 && other_bytes + new_bytes > static_cast<uint64_t>(max_bytes))) {
    s_retained_refused += 1;
    return;
  }
  retained_message* m = try_new<retained_message>();
  if (m == nullptr) return;
  m->msg = msg;
  m->qos = qos;
  m->updated = os::wall_seconds();
  m->next = s_retained;
  s_retained = m;
}

bool retained_has_room(std::string_view key, size_t payload_len) noexcept {
  const int64_t max_count = s_settings.max_retained_messages;
  const int64_t max_bytes = s_settings.max_retained_bytes;
  if (max_count <= 0 && max_bytes <= 0) return true;
  key = key.substr(0, key_max());
  int64_t others = 0;
  uint64_t other_bytes = 0;
  bool replaces = false;
  for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
    if (m->topic() == key) {
      replaces = true;
      continue;
    }
    others += 1;
    other_bytes += m->msg->payload_size();
  }
  if (!replaces && max_count > 0 && others >= max_count) return false;
  return max_bytes <= 0 || other_bytes + payload_len <= static_cast<uint64_t>(max_bytes);
}

void set_retained_message(const char* topic, const uint8_t* payload, size_t payload_len,
                          int qos) noexcept {
  std::string_view key = topic != nullptr ? std::string_view(topic) : std::string_view();
  key = key.substr(0, key_max());
  if (payload == nullptr || payload_len == 0) {
    retained_store(key, message_ref(), true, qos);  // a deletion needs no message
    return;
  }
  message_ref msg = message::make(key, {payload, payload_len}, qos, true, {});
  if (msg && key.size() > STORED_TOPIC_MAX) msg->keep_topic_whole();
  retained_store(key, msg, false, qos);
}

void retained_clear_all() noexcept {
  retained_message* m = s_retained;
  s_retained = nullptr;
  while (m != nullptr) {
    retained_message* next = m->next;
    destroy(m);
    m = next;
  }
}

}  // namespace bvm
