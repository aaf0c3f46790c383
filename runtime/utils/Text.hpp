#pragma once

// Hex text and small text edits shared by every subsystem.  None keeps state,
// logs or throws for bad input: failure shows in the result.
//
// Hex text written by the system is upper case, two digits per byte, most
// significant nibble first.  The hex-pair rule that the readers apply, over a
// text and a length: the length is not 0; from the start the text is one or
// more pairs of hex digits (either case, no NUL), with at most one ':'
// between two pairs, ending right after a pair (a lone digit or a trailing
// ':' fails).

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{

// Two upper-case digits per byte; when separator is not 0 it stands between
// bytes (0A:1B:2C).  Length 0 gives an empty text.
std::string bytesToHex(const uint8_t* bytes, size_t length, char separator);
// bytesToHex without separator.
std::string toHex(const uint8_t* bytes, size_t length);

// The hex-pair rule over the first length characters; false for null.
bool isHexString(const char* text, size_t length);

// Converts a text of plain pairs (no separators) two characters per byte into
// out, which must hold length / 2 bytes; returns that count.  0, with nothing
// written, for a null or empty text, one that breaks the hex-pair rule, and
// one with ':' separators: converting two characters at a time would turn the
// separators into garbage bytes, so such a text is refused instead.
size_t hexToBytes(const char* text, uint8_t* out);
size_t hexToBytes(const char* text, size_t length, uint8_t* out);

// Every occurrence of from replaced by to, scanning left to right; the search
// resumes after each inserted replacement, so inserted text is never searched
// again.  An empty from leaves the text unchanged.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// Every "\r\n" becomes "\n", in place.
void crlfToLf(std::string& text);

} // namespace Utils
