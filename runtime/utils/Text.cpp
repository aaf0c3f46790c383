/*
 * Provides text and byte helpers: trimming, replacing, expanding environment references,
 * splitting, key lookup, bounded copying, masking, hex and binary forms, and a CRC. Replacement
 * works in two steps, counting the matches first so that the result is sized once and then
 * building it; a per-thread counter records the work done. Environment expansion repeats the
 * length-limited replacement, one distinct reference per pass. Hex decoding first validates the
 * whole text, so its output is written completely or left untouched.
 */
#include "runtime/utils/Text.hpp"

#include "runtime/utils/Env.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace Utils
{

namespace
{

const char kHexDigits[] = "0123456789ABCDEF";


// The C library's white space: tab to carriage return, and space.
bool isWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80 and matches, while the lead
// byte 0xC3 gives 0xC0 and does not.
bool isContinuationByte(char c)
{
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// An environment value is cut to this many characters before it replaces
// its reference.
constexpr size_t kMaxEnvValueLength = 511;

} // namespace

std::string& trimLeft(std::string& text, const char* chars)
{
    if (chars == nullptr) {
        return text;
    }
    size_t first = text.find_first_not_of(chars);
    // No character outside the set means the whole text goes. An empty set finds position 0 and
    // removes nothing.
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string& trimRight(std::string& text, const char* chars)
{
    if (chars == nullptr) {
        return text;
    }
    size_t last = text.find_last_not_of(chars);
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string& trim(std::string& text, const char* chars)
{
    // Trimming the right end first leaves fewer characters to move when the front is erased.
    return trimLeft(trimRight(text, chars), chars);
}

namespace
{
// Characters handled by the latest replacement on this thread. replaceAll and replaceAllWithin
// restart it at 0, and the counting and building steps add to it.
thread_local size_t tReplaceWork = 0;

// Occurrences of from in text, left to right, not overlapping.
size_t countOccurrences(const std::string& text, const std::string& from)
{
    size_t count = 0;
    // from must not be empty, or the search would find the same position for ever; both callers
    // rule that out. Matches do not overlap: "aa" occurs once in "aaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) {
        ++count;
    }
    tReplaceWork += text.size();
    return count;
}

// Copies text into result with every occurrence replaced; result was sized
// for it, so nothing is moved twice.
void replaceInto(const std::string& text, const std::string& from, const std::string& to, size_t resultLength,
                 std::string& result)
{
    // The result is built apart because callers pass the same string as text and result; writing
    // into it directly would destroy the source during the copy.
    std::string built;
    built.reserve(resultLength);
    size_t copied = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, copied)) {
        built.append(text, copied, at - copied);
        built.append(to);
        copied = at + from.size();
    }
    built.append(text, copied, std::string::npos);
    // Counted before the move, while text is still intact. Replacing "a" by "bb" in "aXa" adds 3 +
    // 5 here to the 3 from counting, 11 in all.
    tReplaceWork += text.size() + built.size();
    result = std::move(built);
}
} // namespace

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    tReplaceWork = 0;
    if (from.empty()) {
        return text;
    }
    const size_t count = countOccurrences(text, from);
    if (count == 0) {
        return text;
    }
    // For "a,b,c" with "," replaced by ", " this is 5 - 2 + 4 = 7 characters.
    replaceInto(text, from, to, text.size() - count * from.size() + count * to.size(), text);
    return text;
}

bool replaceAllWithin(const std::string& text, const std::string& from, const std::string& to, size_t maxLength,
                      std::string& result)
{
    tReplaceWork = 0;
    const size_t count = from.empty() ? 0 : countOccurrences(text, from);
    // Compared without forming count * to.size(), which could overflow.
    const size_t kept = text.size() - count * from.size();
    // The first test keeps maxLength - kept from wrapping, and count > 0 guards the division. With
    // 7 characters kept, 3 matches and a limit of 20, (20 - 7) / 3 is 4: a replacement of 4
    // characters gives 19 and passes, one of 5 would give 22 and is refused. On refusal result is
    // untouched.
    if (kept > maxLength || (count > 0 && to.size() > (maxLength - kept) / count)) {
        return false;
    }
    if (count == 0) {
        result = text;
        return true;
    }
    replaceInto(text, from, to, kept + count * to.size(), result);
    return true;
}

