#pragma once

// The fixed header of a log line, as a pure function of its inputs, so the
// layout can be checked without clocks or threads:
//
//   "YYYY-MM-DD HH:MM:SS.mmm [pid/0xtttttttt-      threadname] L/TagSuffix: "
//
// i.e. printf's "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: "
// written without printf, because it runs for every line.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace LogHeader
{

// Splits a wall-clock time in microseconds since 1970 into whole seconds and
// milliseconds rounded to the nearest integer, halves to the even neighbour;
// 1000 rolls over into the next second (999.6 ms prints as .000 of the next).
void splitWallTime(int64_t wallUs, int64_t* seconds, int* milliseconds);

// "%4d-%02d-%02d %02d:%02d:%02d" of a local time (month 1-12) into out,
// which must hold 24 bytes; returns the length written (without the NUL).
size_t formatDate(char* out, int year, int month, int day, int hour, int minute, int second);

struct Fields
{
    const char* date;        // formatDate's text
    int milliseconds;        // 0..999
    int pid;
    unsigned long threadId;  // the POSIX thread handle
    const char* threadName;  // right-aligned in 16 columns
    char levelLetter;
    const char* tag;         // null prints nothing
    const char* tagSuffix;   // null prints nothing
};

// Writes the header into out (capacity bytes, at least 1), cut to fit and
// always NUL-terminated; returns the length written.
size_t format(char* out, size_t capacity, const Fields& fields);

// vsnprintf's contract and output (glibc's, byte for byte): writes at most
// capacity - 1 bytes and a NUL into out, returns the length the whole text
// needs, negative on a format error.  The conversions log lines use (d i u x
// X o c s p %, with flags, width, precision and the hh h l ll z j t sizes) are
// written here, several times faster than the C library's stream machinery;
// a format with anything else (floating point, %n, %m, positional
// arguments...) goes to vsnprintf whole.  args is spent, as vsnprintf leaves it.
int formatMessage(char* out, size_t capacity, const char* format, va_list args);

} // namespace LogHeader
