#include "engine/codecs/melpe/MelpeBitstream1200.hpp"

#include "engine/codecs/melpe/MelpeBitstream2400.hpp"

#include <bit>

namespace
{

using PitchRows = std::array<std::array<uint16_t, kMelpeOneVoicedPitchLevels>, 4>;

// The one place that fixes the order of the one-voiced pitch rows.  The
// standard's wording allows two orders for row 1 (numeric, or weight 6
// before weight 7); each row is kept in increasing numeric order, which only
// matters to interoperation with other equipment.  A row takes the smallest
// codewords of its weights, so scanning upward and stopping at 99 gives both
// the members and the order.
constexpr PitchRows buildOneVoicedPitchCodes()
{
    PitchRows rows{};
    // Row 1 wants every weight-6 codeword (84) and the 15 smallest of weight
    // 7; the 15th weight-7 codeword (382) is below the largest weight-6 one
    // (504), so scanning must skip the later weight-7 codewords rather than
    // stop at the first 99 of either weight.
    constexpr int kWeight7InRow1 = 15;
    int weight7 = 0;
    int filled[4] = {};
    for (int code = 0; code < 512; ++code) {
        const int weight = std::popcount(static_cast<unsigned>(code));
        int row = 0;
        if (weight == 5) {
            row = 3;
        } else if (weight == 4) {
            row = 2;
        } else if (weight == 6 || (weight == 7 && weight7 < kWeight7InRow1)) {
            row = 1;
            weight7 += weight == 7 ? 1 : 0;
        }
        if (row != 0 && filled[row] < kMelpeOneVoicedPitchLevels) {
            rows[row][filled[row]++] = static_cast<uint16_t>(code);
        }
    }
    return rows;
}

constexpr std::array<uint8_t, 512> buildOneVoicedPitchDecode(const PitchRows& rows)
{
    std::array<uint8_t, 512> decode{};
    for (int code = 0; code < 512; ++code) {
        decode[code] = std::popcount(static_cast<unsigned>(code)) <= 1 ? 0 : 1;
    }
    for (int row = 1; row <= 3; ++row) {
        for (int k = 0; k < kMelpeOneVoicedPitchLevels; ++k) {
            decode[rows[row][k]] = static_cast<uint8_t>(2 + k);
        }
    }
    return decode;
}

constexpr PitchRows kOneVoicedPitchCodes = buildOneVoicedPitchCodes();

// Position code of a frame: 3 for frame 0, 2 for frame 1, 1 for frame 2.
constexpr int positionCode(int frame)
{
    return 3 - frame;
}

int bit(int value, int position)
{
    return (value >> position) & 1;
}

// The voicing pattern as a 3-bit number, frame 0 the most significant bit,
// a bit set for an unvoiced frame.
int patternOf(const MelpeQuantIndices& q)
{
    return 4 * (q.uvFlag[0] & 1) + 2 * (q.uvFlag[1] & 1) + (q.uvFlag[2] & 1);
}

// One field of an LSF layout: lsfIndex word (or -1 for constant fill bits)
// and width.
struct LsfField
{
    int8_t word;
    int8_t width;
};

struct LsfLayout
{
    int count;
    LsfField fields[7];
    int fill;  // value of the constant fill bits, where the layout has them
};

// By pattern number; every layout is 42 bits and ends with bits 53-55.
constexpr LsfLayout kInterpolatedLayout = {7, {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}}, 0};
constexpr LsfLayout kLsfLayouts[8] = {
    kInterpolatedLayout,                                                  // VVV
    {7, {{0, 9}, {4, 4}, {8, 8}, {9, 6}, {10, 6}, {11, 6}, {-1, 3}}, 7},  // VVU
    kInterpolatedLayout,                                                  // VUV
    {6, {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 9}, {8, 9}}, 0},             // VUU
    kInterpolatedLayout,                                                  // UVV
    {6, {{0, 9}, {4, 8}, {5, 6}, {6, 5}, {7, 5}, {8, 9}}, 0},             // UVU
    {6, {{0, 9}, {4, 9}, {8, 8}, {9, 6}, {10, 5}, {11, 5}}, 0},           // UUV
    {7, {{0, 9}, {4, 9}, {8, 9}, {1, 4}, {5, 4}, {9, 4}, {-1, 3}}, 0},    // UUU
};

// The LSF index words of an all-unvoiced superframe and their parity words.
constexpr int kUnvoicedLsfWord[kMelpeFrames1200] = {0, 4, 8};
constexpr int kUnvoicedParityWord[kMelpeFrames1200] = {1, 5, 9};

// The four parity bits of the (8,4) gain codes from their data bits d0..d3,
// as the value F3 F2 F1 F0 of the Fourier-field nibble.
int gainNibbleParity(int d0, int d1, int d2, int d3)
{
    return ((d0 ^ d2 ^ d3) << 3) | ((d0 ^ d1 ^ d3) << 2) | ((d0 ^ d1 ^ d2) << 1) | (d1 ^ d2 ^ d3);
}