namespace TextDetail
{
size_t lastReplaceWorkForTest()
{
    return tReplaceWork;
}
} // namespace TextDetail

void crlfToLf(std::string& text)
{
    size_t write = 0;
    for (size_t read = 0; read < text.size(); ++read) {
        // Only a CR directly before an LF is dropped; a lone one stays. write never overtakes
        // read, so the text can be rewritten in place.
        if (text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n') {
            continue;
        }
        text[write++] = text[read];
    }
    text.resize(write);
}

// Each pass takes the first reference and replaces every copy of it. The length limit rises to the
// current length for a text already above it, so replacements that do not lengthen such a text
// still go through.
std::string expandEnvironmentReferences(const char* text)
{
    static const std::string kOpen = "$@{";
    if (text == nullptr) {
        return {};
    }
    std::string result = text;
    // Every pass restarts at the start of the text so that references a
    // value brings in are expanded too; a value that leads back to its own
    // reference would otherwise loop for ever (or double the text each
    // pass), hence both bounds.
    for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
        size_t open = result.find(kOpen);
        if (open == std::string::npos) {
            break;
        }
        size_t close = result.find('}', open + kOpen.size());
        // Without a brace after the first opening, no later reference can be closed either, so
        // stopping loses nothing.
        if (close == std::string::npos) {
            break;
        }
        const std::string reference = result.substr(open, close + 1 - open);
        // For "$@{HOME}" the reference has 8 characters; less the 3 of the opening and the closing
        // brace, the name has 4.
        const std::string name = reference.substr(kOpen.size(), reference.size() - kOpen.size() - 1);
        std::string value;
        // An empty name is never looked up; "$@{}" is simply removed.
        if (!name.empty()) {
            value = getEnvString(name.c_str(), "");
            if (value.size() > kMaxEnvValueLength) {
                value.resize(kMaxEnvValueLength);
            }
        }
        // A replacement that would pass the limit is not made; the text
        // keeps the reference as written.
        if (!replaceAllWithin(result, reference, value, std::max(kMaxExpandedLength, result.size()), result)) {
            break;
        }
    }
    return result;
}

// Works on ASCII letters alone, whatever the locale, so the bytes of multi-byte characters stay as
// they are.
std::string toLowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string sanitizeName(const char* name)
{
    if (name == nullptr) {
        return {};
    }
    std::string result = name;
    for (char& c : result) {
        // Bytes above 0x7F fail this test whether char is signed or not, so a two-byte character
        // becomes two underscores and the length never changes.
        const bool printable = c > ' ' && c <= '~';
        if (!printable || c == ',' || c == '/' || c == ';' || c == '\\') {
            c = '_';
        }
    }
    return result;
}

