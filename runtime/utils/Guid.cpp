/*
 * Converts 16-byte GUIDs to and from their hexadecimal text, and compares them. Parsing and
 * formatting share one table of digit groups and keep the bytes in the order they appear in the
 * text, so a formatted GUID parses back to the same bytes. No state is kept.
 */
#include "runtime/utils/Guid.hpp"

#include "runtime/utils/Text.hpp"

#include <cstring>

namespace Utils
{

namespace
{

// Offset and length of each hex group inside the 36-character form.
struct GuidGroup
{
    // Counted from the first hex digit, so a leading brace has to be added by the user of the
    // table.
    size_t offset;
    size_t length;
};
// The groups hold 32 digits, or 16 bytes; the gaps at 8, 13, 18 and 23 are the hyphens.
constexpr GuidGroup kGroups[] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};

const char kLowerHex[] = "0123456789abcdef";

} // namespace

bool parseGuid(const char* text, uint8_t out[kGuidBytes])
{
    if (out == nullptr) {
        return false;
    }
    // Cleared first, so a refused text leaves a null GUID and not the caller's old bytes.
    std::memset(out, 0, kGuidBytes);
    if (text == nullptr) {
        return false;
    }
    // strnlen: a text longer than any GUID form is refused without reading
    // all of it.
    const size_t length = strnlen(text, kGuidTextLength + 1);
    if (length != 36 && length != kGuidTextLength) {
        return false;
    }
    const char* start = text;
    if (text[0] == '{') {
        if (length != kGuidTextLength || text[kGuidTextLength - 1] != '}') {
            return false;
        }
        start = text + 1;
    }
    // Decoded aside, so a failure in a later group leaves out zeroed, not half filled.
    uint8_t bytes[kGuidBytes];
    uint8_t* at = bytes;
    for (const GuidGroup& group : kGroups) {
        // hexToBytes refuses ':' separators, which would leave the group
        // short of its bytes.
        if (hexToBytes(start + group.offset, group.length, at) != group.length / 2) {
            return false;
        }
        at += group.length / 2;
    }
    std::memcpy(out, bytes, kGuidBytes);
    return true;
}

bool stringToGuid(const char* text, uint8_t out[kGuidBytes])
{
    return parseGuid(text, out);
}

bool guidToString(const uint8_t guid[kGuidBytes], std::string& out)
{
    // Filling with '-' sets the hyphens in advance; the loop overwrites just the digit positions.
    out.assign(kGuidTextLength, '-');
    out[0] = '{';
    out[kGuidTextLength - 1] = '}';
    size_t position = 1;
    size_t byte = 0;
    for (const GuidGroup& group : kGroups) {
        position = 1 + group.offset;
        for (size_t i = 0; i < group.length / 2; ++i, ++byte) {
            // A null guid is written as the all-zero GUID.
            const uint8_t value = guid != nullptr ? guid[byte] : 0;
            // High half first: 0xA5 gives "a5".
            out[position++] = kLowerHex[value >> 4];
            out[position++] = kLowerHex[value & 0x0F];
        }
    }
    return true;
}

bool formatGuid(const uint8_t guid[kGuidBytes], std::string& out)
{
    return guidToString(guid, out);
}

bool isNullGuid(const uint8_t guid[kGuidBytes])
{
    if (guid == nullptr) {
        return true;
    }
    for (size_t i = 0; i < kGuidBytes; ++i) {
        if (guid[i] != 0) {
            return false;
        }
    }
    return true;
}

int compareGuids(const uint8_t a[kGuidBytes], const uint8_t b[kGuidBytes])
{
    // Neither pointer may be null. Just the sign counts; it gives the same order as comparing the
    // lower-case texts.
    return std::memcmp(a, b, kGuidBytes);
}

// Nothing to swap, since the parser already stores the bytes in text order.
void guidToNetworkOrder(uint8_t[kGuidBytes])
{
}

void guidFromNetworkOrder(uint8_t[kGuidBytes])
{
}

} // namespace Utils
