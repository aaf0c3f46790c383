// The decoder and the encoder's noise pre-processor run per frame on the
// media path: they must never touch the heap, whatever they are given.
#include "bench/common/CountingAllocator.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{

TEST(MelpeDecodeAllocation, DecodingMakesNoHeapAllocation)
{
    ASSERT_TRUE(melpeCodebooksReady());  // the set loads (and allocates) once, before counting
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    std::mt19937 random(52);
    std::vector<std::array<uint8_t, 7>> frames(2000);
    for (auto& frame : frames) {
        for (uint8_t& b : frame) {
            b = static_cast<uint8_t>(random());
        }
    }
    int16_t pcm[180];

    const uint64_t before = CountingAllocator::count();
    for (const auto& frame : frames) {
        melpeDecode(decoder.get(), pcm, 0, 180, 2400, frame.data());
        melpeDecode(decoder.get(), pcm, 1, 180, 2400, frame.data());
    }
    const uint64_t after = CountingAllocator::count();
    EXPECT_EQ(after - before, 0u);

    // The counter itself works: a plain allocation is seen.
    auto probe = std::make_unique<int>(1);
    EXPECT_GT(CountingAllocator::count(), after);
}

// The pre-processor allocates neither on its first call nor after.
TEST(MelpePreprocessAllocation, PreprocessingMakesNoHeapAllocation)
{
    std::vector<int16_t> pcm(540 * 100);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i) + ((i * 7919) % 2001) - 1000);
    }
    for (int16_t rate : {int16_t{2400}, int16_t{1200}}) {
        auto state = std::make_unique<MelpeEncoderState>();
        melpeEncoderInitWith(state.get(), nullptr);
        const uint64_t before = CountingAllocator::count();
        for (size_t start = 0; start < pcm.size(); start += 180) {
            std::span<int16_t> rest(pcm.data() + start, pcm.size() - start);
            melpePreprocessFrame(*state, rest, rest, rate);
        }
        EXPECT_EQ(CountingAllocator::count() - before, 0u) << rate;
    }
}

}  // namespace

namespace
{

// The encoder allocates neither on its first call (pre-processor included)
// nor after, on speech-like and on silent input.
TEST(MelpeEncodeAllocation, EncodingMakesNoHeapAllocation)
{
    ASSERT_TRUE(melpeCodebooksReady());
    std::vector<int16_t> pcm(180 * 200);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = i < 180 * 100 ? static_cast<int16_t>(8000 * std::sin(0.05 * i) + ((i * 7919) % 2001) - 1000) : 0;
    }
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    uint8_t bits[7];
    const uint64_t before = CountingAllocator::count();
    for (size_t start = 0; start < pcm.size(); start += 180) {
        melpeEncode(state.get(), pcm.data() + start, 0, 2400, bits);
    }
    EXPECT_EQ(CountingAllocator::count() - before, 0u);
}

}  // namespace
