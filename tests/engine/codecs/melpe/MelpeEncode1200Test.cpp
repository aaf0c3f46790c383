// The 1200 bit/s encoder driver: the superframe it sends for silence and for
// speech, what it does to the caller's buffer and history, and that its bits
// decode back to speech at the input's level.
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::array<uint8_t, 11>;

std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

// Takes pcm by value because melpeEncode writes its preprocessed samples back into the buffer, so
// the caller's vector stays as it was. Only whole superframes are sent: 1700 samples give three
// payloads (1620 samples) and the last 80 are dropped.
std::vector<Bytes> encodeAll(MelpeEncoderState& state, std::vector<int16_t> pcm, int skipPreprocess)
{
    std::vector<Bytes> out;
    for (size_t start = 0; start + 540 <= pcm.size(); start += 540) {
        Bytes bytes;
        // A nonzero fill makes stale bits visible: if the encoder left the last byte alone, 0xA5 &
        // 0xFE would be 0xA4 and the silence test would fail.
        bytes.fill(0xA5);
        melpeEncode(&state, pcm.data() + start, skipPreprocess, 1200, bytes.data());
        out.push_back(bytes);
    }
    return out;
}

TEST(MelpeEncode1200, SilenceSendsUnvoicedSuperframesWithAlternatingSync)
{
    auto state = newEncoder();
    const auto frames = encodeAll(*state, std::vector<int16_t>(540 * 4, 0), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i][10] & 0xFE, 0) << "only bit 80 in the last byte";
        // Sync is the lowest bit of byte 0 and starts at 1 after init, so four superframes carry
        // 1, 0, 1, 0.
        EXPECT_EQ(frames[i][0] & 1, i % 2 == 0 ? 1 : 0) << i;
        for (int k = 0; k < 3; ++k) {
            // encodeAll has already run to its end, so these are the flags left by the last
            // superframe.
            EXPECT_EQ(state->quantIndices.uvFlag[k], 1) << i;
        }
    }
}

TEST(MelpeEncode1200, PreprocessorOutputReplacesTheCallersSamplesUnlessSkipped)
{
    const std::vector<int16_t> speech = MelpeSpeechFixtures::load("en-male");
    ASSERT_GE(speech.size(), 540u * 4);
    for (int skip : {0, 1}) {
        auto state = newEncoder();
        bool changed = false;
        for (size_t start = 0; start + 540 <= 540u * 4; start += 540) {
            std::vector<int16_t> pcm(speech.begin() + static_cast<std::ptrdiff_t>(start),
                                     speech.begin() + static_cast<std::ptrdiff_t>(start + 540));
            Bytes bytes;
            melpeEncode(state.get(), pcm.data(), skip, 1200, bytes.data());
            // One altered sample in one superframe is enough to set this, so the skipped run must
            // leave all four superframes exactly as loaded.
            changed = changed || !std::equal(pcm.begin(), pcm.end(), speech.begin() + static_cast<std::ptrdiff_t>(start));
        }
        EXPECT_EQ(changed, skip == 0);
    }
}

// Speech superframes decode without erasure, with voiced frames, and the
// decoder's output follows the input level.
TEST(MelpeEncode1200, SpeechDecodesSuperframeForSuperframe)
{
    for (const std::string& name : {std::string("en-male"), std::string("fr-female")}) {
        const std::vector<int16_t> speech = MelpeSpeechFixtures::load(name);
        auto encoder = newEncoder();
        auto decoder = std::make_unique<MelpeDecoderState>();
        melpeDecoderInit(decoder.get());
        const auto frames = encodeAll(*encoder, speech, 0);
        ASSERT_GT(frames.size(), 20u);
        int erased = 0;
        int voiced = 0;
        std::vector<int16_t> out;
        for (const Bytes& b : frames) {
            int16_t pcm[540];
            melpeDecode(decoder.get(), pcm, 0, 540, 1200, b.data());
            erased += decoder->frameErased;
            for (int k = 0; k < 3; ++k) {
                // A flag of 0 means voiced, and each superframe contributes three.
                voiced += decoder->quantIndices.uvFlag[k] == 0;
            }
            out.insert(out.end(), pcm, pcm + 540);
        }
        EXPECT_EQ(erased, 0) << name;
        // Integer division rounds down: 21 superframes give 63 / 4 = 15, so at least 16 voiced
        // frames are needed.
        EXPECT_GT(voiced, static_cast<int>(frames.size() * 3) / 4) << name;
        double inEnergy = 0, outEnergy = 0;
        // out is never longer than speech, since encodeAll drops the partial tail, so speech[i]
        // stays in range.
        for (size_t i = 0; i < out.size(); ++i) {
            inEnergy += static_cast<double>(speech[i]) * speech[i];
            outEnergy += static_cast<double>(out[i]) * out[i];
        }
        // Whole-stream energies are compared, not samples, so codec delay hardly matters. 4 dB
        // either way allows an energy ratio from about 0.4 to 2.5.
        EXPECT_NEAR(10 * std::log10(outEnergy / inEnergy), 0.0, 4.0) << name;
    }
}

}  // namespace
