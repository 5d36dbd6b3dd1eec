#pragma once

// Calendar conversions that are safe to call from several threads at once. The
// C library keeps the results of gmtime and localtime in one shared buffer and
// mktime reads the shared time-zone state, so the three calls take turns on one
// process-wide mutex and hand back complete copies.

#include <ctime>

namespace common {

// Broken-down UTC time of *t. Throws std::runtime_error when the C library
// cannot convert the time.
std::tm gmtime_threadsafe(const std::time_t* t);

// Broken-down local time of *t. Throws std::runtime_error when the C library
// cannot convert the time.
std::tm localtime_threadsafe(const std::time_t* t);

// mktime on *tm, which it normalises in place; -1 when the time cannot be
// represented.
std::time_t mktime_threadsafe(std::tm* tm);

}  // namespace common
