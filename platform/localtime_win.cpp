#include "platform/localtime.h"

namespace brovik {

std::tm localTime(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::optional<std::int64_t> fromLocalTime(const std::tm& local) {
  // The C runtime's own inverse of localtime_s, so that a time written by
  // localTime reads back to the same instant under the same rules.
  std::tm tm{};
  tm.tm_year = local.tm_year;
  tm.tm_mon = local.tm_mon;
  tm.tm_mday = local.tm_mday;
  tm.tm_hour = local.tm_hour;
  tm.tm_min = local.tm_min;
  tm.tm_sec = local.tm_sec;
  tm.tm_isdst = -1;
  tm.tm_wday = -1;
  __time64_t t = _mktime64(&tm);
  if (t == -1 && tm.tm_wday == -1) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace brovik
