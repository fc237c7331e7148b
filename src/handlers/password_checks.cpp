#include "handlers/password_checks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "handlers/connect_decisions.h"
#include "net/client.h"
#include "net/connect_holds.h"
#include "net/keep_alive_wheel.h"
#include "os/clock.h"
#include "security/password_file.h"
#include "security/security.h"

namespace bvm {
namespace {

// Two workers: enough that one slow hash leaves room for the next, few
// enough that a flood of them cannot take every core from the loop.
constexpr size_t WORKERS = 2;

// The MQTT 5 CONNACK code of a wrong password.
constexpr int BAD_USER_NAME_OR_PASSWORD = 0x86;

struct check_job {
  uint64_t request_id = 0;
  std::shared_ptr<const password_set> passwords;
  std::string username;
  std::string password;
};

// The pool's own lock guards only the queue and the threads; a worker takes
// s_mutex after releasing it, never the other way round.
struct check_pool {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<check_job> jobs;
  std::vector<std::thread> threads;
  bool stopping = false;
};

check_pool& pool() {
  static no_destructor<check_pool> p;
  return *p;
}

void work() noexcept {
  check_pool& p = pool();
  for (;;) {
    check_job job;
    {
      std::unique_lock<std::mutex> held(p.lock);
      p.ready.wait(held, [&p] { return p.stopping || !p.jobs.empty(); });
      if (p.stopping) return;
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    const bool accepted = password_file_check(job.passwords->file, job.username, job.password);
    lock_guard lock(s_mutex);
    connect_hold_answer(job.request_id, accepted ? 0 : BAD_USER_NAME_OR_PASSWORD);
  }
}

// Queues job, starting the workers first when they are not running. False
// when the queue is full or a thread cannot start.
bool submit(check_job&& job) noexcept {
  check_pool& p = pool();
  try {
    std::lock_guard<std::mutex> held(p.lock);
    if (p.jobs.size() >= PASSWORD_CHECKS_QUEUED) return false;
    while (p.threads.size() < WORKERS) p.threads.emplace_back(work);
    p.jobs.push_back(std::move(job));
  } catch (...) {
    return false;
  }
  p.ready.notify_one();
  return true;
}

}  // namespace

bool password_check_hold(mqtt_client* c, std::shared_ptr<const password_set> passwords,
                         std::string_view username, std::string_view password, bool clean,
                         bool assigned_id, bool for_host) noexcept {
  check_job job;
  try {
    job.username.assign(username);
    job.password.assign(password);
    if (for_host) {
      c->decision.for_host =
          std::make_unique<held_credentials>(held_credentials{job.username, job.password});
    }
  } catch (...) {
    return false;
  }
  job.passwords = std::move(passwords);
  job.request_id = connect_hold_open(c);
  if (job.request_id == 0) {
    c->decision.for_host.reset();
    return false;
  }
  if (!submit(std::move(job))) {
    connect_hold_close(c);
    c->decision.for_host.reset();
    return false;
  }
  held_connect& d = c->decision;
  d.password_check = 1;
  d.clean = clean ? 1 : 0;
  d.assigned_id = assigned_id ? 1 : 0;
  const int64_t now = os::mono_millis();
  d.deadline_ms = now + s_settings.connect_timeout_ms;
  keep_alive_schedule(c, now);
  return true;
}

void password_checks_stop() noexcept {
  check_pool& p = pool();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> held(p.lock);
    p.stopping = true;
    threads.swap(p.threads);
    p.jobs.clear();
  }
  p.ready.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> held(p.lock);
  p.stopping = false;
}

}  // namespace bvm
