// The decoder runs per frame on the media path: it must never touch the heap,
// whatever it decodes (valid, erased or random frames).
#include "bench/common/CountingAllocator.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <gtest/gtest.h>

#include <array>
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

}  // namespace
