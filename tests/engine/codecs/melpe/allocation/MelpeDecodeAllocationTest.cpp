// The decoder and the encoder's noise pre-processor run per frame on the
// media path: they must never touch the heap, whatever they are given.
#include "../MelpeStreams.hpp"
#include "bench/common/CountingAllocator.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace
{

// Heap allocations while one state decodes `count` random payloads of a
// rate, each with and without the post-filter.
template <size_t N>
uint64_t decodeAllocations(int16_t rate, int samples, int count, uint32_t seed)
{
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    const auto payloads = MelpeStreams::randomPayloads<N>(seed, count);
    std::vector<int16_t> pcm(samples);

    const uint64_t before = CountingAllocator::count();
    for (const auto& payload : payloads) {
        melpeDecode(decoder.get(), pcm.data(), 0, samples, rate, payload.data());
        melpeDecode(decoder.get(), pcm.data(), 1, samples, rate, payload.data());
    }
    return CountingAllocator::count() - before;
}

TEST(MelpeDecodeAllocation, DecodingMakesNoHeapAllocation)
{
    ASSERT_TRUE(melpeCodebooksReady());  // the set loads (and allocates) once, before counting
    EXPECT_EQ(decodeAllocations<7>(2400, 180, 2000, 52), 0u);
    EXPECT_EQ(decodeAllocations<11>(1200, 540, 700, 1200), 0u);
    EXPECT_EQ(decodeAllocations<7>(600, 720, 600, 600), 0u);

    // The counter itself works: a plain allocation is seen.
    const uint64_t after = CountingAllocator::count();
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
// nor after, on speech-like and on silent input, at every rate.
TEST(MelpeEncodeAllocation, EncodingMakesNoHeapAllocation)
{
    ASSERT_TRUE(melpeCodebooksReady());
    std::vector<int16_t> pcm(540 * 60);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = i < 540 * 30 ? static_cast<int16_t>(8000 * std::sin(0.05 * i) + ((i * 7919) % 2001) - 1000) : 0;
    }
    for (const auto& [rate, samples] : {std::pair<int16_t, size_t>{2400, 180}, std::pair<int16_t, size_t>{1200, 540},
                                       std::pair<int16_t, size_t>{600, 720}}) {
        auto state = std::make_unique<MelpeEncoderState>();
        melpeEncoderInit(state.get());
        std::vector<int16_t> work = pcm;
        uint8_t bits[11];
        const uint64_t before = CountingAllocator::count();
        for (size_t start = 0; start < work.size(); start += samples) {
            melpeEncode(state.get(), work.data() + start, 0, rate, bits);
        }
        EXPECT_EQ(CountingAllocator::count() - before, 0u) << rate;
    }
}

}  // namespace
