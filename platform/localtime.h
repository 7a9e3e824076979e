// Local calendar time of an instant, by the system's time-zone rules.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace brovik {

// The local broken-down time of `ms` (milliseconds since the Unix epoch).
// Thread-safe.
std::tm localTime(std::int64_t ms);

// The instant (milliseconds since the Unix epoch, whole seconds) at which the
// local clock shows `local`'s date and time (tm_year, tm_mon, tm_mday,
// tm_hour, tm_min, tm_sec; the other fields are ignored). A time that the
// clock skips (the gap when summer time begins) or shows twice (the hour when
// it ends) is resolved as the system resolves it; nullopt when the system
// cannot place the time at all. Thread-safe.
std::optional<std::int64_t> fromLocalTime(const std::tm& local);

}  // namespace brovik