// Corrects the four gain bits at dataShift against the Fourier-field nibble
// at parityShift.  Returns the syndrome table's verdict (-2: uncorrectable).
int correctGainNibble(int& gain, int dataShift, int fs, int parityShift)
{
    const int d0 = bit(gain, dataShift), d1 = bit(gain, dataShift + 1);
    const int d2 = bit(gain, dataShift + 2), d3 = bit(gain, dataShift + 3);
    const int syndrome = gainNibbleParity(d0, d1, d2, d3) ^ ((fs >> parityShift) & 0xf);
    const int position = melpeSyndrome8x4[syndrome];
    if (position >= 0 && position <= 3) {
        // Positions 0..3 are d3, d2, d1, d0.
        gain ^= 1 << (dataShift + 3 - position);
    }
    return position;
}

}  // namespace

const std::array<std::array<uint16_t, kMelpeOneVoicedPitchLevels>, 4> melpeOneVoicedPitchCodes = kOneVoicedPitchCodes;
const std::array<uint8_t, 512> melpeOneVoicedPitchDecode = buildOneVoicedPitchDecode(kOneVoicedPitchCodes);
const std::array<uint8_t, 4> melpeAllVoicedPitchPrefix = {3, 5, 6, 7};
const std::array<uint8_t, 16> melpeBpvcCode1200 = {0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3};
const std::array<uint8_t, 4> melpeBpvcPattern1200 = {0, 8, 12, 15};

int melpeLsfParity1200(int index)
{
    // Masks of the data bits each parity bit covers: p3 x0 x2 x4 x5 x8,
    // p2 x0 x1 x2 x3 x5 x7 x8, p1 x0 x1 x2 x4 x6 x7, p0 x0 x1 x3 x5 x6.
    constexpr unsigned kMasks[4] = {0x06b, 0x0d7, 0x1af, 0x135};
    int parity = 0;
    for (int p = 0; p < 4; ++p) {
        parity |= (std::popcount(static_cast<unsigned>(index) & kMasks[p]) & 1) << p;
    }
    return parity;
}

void melpeProtectUnvoiced1200(MelpeQuantIndices& q)
{
    if (patternOf(q) != 7) {
        return;
    }
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        q.lsfIndex[kUnvoicedParityWord[f]] = static_cast<int16_t>(melpeLsfParity1200(q.lsfIndex[kUnvoicedLsfWord[f]]));
    }
    const int gain = q.gainIndex[0];
    const int upper = gainNibbleParity(bit(gain, 6), bit(gain, 7), bit(gain, 8), bit(gain, 9));
    const int lower = gainNibbleParity(bit(gain, 2), bit(gain, 3), bit(gain, 4), bit(gain, 5));
    q.superframeFsIndex = static_cast<int16_t>((upper << 4) | lower);
    q.bpvcIndex[0] = static_cast<int16_t>(((bit(gain, 1) ^ bit(gain, 0)) << 1) | bit(gain, 1));
    q.jitIndex[0] = static_cast<int16_t>(bit(gain, 0));
}

void melpePack1200(MelpeEncoderState& state, MelpeQuantIndices& q, uint8_t* out)
{
    melpeProtectUnvoiced1200(q);
    state.syncBit = static_cast<int16_t>(1 - state.syncBit);

    const int pattern = patternOf(q);
    const int voiced = 3 - std::popcount(static_cast<unsigned>(pattern));
    int g = 0;
    int k = 0;
    int onlyVoiced = 0;
    int onlyUnvoiced = 0;
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        if (q.uvFlag[f] == 0) {
            onlyVoiced = f;
        } else {
            onlyUnvoiced = f;
        }
    }
    if (voiced == 1) {
        const auto level = static_cast<unsigned>(q.pitchIndex) % kMelpeOneVoicedPitchLevels;
        k = kOneVoicedPitchCodes[positionCode(onlyVoiced)][level];
    } else if (voiced == 2) {
        g = pattern;  // the bit of the unvoiced frame
        k = q.pitchIndex & 0x1ff;
    } else if (voiced == 3) {
        const int index = q.pitchIndex & 0x7ff;
        g = melpeAllVoicedPitchPrefix[index >> 9];
        k = index & 0x1ff;
    }

    uint8_t* slot = state.channelBits;
    melpeWriteBits(state.syncBit, slot, 1);
    melpeWriteBits(static_cast<int16_t>(g), slot, 3);
    melpeWriteBits(static_cast<int16_t>(std::popcount(static_cast<unsigned>(g)) & 1), slot, 1);
    melpeWriteBits(static_cast<int16_t>(k), slot, 9);
    const LsfLayout& layout = kLsfLayouts[pattern];
    for (int i = 0; i < layout.count; ++i) {
        const LsfField& field = layout.fields[i];
        melpeWriteBits(field.word >= 0 ? q.lsfIndex[field.word] : static_cast<int16_t>(layout.fill), slot, field.width);
    }
    melpeWriteBits(q.gainIndex[0], slot, 10);
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        if (q.uvFlag[f] == 0) {
            melpeWriteBits(q.bpvcIndex[f], slot, 2);
        }
    }
    if (voiced == 2) {
        melpeWriteBits(static_cast<int16_t>(positionCode(onlyUnvoiced)), slot, 2);
    } else if (voiced == 1) {
        melpeWriteBits(static_cast<int16_t>(positionCode(onlyVoiced)), slot, 4);
    } else if (voiced == 0) {
        melpeWriteBits(q.bpvcIndex[0], slot, 6);  // the gain-parity field, then zeros
    }
    melpeWriteBits(q.superframeFsIndex, slot, 8);
    melpeWriteBits(q.jitIndex[0], slot, 1);

    for (int byte = 0; byte < kMelpeBytes1200; ++byte) {
        out[byte] = 0;
    }
    for (int n = 0; n < kMelpeBits1200; ++n) {
        out[n / 8] = static_cast<uint8_t>(out[n / 8] | ((state.channelBits[n] & 1) << (n % 8)));
    }
}

