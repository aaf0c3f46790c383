/*
 * Turns bytes into padded Base64 text and back. Both decoders run through one template, so they
 * accept the same input and differ only in the container they fill and in what a failure leaves
 * there. Decoding first copies the text without its white space, then looks up each group of four
 * characters in a table built at compile time from the encoder's own alphabet.
 */
#include "runtime/utils/Base64.hpp"

#include <array>

namespace Utils
{

namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its 6-bit value; -1 for anything outside the alphabet ('='
// included: padding is handled by position, not by lookup).
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table = {};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

bool isWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Out>
bool decodeInto(const std::string& text, Out& out)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!isWhiteSpace(c)) {
            compact += c;
        }
    }
    // Text whose padding was left off stops here: "TQ" is refused, while "TQ==" gives the single
    // byte 0x4D.
    if (compact.size() % 4 != 0) {
        return false;
    }
    // An upper bound: padding makes the result one or two bytes shorter.
    out.reserve(compact.size() / 4 * 3);
    for (size_t group = 0; group < compact.size(); group += 4) {
        const bool last = group + 4 == compact.size();
        const char* g = compact.data() + group;
        // '=' only at the end of the last group: in its fourth place, or in
        // its third and fourth.
        size_t padding = 0;
        if (last && g[3] == '=') {
            padding = g[2] == '=' ? 2 : 1;
        }
        int values[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 4 - padding; ++i) {
            // The cast keeps a char above 0x7F from becoming a negative index. A misplaced "="
            // finds -1 here, so "A=BC" fails.
            values[i] = kDecodeTable[static_cast<uint8_t>(g[i])];
            if (values[i] < 0) {
                return false;
            }
        }
        // Padded places stay 0 and their bytes are not pushed: "TWE=" has the values 19, 22, 4 and
        // gives 0x4D 0x61.
        const uint32_t bits = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                              (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
        out.push_back(static_cast<typename Out::value_type>(bits >> 16));
        if (padding < 2) {
            out.push_back(static_cast<typename Out::value_type>((bits >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<typename Out::value_type>(bits & 0xFF));
        }
    }
    return true;
}

} // namespace

std::string base64Encode(const uint8_t* bytes, size_t length)
{
    std::string text;
    if (bytes == nullptr || length == 0) {
        return text;
    }
    // Rounds up to whole groups, so 4 bytes need 8 characters. The writes through the raw pointer
    // below fill exactly this size.
    text.resize((length + 2) / 3 * 4);
    char* out = text.data();
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t bits = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                              bytes[i + 2];
        *out++ = kAlphabet[(bits >> 18) & 0x3F];
        *out++ = kAlphabet[(bits >> 12) & 0x3F];
        *out++ = kAlphabet[(bits >> 6) & 0x3F];
        *out++ = kAlphabet[bits & 0x3F];
    }
    // One or two bytes remain: 0x4D alone becomes the values 19 and 16, then two "=", giving
    // "TQ==".
    if (i < length) {
        const bool two = i + 1 < length;
        const uint32_t bits = (static_cast<uint32_t>(bytes[i]) << 16) | (two ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0);
        *out++ = kAlphabet[(bits >> 18) & 0x3F];
        *out++ = kAlphabet[(bits >> 12) & 0x3F];
        *out++ = two ? kAlphabet[(bits >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    return text;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    return decodeInto(text, out);
}

bool base64Decode(const std::string& text, std::string& out)
{
    out.clear();
    if (!decodeInto(text, out)) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace Utils
