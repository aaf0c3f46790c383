// The 600 bit/s encoder driver: the superframe it sends for silence and for
// speech, what it does to the caller's buffer, and what its quantisers leave
// in the frame records.
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <vector>

namespace
{

// Hands each test its own heap-held state that has already been through melpeEncoderInit, so no
// history from another test or another fixture can colour the result.
std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

TEST(Melpe600Encode, SilenceSendsAllUnvoicedSuperframesInSevenBytes)
{
    auto state = newEncoder();
    std::vector<int16_t> pcm(720, 0);
    for (int call = 0; call < 4; ++call) {
        // The array is two bytes longer than the frame and filled with 0xA5, which is 10100101 in
        // binary. Its low two bits are 01 and its top five are 20, so the checks on the fill bits
        // and on the voicing index can only pass if the encoder wrote those bits.
        std::array<uint8_t, 9> bytes;
        bytes.fill(0xA5);
        melpeEncode(state.get(), pcm.data(), 0, 600, bytes.data());
        EXPECT_EQ(bytes[0] >> 3, 13) << "the voicing index of four unvoiced frames leads the frame";
        EXPECT_EQ(bytes[6] & 3, 0) << "the two fill bits are sent as 0";
        EXPECT_EQ(bytes[7], 0xA5) << "nothing beyond the seventh byte";
        EXPECT_EQ(bytes[8], 0xA5);
        EXPECT_EQ(state->indices600.mode, 0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(state->frames[k].uvFlag, 1);
            EXPECT_EQ(state->frames[k].jitter, 0);
        }
        // Checked after each of the four calls, so the pitch memory has to survive a run of
        // unvoiced superframes and not just the first one.
        EXPECT_EQ(state->previousF0600, 8903) << "mode 0 quantises no pitch";
    }
}

TEST(Melpe600Encode, PreprocessorOutputReplacesTheCallersSamplesUnlessSkipped)
{
    const std::vector<int16_t> speech = MelpeSpeechFixtures::load("en-male");
    ASSERT_GE(speech.size(), 720u * 3);
    for (int skip : {0, 1}) {
        auto state = newEncoder();
        bool changed = false;
        for (size_t start = 0; start + 720 <= 720u * 3; start += 720) {
            // The encoder may write into the buffer it is given, so each superframe is encoded
            // from a copy and the fixture stays intact as the reference for the comparison.
            std::vector<int16_t> pcm(speech.begin() + static_cast<std::ptrdiff_t>(start),
                                     speech.begin() + static_cast<std::ptrdiff_t>(start + 720));
            uint8_t bytes[7];
            melpeEncode(state.get(), pcm.data(), skip, 600, bytes);
            changed = changed ||
                      !std::equal(pcm.begin(), pcm.end(), speech.begin() + static_cast<std::ptrdiff_t>(start));
        }
        // With skip at 0 one altered superframe out of the three is enough. With skip at 1 all
        // three have to come back sample for sample.
        EXPECT_EQ(changed, skip == 0);
    }
}

// On speech the superframes use voiced modes, the frames carry quantised
// values only, and the sent fields agree with the derived allocation.
TEST(Melpe600Encode, SpeechUsesVoicedModesAndQuantisedFrames)
{
    for (const std::string& name : {std::string("en-male"), std::string("fr-female")}) {
        const std::vector<int16_t> speech = MelpeSpeechFixtures::load(name);
        auto state = newEncoder();
        std::set<int> modes;
        int voiced = 0;
        int superframes = 0;
        // Only whole superframes are encoded; a remainder shorter than 720 samples at the end of
        // the fixture is left out.
        for (size_t start = 0; start + 720 <= speech.size(); start += 720) {
            std::vector<int16_t> pcm(speech.begin() + static_cast<std::ptrdiff_t>(start),
                                     speech.begin() + static_cast<std::ptrdiff_t>(start + 720));
            uint8_t bytes[7];
            melpeEncode(state.get(), pcm.data(), 0, 600, bytes);
            ++superframes;
            const Melpe600Indices& q = state->indices600;
            modes.insert(q.mode);
            EXPECT_EQ(bytes[0] >> 3, q.voicingIndex);
            // An entry is a flat row of 20 values with band j of frame k at 5 * k + j, so index 5
            // * k is band 0, the band that alone decides uvFlag.
            const auto& entry = melpeVoicingCodebook600[static_cast<size_t>(q.voicingIndex)];
            for (int k = 0; k < 4; ++k) {
                const MelpeFrameParameters& f = state->frames[k];
                voiced += f.uvFlag == 0;
                EXPECT_EQ(f.uvFlag, entry[static_cast<size_t>(5 * k)] == 0 ? 1 : 0);
                EXPECT_EQ(f.jitter, 0);
                for (int j = 0; j < 5; ++j) {
                    EXPECT_EQ(f.bpvc[j], entry[static_cast<size_t>(5 * k + j)] != 0 ? 16384 : 0);
                }
                if (k < 3) {
                    EXPECT_EQ(state->quantIndices.uvFlag[k], f.uvFlag);
                }
            }
            for (int pair = 0; pair < 2; ++pair) {
                for (int stage = 0; stage < q.lsfStages[pair]; ++stage) {
                    EXPECT_GE(q.lsfStageIndex[pair][stage], 0);
                    // An index has to fit the bits allotted to its stage: with 6 bits the largest
                    // value allowed is 63. A larger one would not survive packing.
                    EXPECT_LT(q.lsfStageIndex[pair][stage], 1 << q.lsfStageBits[pair][stage]);
                }
            }
            for (int stage = 0; stage < q.gainStages; ++stage) {
                EXPECT_LT(q.gainStageIndex[stage], 1 << q.gainStageBits[stage]);
            }
        }
        // There are four frames in a superframe, so this asks for more than a third of all frames
        // to be voiced: 100 superframes hold 400 frames and need at least 134.
        EXPECT_GT(voiced, superframes * 4 / 3) << name;
        EXPECT_TRUE(modes.count(5)) << name;
        EXPECT_GE(modes.size(), 3u) << name;
    }
}

}  // namespace
