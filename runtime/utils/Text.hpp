#pragma once

// Plain text helpers, hex and binary forms of bytes and two checksums shared
// by every subsystem.  None keeps state between calls (but see
// byteToBinaryText), logs or throws for bad input: failure shows in the
// result (false, 0, an empty text or list).  Every function may be called
// from any thread.
//
// Hex text written by the system is upper case, two digits per byte, most
// significant nibble first.  The hex-pair rule that the readers apply, over a
// text and a length: the length is not 0; from the start the text is one or
// more pairs of hex digits (either case, no NUL), with at most one ':'
// between two pairs, ending right after a pair (a lone digit or a trailing
// ':' fails).
//
// Base64 is in Base64.hpp, GUIDs in Guid.hpp; random bytes and SHA-256 need
// the crypto layer and are in secure/SecureUtils.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils
{

// ---- Trimming, replacing and cleaning ------------------------------------

// Removes leading (trimLeft), trailing (trimRight) or both (trim) characters
// that occur in chars, in place; returns the text.  A text made only of such
// characters becomes empty; null chars removes nothing.
std::string& trimLeft(std::string& text, const char* chars);
std::string& trimRight(std::string& text, const char* chars);
std::string& trim(std::string& text, const char* chars);

// Every occurrence of from replaced by to, scanning left to right; the search
// resumes after each inserted replacement, so inserted text is never searched
// again.  An empty from leaves the text unchanged.  The result is built in
// one pass, so the work grows with the lengths of text and result, not with
// their product.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// replaceAll with a limit: false, result untouched, when the replaced text
// would be longer than maxLength characters (the occurrences are counted
// before anything is built); otherwise true with the replaced text in
// result.  For texts that come from files and grow with each occurrence.
bool replaceAllWithin(const std::string& text, const std::string& from, const std::string& to, size_t maxLength,
                      std::string& result);

// Every "\r\n" becomes "\n", in place.
void crlfToLf(std::string& text);

// Expands each reference "$@{NAME}" to the environment variable NAME (cut to
// its first 511 characters; unset or an empty NAME expands to nothing).
// References that a value brings in are expanded too.  A reference without
// its closing brace, and whatever follows it, stays as written.  A value
// that leads back to its own reference would expand without end, so the
// expansion stops after kMaxExpansionPasses references, or before a
// replacement would make the text longer than kMaxExpandedLength; what is
// left unexpanded then stays as written.  Null gives an empty text.  Reads
// the process environment: must not race with code that changes it.
std::string expandEnvironmentReferences(const char* text);
inline constexpr int kMaxExpansionPasses = 256;
inline constexpr size_t kMaxExpandedLength = 65536;

// Keeps printable, non-space ASCII except ',', '/', ';' and '\\'; every other
// byte becomes '_'.  Null gives an empty text.
std::string sanitizeName(const char* name);

// The text with ASCII 'A'..'Z' lowered; every other byte as it was.
std::string toLowerAscii(std::string_view text);

// ---- Splitting and searching ----------------------------------------------

// Tokens separated by runs of any of the delimiter characters; empty tokens
// never appear.  reversed gives the tokens in reverse order.  Null
// delimiters give the whole text as one token (none when it is empty).
std::vector<std::string> split(const std::string& text, const char* delimiters, bool reversed);

// Tokens separated by ','; leading spaces of each token are removed
// (trailing ones stay); empty tokens are skipped.  Null or empty: no tokens.
std::vector<std::string> splitCommaList(const char* text);

// True when some entry of a equals (exactly) some entry of b.
bool haveCommonEntry(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Finds "key = value" in text: the first occurrence of key, compared without
// regard to case and possibly inside a longer word, sets *found (when found
// is not null).  After it, optional white space, '=', optional white space,
// then the value: up to the matching quote when it opens with '"' or '\''
// (quotes not copied; an unclosed quote runs to the end), else up to white
// space, ';', ',' or the end.  Copies at most outSize characters to out and
// writes no NUL: returns the count copied, so the caller terminates there.
// 0 when the key is missing, not followed by '=', or has nothing after it
// (later occurrences are not tried).  Null text, key or out, or an empty
// key: 0 and not found.
size_t findKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found);

// ---- Bounded copies and masking ------------------------------------------

// Copies as much of src as fits in fewer than dstSize bytes without
// splitting a UTF-8 character (at most dstSize - 1 bytes), then a NUL when
// terminate is set.  dstSize 0 writes nothing; null src copies nothing.
// Returns dst.
char* copyUtf8Truncated(char* dst, const char* src, size_t dstSize, bool terminate);

// A text of the same length with most of it replaced by '*', for logging
// secrets and identifiers: length 1-7 keeps the first 2 characters, 8-15 the
// first 4, 16 and more the first 4 and the last 4.
std::string maskText(const std::string& text);

// ---- Hex and binary text ---------------------------------------------------

// Two upper-case digits per byte; when separator is not 0 it stands between
// bytes (0A:1B:2C).  Length 0 gives an empty text.  Sized once: the only
// allocation is the result.
std::string bytesToHex(const uint8_t* bytes, size_t length, char separator);
// The value of one hex digit (either case), -1 for any other character.
int hexDigitValue(char c);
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

// Eight '0'/'1' characters, most significant bit first, in a buffer of the
// calling thread that stays valid until its next call of this function.
const char* byteToBinaryText(uint8_t byte);
// Each byte as eight binary digits, groups separated by one space.
std::string bytesToBinaryText(const uint8_t* bytes, size_t length);

namespace TextDetail
{
// Tests only: the characters the calling thread's last replaceAll or
// replaceAllWithin scanned and wrote, its measure of work.
size_t lastReplaceWorkForTest();
} // namespace TextDetail

// ---- Bytes and checksums ---------------------------------------------------

// Every byte replaced by its bitwise complement, in place.
void invertBytes(uint8_t* bytes, size_t length);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR.  0xFFFF for length 0.
uint16_t crc16Ccitt(const uint8_t* bytes, size_t length);

} // namespace Utils
