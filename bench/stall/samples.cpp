/*
 * Holds raw nanosecond durations and can pad a long one with the schedule slots it covered. It
 * reduces them to a count, nearest-rank percentiles and a maximum in milliseconds, given either as
 * one readable line or as a JSON object.
 */
#include "samples.h"

#include <algorithm>
#include <cstdio>

namespace bvm::bench {

void samples::add_ns_with_missed(int64_t ns, int64_t interval_ns) {
  add_ns(ns);
  if (interval_ns <= 0) return;
  // For ns of 35 ms and an interval of 10 ms, this adds 35, 25, 15 and 5 ms.
  for (int64_t missed = ns - interval_ns; missed > 0; missed -= interval_ns) add_ns(missed);
}

summary samples::summarise() const {
  summary s;
  s.count = ns_.size();
  if (ns_.empty()) return s;
  std::vector<int64_t> sorted = ns_;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest value with at least q of the samples at or below it.
  auto at = [&sorted](double q) {
    // With 10 samples, q 0.5 gives rank 5, and q 0.99 gives 9.9 rounded up to 10, which is the
    // maximum.
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1e6;
  };
  s.p50_ms = at(0.50);
  s.p99_ms = at(0.99);
  s.p999_ms = at(0.999);
  s.max_ms = static_cast<double>(sorted.back()) / 1e6;
  return s;
}

std::string format_summary(const summary& s) {
  char line[200];
  (void)std::snprintf(line, sizeof line,
                      "n %7zu  p50 %10.3f ms  p99 %10.3f ms  p99.9 %10.3f ms  max %10.3f ms",
                      s.count, s.p50_ms, s.p99_ms, s.p999_ms, s.max_ms);
  return line;
}

std::string json_summary(const summary& s) {
  char text[200];
  (void)std::snprintf(text, sizeof text,
                      "{\"count\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"p999_ms\":%.3f,"
                      "\"max_ms\":%.3f}",
                      s.count, s.p50_ms, s.p99_ms, s.p999_ms, s.max_ms);
  return text;
}

}  // namespace bvm::bench