std::vector<std::string> split(const std::string& text, const char* delimiters, bool reversed)
{
    std::vector<std::string> tokens;
    // With no delimiters the whole text comes back as one token.
    const char* delims = delimiters != nullptr ? delimiters : "";
    size_t at = 0;
    while (at < text.size()) {
        // Runs of delimiters are skipped together, so "a,,b" gives two tokens and never an empty
        // one.
        size_t start = text.find_first_not_of(delims, at);
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find_first_of(delims, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        tokens.emplace_back(text, start, end - start);
        at = end;
    }
    if (reversed) {
        std::reverse(tokens.begin(), tokens.end());
    }
    return tokens;
}

std::vector<std::string> splitCommaList(const char* text)
{
    std::vector<std::string> tokens;
    if (text == nullptr) {
        return tokens;
    }
    const char* at = text;
    for (;;) {
        const char* end = std::strchr(at, ',');
        size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        std::string token(at, length);
        // Only leading spaces go: "a , b" gives "a " and "b". An entry of nothing but spaces
        // becomes empty and is left out.
        trimLeft(token, " ");
        if (!token.empty()) {
            tokens.push_back(std::move(token));
        }
        if (end == nullptr) {
            break;
        }
        at = end + 1;
    }
    return tokens;
}

// Entries must match exactly, case included; an empty list shares nothing. Each entry of a may
// scan all of b, so this suits short lists.
bool haveCommonEntry(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (const std::string& entry : a) {
        if (std::find(b.begin(), b.end(), entry) != b.end()) {
            return true;
        }
    }
    return false;
}

// Looks for the first occurrence of key, ignoring case, then for '=' and a value. found reports
// the key alone, so it can be true while the result is 0 because no '=' or value follows.
size_t findKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found)
{
    if (found != nullptr) {
        *found = false;
    }
    if (text == nullptr || key == nullptr || *key == 0 || out == nullptr) {
        return 0;
    }
    const size_t keyLength = std::strlen(key);
    const char* match = nullptr;
    for (const char* at = text; *at != 0; ++at) {
        size_t i = 0;
        // The test for the terminator stops a partial match at the end of the text before anything
        // beyond it is read.
        while (i < keyLength && at[i] != 0 &&
               std::tolower(static_cast<unsigned char>(at[i])) == std::tolower(static_cast<unsigned char>(key[i]))) {
            ++i;
        }
        if (i == keyLength) {
            match = at;
            break;
        }
    }
    if (match == nullptr) {
        return 0;
    }
    if (found != nullptr) {
        *found = true;
    }
    const char* at = match + keyLength;
    while (isWhiteSpace(*at)) {
        ++at;
    }
    if (*at != '=') {
        return 0;
    }
    ++at;
    while (isWhiteSpace(*at)) {
        ++at;
    }
    if (*at == 0) {
        return 0;
    }
    const char* end;
    // A quoted value runs to the same kind of quote, so it may hold spaces, ';' and ','. From name
    // = "a; b" come the 4 characters a; b. Without a closing quote it runs to the end of the text.
    if (*at == '"' || *at == '\'') {
        const char quote = *at++;
        end = std::strchr(at, quote);
        if (end == nullptr) {
            end = at + std::strlen(at);
        }
    } else {
        end = at;
        while (*end != 0 && !isWhiteSpace(*end) && *end != ';' && *end != ',') {
            ++end;
        }
    }
    // A value longer than outSize is cut and no terminator is written, so the caller must go by
    // the returned count.
    const size_t count = std::min(static_cast<size_t>(end - at), outSize);
    std::memcpy(out, at, count);
    return count;
}

char* copyUtf8Truncated(char* dst, const char* src, size_t dstSize, bool terminate)
{
    if (dst == nullptr || dstSize == 0) {
        return dst;
    }
    // strnlen stops at dstSize, so a result equal to dstSize means that no terminator was found in
    // that range and the text must be cut.
    size_t length = src != nullptr ? strnlen(src, dstSize) : 0;
    if (length == dstSize) {
        // The text does not fit: cut at the last character start that leaves
        // room for the terminator, so no multi-byte character is split.
        size_t at = dstSize - 1;
        // src[at] is the first byte left out, so the cut is right once that byte starts a
        // character. For the bytes 61 C3 A9 and dstSize 3, at moves from 2 to 1 and only 61 is
        // copied.
        while (at > 0 && isContinuationByte(src[at])) {
            --at;
        }
        length = isContinuationByte(src[at]) ? 0 : at;
    }
    if (length > 0) {
        // memmove allows source and destination to overlap.
        std::memmove(dst, src, length);
    }
    if (terminate) {
        // length is at most dstSize - 1 here, so the terminator always fits.
        dst[length] = 0;
    }
    return dst;
}

std::string maskText(const std::string& text)
{
    const size_t n = text.size();
    size_t keepFront;
    size_t keepBack = 0;
    // The limits keep the two visible ends from overlapping: 10 characters show 4 and hide 6,
    // while 16 show 4 at each end and hide 8. The masked text keeps its length.
    if (n < 8) {
        keepFront = std::min<size_t>(n, 2);
    } else if (n < 16) {
        keepFront = 4;
    } else {
        keepFront = 4;
        keepBack = 4;
    }
    std::string masked(text);
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(keepFront),
              masked.end() - static_cast<std::ptrdiff_t>(keepBack), '*');
    return masked;
}

