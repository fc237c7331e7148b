// The text a report call returns, kept until the next call of the same
// report. Each report has its own slot: the slot's mutex guards the text and
// its building, and is taken before s_mutex, so a report's caller waits for
// another call of the same report, never the broker for the report.
#pragma once

#include <string>

#include "state/sync.h"

namespace bvm {

class report_slot {
 public:
  // Runs build(&text) with the slot held and returns the text, or `fallback`
  // when the text could not be built (memory ran out on the way).
  template <class Build>
  const char* produce(Build build, const char* fallback) EXCLUDES(mutex_) {
    lock_guard lock(mutex_);
    try {
      if (build(&text_)) return text_.c_str();
    } catch (...) {
      // Out of memory: the fallback below.
    }
    text_.clear();
    text_.shrink_to_fit();
    return fallback;
  }

 private:
  mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};

}  // namespace bvm
