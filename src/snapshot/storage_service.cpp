// The storage calls that reach the broker state: the start-up load, a flush
// with its snapshot, and the reset of the state the snapshots hold.
#include "brelvane_mqtt.h"
#include "handlers/expiry.h"
#include "message/history.h"
#include "routing/membership.h"
#include "routing/retained.h"
#include "session/session.h"
#include "snapshot/snapshot.h"
#include "state/last_error.h"
#include "storage/fs_state.h"

namespace bvm {

void storage_startup() noexcept {
  if (!storage_prepare()) return;
  fs_load_retained();
  fs_load_sessions();
  s_fs_dirty_ret.store(0, std::memory_order_relaxed);
  s_fs_dirty_sess.store(0, std::memory_order_relaxed);
  s_fs_loaded.store(1, std::memory_order_relaxed);
}

namespace {

int storage_flush() EXCLUDES(s_mutex) {
  lock_guard io(s_fs_iomutex);
  // Checked under s_fs_iomutex: the stop marks storage inactive under it too,
  // so a flush never opens a log file after the stop has closed it.
  if (s_fs_active.load(std::memory_order_relaxed) == 0) {
    set_last_error("mqtt_storage_flush: storage is not active");
    return -1;
  }
  fs_log_drain();
  if (s_fs_usable.load(std::memory_order_relaxed) != 0) {
    fs_retention_sweep();
    if (s_fs_cfg_persist.load(std::memory_order_relaxed) != 0) fs_snapshot(true);
  }
  return 0;
}

int reset_state() EXCLUDES(s_mutex) {
  {
    lock_guard lock(s_mutex);
    if (!broker_running()) {
      retained_clear_all();
      session_clear_all();
      will_clear_all();
      history_clear();
      // The next start with persistence on reads the snapshot files again.
      s_fs_loaded.store(0, std::memory_order_relaxed);
      s_fs_dirty_ret.store(0, std::memory_order_relaxed);
      s_fs_dirty_sess.store(0, std::memory_order_relaxed);
      return 0;
    }
  }
  // Written after releasing s_mutex, like every other refusal.
  set_last_error("mqtt_reset_state: stop the broker first");
  return -1;
}

}  // namespace
}  // namespace bvm

extern "C" {

BV_EXPORT int mqtt_storage_flush(void) {
  try {
    return bvm::storage_flush();
  } catch (...) {
    return -1;
  }
}

BV_EXPORT int mqtt_reset_state(void) {
  try {
    return bvm::reset_state();
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
