#include "message/history.h"

#include <utility>

#include "base/no_destructor.h"
#include "os/clock.h"

namespace bvm {

int32_t s_log_count = 0;
int32_t s_log_head = 0;
int64_t s_log_id_seq = 1;

namespace {

// The slots live as long as the library; a resize swaps in a new ring.
std::vector<history_entry>& ring() REQUIRES(s_mutex) {
  static no_destructor<std::vector<history_entry>> slots(static_cast<size_t>(HISTORY_SLOTS));
  return *slots;
}

int32_t size_of(const std::vector<history_entry>& r) noexcept {
  return static_cast<int32_t>(r.size());
}

}  // namespace

int32_t history_capacity() noexcept { return size_of(ring()); }

history_entry& history_at(int32_t i) noexcept {
  std::vector<history_entry>& r = ring();
  return r[static_cast<size_t>((s_log_head + i) % size_of(r))];
}

void history_record(const message_ref& msg) noexcept {
  // A message that could not be allocated has nothing to show.
  if (!msg) return;
  std::vector<history_entry>& r = ring();
  const int32_t slots = size_of(r);
  history_entry* e;
  if (s_log_count < slots) {
    e = &r[static_cast<size_t>((s_log_head + s_log_count) % slots)];
    s_log_count += 1;
  } else {
    // Full: the oldest entry is overwritten; nothing is ever refused.
    e = &r[static_cast<size_t>(s_log_head)];
    s_log_head = (s_log_head + 1) % slots;
  }
  e->id = s_log_id_seq++;
  e->timestamp = os::wall_seconds();
  e->msg = msg;
}

void history_clear() noexcept {
  for (int32_t i = 0; i < s_log_count; ++i) history_at(i).msg.reset();
  s_log_count = 0;
  s_log_head = 0;
}

std::vector<history_entry> history_resize(std::vector<history_entry> slots) noexcept {
  const int32_t size = size_of(slots);
  const int32_t kept = s_log_count < size ? s_log_count : size;
  const int32_t skip = s_log_count - kept;
  for (int32_t i = 0; i < kept; ++i) {
    slots[static_cast<size_t>(i)] = std::move(history_at(skip + i));
  }
  std::swap(ring(), slots);
  s_log_head = 0;
  s_log_count = kept;
  return slots;
}

}  // namespace bvm
