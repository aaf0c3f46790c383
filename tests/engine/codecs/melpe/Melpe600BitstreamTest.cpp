// The 600 bit/s frame: single bits land where the mode's bit-order row
// says, most significant bit first; random index records of every mode come
// back unchanged; the two fill bits are 0 when sent and ignored when
// received; a record's own derived fields never steer the layout.
#include "MelpeSuperframes600.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace
{

using namespace MelpeSuperframes600;

Melpe600Indices parse(const Bytes& bytes)
{
    Melpe600Indices q;
    std::memset(&q, 0x5a, sizeof(q));
    melpeParse600(bytes.data(), q);
    return q;
}

int frameBit(const Bytes& bytes, int i)
{
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// One voicing index of each mode: all unvoiced (0), one voiced frame (1),
// one in each pair (2), two in one pair (3), two and one (4), two and two
// (5).
constexpr int kVoicingOfMode[kMelpeModes600] = {13, 10, 11, 3, 1, 22};

TEST(Melpe600Bitstream, OneFieldFramesLandWhereTheRowSays)
{
    struct Case
    {
        const char* what;
        void (*set)(Melpe600Indices&);
        int frameBit;
        int byte;
        uint8_t mask;
    };
    // Mode 0 (voicing 13 = 01101): gains 7 + 6 at natural 41-53, pair A's
    // stage 4 at 5-8, pair B's stage 4 at 23-26.
    const Case cases[] = {
        {"gain stage 1, top bit: natural 47", [](Melpe600Indices& q) { q.gainStageIndex[0] = 64; }, 5, 0, 0x04},
        {"pair A stage 4, top bit: natural 5", [](Melpe600Indices& q) { q.lsfStageIndex[0][3] = 8; }, 42, 5, 0x20},
        {"pair B stage 4, low bit: natural 26", [](Melpe600Indices& q) { q.lsfStageIndex[1][3] = 1; }, 53, 6, 0x04},
    };
    for (const Case& c : cases) {
        Melpe600Indices q = withVoicing(13);
        c.set(q);
        const Bytes bytes = pack(q);
        Bytes expected{};
        expected[0] = 0x68;  // 01101 in the top five bits
        expected[c.byte] = static_cast<uint8_t>(expected[c.byte] | c.mask);
        EXPECT_EQ(bytes, expected) << c.what;
        EXPECT_EQ(frameBit(bytes, c.frameBit), 1) << c.what;
    }
}

// The format's natural sequence of a mode, written out from its description
// (independently of the codec's field walk): each entry a field and one of
// its bits, most significant first.
struct NaturalBit
{
    int16_t* field;
    int bit;
};

std::vector<NaturalBit> naturalSequence(Melpe600Indices& q)
{
    std::vector<NaturalBit> bits;
    const auto add = [&](int16_t* field, int width) {
        for (int b = width - 1; b >= 0; --b) {
            bits.push_back({field, b});
        }
    };
    add(&q.voicingIndex, 5);
    if (q.mode == 1) {
        add(&q.pitchIndex600, 6);
    } else if (q.mode != 0) {
        add(&q.pitchIndex600, 5);
        add(&q.pitchStep, 2);
        add(&q.pitchDelayed, 1);
    }
    for (int pair = 0; pair < 2; ++pair) {
        for (int s = q.lsfStages[pair] - 1; s >= 0; --s) {
            add(&q.lsfStageIndex[pair][s], q.lsfStageBits[pair][s]);
        }
    }
    for (int s = q.gainStages - 1; s >= 0; --s) {
        add(&q.gainStageIndex[s], q.gainStageBits[s]);
    }
    return bits;
}

TEST(Melpe600Bitstream, EveryFieldBitOfEveryModeTravelsAtItsRowPosition)
{
    for (int mode = 0; mode < kMelpeModes600; ++mode) {
        Melpe600Indices layout = withVoicing(kVoicingOfMode[mode]);
        ASSERT_EQ(layout.mode, mode);
        const std::vector<NaturalBit> natural = naturalSequence(layout);
        ASSERT_EQ(natural.size(), static_cast<size_t>(kMelpeBits600)) << mode;
        const Bytes voicingOnly = pack(layout);
        for (int n = kMelpeVoicingBits600; n < kMelpeBits600; ++n) {
            Melpe600Indices q = withVoicing(kVoicingOfMode[mode]);
            std::vector<NaturalBit> mine = naturalSequence(q);
            *mine[n].field = static_cast<int16_t>(1 << mine[n].bit);
            const Bytes bytes = pack(q);
            int set = -1;
            int count = 0;
            for (int i = kMelpeVoicingBits600; i < kMelpeBits600; ++i) {
                if (frameBit(bytes, i) != 0) {
                    set = i;
                    ++count;
                }
            }
            ASSERT_EQ(count, 1) << "mode " << mode << " natural " << n;
            EXPECT_EQ(melpeBitOrder600[mode][set], n) << "mode " << mode;
            for (int i = 0; i < kMelpeVoicingBits600; ++i) {
                EXPECT_EQ(frameBit(bytes, i), frameBit(voicingOnly, i));
            }
            // And back: the one field holds the one bit, all else 0.
            const Melpe600Indices back = parse(bytes);
            Melpe600Indices expected = withVoicing(kVoicingOfMode[mode]);
            *naturalSequence(expected)[n].field = static_cast<int16_t>(1 << mine[n].bit);
            EXPECT_EQ(std::memcmp(&back, &expected, sizeof(back)), 0) << "mode " << mode << " natural " << n;
        }
    }
}

Melpe600Indices randomRecord(std::mt19937& random, int voicingIndex)
{
    Melpe600Indices q = withVoicing(voicingIndex);
    for (NaturalBit bit : naturalSequence(q)) {
        if (bit.field != &q.voicingIndex && (random() & 1) != 0) {
            *bit.field = static_cast<int16_t>(*bit.field | (1 << bit.bit));
        }
    }
    return q;
}

TEST(Melpe600Bitstream, SeededRandomRecordsRoundTripInEveryMode)
{
    std::mt19937 random(600);
    int modes = 0;
    for (int n = 0; n < 4000; ++n) {
        const int voicingIndex = static_cast<int>(random() % kMelpeVoicingEntries600);
        const Melpe600Indices q = randomRecord(random, voicingIndex);
        modes |= 1 << q.mode;
        const Bytes bytes = pack(q);
        ASSERT_EQ(bytes[6] & 3, 0);
        const Melpe600Indices back = parse(bytes);
        ASSERT_EQ(std::memcmp(&back, &q, sizeof(q)), 0) << "voicing " << voicingIndex;
        ASSERT_EQ(pack(back), bytes);
    }
    EXPECT_EQ(modes, 0x3f);
}

TEST(Melpe600Bitstream, FillBitsAreIgnoredWhenReceived)
{
    std::mt19937 random(7);
    for (int n = 0; n < 500; ++n) {
        Bytes bytes;
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        Bytes filled = bytes;
        filled[6] = static_cast<uint8_t>(filled[6] | 3);
        Bytes cleared = bytes;
        cleared[6] = static_cast<uint8_t>(cleared[6] & ~3);
        const Melpe600Indices q = parse(filled);
        const Melpe600Indices reference = parse(cleared);
        EXPECT_EQ(std::memcmp(&q, &reference, sizeof(q)), 0);
        // Any 54 bits are a frame: packing what was read gives them back.
        EXPECT_EQ(pack(q), cleared);
    }
}

TEST(Melpe600Bitstream, TheVoicingIndexAloneFixesTheLayout)
{
    std::mt19937 random(11);
    const Melpe600Indices q = randomRecord(random, 27);
    const Bytes expected = pack(q);

    // Derived fields left over from another superframe do not steer packing.
    Melpe600Indices stale = q;
    stale.mode = 77;
    stale.lsfStages[0] = 9;
    stale.lsfStageBits[1][0] = 15;
    stale.gainStages = -1;
    stale.gainStageBits[0] = 40;
    EXPECT_EQ(pack(stale), expected);

    // Bits above a field's width are cut off; the voicing index keeps its
    // five low bits.
    Melpe600Indices wide = q;
    wide.voicingIndex = static_cast<int16_t>(q.voicingIndex + 32 * 5);
    wide.pitchIndex600 = static_cast<int16_t>(q.pitchIndex600 | 0x7fe0);
    wide.pitchDelayed = static_cast<int16_t>(q.pitchDelayed - 2);
    wide.lsfStageIndex[1][2] = static_cast<int16_t>(q.lsfStageIndex[1][2] + 16 * 3);
    wide.gainStageIndex[1] = static_cast<int16_t>(q.gainStageIndex[1] - 32);
    EXPECT_EQ(pack(wide), expected);
}

}  // namespace
