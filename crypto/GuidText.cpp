/*
 * Formats 16 bytes as braced, upper-case GUID text, taken either from the caller or from the
 * random generator, with one formatter serving both.
 */
#include "crypto/GuidText.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Text.hpp"

namespace Crypto
{

std::string guidTextUpper(const uint8_t bytes[16])
{
    static constexpr size_t kGroups[] = {4, 2, 2, 2, 6};
    std::string text = "{";
    size_t offset = 0;
    for (size_t group : kGroups) {
        // The offset is 0 just for the first group, so no dash follows the brace.
        if (offset != 0) {
            text += '-';
        }
        text += Utils::toHex(bytes + offset, group);
        offset += group;
    }
    text += '}';
    return text;
}

std::string newGuidTextUpper()
{
    uint8_t bytes[16];
    if (getRandomBytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    return guidTextUpper(bytes);
}

} // namespace Crypto
