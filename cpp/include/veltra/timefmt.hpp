// veltra/timefmt.hpp: the system's time texts and clocks.
#pragma once

#include "veltra/compat.hpp"

#include <cstdint>
#include <ctime>
#include <string>

namespace veltra {

/// The seconds of a clock reading or a file time, with their fraction.
inline double seconds_of(const timespec &when) noexcept {
    return static_cast<double>(when.tv_sec) + static_cast<double>(when.tv_nsec) * 1e-9;
}

/// Wall clock in seconds since the epoch, with its fraction.
double now_seconds() noexcept;
/// Wall clock in integer nanoseconds since the epoch.
int64_t now_nanoseconds() noexcept;

/// The local time of `when` formatted with strftime's `format`; throws a
/// Python error when the moment cannot be converted.
std::string local_time(const char *format, time_t when);

/// The time text "%Y-%m-%d %H:%M:%S.mmm" of `moment` (seconds since the epoch;
/// 0 means now). The milliseconds are rounded and a rounding that reaches a
/// whole second carries into the seconds, so the text is never early.
/// Throws the host's errors for moments that cannot be converted.
std::string time_text(double moment);

}  // namespace veltra
