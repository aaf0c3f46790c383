#pragma once

// Hand-made 1200 bit/s superframes for the decoder tests: bit fields set by
// hand in 11 bytes, the LSF layouts written out from the format description
// (independently of the codec's own table), and random index records.
#include "MelpeFrames2400.hpp"
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeReconstruct1200.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace MelpeSuperframes1200
{

using Bytes = std::array<uint8_t, kMelpeBytes1200>;
using MelpeFrames2400::newDecoder;
using MelpeFrames2400::newEncoder;

inline void setBits(Bytes& bytes, int first, int width, int value)
{
    for (int i = 0; i < width; ++i) {
        const int n = first + i;
        const auto mask = static_cast<uint8_t>(1 << (n % 8));
        bytes[n / 8] = static_cast<uint8_t>(((value >> i) & 1) != 0 ? bytes[n / 8] | mask : bytes[n / 8] & ~mask);
    }
}

inline int getBits(const Bytes& bytes, int first, int width)
{
    int value = 0;
    for (int i = 0; i < width; ++i) {
        const int n = first + i;
        value |= ((bytes[n / 8] >> (n % 8)) & 1) << i;
    }
    return value;
}

inline void flipBit(Bytes& bytes, int n)
{
    bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] ^ (1 << (n % 8)));
}

// Pattern number from letters, frame 0 first ("VUV" = 2): a bit set per
// unvoiced frame, frame 0 the most significant.
inline int patternNumber(const std::string& letters)
{
    return (letters[0] == 'U' ? 4 : 0) + (letters[1] == 'U' ? 2 : 0) + (letters[2] == 'U' ? 1 : 0);
}

inline std::string patternLetters(const int16_t* uvFlag)
{
    std::string letters;
    for (int f = 0; f < 3; ++f) {
        letters += uvFlag[f] != 0 ? 'U' : 'V';
    }
    return letters;
}

// The LSF field by pattern: (lsfIndex word, width) in transmission order;
// word -1 marks the three constant bits that end UUU (0) and VVU (7).
struct LsfField
{
    int word;
    int width;
};

inline std::vector<LsfField> lsfLayout(int pattern)
{
    switch (pattern) {
    case 7:
        return {{0, 9}, {4, 9}, {8, 9}, {1, 4}, {5, 4}, {9, 4}, {-1, 3}};
    case 6:
        return {{0, 9}, {4, 9}, {8, 8}, {9, 6}, {10, 5}, {11, 5}};
    case 5:
        return {{0, 9}, {4, 8}, {5, 6}, {6, 5}, {7, 5}, {8, 9}};
    case 3:
        return {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 9}, {8, 9}};
    case 1:
        return {{0, 9}, {4, 4}, {8, 8}, {9, 6}, {10, 6}, {11, 6}, {-1, 3}};
    default:
        return {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}};
    }
}

// A random index record of a pattern, every field inside its range.
inline MelpeQuantIndices randomIndices(std::mt19937& random, int pattern)
{
    MelpeQuantIndices q{};
    int voiced = 0;
    for (int f = 0; f < 3; ++f) {
        q.uvFlag[f] = static_cast<int16_t>((pattern >> (2 - f)) & 1);
        voiced += q.uvFlag[f] == 0 ? 1 : 0;
    }
    const int pitchLevels[4] = {1, 99, 512, 2048};
    q.pitchIndex = static_cast<int16_t>(random() % pitchLevels[voiced]);
    for (int16_t& word : q.lsfIndex) {
        word = static_cast<int16_t>(random() % 512);
    }
    q.gainIndex[0] = static_cast<int16_t>(random() % 1024);
    for (int f = 0; f < 3; ++f) {
        q.bpvcIndex[f] = static_cast<int16_t>(random() % 4);
    }
    q.superframeFsIndex = static_cast<int16_t>(random() % 256);
    q.jitIndex[0] = static_cast<int16_t>(random() % 2);
    return q;
}

inline Bytes pack(MelpeEncoderState& encoder, MelpeQuantIndices q)
{
    Bytes bytes{};
    melpePack1200(encoder, q, bytes.data());
    return bytes;
}

}  // namespace MelpeSuperframes1200
