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
  std::tm tm = local;  // mktime reads the date and time and ignores the day counts
  tm.tm_isdst = -1;
  tm.tm_wday = -1;
  __time64_t t = _mktime64(&tm);
  if (t == -1 && tm.tm_wday == -1) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace brovik
