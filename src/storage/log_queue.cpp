// The storage log queue: producers queue a reference to each routed message;
// the drain takes the whole queue at once.
//
// Producers run on the routing path with s_mutex held, so queueing must be
// cheap: an entry is a message reference and a time stamp stored in the tail
// chunk under s_fs_qmutex, with no copy of the message's bytes. Chunks are
// recycled through a small pool by the drain, so in a steady flow nothing is
// allocated or freed per message.
#include <cstring>
#include <utility>

#include "base/alloc.h"
#include "storage/fs_state.h"
#include "storage/writer_wake.h"

namespace bvm {

namespace {
// 2048 entries of 16 bytes: 32 KiB, below the allocator's mmap threshold.
constexpr uint32_t CHUNK_ENTRIES = 2048;
// 64 pooled chunks cover a 50 ms tick of about 2.5 million messages a second
// while holding at most 2 MiB when idle.
constexpr int POOL_MAX = 64;
}  // namespace

struct log_entry {
  message_ref msg;
  int64_t ts_ms = 0;
};

struct log_chunk {
  log_chunk* next = nullptr;
  uint32_t count = 0;
  log_entry entries[CHUNK_ENTRIES];
};

namespace {
// 4096 messages of 8 bytes: 32 KiB, like a chunk.
constexpr uint32_t DEAD_ENTRIES = 4096;
}  // namespace

// Messages whose last reference was the log's, handed back by the drain for
// the producers to free.
struct dead_batch {
  dead_batch* next = nullptr;
  uint32_t count = 0;
  const message* msgs[DEAD_ENTRIES] = {};
};

namespace {

log_chunk* s_fs_q_head GUARDED_BY(s_fs_qmutex) = nullptr;
log_chunk* s_fs_q_tail GUARDED_BY(s_fs_qmutex) = nullptr;
log_chunk* s_fs_pool GUARDED_BY(s_fs_qmutex) = nullptr;
int s_fs_pool_count GUARDED_BY(s_fs_qmutex) = 0;
// Batches handed back and not yet emptied by producers; emptied ones kept
// for the drain to fill again.
dead_batch* s_fs_handed_back GUARDED_BY(s_fs_qmutex) = nullptr;
dead_batch* s_fs_dead_spare GUARDED_BY(s_fs_qmutex) = nullptr;

// One handed-back message for a producer to free, null when there is none.
const message* take_handed_back() noexcept REQUIRES(s_fs_qmutex) {
  dead_batch* b = s_fs_handed_back;
  if (b == nullptr) return nullptr;
  const message* m = b->msgs[--b->count];
  if (b->count == 0) {
    s_fs_handed_back = b->next;
    b->next = s_fs_dead_spare;
    s_fs_dead_spare = b;
  }
  return m;
}

void dispose_all(dead_batch* b) noexcept {
  for (uint32_t i = 0; i < b->count; ++i) b->msgs[i]->dispose();
  b->count = 0;
}

void count_dropped() noexcept {
  lock_guard lock(s_fs_qmutex);
  s_fs_log_dropped += 1;
}

void free_chunks(log_chunk* head) noexcept {
  while (head != nullptr) {
    log_chunk* next = head->next;
    destroy(head);
    head = next;
  }
}

bool queue_full(uint64_t payload_len) noexcept REQUIRES(s_fs_qmutex) {
  return s_fs_q_items >= FS_QUEUE_MAX_ITEMS ||
         payload_len > static_cast<uint64_t>(FS_QUEUE_MAX_BYTES - s_fs_q_bytes);
}

void link_chunk(log_chunk* c) noexcept REQUIRES(s_fs_qmutex) {
  c->next = nullptr;
  if (s_fs_q_tail != nullptr) {
    s_fs_q_tail->next = c;
  } else {
    s_fs_q_head = c;
  }
  s_fs_q_tail = c;
}

// A quarter of either limit wakes the writer early, so a burst is drained
// before the queue refuses records.
constexpr int64_t NUDGE_ITEMS = FS_QUEUE_MAX_ITEMS / 4;
constexpr int64_t NUDGE_BYTES = FS_QUEUE_MAX_BYTES / 4;

void count_queued(uint64_t payload_len) noexcept REQUIRES(s_fs_qmutex) {
  int64_t bytes_before = s_fs_q_bytes;
  s_fs_q_items += 1;
  s_fs_q_bytes += static_cast<int64_t>(payload_len);
  if (s_fs_q_items == NUDGE_ITEMS || (bytes_before < NUDGE_BYTES && s_fs_q_bytes >= NUDGE_BYTES)) {
    fs_writer_nudge();
  }
}

// The chunk the next entry goes into: the tail while it has room, else a
// pooled one; null when the pool is empty (the caller allocates one).
log_chunk* chunk_with_room() noexcept REQUIRES(s_fs_qmutex) {
  log_chunk* c = s_fs_q_tail;
  if (c != nullptr && c->count < CHUNK_ENTRIES) return c;
  c = s_fs_pool;
  if (c == nullptr) return nullptr;
  s_fs_pool = c->next;
  s_fs_pool_count -= 1;
  link_chunk(c);
  return c;
}

}  // namespace

void fs_log_enqueue(const message_ref& msg) noexcept {
  if (s_fs_active.load(std::memory_order_relaxed) == 0 ||
      s_fs_log_on.load(std::memory_order_relaxed) == 0) {
    return;
  }
  if (!msg) {
    count_dropped();  // the message itself could not be allocated
    return;
  }
  int64_t ts = fs_now_ms();
  uint64_t payload_len = msg->payload_size();
  log_chunk* spare = nullptr;
  // Freed here, after the lock: one message per record queued keeps pace
  // with what the drain hands back.
  const message* handed = nullptr;
  for (;;) {
    {
      lock_guard lock(s_fs_qmutex);
      if (handed == nullptr) handed = take_handed_back();
      if (queue_full(payload_len)) {
        s_fs_log_dropped += 1;
        break;
      }
      log_chunk* c = chunk_with_room();
      if (c == nullptr && spare != nullptr) {
        c = std::exchange(spare, nullptr);
        c->count = 0;
        link_chunk(c);
      }
      if (c != nullptr) {
        log_entry& e = c->entries[c->count++];
        e.msg = msg;
        e.ts_ms = ts;
        count_queued(payload_len);
        break;
      }
    }
    // No room and nothing pooled: a new chunk, allocated outside the lock.
    spare = try_new<log_chunk>();
    if (spare == nullptr) {
      count_dropped();
      break;
    }
  }
  destroy(spare);  // another producer made room meanwhile
  if (handed != nullptr) handed->dispose();
}

void fs_log_enqueue(const char* topic, const uint8_t* payload, size_t payload_len, int qos,
                    int retain, const char* client_id) noexcept {
  if (s_fs_active.load(std::memory_order_relaxed) == 0 ||
      s_fs_log_on.load(std::memory_order_relaxed) == 0) {
    return;
  }
  if (payload_len > 0 && payload == nullptr) {
    count_dropped();
    return;
  }
  fs_log_enqueue(message::make(topic, payload, payload_len, qos, retain != 0, client_id));
}

log_chunk* fs_log_take_all() noexcept {
  lock_guard lock(s_fs_qmutex);
  log_chunk* head = s_fs_q_head;
  s_fs_q_head = nullptr;
  s_fs_q_tail = nullptr;
  s_fs_q_items = 0;
  s_fs_q_bytes = 0;
  return head;
}

void fs_log_free_list(log_chunk* head) noexcept {
  // The references go first, outside the lock: the last one frees a message.
  for (log_chunk* c = head; c != nullptr; c = c->next) {
    for (uint32_t i = 0; i < c->count; ++i) c->entries[i].msg.reset();
    c->count = 0;
  }
  log_chunk* unpooled = nullptr;
  {
    lock_guard lock(s_fs_qmutex);
    while (head != nullptr) {
      log_chunk* next = head->next;
      if (s_fs_pool_count < POOL_MAX) {
        head->next = s_fs_pool;
        s_fs_pool = head;
        s_fs_pool_count += 1;
      } else {
        head->next = unpooled;
        unpooled = head;
      }
      head = next;
    }
  }
  free_chunks(unpooled);
}

void fs_log_reclaim_handed_back() noexcept {
  dead_batch* list;
  {
    lock_guard lock(s_fs_qmutex);
    list = std::exchange(s_fs_handed_back, nullptr);
  }
  if (list == nullptr) return;
  dead_batch* last = list;
  for (dead_batch* b = list; b != nullptr; b = b->next) {
    dispose_all(b);
    last = b;
  }
  lock_guard lock(s_fs_qmutex);
  last->next = s_fs_dead_spare;
  s_fs_dead_spare = list;
}

void fs_log_release_memory() noexcept {
  fs_log_reclaim_handed_back();
  log_chunk* pool;
  dead_batch* batches;
  {
    lock_guard lock(s_fs_qmutex);
    pool = s_fs_pool;
    s_fs_pool = nullptr;
    s_fs_pool_count = 0;
    batches = std::exchange(s_fs_dead_spare, nullptr);
  }
  free_chunks(pool);
  while (batches != nullptr) destroy(std::exchange(batches, batches->next));
}

namespace {

// How far ahead of the record being read its message is fetched into the
// cache. The drain meets messages queued up to a tick ago, long evicted;
// a few records ahead cover a miss's latency with the formatting of the
// records between.
constexpr uint32_t PREFETCH_AHEAD = 8;

void prefetch_ahead(const log_chunk* c, uint32_t at) noexcept {
  if (at + PREFETCH_AHEAD >= c->count) return;
  const char* m = reinterpret_cast<const char*>(c->entries[at + PREFETCH_AHEAD].msg.get());
  // The header and the texts after it: two lines for a short topic,
  // publisher and payload.
  __builtin_prefetch(m);
  __builtin_prefetch(m + 64);
}

void fill_record(const log_entry& e, log_record* out) noexcept {
  const message& m = *e.msg;
  out->ts_ms = e.ts_ms;
  out->qos = m.qos();
  out->retain = m.retain() ? 1 : 0;
  std::string_view topic = m.stored_topic();
  out->topic = topic.data();
  out->topic_len = topic.size();
  std::string_view client = m.stored_origin();
  out->client = client.data();
  out->client_len = client.size();
  out->payload_len = m.payload_size();
  out->payload = out->payload_len > 0 ? m.payload() : nullptr;
}

}  // namespace

bool log_cursor::next(log_record* out) noexcept {
  while (chunk_ != nullptr && at_ >= chunk_->count) {
    chunk_ = chunk_->next;
    at_ = 0;
  }
  if (chunk_ == nullptr) return false;
  fill_record(chunk_->entries[at_++], out);
  return true;
}

void log_consuming_cursor::release_previous() noexcept {
  if (previous_ == nullptr) return;
  const message* last = previous_->entries[at_ - 1].msg.release_if_last();
  previous_ = nullptr;
  if (last != nullptr) keep_for_producers(last);
}

void log_consuming_cursor::keep_for_producers(const message* last) noexcept {
  if (dead_ != nullptr && dead_->count == DEAD_ENTRIES) hand_back();
  if (dead_ == nullptr) {
    {
      lock_guard lock(s_fs_qmutex);
      dead_ = s_fs_dead_spare;
      if (dead_ != nullptr) s_fs_dead_spare = dead_->next;
    }
    if (dead_ == nullptr) dead_ = try_new<dead_batch>();
    if (dead_ == nullptr) {
      last->dispose();  // no memory to hand it back: freed here
      return;
    }
    dead_->next = nullptr;
  }
  dead_->msgs[dead_->count++] = last;
}

void log_consuming_cursor::hand_back() noexcept {
  dead_batch* b = std::exchange(dead_, nullptr);
  if (b == nullptr) return;
  lock_guard lock(s_fs_qmutex);
  if (b->count > 0) {
    b->next = s_fs_handed_back;
    s_fs_handed_back = b;
  } else {
    b->next = s_fs_dead_spare;
    s_fs_dead_spare = b;
  }
}

bool log_consuming_cursor::next(log_record* out) noexcept {
  release_previous();
  while (chunk_ != nullptr && at_ >= chunk_->count) {
    chunk_ = chunk_->next;
    at_ = 0;
  }
  if (chunk_ == nullptr) return false;
  prefetch_ahead(chunk_, at_);
  fill_record(chunk_->entries[at_++], out);
  previous_ = chunk_;
  return true;
}

}  // namespace bvm
