#pragma once

// 16-byte identifiers (GUIDs) and their text.  The bytes are kept in the
// order of their hex pairs in the text (the first three groups are not byte
// swapped); the all-zero GUID means "no identifier".  The system writes the
// 38-character lower-case braced form {0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}.
// No state, no logging, no exceptions; any thread.  New random GUIDs need
// the crypto layer's generator: Utils::newGuidString is in
// secure/SecureUtils.hpp.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{

inline constexpr size_t kGuidBytes = 16;
// Characters of the braced text form, without terminator.
inline constexpr size_t kGuidTextLength = 38;

// Reads the 36-character form, or the 38-character form with braces (a
// 38-character text without a leading brace is read from its start and its
// last two characters ignored).  Digits of either case; the four hyphen
// positions are not examined.  Each group must be plain hex pairs: a ':'
// inside a group fails, since it would leave the group short of bytes.  On
// any failure out is set to 16 zero bytes and the result is false.
bool parseGuid(const char* text, uint8_t out[kGuidBytes]);
// parseGuid under the name the relay and group code use.
bool stringToGuid(const char* text, uint8_t out[kGuidBytes]);

// Writes the 38-character lower-case braced form; always true.
bool guidToString(const uint8_t guid[kGuidBytes], std::string& out);
// guidToString under the name the record writers use.
bool formatGuid(const uint8_t guid[kGuidBytes], std::string& out);

// True when all 16 bytes are zero.
bool isNullGuid(const uint8_t guid[kGuidBytes]);
// Byte-wise comparison of all 16 bytes: negative, zero or positive.
int compareGuids(const uint8_t a[kGuidBytes], const uint8_t b[kGuidBytes]);

// Hooks for platforms whose wire order differs from the text order; on Linux
// the two orders are the same and the bytes are left unchanged.
void guidToNetworkOrder(uint8_t guid[kGuidBytes]);
void guidFromNetworkOrder(uint8_t guid[kGuidBytes]);

} // namespace Utils
