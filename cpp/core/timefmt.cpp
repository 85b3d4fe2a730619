// cpp/core/timefmt.cpp: clocks and local-time texts.
#include "veltra/timefmt.hpp"
#include "veltra/errors.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

namespace veltra {

double now_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return seconds_of(ts);
}

int64_t now_nanoseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string local_time(const char *format, time_t when) {
    tm parts{};
    errno = 0;
    if (!localtime_r(&when, &parts)) {
        if (errno == 0) errno = EINVAL;
        raise_from_errno();
    }
    char buffer[128];
    size_t length = strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, length);
}

std::string time_text(double moment) {
    if (moment == 0.0) moment = now_seconds();  // also catches -0.0
    if (std::isnan(moment)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    double whole = std::floor(moment);
    // The whole second must fit the platform's time_t, as the host's local-time
    // conversion requires.
    if (!(whole >= static_cast<double>(std::numeric_limits<time_t>::min()) &&
          whole < static_cast<double>(std::numeric_limits<time_t>::max())))
        raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    // The fraction rounded to three decimals as "%.3f" rounds it; a fraction
    // that rounds up to a whole second moves the text on to the next second
    // instead of showing ".000" on the earlier one.
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%.3f", moment - whole);
    auto seconds = static_cast<time_t>(whole);
    if (fraction[0] == '1') {
        seconds += 1;
        fraction[2] = fraction[3] = fraction[4] = '0';
    }
    std::string text = local_time("%Y-%m-%d %H:%M:%S", seconds);
    text += '.';
    text.append(fraction + 2, 3);
    return text;
}

}  // namespace veltra
