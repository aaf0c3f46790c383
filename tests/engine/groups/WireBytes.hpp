#pragma once

// Big-endian writers for the datagrams the group tests build byte by byte.

#include <cstdint>
#include <string>
#include <vector>

namespace WireBytes
{

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// An RTCP SDES packet naming ssrc with one CNAME item (up to 255
// characters), padded to whole words; first is its first byte.
inline Bytes rtcpSdes(uint32_t ssrc, const std::string& cname, uint8_t first = 0x81)
{
    Bytes b{first, 202, 0, 0};
    put32(b, ssrc);
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(cname.size()));
    b.insert(b.end(), cname.begin(), cname.end());
    do {
        b.push_back(0);
    } while (b.size() % 4 != 0);
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
}

} // namespace WireBytes
