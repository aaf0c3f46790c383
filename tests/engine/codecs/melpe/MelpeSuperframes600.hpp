#pragma once

// 600 bit/s frames for the tests: an index record whose derived fields
// follow from a voicing index, and its packed bytes.
#include "engine/codecs/melpe/MelpeBitstream600.hpp"

#include <array>
#include <cstdint>

namespace MelpeSuperframes600
{

using Bytes = std::array<uint8_t, kMelpeBytes600>;

// Transmitted fields 0; mode, classes and allocations as the voicing entry
// gives them.
inline Melpe600Indices withVoicing(int voicingIndex)
{
    Melpe600Indices q{};
    q.voicingIndex = static_cast<int16_t>(voicingIndex);
    melpeDeriveMode600(q, melpeVoicingCodebook600[voicingIndex].data());
    return q;
}

inline Bytes pack(const Melpe600Indices& q)
{
    Bytes bytes;
    bytes.fill(0xa5);  // packing must write every byte
    melpePack600(q, bytes.data());
    return bytes;
}

}  // namespace MelpeSuperframes600
