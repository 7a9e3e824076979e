#include "platform/localtime.h"

namespace brovik {

std::tm localTime(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::optional<std::int64_t> fromLocalTime(const std::tm& local) {
  std::tm tm = local;  // mktime reads the date and time and ignores the day counts
  tm.tm_isdst = -1;  // the zone's rules decide
  // mktime answers -1 both for failure and for the second before the epoch;
  // a failure leaves the fields unnormalised, which tm_wday tells apart.
  tm.tm_wday = -1;
  std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace brovik
