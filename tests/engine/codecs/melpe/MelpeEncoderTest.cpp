// The 2400 bit/s encoder driver: what it sends for known input, what it does
// to the caller's buffer and state, and that its bits decode.
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::array<uint8_t, 7>;

std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

// The fields of a sent frame, read back from the staging order.
struct Fields
{
    int gain2;
    int sync;
    int gain1;
    int pitchCode;
};

// melpeReceiveBits2400 first puts the payload's bits into staging order, then each read continues
// where the last one stopped. The reads therefore have to keep this order and these widths: 5 + 1
// + 3 + 7 takes the first 16 slots, and the rest of the frame is not looked at.
Fields fieldsOf(const Bytes& bytes)
{
    uint8_t staging[kMelpeBits2400];
    melpeReceiveBits2400(bytes.data(), staging);
    const uint8_t* slot = staging;
    Fields f{};
    f.gain2 = melpeReadBits(slot, 5);
    f.sync = melpeReadBits(slot, 1);
    f.gain1 = melpeReadBits(slot, 3);
    f.pitchCode = melpeReadBits(slot, 7);
    return f;
}

// The by-value pcm absorbs the encoder's in-place preprocessing. A tail shorter than 180 samples
// is not encoded, so the result holds pcm.size() / 180 frames.
std::vector<Bytes> encodeAll(MelpeEncoderState& state, std::vector<int16_t> pcm, int skipPreprocess)
{
    std::vector<Bytes> out;
    for (size_t start = 0; start + 180 <= pcm.size(); start += 180) {
        Bytes bytes{};
        melpeEncode(&state, pcm.data() + start, skipPreprocess, 2400, bytes.data());
        out.push_back(bytes);
    }
    return out;
}

TEST(MelpeEncode2400, SilenceAfterInit)
{
    for (int skip : {0, 1}) {
        auto state = newEncoder();
        const auto frames = encodeAll(*state, std::vector<int16_t>(180 * 6, 0), skip);
        for (size_t i = 0; i < frames.size(); ++i) {
            const Fields f = fieldsOf(frames[i]);
            // Seven bytes have 56 bits but the frame fills only 54, so the top two bits of the
            // last byte must stay clear.
            EXPECT_EQ(frames[i][6] & 0xC0, 0) << i;
            EXPECT_EQ(f.sync, i % 2 == 0 ? 1 : 0) << i;
            EXPECT_EQ((frames[i][6] >> 5) & 1, f.sync) << "sync is byte 6 bit 5";
            EXPECT_EQ(f.gain2, 0) << i;
            // Checked both ways: the first frame after init must send a nonzero gain1, and each
            // later one must send 0.
            EXPECT_EQ(f.gain1 == 0, i >= 1) << i;
            EXPECT_EQ(f.pitchCode, 0) << "silence is unvoiced";
        }
        // Identical frames differ in the sync bit alone.
        for (size_t i = 2; i < frames.size(); ++i) {
            // The comparison starts with frames 2 and 1 because frame 0 has a nonzero gain1 and
            // would differ in more than sync.
            Bytes a = frames[i], b = frames[i - 1];
            a[6] &= ~0x20;
            b[6] &= ~0x20;
            EXPECT_EQ(a, b) << i;
            // With sync left in, neighbours must differ, which shows that the bit really toggles.
            EXPECT_NE(frames[i], frames[i - 1]) << i;
        }
    }
}

TEST(MelpeEncode2400, PreprocessorOutputReplacesTheCallersSamplesUnlessSkipped)
{
    const std::vector<int16_t> speech = MelpeSpeechFixtures::load("en-male");
    ASSERT_GE(speech.size(), 180u * 20);
    for (int skip : {0, 1}) {
        auto state = newEncoder();
        bool changed = false;
        for (size_t start = 0; start < 180 * 20; start += 180) {
            std::array<int16_t, 180> pcm;
            std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(start), 180, pcm.begin());
            Bytes bytes{};
            melpeEncode(state.get(), pcm.data(), skip, 2400, bytes.data());
            // Each frame is compared with the untouched speech it was copied from. One altered
            // sample anywhere sets the flag, so the skipped run has to preserve all 20 frames.
            changed = changed || !std::equal(pcm.begin(), pcm.end(), speech.begin() + static_cast<std::ptrdiff_t>(start));
        }
        EXPECT_EQ(changed, skip == 0);
    }
}

TEST(MelpeEncode2400, UnsupportedRateWritesNothingAndLeavesTheStateAlone)
{
    auto state = newEncoder();
    const std::vector<int16_t> speech = MelpeSpeechFixtures::load("en-female");
    // Five frames of speech move the state away from its init values, so a call that wrongly reset
    // it would show up in the memcmp below.
    encodeAll(*state, std::vector<int16_t>(speech.begin(), speech.begin() + 180 * 5), 0);
    auto before = std::make_unique<MelpeEncoderState>(*state);
    for (int16_t rate : {int16_t{0}, int16_t{-2400}, int16_t{2401}, int16_t{4800}}) {
        // The buffers are larger than a 2400 bit/s frame needs: 720 samples is the 600 bit/s frame
        // and 11 bytes the 1200 bit/s payload. A call that took the rate for another one would
        // write inside them and be caught.
        std::array<int16_t, 720> pcm;
        // Sample 900 is where the five frames encoded above ended (5 * 180).
        std::copy_n(speech.begin() + 900, 720, pcm.begin());
        std::array<uint8_t, 11> bytes;
        bytes.fill(0xA5);
        melpeEncode(state.get(), pcm.data(), 0, rate, bytes.data());
        for (uint8_t b : bytes) {
            EXPECT_EQ(b, 0xA5) << rate;
        }
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), speech.begin() + 900)) << rate;
        EXPECT_EQ(std::memcmp(before.get(), state.get(), sizeof(MelpeEncoderState)), 0) << rate;
    }
}

// Voiced speech sends voiced frames whose bits decode without erasure; the
// decoder's output follows the input's level.
TEST(MelpeEncode2400, SpeechDecodesFrameForFrame)
{
    const std::vector<int16_t> speech = MelpeSpeechFixtures::load("en-male");
    auto encoder = newEncoder();
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    const auto frames = encodeAll(*encoder, speech, 0);
    int voiced = 0;
    int erased = 0;
    std::vector<int16_t> out;
    for (const Bytes& b : frames) {
        // Pitch code 0 is what the silence test sees for unvoiced frames, so a nonzero code counts
        // as voiced.
        voiced += fieldsOf(b).pitchCode != 0;
        int16_t pcm[180];
        melpeDecode(decoder.get(), pcm, 0, 180, 2400, b.data());
        erased += decoder->frameErased;
        out.insert(out.end(), pcm, pcm + 180);
    }
    EXPECT_GT(voiced, static_cast<int>(frames.size()) / 4);
    EXPECT_EQ(erased, 0);
    double inEnergy = 0, outEnergy = 0;
    // Indexing speech by out's length is in range because only whole frames were encoded, and each
    // gave back 180 samples.
    for (size_t i = 0; i < out.size(); ++i) {
        inEnergy += static_cast<double>(speech[i]) * speech[i];
        outEnergy += static_cast<double>(out[i]) * out[i];
    }
    const double levelDb = 10 * std::log10(outEnergy / inEnergy);
    // The tolerance is on total energy, from about 0.4 to 2.5 times the input's. A silent output
    // would give minus infinity and fail.
    EXPECT_NEAR(levelDb, 0.0, 4.0);
}

}  // namespace
