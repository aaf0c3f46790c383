#include "runtime/utils/Text.hpp"

#include <cstring>

namespace Utils
{

namespace
{

const char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

std::string bytesToHex(const uint8_t* bytes, size_t length, char separator)
{
    std::string text;
    if (bytes == nullptr || length == 0) {
        return text;
    }
    text.reserve(length * (separator != 0 ? 3 : 2));
    for (size_t i = 0; i < length; ++i) {
        if (separator != 0 && i > 0) {
            text += separator;
        }
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string toHex(const uint8_t* bytes, size_t length)
{
    return bytesToHex(bytes, length, 0);
}

bool isHexString(const char* text, size_t length)
{
    if (text == nullptr || length == 0) {
        return false;
    }
    size_t at = 0;
    for (;;) {
        // Each character is checked for NUL before the next is read, so a
        // text shorter than length is never read past its terminator.
        if (at + 2 > length || hexValue(text[at]) < 0 || hexValue(text[at + 1]) < 0) {
            return false;
        }
        at += 2;
        if (at == length) {
            return true;
        }
        if (text[at] == ':') {
            // A separator only between two pairs: something must follow.
            if (at + 1 >= length || text[at + 1] == '\0') {
                return false;
            }
            ++at;
        }
    }
}

size_t hexToBytes(const char* text, uint8_t* out)
{
    return text == nullptr ? 0 : hexToBytes(text, std::strlen(text), out);
}

size_t hexToBytes(const char* text, size_t length, uint8_t* out)
{
    if (out == nullptr || !isHexString(text, length) || std::memchr(text, ':', length) != nullptr) {
        return 0;
    }
    for (size_t i = 0; i < length / 2; ++i) {
        out[i] = static_cast<uint8_t>((hexValue(text[2 * i]) << 4) | hexValue(text[2 * i + 1]));
    }
    return length / 2;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty()) {
        return text;
    }
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

void crlfToLf(std::string& text)
{
    size_t write = 0;
    for (size_t read = 0; read < text.size(); ++read) {
        if (text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n') {
            continue;
        }
        text[write++] = text[read];
    }
    text.resize(write);
}

} // namespace Utils
