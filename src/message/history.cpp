#include "message/history.h"

#include <array>

#include "base/no_destructor.h"
#include "os/clock.h"

namespace bvm {

int32_t s_log_count = 0;
int32_t s_log_head = 0;
int64_t s_log_id_seq = 1;

namespace {

// The slots are allocated once and live as long as the library.
history_entry* ring() {
  static no_destructor<std::array<history_entry, HISTORY_SLOTS>> slots;
  return slots->data();
}

}  // namespace

history_entry& history_at(int32_t i) noexcept { return ring()[(s_log_head + i) % HISTORY_SLOTS]; }

void history_record(const message_ref& msg) noexcept {
  // A message that could not be allocated has nothing to show.
  if (!msg) return;
  history_entry* e;
  if (s_log_count < HISTORY_SLOTS) {
    e = &ring()[s_log_count];
    s_log_count += 1;
  } else {
    // Full: the oldest entry is overwritten; nothing is ever refused.
    e = &ring()[s_log_head];
    s_log_head = (s_log_head + 1) % HISTORY_SLOTS;
  }
  e->id = s_log_id_seq++;
  e->timestamp = os::wall_seconds();
  e->msg = msg;
}

void history_clear() noexcept {
  for (int32_t i = 0; i < s_log_count; ++i) ring()[i].msg.reset();
  s_log_count = 0;
  s_log_head = 0;
}

}  // namespace bvm
