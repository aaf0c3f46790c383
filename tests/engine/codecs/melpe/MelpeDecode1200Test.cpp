// The 1200 bit/s decode call: three frames per call with the carried tail of
// each frame placed before the next; any 11 bytes yield 540 samples; calls
// with a sample count that is not the rate's touch nothing; states on
// different threads do not interfere.
#include "MelpeStreams.hpp"
#include "MelpeSuperframes1200.hpp"
#include "engine/codecs/melpe/MelpeSynthesis.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{

using namespace MelpeSuperframes1200;

std::vector<Bytes> randomSuperframes(uint32_t seed, int count)
{
    return MelpeStreams::randomPayloads<kMelpeBytes1200>(seed, count);
}

// Valid superframes of every pattern, for streams that exercise real
// parameters rather than mostly concealment.
std::vector<Bytes> packedSuperframes(uint32_t seed, int count)
{
    auto encoder = newEncoder();
    std::mt19937 random(seed);
    std::vector<Bytes> superframes(count);
    for (int i = 0; i < count; ++i) {
        superframes[i] = pack(*encoder, randomIndices(random, static_cast<int>(random() % 8)));
    }
    return superframes;
}

std::vector<int16_t> decodeAll(MelpeDecoderState& decoder, const std::vector<Bytes>& superframes)
{
    return MelpeStreams::decodeStream(decoder, superframes, 540, 1200);
}

TEST(MelpeDecode1200, AnyElevenBytesGive540Samples)
{
    const std::vector<Bytes> superframes = randomSuperframes(0x1200, 10000);
    auto decoder = newDecoder();
    int unrecoverable = 0;
    for (const Bytes& bytes : superframes) {
        std::vector<int16_t> pcm(541, 0x5a5a);
        melpeDecode(decoder.get(), pcm.data(), 0, 540, 1200, bytes.data());
        ASSERT_EQ(pcm[540], 0x5a5a);
        ASSERT_GE(decoder->carryCount, 0);
        ASSERT_LE(decoder->carryCount, 159);
        unrecoverable += decoder->frameErased;
    }
    // Random bytes decide all-unvoiced now and then, and about half of
    // those have a gain code that cannot be corrected.
    EXPECT_GT(unrecoverable, 0);
    EXPECT_LT(unrecoverable, 10000 / 2);
}

TEST(MelpeDecode1200, EachFrameStartsWithThePreviousFramesTail)
{
    // Without the post-filter, a frame's first samples are exactly the tail
    // the frame before it left in the carry buffer.
    const std::vector<Bytes> superframes = packedSuperframes(3, 20);
    auto decoder = newDecoder();
    int carried = 0;
    for (const Bytes& bytes : superframes) {
        MelpeDecoderState shadow = *decoder;
        std::vector<int16_t> pcm(540);
        melpeDecode(decoder.get(), pcm.data(), 1, 540, 1200, bytes.data());

        // The same call, step by step, on a copy of the state.
        shadow.frameErased = static_cast<int16_t>(
            melpeUnpack1200(shadow, shadow.quantIndices, shadow.frames, shadow.previousFrame, bytes.data()));
        for (int i = 0; i < 3; ++i) {
            const std::vector<int16_t> tail(shadow.carryBuffer, shadow.carryBuffer + shadow.carryCount);
            std::vector<int16_t> frame(180, 0x7777);
            std::copy(tail.begin(), tail.end(), frame.begin());
            melpeSynthesizeFrame(shadow, shadow.frames[i], frame.data(), 1, 1200);
            EXPECT_EQ(std::vector<int16_t>(pcm.begin() + 180 * i, pcm.begin() + 180 * (i + 1)), frame) << i;
            carried += static_cast<int>(tail.size());
        }
    }
    EXPECT_GT(carried, 0);
}

TEST(MelpeDecode1200, CallsItCannotServeTouchNothing)
{
    auto decoder = newDecoder();
    const std::vector<Bytes> superframes = randomSuperframes(5, 4);
    decodeAll(*decoder, superframes);
    std::vector<unsigned char> before(sizeof(MelpeDecoderState));
    std::memcpy(before.data(), decoder.get(), before.size());
    for (int samples : {180, 539, 541, 720, 0}) {
        std::vector<int16_t> pcm(720, 0x3c3c);
        melpeDecode(decoder.get(), pcm.data(), 0, samples, 1200, superframes[0].data());
        EXPECT_EQ(pcm, std::vector<int16_t>(720, 0x3c3c)) << samples;
        EXPECT_EQ(std::memcmp(before.data(), decoder.get(), before.size()), 0) << samples;
    }
}

TEST(MelpeDecode1200, TwoStatesOnTwoThreadsMatchOneAfterTheOther)
{
    MelpeStreams::expectTwoThreadsMatchOneAfterTheOther(packedSuperframes(1, 200), randomSuperframes(2, 200), 540, 1200);
}

}  // namespace
