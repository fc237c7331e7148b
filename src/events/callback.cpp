// The callback thread: takes events from the queue and hands them to the
// host's callback with no library lock held, so the callback may call any
// library function, this one included.
//
// A change made from inside the callback (a new callback, or none) only
// updates the queue's state and takes effect when the callback returns: the
// thread cannot wait for itself. A change from any other thread stops the
// thread, waits for the callback in progress, and starts a new one.
#include <mutex>

#include "base/no_destructor.h"
#include "events/queue_state.h"
#include "os/thread.h"

namespace bvm {
namespace {

struct callback_thread {
  // Serialises changes made from outside the callback (never taken by the
  // callback thread, which may be what such a change waits for).
  std::mutex control;
  os::worker_thread thread;
  // Set while a change from outside stops the thread: a change made from
  // inside the callback meanwhile is overruled.
  bool stopping = false;
};

callback_thread& callbacks() {
  static no_destructor<callback_thread> t;
  return *t;
}

thread_local bool t_on_callback_thread = false;

// The wait needs the standard lock type, which the analysis cannot follow.
void run() NO_THREAD_SAFETY_ANALYSIS {
  t_on_callback_thread = true;
  event_queue& s = events_queue();
  event_record rec;
  std::unique_lock lock(s.m.native());
  for (;;) {
    while (s.thread_wanted && s.q.empty()) s.cv.wait(lock);
    if (!s.thread_wanted) break;
    s.take_front(&rec);
    event_callback cb = s.cb;
    void* user = s.user;
    lock.unlock();
    brelvane_event ev{};
    rec.fill(&ev);
    try {
      cb(&ev, user);
    } catch (...) {
      // A host's exception must not end the thread that serves its events.
    }
    // The message reference goes outside the queue's lock.
    rec = event_record{};
    lock.lock();
  }
}

// Marks the thread to end after the callback in progress, and wakes it.
void request_stop(event_queue& s) {
  lock_guard lock(s.m);
  s.cb = nullptr;
  s.user = nullptr;
  s.thread_wanted = false;
  s.cv.notify_all();
}

// Library unload or process exit: a thread left waiting in code that is
// about to be unmapped would crash the host. It is stopped and joined when
// it ends in time; a callback that does not return within the bound is left
// running rather than hanging the exit.
__attribute__((destructor)) void stop_at_unload() {
  if (t_on_callback_thread) return;
  callback_thread& t = callbacks();
  std::unique_lock control(t.control, std::try_to_lock);
  if (!control.owns_lock() || !t.thread.started()) return;
  request_stop(events_queue());
  if (t.thread.wait_for(500)) t.thread.join();
}

}  // namespace

bool events_set_callback(event_callback cb, void* user) noexcept {
  event_queue& s = events_queue();
  callback_thread& t = callbacks();
  if (t_on_callback_thread) {
    lock_guard lock(s.m);
    if (t.stopping) return true;  // a change from outside is under way and wins
    s.cb = cb;
    s.user = user;
    s.thread_wanted = cb != nullptr;
    return true;
  }
  try {
    std::lock_guard control(t.control);
    {
      lock_guard lock(s.m);
      t.stopping = true;
    }
    request_stop(s);
    // Waits for the callback in progress; it may call into the library, and
    // nothing here holds a lock it could need but the control lock.
    t.thread.join();
    {
      lock_guard lock(s.m);
      t.stopping = false;
      if (cb == nullptr) return true;
      s.cb = cb;
      s.user = user;
      s.thread_wanted = true;
    }
    // Started under the control lock: two hosts threads setting callbacks
    // at once must not both start one.
    if (t.thread.start(run)) return true;
    request_stop(s);
  } catch (...) {
    request_stop(s);
  }
  return false;
}

}  // namespace bvm
