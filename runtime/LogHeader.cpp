#include "runtime/LogHeader.hpp"

#include <cstdio>
#include <cstring>

namespace LogHeader
{

void splitWallTime(int64_t wallUs, int64_t* seconds, int* milliseconds)
{
    int64_t wholeSeconds = wallUs / 1000000;
    int64_t micros = wallUs % 1000000;
    if (micros < 0) {
        micros += 1000000;
        wholeSeconds -= 1;
    }
    int64_t ms = micros / 1000;
    const int64_t remainder = micros % 1000;
    if (remainder > 500 || (remainder == 500 && (ms & 1) != 0)) {
        ++ms;
    }
    if (ms >= 1000) {
        ms -= 1000;
        ++wholeSeconds;
    }
    *seconds = wholeSeconds;
    *milliseconds = static_cast<int>(ms);
}

namespace
{

// A bounded appender: writes what fits, keeps room for the NUL.
class Writer
{
public:
    Writer(char* out, size_t capacity) : _out(out), _limit(capacity - 1) {}

    void put(char c)
    {
        if (_length < _limit) {
            _out[_length++] = c;
        }
    }

    void text(const char* s)
    {
        if (s == nullptr) {
            return;
        }
        size_t n = std::strlen(s);
        if (n > _limit - _length) {
            n = _limit - _length;
        }
        std::memcpy(_out + _length, s, n);
        _length += n;
    }

    // Decimal, at least minDigits wide with leading zeros.
    void decimal(int64_t value, int minDigits)
    {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n < minDigits) {
            digits[n++] = '0';
        }
        if (negative) {
            put('-');
        }
        while (n > 0) {
            put(digits[--n]);
        }
    }

    // Lower-case hexadecimal, at least minDigits wide with leading zeros.
    void hex(unsigned long value, int minDigits)
    {
        static const char kHex[] = "0123456789abcdef";
        char digits[2 * sizeof(unsigned long)];
        int n = 0;
        do {
            digits[n++] = kHex[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n < minDigits) {
            put('0');
            --minDigits;
        }
        while (n > 0) {
            put(digits[--n]);
        }
    }

    size_t finish()
    {
        _out[_length] = 0;
        return _length;
    }

    size_t length() const { return _length; }

private:
    char* _out;
    size_t _limit;
    size_t _length = 0;
};

} // namespace

size_t formatDate(char* out, int year, int month, int day, int hour, int minute, int second)
{
    // Years outside 0..9999 never reach a log header in practice; printf
    // keeps the layout for them, and so do we.
    if (year < 0 || year > 9999) {
        return static_cast<size_t>(
            std::snprintf(out, 24, "%4d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second));
    }
    Writer w(out, 24);
    if (year < 1000) {
        // "%4d" pads with blanks, not zeros.
        for (int bound = 1000; bound > 1 && year < bound; bound /= 10) {
            w.put(' ');
        }
        w.decimal(year, 1);
    } else {
        w.decimal(year, 4);
    }
    w.put('-');
    w.decimal(month, 2);
    w.put('-');
    w.decimal(day, 2);
    w.put(' ');
    w.decimal(hour, 2);
    w.put(':');
    w.decimal(minute, 2);
    w.put(':');
    w.decimal(second, 2);
    return w.finish();
}

size_t format(char* out, size_t capacity, const Fields& fields)
{
    if (capacity == 0) {
        return 0;
    }
    Writer w(out, capacity);
    w.text(fields.date);
    w.put('.');
    w.decimal(fields.milliseconds, 3);
    w.text(" [");
    w.decimal(fields.pid, 1);
    w.text("/0x");
    w.hex(fields.threadId, 8);
    w.put('-');
    const char* name = fields.threadName != nullptr ? fields.threadName : "";
    const size_t nameLength = std::strlen(name);
    for (size_t pad = nameLength; pad < 16; ++pad) {
        w.put(' ');
    }
    w.text(name);
    w.text("] ");
    w.put(fields.levelLetter);
    w.put('/');
    w.text(fields.tag);
    w.text(fields.tagSuffix);
    w.text(": ");
    return w.finish();
}

} // namespace LogHeader
