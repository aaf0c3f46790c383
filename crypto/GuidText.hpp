#pragma once

// GUID text in the upper-case braced form that the certificate store's id
// and generated missions carry: "{" + the 16 bytes in order as hex digits in
// groups of 4, 2, 2, 2 and 6 bytes joined by "-" + "}" (38 characters).
// (Utils' own GUID texts are lower case; these two formats say upper case.)

#include <cstdint>
#include <string>

namespace Crypto
{

std::string guidTextUpper(const uint8_t bytes[16]);
// A new GUID from 16 random bytes; empty when the generator fails.
std::string newGuidTextUpper();

} // namespace Crypto
