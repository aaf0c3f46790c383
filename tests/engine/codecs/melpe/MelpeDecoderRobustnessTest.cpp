// Whatever bytes arrive, the 2400 bit/s decoder yields its 180 samples and
// keeps its carried tail in range; calls it cannot serve touch nothing; and
// states on different threads do not interfere.
#include "MelpeFrames2400.hpp"
#include "MelpeStreams.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using namespace MelpeFrames2400;

std::vector<Bytes> randomFrames(uint32_t seed, int count)
{
    return MelpeStreams::randomPayloads<kMelpeBytes2400>(seed, count);
}

std::vector<int16_t> decodeAll(MelpeDecoderState& decoder, const std::vector<Bytes>& frames)
{
    return MelpeStreams::decodeStream(decoder, frames, 180, 2400);
}

TEST(MelpeDecoderRobustness, RandomBytesDecodeWithTheTailInRange)
{
    const std::vector<Bytes> frames = randomFrames(0x2400, 10000);
    auto decoder = newDecoder();
    int erased = 0;
    for (const Bytes& frame : frames) {
        int16_t pcm[181];
        pcm[180] = 0x5a5a;
        melpeDecode(decoder.get(), pcm, 0, 180, 2400, frame.data());
        ASSERT_EQ(pcm[180], 0x5a5a);
        ASSERT_GE(decoder->carryCount, 0);
        ASSERT_LE(decoder->carryCount, 159);
        erased += decoder->frameErased;
    }
    // 21 of the 128 pitch codes erase, and so do some unvoiced frames.
    EXPECT_GT(erased, 10000 * 21 / 128 * 8 / 10);
    EXPECT_LT(erased, 10000 * 21 / 128 * 15 / 10);
}

TEST(MelpeDecoderRobustness, CallsItCannotServeTouchNothing)
{
    auto decoder = newDecoder();
    const std::vector<Bytes> frames = randomFrames(5, 5);
    decodeAll(*decoder, frames);  // a state in the middle of a stream
    std::vector<unsigned char> before(sizeof(MelpeDecoderState));
    std::memcpy(before.data(), decoder.get(), before.size());

    struct Case
    {
        int rate;
        int samples;
    };
    const Case cases[] = {{2401, 180}, {0, 180}, {-2400, 180}, {4800, 180}, {2400, 179}, {2400, 540}, {2400, 0}};
    for (const Case& c : cases) {
        std::vector<int16_t> pcm(720, 0x3c3c);
        melpeDecode(decoder.get(), pcm.data(), 0, c.samples, static_cast<int16_t>(c.rate), frames[0].data());
        EXPECT_EQ(pcm, std::vector<int16_t>(720, 0x3c3c)) << c.rate << "/" << c.samples;
        EXPECT_EQ(std::memcmp(before.data(), decoder.get(), before.size()), 0) << c.rate << "/" << c.samples;
    }
}

TEST(MelpeDecoderRobustness, AStateBoundToNoSetTouchesNothingAtAnyRate)
{
    // Init without a loaded set leaves the state bound to none, as the
    // encoder's is; a decode call on it must not reach for the tables.
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInitWith(decoder.get(), nullptr);
    std::vector<unsigned char> before(sizeof(MelpeDecoderState));
    std::memcpy(before.data(), decoder.get(), before.size());

    const uint8_t bits[11] = {0x5a, 0x3c, 0x96, 0x0f, 0xf0, 0x81, 0x7e, 0x33, 0xcc, 0x55, 0x01};
    const int cases[][2] = {{2400, 180}, {1200, 540}, {600, 720}};
    for (const auto& c : cases) {
        std::vector<int16_t> pcm(720, 0x3c3c);
        melpeDecode(decoder.get(), pcm.data(), 0, c[1], static_cast<int16_t>(c[0]), bits);
        EXPECT_EQ(pcm, std::vector<int16_t>(720, 0x3c3c)) << c[0];
        EXPECT_EQ(std::memcmp(before.data(), decoder.get(), before.size()), 0) << c[0];
    }
}

TEST(MelpeDecoderRobustness, TwoStatesOnTwoThreadsMatchOneAfterTheOther)
{
    // Valid frames and random ones, so every path runs on both threads.
    std::vector<Bytes> first = randomFrames(1, 300);
    std::vector<Bytes> second = randomFrames(2, 300);
    auto encoder = newEncoder();
    for (int i = 0; i < 300; i += 3) {
        Fields f;
        f.pitchIndex = i % 99;
        f.unvoiced = i % 2 == 0;
        first[i] = pack(*encoder, f);
        f.unvoiced = !f.unvoiced;
        second[i] = pack(*encoder, f);
    }

    MelpeStreams::expectTwoThreadsMatchOneAfterTheOther(first, second, 180, 2400);
}

}  // namespace