void melpeDecidePattern1200(int g, int parityBit, int k, int e3, int x1, int x2, MelpeQuantIndices& q,
                            MelpeOutcome1200& outcome)
{
    const auto setVoicing = [&q](int pattern) {
        q.uvFlag[0] = static_cast<int16_t>(bit(pattern, 2));
        q.uvFlag[1] = static_cast<int16_t>(bit(pattern, 1));
        q.uvFlag[2] = static_cast<int16_t>(bit(pattern, 0));
    };
    const auto decided = [&](int pattern, int pitchIndex, bool suspect) {
        setVoicing(pattern);
        q.pitchIndex = static_cast<int16_t>(pitchIndex);
        outcome.suspect = suspect ? 1 : 0;
        outcome.pitchMode = 1;
        outcome.lsfFromStream = 1;
        outcome.forced = MelpeForced1200::none;
    };
    const auto forcedUnvoiced = [&](bool suspect) {
        setVoicing(7);
        outcome.suspect = suspect ? 1 : 0;
        outcome.pitchMode = 0;
        outcome.lsfFromStream = 0;
        outcome.forced = MelpeForced1200::allUnvoiced;
    };
    const auto forcedVoiced = [&](int pitchIndex, int pitchMode, int lsfFromStream) {
        setVoicing(0);
        q.pitchIndex = static_cast<int16_t>(pitchIndex);
        outcome.suspect = 1;
        outcome.pitchMode = static_cast<int16_t>(pitchMode);
        outcome.lsfFromStream = static_cast<int16_t>(lsfFromStream);
        outcome.forced = MelpeForced1200::allVoiced;
    };
    // K as a one-voiced pitch code or as all-unvoiced; the check passes when
    // the field the other half of the superframe must hold agrees.
    const auto oneVoicedOrUnvoiced = [&](int witness, bool suspect) {
        const int v = melpeOneVoicedPitchDecode[k & 0x1ff];
        if (v >= 2) {
            const int weight = std::popcount(static_cast<unsigned>(k & 0x1ff));
            const int frame = weight == 5 ? 0 : weight == 4 ? 1 : 2;
            if (x1 == positionCode(frame)) {
                decided(7 & ~(4 >> frame), v - 2, suspect);
                return;
            }
        } else if (v == 0 && witness == 0) {
            decided(7, q.pitchIndex, suspect);
            return;
        }
        forcedUnvoiced(suspect);
    };
    const auto twoVoicedOr = [&](bool matches, int pattern, auto otherwise) {
        if (matches) {
            decided(pattern, k, true);
        } else {
            otherwise();
        }
    };

    if (parityBit == (std::popcount(static_cast<unsigned>(g)) & 1)) {
        switch (g) {
        case 1:
        case 2:
        case 4:
            decided(g, k, false);
            return;
        case 0:
            oneVoicedOrUnvoiced(x1, false);
            return;
        default:
            decided(0, k + 512 * (g == 3 ? 0 : g == 5 ? 1 : g == 6 ? 2 : 3), false);
            return;
        }
    }

    const bool vvuTrailer = e3 == 7;
    switch (g) {
    case 0:
        if (x2 == 0) {
            oneVoicedOrUnvoiced(x1, true);
        } else if (x1 == 1 && vvuTrailer) {
            decided(1, k, true);
        } else if (x1 <= 1) {
            forcedVoiced(k, 2, 0);
        } else {
            decided(x1 == 2 ? 2 : 4, k, true);
        }
        return;
    case 1:
    case 2:
    case 4:
        if (x2 == 0) {
            oneVoicedOrUnvoiced(e3, true);
        } else {
            twoVoicedOr(x2 == 1 && vvuTrailer, 1, [&] { forcedVoiced(k, 1, 1); });
        }
        return;
    case 3:
    case 5:
        twoVoicedOr(x2 == 1 && vvuTrailer, 1, [&] { forcedVoiced(k + (g == 5 ? 512 : 0), 1, 1); });
        return;
    case 6:
        twoVoicedOr(x2 == 3, 4, [&] { forcedVoiced(k + 1024, 1, 1); });
        return;
    default:
        forcedVoiced(k + 1536, 1, 1);
        return;
    }
}

