/*
 * Turns times, header fields and printf-style messages into text in the caller's buffers, keeping
 * no state between calls. For a header, splitWallTime yields seconds and milliseconds, formatDate
 * writes the date, and format joins that text with the other fields through a Writer, whose length
 * stops at the end of the buffer. For a message, formatMessage has formatCommon parse the format
 * and pass numbers and text to writeInteger and writePadded, over a MessageWriter that goes on
 * counting past the end. When formatCommon gives up, vsnprintf starts the message again with a
 * saved copy of the arguments.
 */
#include "runtime/LogHeader.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace LogHeader
{

void splitWallTime(int64_t wallUs, int64_t* seconds, int* milliseconds)
{
    int64_t wholeSeconds = wallUs / 1000000;
    int64_t micros = wallUs % 1000000;
    // Division truncates toward zero, so a time before 1970 can leave a negative rest; borrowing a
    // second brings it into 0..999999. For -1 this gives second -1 and 999999 micros, which the
    // rounding below turns into second 0, millisecond 0.
    if (micros < 0) {
        micros += 1000000;
        wholeSeconds -= 1;
    }
    int64_t ms = micros / 1000;
    const int64_t remainder = micros % 1000;
    // A half goes up only from an odd millisecond: 2500 us stays at 2, 3500 us becomes 4.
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
    // capacity must be at least 1, since 0 would wrap _limit to the largest size_t. format returns
    // early for 0, and formatDate passes 24.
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
        // _length never passes _limit, so the difference is the room left and cannot wrap.
        if (n > _limit - _length) {
            n = _limit - _length;
        }
        std::memcpy(_out + _length, s, n);
        _length += n;
    }

    // Decimal, at least minDigits wide with leading zeros.
    void decimal(int64_t value, int minDigits)
    {
        // A 64-bit magnitude needs at most 20 digits, but the padding zeros are stored here too,
        // so minDigits must not exceed 24.
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        // Negating after the cast to unsigned also works for INT64_MIN, whose magnitude does not
        // fit in int64_t.
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        // Digits are held lowest first, so zeros appended here come out in front: 7 with minDigits
        // 3 is stored as 7, 0, 0 and written as 007.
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
        // The zeros are written at once instead of stored, so minDigits may exceed the array. 0x1f
        // with minDigits 8 gives six zeros, then 1f.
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
        // _limit leaves one byte for this NUL even when the text was cut.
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
    // Year 987 gets one blank and year 5 three. Year 0 also gets three, because the loop ends at
    // bound 1 and leaves the last column to its digit.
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
    // Not even a NUL fits, and the Writer needs a capacity of at least 1.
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
    // Padding fills up to 16 columns, so a null name becomes 16 blanks. A longer name is not
    // shortened and shifts the rest of the header to the right.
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

namespace LogHeader
{

namespace
{

// Appends to a bounded buffer and counts what did not fit, as vsnprintf does.
class MessageWriter
{
public:
    // With capacity 0 the limit is 0, so nothing is stored and the calls only measure the text.
    MessageWriter(char* out, size_t capacity) : _out(out), _limit(capacity > 0 ? capacity - 1 : 0) {}

    void put(char c)
    {
        if (_length < _limit) {
            _out[_length] = c;
        }
        // Counted even when the byte is dropped, because formatMessage returns the length the
        // whole text needs.
        ++_length;
    }

    void repeat(char c, size_t n)
    {
        // Once _length has passed _limit the subtraction below would wrap, so this test must come
        // first.
        if (_length < _limit) {
            const size_t fits = std::min(n, _limit - _length);
            std::memset(_out + _length, c, fits);
        }
        _length += n;
    }

    void bytes(const char* s, size_t n)
    {
        if (_length < _limit) {
            const size_t fits = std::min(n, _limit - _length);
            std::memcpy(_out + _length, s, fits);
        }
        _length += n;
    }

    size_t length() const { return _length; }

    void finish(size_t capacity)
    {
        if (capacity > 0) {
            // With capacity 8, a 5-byte text gets its NUL at index 5 and a 20-byte text at index
            // 7, the last byte.
            _out[std::min(_length, _limit)] = 0;
        }
    }

private:
    char* _out;
    size_t _limit;
    size_t _length = 0;
};

// What stands between the percent sign and the size. formatCommon starts a fresh one for each
// conversion, so flags do not carry over. Width 0 means none, while precision 0 differs from none:
// it prints no digits for a zero value.
struct Spec
{
    bool left = false;       // '-'
    bool zero = false;       // '0'
    bool plus = false;       // '+'
    bool space = false;      // ' '
    bool alternate = false;  // '#'
    int width = 0;
    int precision = -1;  // none
};

// An integer conversion as printf writes it: sign or prefix, zeros up to
// the precision, padding up to the width.
void writeInteger(MessageWriter& w, const Spec& spec, uint64_t magnitude, bool negative, char conversion)
{
    // Octal is the longest case, with 22 digits for 64 bits. Zeros from the precision are not
    // stored here, so a large precision cannot overrun the array. A zero magnitude stores no digit
    // at all.
    char digits[24];
    int n = 0;
    if (conversion == 'x' || conversion == 'X') {
        const char* hex = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (uint64_t v = magnitude; v != 0; v >>= 4) {
            digits[n++] = hex[v & 0xF];
        }
    } else if (conversion == 'o') {
        for (uint64_t v = magnitude; v != 0; v >>= 3) {
            digits[n++] = static_cast<char>('0' + (v & 7));
        }
    } else {
        for (uint64_t v = magnitude; v != 0; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
        }
    }
    // The digits printed: at least the precision; one 0 for a zero value
    // unless the precision is 0.
    int minimum = spec.precision >= 0 ? spec.precision : 1;
    // For 8 the digits are 10 and n is 2, so the minimum becomes 3 and 010 is printed. When the
    // precision already forces a leading zero, none is added. A zero value with precision 0 still
    // prints one 0.
    if (conversion == 'o' && spec.alternate && minimum <= n) {
        minimum = n + 1;  // '#' makes the first digit a 0
    }
    const int zeros = minimum > n ? minimum - n : 0;

    char prefix[2];
    int prefixLength = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative) {
            prefix[prefixLength++] = '-';
        } else if (spec.plus) {
            prefix[prefixLength++] = '+';
        } else if (spec.space) {
            prefix[prefixLength++] = ' ';
        }
    } else if ((conversion == 'x' || conversion == 'X') && spec.alternate && magnitude != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = conversion;
    }

    // For 42, "%+06d" has a body of 3 and a padding of 3, giving +00042. "%6.4d" has two precision
    // zeros, a body of 4 and two blanks in front of 0042.
    const int body = prefixLength + zeros + n;
    const int padding = spec.width > body ? spec.width - body : 0;
    // The 0 flag pads with zeros after the sign, unless left-justified or a
    // precision is given.
    const bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    // Blanks must come before the sign or prefix and padding zeros after it, hence the two
    // separate places.
    if (!spec.left && !zeroPad) {
        w.repeat(' ', static_cast<size_t>(padding));
    }
    w.bytes(prefix, static_cast<size_t>(prefixLength));
    if (zeroPad) {
        w.repeat('0', static_cast<size_t>(padding));
    }
    w.repeat('0', static_cast<size_t>(zeros));
    while (n > 0) {
        w.put(digits[--n]);
    }
    if (spec.left) {
        w.repeat(' ', static_cast<size_t>(padding));
    }
}

void writePadded(MessageWriter& w, const Spec& spec, const char* text, size_t length)
{
    // The comparison comes before the subtraction, so text longer than the width gets no padding
    // instead of a wrapped count. The text is never cut here; a precision has already limited
    // length. The zero flag has no effect, as padding is blanks.
    const size_t padding =
        spec.width > 0 && static_cast<size_t>(spec.width) > length ? static_cast<size_t>(spec.width) - length : 0;
    if (!spec.left) {
        w.repeat(' ', padding);
    }
    w.bytes(text, length);
    if (spec.left) {
        w.repeat(' ', padding);
    }
}

// The length modifier, which decides the type va_arg reads. A wrong type would spoil this value
// and could misplace the arguments after it.
enum class Size
{
    plain,
    hh,
    h,
    l,
    ll,
    z,
    j,
    t,
};

// Beyond this a width or precision is the C library's business.
constexpr int kLargestField = 100000;

// Formats what it can; false (args partly consumed) at the first conversion
// it leaves to the C library.
bool formatCommon(MessageWriter& w, const char* format, va_list args)
{
    const char* p = format;
    for (;;) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            w.bytes(p, std::strlen(p));
            return true;
        }
        // Literal text up to the percent sign is copied in one piece.
        w.bytes(p, static_cast<size_t>(percent - p));
        p = percent + 1;

        Spec spec;
        for (;; ++p) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '0') {
                spec.zero = true;
            } else if (*p == '+') {
                spec.plus = true;
            } else if (*p == ' ') {
                spec.space = true;
            } else if (*p == '#') {
                spec.alternate = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            const int width = va_arg(args, int);
            // Checked before the sign is dropped, since negating INT_MIN would overflow.
            if (width < -kLargestField || width > kLargestField) {
                return false;
            }
            // A negative width argument means left-justified: -8 acts as the '-' flag with width
            // 8.
            if (width < 0) {
                spec.left = true;
            }
            spec.width = width < 0 ? -width : width;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                // Testing before each further digit keeps the product within int: the largest
                // value reached is 100000 * 10 + 9. The test after the precision catches a last
                // digit that went over the limit.
                if (spec.width > kLargestField) {
                    return false;
                }
                spec.width = spec.width * 10 + (*p++ - '0');
            }
            // In "%1$d" the 1 has been read as a width by now; the '$' shows that it was an
            // argument number.
            if (*p == '$') {
                return false;  // positional arguments
            }
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                const int precision = va_arg(args, int);
                if (precision > kLargestField) {
                    return false;
                }
                // A negative precision argument counts as no precision at all, not as 0.
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                // A point without digits means precision 0, so "%.s" prints an empty string.
                spec.precision = 0;
                while (*p >= '0' && *p <= '9') {
                    if (spec.precision > kLargestField) {
                        return false;
                    }
                    spec.precision = spec.precision * 10 + (*p++ - '0');
                }
            }
        }
        if (spec.width > kLargestField || spec.precision > kLargestField) {
            return false;
        }
        Size size = Size::plain;
        if (*p == 'h') {
            ++p;
            size = Size::h;
            if (*p == 'h') {
                ++p;
                size = Size::hh;
            }
        } else if (*p == 'l') {
            ++p;
            size = Size::l;
            if (*p == 'l') {
                ++p;
                size = Size::ll;
            }
        } else if (*p == 'z') {
            ++p;
            size = Size::z;
        } else if (*p == 'j') {
            ++p;
            size = Size::j;
        } else if (*p == 't') {
            ++p;
            size = Size::t;
        }
        const bool plainSpec = size == Size::plain && spec.width == 0 && spec.precision < 0 && !spec.left &&
                               !spec.zero && !spec.plus && !spec.space && !spec.alternate;

        const char conversion = *p;
        // The format ended inside a conversion, as in "100%". This must be tested before p moves
        // on, or the scan would run past the NUL.
        if (conversion == 0) {
            return false;
        }
        ++p;
        switch (conversion) {
        case '%':
            if (!plainSpec) {
                return false;
            }
            w.put('%');
            break;
        case 'd':
        case 'i': {
            int64_t value = 0;
            // Types narrower than int arrive promoted to int, so hh and h read an int and narrow
            // it afterwards: 300 with "%hhd" prints 44.
            switch (size) {
            case Size::plain: value = va_arg(args, int); break;
            case Size::hh: value = static_cast<signed char>(va_arg(args, int)); break;
            case Size::h: value = static_cast<short>(va_arg(args, int)); break;
            case Size::l: value = va_arg(args, long); break;
            case Size::ll: value = va_arg(args, long long); break;
            case Size::z: value = va_arg(args, ssize_t); break;
            case Size::j: value = va_arg(args, intmax_t); break;
            case Size::t: value = va_arg(args, ptrdiff_t); break;
            }
            const bool negative = value < 0;
            const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            writeInteger(w, spec, magnitude, negative, conversion);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t value = 0;
            switch (size) {
            case Size::plain: value = va_arg(args, unsigned int); break;
            case Size::hh: value = static_cast<unsigned char>(va_arg(args, unsigned int)); break;
            case Size::h: value = static_cast<unsigned short>(va_arg(args, unsigned int)); break;
            case Size::l: value = va_arg(args, unsigned long); break;
            case Size::ll: value = va_arg(args, unsigned long long); break;
            case Size::z: value = va_arg(args, size_t); break;
            case Size::j: value = va_arg(args, uintmax_t); break;
            case Size::t: value = static_cast<uint64_t>(va_arg(args, ptrdiff_t)); break;
            }
            writeInteger(w, spec, value, false, conversion);
            break;
        }
        case 'c': {
            if (size != Size::plain) {
                return false;  // wide characters
            }
            // The length is passed explicitly, so a NUL character is written and counted like any
            // other byte.
            const char c = static_cast<char>(va_arg(args, int));
            writePadded(w, spec, &c, 1);
            break;
        }
        case 's': {
            if (size != Size::plain) {
                return false;
            }
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                return false;  // "(null)" or nothing, by the precision: the C library's rules
            }
            // With a precision the text need not be NUL-terminated, so strnlen reads no further
            // than that many bytes.
            const size_t length =
                spec.precision >= 0 ? ::strnlen(text, static_cast<size_t>(spec.precision)) : std::strlen(text);
            writePadded(w, spec, text, length);
            break;
        }
        case 'p': {
            if (!plainSpec) {
                return false;
            }
            const void* pointer = va_arg(args, const void*);
            if (pointer == nullptr) {
                w.bytes("(nil)", 5);
            } else {
                // The '#' flag supplies the 0x prefix, which writeInteger omits for zero; null was
                // handled above.
                Spec hex;
                hex.alternate = true;
                writeInteger(w, hex, reinterpret_cast<uintptr_t>(pointer), false, 'x');
            }
            break;
        }
        default:
            // Output written so far may stay in the buffer, because formatMessage then has
            // vsnprintf write the text again from the start.
            return false;
        }
    }
}

} // namespace

int formatMessage(char* out, size_t capacity, const char* format, va_list args)
{
    va_list whole;
    // Copied before formatCommon reads any argument, because a failed attempt has already consumed
    // some of args and vsnprintf needs them from the first.
    va_copy(whole, args);
    MessageWriter w(out, capacity);
    // The length must also fit the int result; a longer text is left to vsnprintf.
    if (format != nullptr && formatCommon(w, format, args) && w.length() <= INT32_MAX) {
        va_end(whole);
        w.finish(capacity);
        return static_cast<int>(w.length());
    }
    const int result = std::vsnprintf(out, capacity, format, whole);
    va_end(whole);
    return result;
}

} // namespace LogHeader
