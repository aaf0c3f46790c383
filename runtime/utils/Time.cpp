#include "runtime/utils/Time.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace Utils
{

namespace
{

// Whole seconds since 1970 as nanoseconds, held at the ends of the range.
// Only 1677 to 2262 have a nanosecond count; a record's far-off date (an
// expiry "9999-12-31", a typo) would otherwise wrap round to a time on the
// other side of 1970.
int64_t secondsToNs(time_t seconds)
{
    constexpr int64_t kNsPerSecond = 1000000000LL;
    if (seconds > std::numeric_limits<int64_t>::max() / kNsPerSecond) {
        return std::numeric_limits<int64_t>::max();
    }
    if (seconds < std::numeric_limits<int64_t>::min() / kNsPerSecond) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(seconds) * kNsPerSecond;
}

} // namespace

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNowUs()
{
    return steadyNowNs() / 1000;
}

int64_t steadyNowMs()
{
    return steadyNowNs() / 1000000;
}

int64_t monotonicNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t systemNowMs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1000000;
}

int64_t isoTimeToNs(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    if (strptime(text, "%Y-%m-%dT%H:%M:%S", &fields) == nullptr) {
        return 0;
    }
    fields.tm_isdst = -1;
    fields.tm_gmtoff = 0;
    fields.tm_zone = nullptr;
    return secondsToNs(timegm(&fields));
}

std::string isoTimeFromNs(int64_t ns)
{
    time_t seconds = static_cast<time_t>(ns / 1000000000LL);
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    gmtime_r(&seconds, &fields);
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z",
                  static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                  static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                  static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec));
    return text;
}

int64_t utcTimeToNs(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return secondsToNs(timegm(&fields));
}

std::string durationText(uint64_t seconds)
{
    struct Unit
    {
        uint64_t length;
        const char* name;
    };
    static const Unit units[] = {
        {31536000, "year"}, {604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"},
    };

    std::string text;
    uint64_t rest = seconds;
    for (const Unit& unit : units) {
        if (rest < unit.length) {
            continue;
        }
        uint64_t count = rest / unit.length;
        rest %= unit.length;
        char piece[64];
        std::snprintf(piece, sizeof(piece), "%lu %s%s", static_cast<unsigned long>(count), unit.name,
                      count == 1 ? "" : "s");
        if (!text.empty()) {
            text += ", ";
        }
        text += piece;
    }
    return text;
}

} // namespace Utils
