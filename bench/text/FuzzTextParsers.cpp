// Feeds arbitrary bytes to the text readers that take their input from
// files, configuration and peers: Base64, GUID and hex text, key = value
// settings, bounded UTF-8 copies, splitting, name cleaning and environment
// references.  Whatever the
// bytes, each must stay inside its input and its output buffer, and what it
// accepts must come back the same through the matching writer.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
using FuzzChecks::check;

// An exact-size NUL-terminated heap copy, so a read past the terminator is
// caught by AddressSanitizer.
std::unique_ptr<char[]> terminated(const uint8_t* data, size_t size)
{
    auto text = std::make_unique<char[]>(size + 1);
    if (size > 0) {
        std::memcpy(text.get(), data, size);
    }
    text[size] = 0;
    return text;
}

void base64(const std::string& text)
{
    std::vector<uint8_t> bytes;
    if (!Utils::base64Decode(text, bytes)) {
        std::string out = "x";
        check(!Utils::base64Decode(text, out) && out.empty());
        return;
    }
    const std::string encoded = Utils::base64Encode(bytes.data(), bytes.size());
    check(encoded.size() == (bytes.size() + 2) / 3 * 4);
    std::vector<uint8_t> again;
    check(Utils::base64Decode(encoded, again) && again == bytes);
}

void guid(const char* text)
{
    uint8_t parsed[Utils::kGuidBytes];
    if (!Utils::parseGuid(text, parsed)) {
        check(Utils::isNullGuid(parsed));
        return;
    }
    std::string written;
    check(Utils::guidToString(parsed, written) && written.size() == Utils::kGuidTextLength);
    uint8_t again[Utils::kGuidBytes];
    check(Utils::parseGuid(written.c_str(), again) && Utils::compareGuids(parsed, again) == 0);
}

void hex(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> out(size / 2 + 1);
    const size_t count = Utils::hexToBytes(text, size, out.data());
    if (count == 0) {
        return;
    }
    check(count == size / 2 && Utils::isHexString(text, size));
    const std::string back = Utils::toHex(out.data(), count);
    for (size_t i = 0; i < size; ++i) {
        check(std::toupper(static_cast<unsigned char>(text[i])) == back[i]);
    }
}

void keyValue(const uint8_t* data, size_t size)
{
    // First byte: output size; up to the first newline: the key; the rest:
    // the text.
    if (size == 0) {
        return;
    }
    const size_t outSize = data[0] % 40;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data + 1, '\n', size - 1));
    const size_t keyLength = nl != nullptr ? static_cast<size_t>(nl - data - 1) : 0;
    auto key = terminated(data + 1, keyLength);
    const size_t textStart = 1 + keyLength + (nl != nullptr ? 1 : 0);
    auto text = terminated(data + textStart, size - textStart);
    auto out = std::make_unique<char[]>(outSize + 1);
    bool found = false;
    const size_t copied = Utils::findKeyValue(text.get(), key.get(), out.get(), outSize, &found);
    check(copied <= outSize);
    check(found || copied == 0);
}

void utf8Copy(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return;
    }
    const size_t dstSize = data[0] % 24;
    auto src = terminated(data + 1, size - 1);
    auto dst = std::make_unique<char[]>(dstSize + 1);
    Utils::copyUtf8Truncated(dst.get(), src.get(), dstSize, true);
    if (dstSize == 0) {
        return;
    }
    const size_t length = std::strlen(dst.get());
    const size_t srcLength = std::strlen(src.get());
    check(length < dstSize && length <= srcLength);
    check(std::memcmp(dst.get(), src.get(), length) == 0);
    // A cut lands on a character start, never inside a character (with no
    // character start in reach nothing is copied).
    check(length == 0 || length == srcLength || (static_cast<uint8_t>(src[length]) & 0xC0) != 0x80);
}

void splitAndClean(const std::string& text, const char* cText)
{
    for (const std::string& token : Utils::split(text, ",; ", false)) {
        check(!token.empty() && token.find_first_of(",; ") == std::string::npos);
    }
    for (const std::string& token : Utils::splitCommaList(cText)) {
        check(!token.empty() && token[0] != ' ' && token.find(',') == std::string::npos);
    }
    const std::string clean = Utils::sanitizeName(cText);
    check(clean.size() == std::strlen(cText));
    check(Utils::maskText(text).size() == text.size());
    // Configuration text: references to (mostly unset) variables.  The
    // expansion must end and stay bounded whatever the references are.
    const std::string expanded = Utils::expandEnvironmentReferences(cText);
    check(expanded.size() <= std::max(std::strlen(cText), Utils::kMaxExpandedLength));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto cText = terminated(data, size);
    base64(text);
    guid(cText.get());
    hex(data, size);
    keyValue(data, size);
    utf8Copy(data, size);
    splitAndClean(text, cText.get());
    (void)Utils::crc16Ccitt(data, size);
    return 0;
}
