// Durations collected by one thread, summarised as percentiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bvm::bench {

struct summary {
  size_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double p999_ms = 0;
  double max_ms = 0;
};

class samples {
 public:
  void add_ns(int64_t ns) { ns_.push_back(ns); }
  // A closed-loop probe that waited `ns` also stands for the probes that
  // would have been due every `interval_ns` during that wait; they are added
  // as ns - interval, ns - 2 interval, ... so one long stall weighs as much as
  // it would for a client with a fixed schedule.
  void add_ns_with_missed(int64_t ns, int64_t interval_ns);
  size_t size() const { return ns_.size(); }
  summary summarise() const;

 private:
  std::vector<int64_t> ns_;
};

// "p50 0.12 ms  p99 ...": one readable line.
std::string format_summary(const summary& s);
// {"count":..,"p50_ms":..}: for the JSON line.
std::string json_summary(const summary& s);

}  // namespace bvm::bench