int melpeParse1200(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeOutcome1200& outcome, const uint8_t* in)
{
    for (int n = 0; n < kMelpeBits1200; ++n) {
        state.channelBits[n] = static_cast<uint8_t>((in[n / 8] >> (n % 8)) & 1);
    }
    const uint8_t* slot = state.channelBits;
    melpeReadBits(slot, 1);  // the sync bit carries nothing for the decoder
    const int g = melpeReadBits(slot, 3);
    const int parityBit = melpeReadBits(slot, 1);
    const int k = melpeReadBits(slot, 9);
    const uint8_t* ahead = state.channelBits + 53;
    const int e3 = melpeReadBits(ahead, 3);
    ahead = state.channelBits + 68;
    const int x1 = melpeReadBits(ahead, 2);
    const int x2 = melpeReadBits(ahead, 2);

    q.pitchIndex = 0;
    melpeDecidePattern1200(g, parityBit, k, e3, x1, x2, q, outcome);

    const int pattern = patternOf(q);
    const LsfLayout& layout = kLsfLayouts[pattern];
    for (int i = 0; i < layout.count; ++i) {
        const LsfField& field = layout.fields[i];
        const int16_t value = melpeReadBits(slot, field.width);
        if (field.word >= 0) {
            q.lsfIndex[field.word] = value;
        }
    }
    q.gainIndex[0] = melpeReadBits(slot, 10);
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        q.bpvcIndex[f] = q.uvFlag[f] == 0 ? melpeReadBits(slot, 2) : int16_t{0};
    }
    const int voiced = 3 - std::popcount(static_cast<unsigned>(pattern));
    if (voiced == 2) {
        melpeReadBits(slot, 2);
    } else if (voiced == 1) {
        melpeReadBits(slot, 4);
    } else if (voiced == 0) {
        for (int f = 0; f < kMelpeFrames1200; ++f) {
            q.bpvcIndex[f] = melpeReadBits(slot, 2);
        }
    }
    q.superframeFsIndex = melpeReadBits(slot, 8);
    q.jitIndex[0] = melpeReadBits(slot, 1);

    for (int16_t& damage : outcome.lsfDamage) {
        damage = 0;
    }
    // The stream carries no erasure indication of its own.
    return melpeCorrectUnvoiced1200(q, 0, outcome.lsfDamage);
}

int melpeCorrectUnvoiced1200(MelpeQuantIndices& q, int erasure, int16_t* lsfDamage)
{
    if (patternOf(q) != 7) {
        return erasure;
    }
    int gain = q.gainIndex[0];
    const int fs = q.superframeFsIndex;
    const int upper = correctGainNibble(gain, 6, fs, 4);
    const int lower = correctGainNibble(gain, 2, fs, 0);
    q.gainIndex[0] = static_cast<int16_t>(gain);
    if (upper == -2 || lower == -2 || erasure != 0) {
        return 1;
    }

    // Gain bits 1 and 0 with two implicit zero data bits form a (7,4) code
    // whose parity bits are the gain-parity field and the flag bit.
    int word[7] = {bit(gain, 1), bit(gain, 0), 0, 0, bit(q.bpvcIndex[0], 1), bit(q.bpvcIndex[0], 0), q.jitIndex[0] & 1};
    const int s2 = word[1] ^ word[0] ^ word[4];
    const int s1 = word[0] ^ word[5];
    const int s0 = word[1] ^ word[6];
    const int position = melpeSyndrome7x4[4 * s2 + 2 * s1 + s0];
    if (position >= 0) {
        word[position] ^= 1;
    }
    q.gainIndex[0] = static_cast<int16_t>((gain & ~3) | (word[0] << 1) | word[1]);

    for (int f = 0; f < kMelpeFrames1200; ++f) {
        const int expected = melpeLsfParity1200(q.lsfIndex[kUnvoicedLsfWord[f]]);
        lsfDamage[f] = expected != (q.lsfIndex[kUnvoicedParityWord[f]] & 0xf) ? 1 : 0;
    }
    return 0;
}
