#pragma once

// What the test relay's QUIC front and its test client must agree on.

#include <cstddef>
#include <string>

namespace QuicShared
{

// The label both ends export keying material under, as the relay link does.
inline constexpr char kExporterLabel[] = "EXTRACTOR-halcyx-vntls";

inline std::string hex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

} // namespace QuicShared