// The terminator gives -1 like any other non-digit, which is what lets isHexString stop at the end
// of a short text.
int hexDigitValue(char c)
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

std::string bytesToHex(const uint8_t* bytes, size_t length, char separator)
{
    std::string text;
    if (bytes == nullptr || length == 0) {
        return text;
    }
    // Three bytes need 8 characters with a separator and 6 without. Length 0 has already returned,
    // so the subtraction cannot wrap.
    text.resize(separator != 0 ? length * 3 - 1 : length * 2);
    char* out = text.data();
    for (size_t i = 0; i < length; ++i) {
        if (separator != 0 && i > 0) {
            *out++ = separator;
        }
        *out++ = kHexDigits[bytes[i] >> 4];
        *out++ = kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string toHex(const uint8_t* bytes, size_t length)
{
    return bytesToHex(bytes, length, 0);
}

// Accepts whole pairs only: "ABCD" and "AB:CD" pass, "ABC" and "A:BC" fail.
bool isHexString(const char* text, size_t length)
{
    if (text == nullptr || length == 0) {
        return false;
    }
    size_t at = 0;
    for (;;) {
        // Each character is checked for NUL before the next is read, so a
        // text shorter than length is never read past its terminator.
        if (at + 2 > length || hexDigitValue(text[at]) < 0 || hexDigitValue(text[at + 1]) < 0) {
            return false;
        }
        at += 2;
        if (at == length) {
            return true;
        }
        // One ':' may stand between two pairs; a trailing one fails.
        if (text[at] == ':') {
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
    // The order matters: isHexString rejects a null text before memchr reads it. Refusing ':'
    // leaves pure pairs, so the loop can step by two. out needs room for length / 2 bytes.
    if (out == nullptr || !isHexString(text, length) || std::memchr(text, ':', length) != nullptr) {
        return 0;
    }
    for (size_t i = 0; i < length / 2; ++i) {
        // "1F" gives 1 shifted left by 4, plus 15, which is 31.
        out[i] = static_cast<uint8_t>((hexDigitValue(text[2 * i]) << 4) | hexDigitValue(text[2 * i + 1]));
    }
    return length / 2;
}

const char* byteToBinaryText(uint8_t byte)
{
    // One buffer per thread: a shared static one would let two threads
    // overwrite each other's digits.
    thread_local char buffer[9];
    for (int bit = 0; bit < 8; ++bit) {
        // The highest bit comes first: 5 gives "00000101".
        buffer[bit] = (byte & (0x80 >> bit)) != 0 ? '1' : '0';
    }
    // The next call on the same thread overwrites this text, so a caller that keeps it must copy
    // it.
    buffer[8] = 0;
    return buffer;
}

std::string bytesToBinaryText(const uint8_t* bytes, size_t length)
{
    std::string text;
    if (bytes == nullptr || length == 0) {
        return text;
    }
    text.reserve(length * 9);
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) {
            text += ' ';
        }
        // The digits are copied at once, before the next call reuses the thread's buffer.
        text.append(byteToBinaryText(bytes[i]), 8);
    }
    return text;
}

void invertBytes(uint8_t* bytes, size_t length)
{
    if (bytes == nullptr) {
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(~bytes[i]);
    }
}

namespace
{
constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // Each step shifts one bit out and applies the polynomial when that bit was set. Entry
            // 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth makes it
            // 0x1021.
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = makeCrc16Table();
} // namespace

uint16_t crc16Ccitt(const uint8_t* bytes, size_t length)
{
    // The start value is also the result for a null or empty input.
    uint16_t crc = 0xFFFF;
    if (bytes == nullptr) {
        return crc;
    }
    for (size_t i = 0; i < length; ++i) {
        // The table stands for eight single-bit steps: the register's high byte combined with the
        // next input byte selects the entry, and the low byte moves up.
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

} // namespace Utils
