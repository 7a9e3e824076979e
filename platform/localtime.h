// Local calendar time of an instant, by the system's time-zone rules.
#pragma once

#include <cstdint>
#include <ctime>

namespace brovik {

// The local broken-down time of `ms` (milliseconds since the Unix epoch).
// Thread-safe.
std::tm localTime(std::int64_t ms);

}  // namespace brovik
