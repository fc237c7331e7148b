// The dashboard's memory: a sample of the broker's counters every second
// for the last hour, kept by the program so that a page opened now shows the
// hour before it, and the few lifetime figures the library does not count
// itself but that a look at its client list every second can follow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace bvm::mqttd {

// One look at the counters.
struct rate_sample {
  int64_t unix_ms = 0;
  int64_t routed = 0;     // total_received + total_published
  int64_t bytes_in = 0;   // bytes_in
  int64_t bytes_out = 0;  // bytes_out
  int64_t clients = 0;    // active_clients
  int64_t delivered = 0;  // delivered_total() at the time
};

// The figures of the latest look: the library's delivery counter and the
// client list summed.
struct client_figures {
  // PUBLISH packets handed to connections since the library was loaded
  // (the program's own life), exact.
  int64_t delivered_total = 0;
  // At the latest look.
  int64_t subscriptions = 0;
  int64_t pending_output_bytes = 0;
};

class broker_sampler {
 public:
  static constexpr std::chrono::seconds INTERVAL{1};
  static constexpr size_t KEPT = 3600;

  broker_sampler() = default;
  ~broker_sampler();
  broker_sampler(const broker_sampler&) = delete;
  broker_sampler& operator=(const broker_sampler&) = delete;

  // Takes the first sample at once, then one every INTERVAL on a thread of
  // its own (which inherits the caller's signal mask). False when the
  // thread could not be created.
  bool start();
  void stop();

  // The samples newer than after_ms as JSON, oldest first:
  // {"interval_ms":1000,"samples":[[unix_ms,routed,bytes_in,bytes_out,clients,delivered],...]}
  std::string samples_json(int64_t after_ms = 0) const;
  client_figures figures() const;

  // One look now; what the thread does every INTERVAL. Public for the
  // first sample the page embeds before the thread has run.
  void sample_now();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::deque<rate_sample> samples_;
  client_figures figures_;
};

}  // namespace bvm::mqttd
