#pragma once

// Clocks and time texts.  Intervals, time-outs and task timing use the
// monotonic (steady) clock; stamps in records and reports use the wall clock.
// All readers are one clock read and a division: they run per packet.

#include <cstdint>
#include <string>

namespace Utils
{

// Monotonic clock since an unspecified start.
int64_t steadyNowNs();
int64_t steadyNowUs();
int64_t steadyNowMs();
// CLOCK_MONOTONIC read directly: seconds x 1000 + nanoseconds / 1e6.
int64_t monotonicNowMs();

// Wall clock, milliseconds since 1970-01-01T00:00:00Z.
int64_t systemNowMs();

// Reads "%Y-%m-%dT%H:%M:%S" (no fraction, no zone) as UTC; nanoseconds since
// 1970.  A text that does not match the layout gives 0.  Times after
// 2262-04-11T23:47:16 give INT64_MAX and times before 1677-09-21T00:12:44
// INT64_MIN: nanoseconds cannot count that far.
int64_t isoTimeToNs(const char* text);

// "YYYY-MM-DDTHH:MM:SS.000Z" in UTC; the fraction is always .000.
std::string isoTimeFromNs(int64_t ns);

// UTC calendar fields (month 1-12) as nanoseconds since 1970; out-of-range
// fields are normalised the way the C library's UTC conversion does.  Held
// at INT64_MAX or INT64_MIN outside the range nanoseconds can count, as above.
int64_t utcTimeToNs(int year, int month, int day, int hour, int minute, int second);

// "1 week, 1 day, 1 hour, 1 minute, 1 second"; empty for 0.
std::string durationText(uint64_t seconds);

} // namespace Utils
