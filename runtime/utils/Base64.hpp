#pragma once

// Base64 with the standard alphabet of RFC 4648 and "=" padding.  Used for
// stored secrets, certificate material and blobs that travel as JSON text.
// No state, no logging, no exceptions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils
{

// 4 characters per 3 bytes, "=" filling a final group of 1 or 2 bytes.
// Length 0 (or null bytes) gives an empty text.  Sized once from the length.
std::string base64Encode(const uint8_t* bytes, size_t length);

// Strict decoding.  White space (tab to carriage return, and space) is
// removed first; an empty remainder decodes to nothing and succeeds.  The
// remainder must be a multiple of 4 characters of the standard alphabet;
// "=" may stand only in the last group, in its fourth place or in both its
// third and fourth.  Any violation gives false.
//
// out is emptied first; on failure it holds the bytes of the groups decoded
// before the fault.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);
// The same; on failure out is emptied.
bool base64Decode(const std::string& text, std::string& out);

} // namespace Utils
