// The rate history and the figures followed through the client list.
#include "sampler.h"

#include <system_error>
#include <vector>

#include <rapidjson/document.h>

#include "reports.h"

namespace bvm::mqttd {
namespace {

// Wall-clock milliseconds since the epoch; each sample carries this as its time, and samples_json
// compares it with the caller's after_ms.
int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The library's cumulative count of copies handed to connections.
bool delivered_of(const std::string& counters_json, int64_t* out) {
  // Any failure (bad JSON, not an object, a missing or non-int64 field) returns false, and the
  // caller then keeps the previous delivered_total.
  rapidjson::Document d;
  d.Parse(counters_json.c_str());
  if (d.HasParseError() || !d.IsObject()) return false;
  auto it = d.FindMember("messages_delivered");
  if (it == d.MemberEnd() || !it->value.IsInt64()) return false;
  *out = it->value.GetInt64();
  return true;
}

}  // namespace

// Joining here means the thread never outlives the members it reads and writes.
broker_sampler::~broker_sampler() { stop(); }

bool broker_sampler::start() {
  // A second start() does nothing and still reports success.
  if (thread_.joinable()) return true;
  // Taken on the caller's thread before the thread exists, so samples_json and figures have data
  // as soon as start() returns.
  sample_now();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The flag is set under the mutex so the wait's predicate cannot miss it between checking and
// sleeping.
void broker_sampler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void broker_sampler::run() {
  // Due times follow a fixed rhythm, so the chart's points stay one second
  // apart however long a look takes.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += INTERVAL;
    {
      std::unique_lock lock(mutex_);
      // True only when stopping_ was seen; the lock is dropped before sampling, so readers are not
      // held up while the reports are fetched.
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Example: due at 10 s, a look ends at 12.5 s, which is past 11 s, so due becomes 12.5 s and
    // the next look is at 13.5 s instead of several back-to-back catch-up looks.
    if (now > due + INTERVAL) due = now;  // after a stall, start the rhythm again
    sample_now();
  }
}

void broker_sampler::sample_now() {
  broker_stats stats;
  std::vector<client_entry> clients;
  // The reports are fetched before mutex_ is taken, so readers never wait on the library.
  const bool have_stats = parse_stats(stats_report().c_str(), &stats);
  const bool have_clients = parse_clients(clients_report().c_str(), &clients);
  const int64_t now_ms = unix_ms_now();

  int64_t delivered = 0;
  const bool have_delivered = delivered_of(counters_report(), &delivered);

  std::lock_guard lock(mutex_);
  if (have_delivered) figures_.delivered_total = delivered;
  // The sums are rebuilt only from a list that parsed; two clients with 3 and 2 subscriptions give
  // 5.
  if (have_clients) {
    client_figures& f = figures_;
    f.subscriptions = 0;
    f.pending_output_bytes = 0;
    for (const client_entry& c : clients) {
      f.subscriptions += c.subscriptions;
      f.pending_output_bytes += c.pending_output;
    }
  }
  // Without stats the figures above are still updated, but no sample is added.
  if (!have_stats) return;
  rate_sample s;
  s.unix_ms = now_ms;
  s.routed = stats.total_received + stats.total_published;
  s.bytes_in = stats.bytes_in;
  s.bytes_out = stats.bytes_out;
  s.clients = stats.active_clients;
  s.delivered = figures_.delivered_total;
  samples_.push_back(s);
  while (samples_.size() > KEPT) samples_.pop_front();
}

std::string broker_sampler::samples_json(int64_t after_ms) const {
  std::lock_guard lock(mutex_);
  std::string out =
      "{\"interval_ms\":" + std::to_string(std::chrono::milliseconds(INTERVAL).count()) +
      ",\"samples\":[";
  bool first = true;
  for (const rate_sample& s : samples_) {
    // The test is strict, so a page passing the unix_ms of the last sample it has gets only newer
    // ones; 0 returns all of them.
    if (s.unix_ms <= after_ms) continue;
    if (!first) out += ',';
    first = false;
    out += '[' + std::to_string(s.unix_ms) + ',' + std::to_string(s.routed) + ',' +
           std::to_string(s.bytes_in) + ',' + std::to_string(s.bytes_out) + ',' +
           std::to_string(s.clients) + ',' + std::to_string(s.delivered) + ']';
  }
  out += "]}";
  return out;
}

client_figures broker_sampler::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

}  // namespace bvm::mqttd
