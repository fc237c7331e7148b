// Setting the storage clock to a chosen local time, for tests of what the
// storage names and writes by calendar day.
#pragma once

#include <cstdint>
#include <ctime>

namespace bvt {

// Seconds to add to the wall clock so that the storage clock shows this
// local time (mqtt_debug_set_clock_offset takes them).
inline int64_t offset_to_local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm)) - static_cast<int64_t>(::time(nullptr));
}

}  // namespace bvt
