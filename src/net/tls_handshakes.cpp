#include "net/tls_handshakes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>

#include "base/no_destructor.h"
#include "net/wake.h"
#include "os/clock.h"
#include "os/poller.h"
#include "os/thread.h"

namespace bvm {
namespace {

// The most a worker waits without an event: it looks at its deadlines and
// at a stop at least this often.
constexpr int64_t LONGEST_WAIT_MS = 1000;
constexpr int EVENTS_PER_WAIT = 64;
// One receive of handshake records; a ClientHello with its extensions fits.
constexpr size_t RECEIVE_BYTES = 16384;
// The most workers the setting allows.
constexpr size_t MAX_WORKERS = 64;

struct job;
using job_list = std::list<std::unique_ptr<job>>;

// One handshake a worker holds.
struct job {
  tls_handshake_result result;
  job_list::iterator where;  // its place among the worker's handshakes
  os::unique_fd fd;
  int64_t deadline_ms = 0;
  size_t unsent_from = 0;  // result.unsent before this was written
  uint32_t interest = 0;   // registered with the worker's poller
};

// What the pool's lock guards, per worker: the handshakes handed to it and
// not yet picked up. The rest of a worker's state is its thread's alone.
struct worker_state {
  os::poller poller;
  std::deque<std::unique_ptr<job>> incoming;
  os::worker_thread thread;
};

// The pool's lock guards the queues, the finished list and the stop flag; a
// leaf of the lock order: nothing is taken while it is held.
struct pool_state {
  std::mutex lock;
  worker_state workers[MAX_WORKERS];
  size_t running = 0;      // workers started (0 .. running-1)
  size_t next_worker = 0;  // round robin over the running ones
  bool stopping = false;
  bool held = false;  // test seam: new handshakes wait in `incoming`
  std::vector<tls_handshake_result> finished;
  // Whether `finished` has entries: read without the lock by the loop, which
  // looks every iteration, so that a broker without TLS clients takes no lock
  // for it. Set before the wake that follows, so no hand-back is missed.
  std::atomic<bool> any_finished{false};
  std::atomic<size_t> claimed{0};  // hands each starting thread its worker
};

pool_state& pool() {
  static no_destructor<pool_state> p;
  return *p;
}

// Writes the ciphertext the socket has not taken; false when the socket failed.
bool write_unsent(job& j) {
  std::vector<uint8_t>& out = j.result.unsent;
  while (j.unsent_from < out.size()) {
    long n = os::send_some(j.fd.get(), out.data() + j.unsent_from, out.size() - j.unsent_from);
    if (n < 0) return false;
    if (n == 0) return true;
    j.unsent_from += static_cast<size_t>(n);
    j.result.bytes_out += static_cast<uint64_t>(n);
  }
  out.clear();
  j.unsent_from = 0;
  return true;
}

// Advances j as far as its socket allows. True when the handshake has ended
// (result.end says how); false when it waits for the socket.
bool step(job& j, uint8_t* buf) {
  tls_session& s = *j.result.session;
  for (;;) {
    s.take_ciphertext(&j.result.unsent);
    if (!write_unsent(j)) {
      j.result.end = tls_handshake_end::lost;
      return true;
    }
    if (s.state() == tls_state::failed) {
      j.result.end = tls_handshake_end::failed;
      return true;
    }
    if (s.state() != tls_state::handshaking) {
      // Open, or closed by a close_notify right behind the last flight: the
      // loop sees which from the session.
      j.result.end = tls_handshake_end::open;
      return true;
    }
    long n = os::recv_some(j.fd.get(), buf, RECEIVE_BYTES);
    if (n == os::IO_WOULD_BLOCK) return false;
    if (n <= 0) {
      j.result.end = tls_handshake_end::lost;
      return true;
    }
    j.result.bytes_in += static_cast<uint64_t>(n);
    (void)s.feed(buf, static_cast<size_t>(n));
    s.take_plaintext(&j.result.plaintext);
  }
}

// Hands finished handshakes back and wakes the loop.
void hand_back(std::vector<tls_handshake_result>* done) {
  if (done->empty()) return;
  pool_state& p = pool();
  {
    std::lock_guard<std::mutex> held(p.lock);
    for (tls_handshake_result& r : *done) p.finished.push_back(std::move(r));
    p.any_finished.store(true, std::memory_order_release);
  }
  done->clear();
  loop_wake();
}

void work() noexcept {
  pool_state& p = pool();
  const size_t index = p.claimed.fetch_add(1);
  worker_state& w = p.workers[index];
  job_list held;
  std::vector<tls_handshake_result> done;
  os::poll_event events[EVENTS_PER_WAIT];
  static thread_local uint8_t buf[RECEIVE_BYTES];

  // Ends j: its descriptor leaves this poller (the loop's descriptor of the
  // same socket keeps it open) and its result goes back.
  auto finish = [&](job_list::iterator it) {
    job& j = **it;
    w.poller.remove(j.fd.get());
    j.fd.reset();
    // Ciphertext not yet written goes back with the session, whole.
    j.result.unsent.erase(j.result.unsent.begin(),
                          j.result.unsent.begin() + static_cast<std::ptrdiff_t>(j.unsent_from));
    done.push_back(std::move(j.result));
    held.erase(it);
  };
  // Steps j and either ends it or registers what it waits for.
  auto advance = [&](job_list::iterator it) {
    job& j = **it;
    if (step(j, buf)) {
      finish(it);
      return;
    }
    const uint32_t want = os::POLL_IN | (j.result.unsent.empty() ? 0 : os::POLL_OUT);
    if (want != j.interest) {
      w.poller.modify(j.fd.get(), want, it->get());
      j.interest = want;
    }
  };

  for (;;) {
    std::deque<std::unique_ptr<job>> fresh;
    {
      std::lock_guard<std::mutex> guard(p.lock);
      if (p.stopping) break;
      if (!p.held) fresh.swap(w.incoming);
    }
    try {
      for (std::unique_ptr<job>& j : fresh) {
        job* raw = j.get();
        held.push_back(std::move(j));
        auto it = std::prev(held.end());
        raw->where = it;
        if (!w.poller.add(raw->fd.get(), os::POLL_IN, raw)) {
          raw->result.end = tls_handshake_end::lost;
          done.push_back(std::move(raw->result));
          held.erase(it);
          continue;
        }
        raw->interest = os::POLL_IN;
        // The ClientHello is usually there already.
        advance(it);
      }
    } catch (...) {
      // Memory short: the handshakes not yet held are dropped; their
      // records reach their CONNECT deadline.
    }
    hand_back(&done);

    int64_t now = os::mono_millis();
    int64_t wait = LONGEST_WAIT_MS;
    for (const std::unique_ptr<job>& j : held) {
      wait = std::min(wait, std::max<int64_t>(0, j->deadline_ms - now));
    }
    int count = w.poller.wait(events, EVENTS_PER_WAIT, static_cast<int>(wait));
    // An event's job is still held: only this thread ends jobs, a wait
    // reports a descriptor once, and ending one job leaves the others be.
    for (int i = 0; i < count; ++i) advance(static_cast<job*>(events[i].tag)->where);
    now = os::mono_millis();
    for (auto it = held.begin(); it != held.end();) {
      auto next = std::next(it);
      if ((*it)->deadline_ms - now <= 0) {
        (*it)->result.end = tls_handshake_end::timed_out;
        finish(it);
      }
      it = next;
    }
    hand_back(&done);
  }
  // Stopping: every handshake still held is freed here, with its descriptor.
  for (const std::unique_ptr<job>& j : held) w.poller.remove(j->fd.get());
  held.clear();
}

// Starts up to `threads` workers; the number running.
size_t start_workers(pool_state& p, size_t threads) {
  threads = std::min(threads, MAX_WORKERS);
  while (p.running < threads) {
    worker_state& w = p.workers[p.running];
    if (!w.poller.open()) break;
    if (!w.thread.start(work)) {
      w.poller.close();
      break;
    }
    ++p.running;
  }
  return p.running;
}

}  // namespace

bool tls_handshake_submit(std::shared_ptr<tls_handshake_claim> claim, os::unique_fd fd,
                          std::unique_ptr<tls_session>& session, int64_t deadline_ms,
                          size_t threads) noexcept {
  pool_state& p = pool();
  worker_state* target = nullptr;
  try {
    auto j = std::make_unique<job>();
    std::lock_guard<std::mutex> held(p.lock);
    if (p.stopping || start_workers(p, threads) == 0) return false;
    target = &p.workers[p.next_worker++ % p.running];
    j->result.claim = std::move(claim);
    j->result.session = std::move(session);
    j->fd = std::move(fd);
    j->deadline_ms = deadline_ms;
    try {
      target->incoming.push_back(std::move(j));
    } catch (...) {
      session = std::move(j->result.session);  // give the session back untouched
      return false;
    }
  } catch (...) {
    return false;
  }
  target->poller.wake();
  return true;
}

void tls_handshakes_take(std::vector<tls_handshake_result>* out) noexcept {
  pool_state& p = pool();
  if (!p.any_finished.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> held(p.lock);
  if (p.finished.empty()) return;
  try {
    if (out->empty()) {
      out->swap(p.finished);
      p.any_finished.store(false, std::memory_order_relaxed);
      return;
    }
    for (tls_handshake_result& r : p.finished) out->push_back(std::move(r));
    p.finished.clear();
    p.any_finished.store(false, std::memory_order_relaxed);
  } catch (...) {
    // Memory short: the rest waits for the next take.
  }
}

void tls_handshakes_stop() noexcept {
  pool_state& p = pool();
  size_t running;
  {
    std::lock_guard<std::mutex> held(p.lock);
    p.stopping = true;
    running = p.running;
  }
  for (size_t i = 0; i < running; ++i) p.workers[i].poller.wake();
  for (size_t i = 0; i < running; ++i) p.workers[i].thread.join();
  std::vector<tls_handshake_result> unclaimed;
  std::lock_guard<std::mutex> held(p.lock);
  for (size_t i = 0; i < running; ++i) {
    p.workers[i].incoming.clear();
    p.workers[i].poller.close();
  }
  unclaimed.swap(p.finished);
  p.any_finished.store(false, std::memory_order_relaxed);
  p.running = 0;
  p.next_worker = 0;
  p.claimed.store(0);
  p.stopping = false;
  p.held = false;
}

void test_hold_tls_handshakes(bool hold) noexcept {
  pool_state& p = pool();
  size_t running;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.held = hold;
    running = p.running;
  }
  for (size_t i = 0; i < running; ++i) p.workers[i].poller.wake();
}

}  // namespace bvm
