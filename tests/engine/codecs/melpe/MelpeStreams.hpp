#pragma once

// Streams of payloads for the decoder tests of every rate: random bytes,
// decoding a whole stream, and the check that two states on two threads
// give what they give one after the other.
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace MelpeStreams
{

template <size_t N>
using Payloads = std::vector<std::array<uint8_t, N>>;

template <size_t N>
Payloads<N> randomPayloads(uint32_t seed, int count)
{
    std::mt19937 random(seed);
    Payloads<N> payloads(count);
    for (auto& payload : payloads) {
        for (uint8_t& b : payload) {
            b = static_cast<uint8_t>(random());
        }
    }
    return payloads;
}

// samples per call at rate, one call per payload, concatenated.
template <size_t N>
std::vector<int16_t> decodeStream(MelpeDecoderState& decoder, const Payloads<N>& payloads, int samples, int16_t rate)
{
    std::vector<int16_t> out(payloads.size() * samples);
    for (size_t i = 0; i < payloads.size(); ++i) {
        melpeDecode(&decoder, out.data() + samples * i, 0, samples, rate, payloads[i].data());
    }
    return out;
}

template <size_t N>
void expectTwoThreadsMatchOneAfterTheOther(const Payloads<N>& first, const Payloads<N>& second, int samples,
                                           int16_t rate)
{
    const auto fresh = [] {
        auto state = std::make_unique<MelpeDecoderState>();
        melpeDecoderInit(state.get());
        return state;
    };
    auto a = fresh();
    auto b = fresh();
    const std::vector<int16_t> expectedFirst = decodeStream(*a, first, samples, rate);
    const std::vector<int16_t> expectedSecond = decodeStream(*b, second, samples, rate);

    auto c = fresh();
    auto d = fresh();
    std::vector<int16_t> gotFirst, gotSecond;
    std::thread one([&] { gotFirst = decodeStream(*c, first, samples, rate); });
    std::thread two([&] { gotSecond = decodeStream(*d, second, samples, rate); });
    one.join();
    two.join();
    EXPECT_EQ(gotFirst, expectedFirst);
    EXPECT_EQ(gotSecond, expectedSecond);
    EXPECT_NE(expectedFirst, expectedSecond);
}

}  // namespace MelpeStreams
