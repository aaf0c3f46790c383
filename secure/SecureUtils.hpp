#pragma once

// The Utils functions that draw on the crypto layer: random bytes, random
// GUIDs and SHA-256 text.  Library corvel_runtime_secure.  No state, no
// logging of their own, no exceptions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{

// Fills bytes with uniform random bytes (0 to 255) from the crypto layer's
// generator.  Should the generator fail, the bytes are zero, as the crypto
// layer's random values are on failure.
void randomBytes(uint8_t* bytes, size_t length);

// A new random GUID in the 38-character lower-case braced form: the
// kernel's UUID from /proc/sys/kernel/random/uuid, or, when that cannot be
// read or parsed, 16 bytes from randomBytes.
std::string newGuidString();

// SHA-256 of the text's bytes as 64 upper-case hex digits; empty only when
// the crypto layer cannot digest (logged there).
std::string sha256Hex(const std::string& text);

} // namespace Utils
