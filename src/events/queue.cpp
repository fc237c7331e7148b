#include <new>
#include <utility>

#include "base/no_destructor.h"
#include "events/queue_state.h"
#include "os/clock.h"

namespace bvm {

constinit std::atomic<bool> s_events_messages_wanted{false};
constinit std::atomic<unsigned> s_events_kinds{0};

namespace {

// Far more than a host can mean; keeps the bound a number the queue can hold.
constexpr size_t EVENTS_LIMIT_MAX = 100'000'000;

// Drops the oldest events while the queue is over a bound, carrying their
// count to the event that then leads. The newest event always stays, even
// alone over the byte bound: a message larger than the bound is delivered
// rather than lost every time.
void evict_over_bounds(event_queue& s) REQUIRES(s.m) {
  while (s.q.size() > 1 && (s.q.size() > s.max_events || s.bytes > s.max_bytes)) {
    event_record& front = s.q.front();
    uint64_t lost = front.dropped + 1;
    s.bytes -= front.bytes();
    s.q.pop_front();
    s.q.front().dropped += lost;
  }
}

void push_locked(event_queue& s, event_record&& rec) REQUIRES(s.m) {
  rec.dropped += s.lost_tail;
  size_t b = rec.bytes();
  try {
    s.q.push_back(std::move(rec));
  } catch (...) {
    // push_back left rec as it was: it and what it carried are lost.
    s.lost_tail = rec.dropped + 1;
    return;
  }
  s.lost_tail = 0;
  s.bytes += b;
  evict_over_bounds(s);
  s.ready.set();
  if (s.thread_wanted) s.cv.notify_one();
}

}  // namespace

event_queue& events_queue() noexcept {
  static no_destructor<event_queue> q;
  return *q;
}

size_t event_record::bytes() const noexcept {
  if (msg) return msg->topic().size() + msg->payload_size();
  if (texts) return texts->topic.size() + texts->payload.size();
  return 0;
}

void event_record::fill(brelvane_event* out) const noexcept {
  static constexpr char NONE[] = "";
  out->kind = kind;
  out->dropped = dropped;
  out->timestamp_ms = timestamp_ms;
  out->message_id = message_id;
  out->topic = NONE;
  out->topic_len = 0;
  out->payload = NONE;
  out->payload_len = 0;
  out->client_id = NONE;
  out->client_id_len = 0;
  out->qos = qos;
  out->retain = 0;
  out->username = NONE;
  out->address = NONE;
  out->request_id = request_id;
  out->certificate_subject = NONE;
  if (msg) {
    out->topic = msg->topic_c();
    out->topic_len = msg->topic().size();
    out->payload = msg->payload();
    out->payload_len = msg->payload_size();
    out->client_id = msg->origin_c();
    out->client_id_len = msg->origin().size();
    out->qos = msg->qos();
    out->retain = msg->retain() ? 1 : 0;
  } else if (texts) {
    out->topic = texts->topic.c_str();
    out->topic_len = texts->topic.size();
    out->payload = texts->payload.c_str();
    out->payload_len = texts->payload.size();
    out->client_id = texts->client_id.c_str();
    out->client_id_len = texts->client_id.size();
    out->username = texts->username.c_str();
    out->address = texts->address.c_str();
    out->certificate_subject = texts->certificate_subject.c_str();
  }
  out->port = port;
  out->transport = transport;
  out->protocol_level = protocol_level;
  out->reason = reason;
}

void event_queue::take_front(event_record* out) {
  *out = std::move(q.front());
  q.pop_front();
  bytes -= out->bytes();
  if (q.empty()) ready.clear();
}

void events_push_message(const message_ref& msg, int64_t message_id) noexcept {
  event_queue& s = events_queue();
  if (!msg) {
    events_count_lost();
    return;
  }
  event_record rec;
  rec.kind = BRELVANE_EVENT_MESSAGE;
  rec.timestamp_ms = os::wall_millis();
  rec.message_id = message_id;
  rec.msg = msg;
  lock_guard lock(s.m);
  push_locked(s, std::move(rec));
}

void events_push(event_record&& rec) noexcept {
  event_queue& s = events_queue();
  rec.timestamp_ms = os::wall_millis();
  lock_guard lock(s.m);
  push_locked(s, std::move(rec));
}

void events_count_lost() noexcept {
  event_queue& s = events_queue();
  lock_guard lock(s.m);
  s.lost_tail += 1;
}

void events_push_storage_warning(const char* text) noexcept {
  if (!events_kind_wanted(BRELVANE_EVENT_STORAGE_WARNING)) return;
  try {
    event_record rec;
    rec.kind = BRELVANE_EVENT_STORAGE_WARNING;
    rec.texts = std::make_unique<event_texts>();
    rec.texts->payload = text;
    events_push(std::move(rec));
  } catch (...) {
    events_count_lost();
  }
}

bool events_set_limits(size_t max_events, size_t max_bytes) noexcept {
  if (max_events > EVENTS_LIMIT_MAX) return false;
  event_queue& s = events_queue();
  lock_guard lock(s.m);
  if (max_events != 0) s.max_events = max_events;
  if (max_bytes != 0) s.max_bytes = max_bytes;
  evict_over_bounds(s);
  return true;
}

int events_fd() noexcept {
  event_queue& s = events_queue();
  lock_guard lock(s.m);
  if (!s.fd_open) {
    // Opened on first demand, then kept for the life of the library; events
    // queued before it existed make it readable at once.
    if (!s.ready.open()) return -1;
    s.fd_open = true;
    if (!s.q.empty()) s.ready.set();
  }
  return s.ready.fd();
}

bool events_pop(event_record* out) noexcept {
  event_queue& s = events_queue();
  lock_guard lock(s.m);
  if (s.thread_wanted || s.q.empty()) return false;
  s.take_front(out);
  return true;
}

}  // namespace bvm
