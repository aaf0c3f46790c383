// Feeds arbitrary text to the path and query splitters.  Every element and
// pair must point inside the text, hold no delimiter it was cut at, and the
// counts must stay within what the caller allowed.  The first byte picks the
// array size and the query delimiter.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/utils/Url.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

using FuzzChecks::check;

namespace
{
bool insideText(const char* part, const std::vector<char>& text)
{
    return part >= text.data() && part < text.data() + text.size();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int capacity = data[0] % 9;  // 0 to 8
    const char delimiter = (data[0] & 0x80) != 0 ? ';' : '&';
    // The splitters work on NUL-terminated text: the rest up to its first NUL.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const size_t length = std::strlen(text.data());

    std::vector<char> pathText = text;
    std::vector<char*> parts(9, nullptr);
    const int elements = Utils::splitUrlPath(pathText.data(), parts.data(), capacity);
    check(length == 0 ? elements == -1 : (elements >= 0 && elements <= capacity));
    for (int i = 0; i < elements; ++i) {
        check(insideText(parts[static_cast<size_t>(i)], pathText));
        check(parts[static_cast<size_t>(i)][0] != '\0');
        // The last element may keep later text when the array filled up.
        check(i + 1 == elements || std::strchr(parts[static_cast<size_t>(i)], '/') == nullptr);
    }

    std::vector<char> queryText = text;
    std::vector<Utils::UrlQueryParam> params(9);
    const int pairs = Utils::parseUrlQuery(queryText.data(), delimiter, params.data(), capacity);
    check(length == 0 ? pairs == -1 : (pairs >= 0 && pairs <= capacity));
    for (int i = 0; i < pairs; ++i) {
        const Utils::UrlQueryParam& param = params[static_cast<size_t>(i)];
        check(insideText(param.name, queryText));
        check(std::strchr(param.name, '=') == nullptr);
        check(param.value == nullptr || insideText(param.value, queryText));
        check(i + 1 == pairs || std::strchr(param.name, delimiter) == nullptr);
    }
    return 0;
}
