// The resampler must neither lose nor repeat audio across block boundaries:
// a stream fed in blocks comes out sample for sample as the same stream fed
// in one piece, and over ten seconds the samples out match the samples in by
// the ratio, short only of the converter's fixed latency.
#include "engine/audio/Resampler.hpp"

#include <gtest/gtest.h>

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

using AudioUtils::Resampler;

std::vector<int16_t> tone(int32_t rate, int32_t channels, double seconds)
{
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        // Two tones under 4 kHz, so every rate here carries them.
        const double t = static_cast<double>(i) / rate;
        const auto s = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) + 5000 * std::sin(2 * M_PI * 1230 * t));
        for (int32_t c = 0; c < channels; ++c) {
            out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = s;
        }
    }
    return out;
}

TEST(ResamplerTest, EqualRatesOnlyChangeTheLayout)
{
    Resampler up(16000, 1, 16000, 2);
    std::vector<int16_t> buffer(320);
    for (int i = 0; i < 160; ++i) {
        buffer[static_cast<size_t>(i)] = static_cast<int16_t>(i - 80);
    }
    ASSERT_EQ(up.process(buffer.data(), 160, buffer.data(), 320), 320u);  // in place
    for (int i = 0; i < 160; ++i) {
        ASSERT_EQ(buffer[2 * static_cast<size_t>(i)], i - 80);
        ASSERT_EQ(buffer[2 * static_cast<size_t>(i) + 1], i - 80);
    }

    Resampler down(16000, 2, 16000, 1);
    const std::vector<int16_t> five = {-3, 0, 10, 20, 99};
    std::vector<int16_t> mono(4, 777);
    EXPECT_EQ(down.process(five.data(), 5, mono.data(), 4), 2u);  // the odd sample is ignored
    EXPECT_EQ(mono, (std::vector<int16_t>{-1, 15, 777, 777}));

    Resampler same(8000, 1, 8000, 1);
    std::vector<int16_t> out(3, 777);
    EXPECT_EQ(same.process(five.data(), 5, out.data(), 3), 0u);  // capacity below the input
    EXPECT_EQ(out, (std::vector<int16_t>{777, 777, 777}));
    std::vector<int16_t> copy(5);
    EXPECT_EQ(same.process(five.data(), 5, copy.data(), 5), 5u);
    EXPECT_EQ(copy, five);
}

struct Conversion
{
    int32_t inRate;
    int32_t inChannels;
    int32_t outRate;
    int32_t outChannels;
    size_t blockMs;
};

class ResamplerStreamTest : public ::testing::TestWithParam<Conversion>
{
};

TEST_P(ResamplerStreamTest, BlocksFormOneStreamWithNothingLostOrRepeated)
{
    const Conversion c = GetParam();
    const std::vector<int16_t> input = tone(c.inRate, c.inChannels, 10.0);
    const size_t block = static_cast<size_t>(c.inRate) / 1000 * c.blockMs * static_cast<size_t>(c.inChannels);
    const double ratio = static_cast<double>(c.outRate) / c.inRate;

    // Blocks of the device's size, output room for exactly one nominal block
    // out: whatever the converter releases beyond that must wait, not vanish.
    Resampler blocks(c.inRate, c.inChannels, c.outRate, c.outChannels);
    const auto nominal = static_cast<size_t>(static_cast<double>(block / static_cast<size_t>(c.inChannels)) * ratio) *
                         static_cast<size_t>(c.outChannels);
    std::vector<int16_t> streamed;
    std::vector<int16_t> out(nominal);
    size_t fed = 0;
    for (; fed + block <= input.size(); fed += block) {
        const size_t n = blocks.process(input.data() + fed, block, out.data(), nominal);
        ASSERT_LE(n, nominal);
        streamed.insert(streamed.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const size_t queued = blocks.pending();
    std::vector<int16_t> rest(queued);
    ASSERT_EQ(blocks.take(rest.data(), queued), queued - queued % static_cast<size_t>(c.outChannels));
    streamed.insert(streamed.end(), rest.begin(), rest.end());

    // The same audio in one call.
    Resampler whole(c.inRate, c.inChannels, c.outRate, c.outChannels);
    std::vector<int16_t> once(static_cast<size_t>(static_cast<double>(fed) * ratio) * 2 + 1024);
    const size_t onceCount = whole.process(input.data(), fed, once.data(), once.size());
    once.resize(onceCount);

    ASSERT_EQ(streamed.size(), once.size());
    EXPECT_EQ(streamed, once);

    // Counted in and out: short of the ideal only by the converter's fixed
    // latency (well under 20 ms), never by a block.
    const double ideal = static_cast<double>(fed / static_cast<size_t>(c.inChannels)) * ratio *
                         static_cast<double>(c.outChannels);
    const double shortBy = ideal - static_cast<double>(streamed.size());
    EXPECT_GE(shortBy, 0.0);
    EXPECT_LT(shortBy, 0.020 * c.outRate * c.outChannels) << "lost more than the converter's latency";
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerStreamTest,
                         ::testing::Values(Conversion{16000, 1, 8000, 1, 20}, Conversion{8000, 1, 16000, 1, 20},
                                           Conversion{48000, 1, 8000, 1, 10}, Conversion{8000, 1, 48000, 1, 10},
                                           Conversion{16000, 1, 48000, 1, 10}, Conversion{48000, 1, 16000, 1, 10},
                                           Conversion{16000, 2, 8000, 1, 20}, Conversion{8000, 1, 16000, 2, 50}),
                         [](const ::testing::TestParamInfo<Conversion>& info) {
                             const Conversion& c = info.param;
                             return std::to_string(c.inRate) + "x" + std::to_string(c.inChannels) + "_to_" +
                                    std::to_string(c.outRate) + "x" + std::to_string(c.outChannels);
                         });

TEST(ResamplerTest, MatchesTheLibraryCalledDirectly)
{
    // The first block through a fresh best-quality converter, through our
    // wrapper and through libsamplerate itself, must agree.
    const std::vector<int16_t> input = tone(16000, 1, 0.5);
    Resampler ours(16000, 1, 8000, 1);
    std::vector<int16_t> out(8000);
    const size_t n = ours.process(input.data(), input.size(), out.data(), out.size());

    int error = 0;
    SRC_STATE* raw = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    ASSERT_NE(raw, nullptr);
    std::vector<float> in(input.size()), rawOut(8000);
    src_short_to_float_array(input.data(), in.data(), static_cast<int>(in.size()));
    SRC_DATA request{};
    request.data_in = in.data();
    request.data_out = rawOut.data();
    request.input_frames = static_cast<long>(in.size());
    request.output_frames = static_cast<long>(rawOut.size());
    request.src_ratio = 0.5;
    ASSERT_EQ(src_process(raw, &request), 0);
    std::vector<int16_t> expected(static_cast<size_t>(request.output_frames_gen));
    src_float_to_short_array(rawOut.data(), expected.data(), static_cast<int>(expected.size()));
    src_delete(raw);

    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected);
    EXPECT_LT(n, input.size() / 2) << "a fresh converter holds some samples back";
}

TEST(ResamplerTest, ResetStartsANewStream)
{
    const std::vector<int16_t> input = tone(16000, 1, 0.1);
    Resampler first(16000, 1, 8000, 1);
    std::vector<int16_t> a(2000), b(2000);
    const size_t na = first.process(input.data(), input.size(), a.data(), 10);  // most stays queued
    EXPECT_GT(first.pending(), 0u);
    first.reset();
    EXPECT_EQ(first.pending(), 0u);
    const size_t again = first.process(input.data(), input.size(), a.data(), a.size());
    Resampler fresh(16000, 1, 8000, 1);
    const size_t nb = fresh.process(input.data(), input.size(), b.data(), b.size());
    EXPECT_EQ(na, 10u);
    ASSERT_EQ(again, nb);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(nb), b.begin()));
}

TEST(ResamplerTest, TakeHandsOutExactFramesOnly)
{
    Resampler r(8000, 1, 16000, 2);
    const std::vector<int16_t> input = tone(8000, 1, 0.1);
    ASSERT_TRUE(r.push(input.data(), input.size()));
    const size_t pending = r.pending();
    ASSERT_GT(pending, 4u);
    std::vector<int16_t> out(pending + 2);
    EXPECT_EQ(r.take(out.data(), pending + 2), 0u);  // more than is there: nothing
    EXPECT_EQ(r.take(out.data(), 3), 2u);            // rounded down to a whole stereo frame
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(r.pending(), pending - 2);
}

// The converter holds back the end of what it was given until it is told
// the stream has ended.  A flush hands that end out, continuing the stream
// the blocks made (the same samples as one pass told of its end at once),
// so the stream's length is the input's at the new ratio; the next block
// starts a new stream.
TEST(ResamplerTest, FlushHandsOutTheHeldEndAndStartsANewStream)
{
    struct Case
    {
        int32_t inRate;
        int32_t outRate;
        int32_t outChannels;
    } cases[] = {{44100, 16000, 2}, {8000, 16000, 1}, {16000, 8000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " to " + std::to_string(c.outRate));
        const std::vector<int16_t> input = tone(c.inRate, 1, 0.25);
        Resampler r(c.inRate, 1, c.outRate, c.outChannels);
        std::vector<int16_t> out(input.size() * 8);
        size_t n = 0;
        for (size_t at = 0; at < input.size(); at += 157) {
            const size_t take = std::min<size_t>(157, input.size() - at);
            n += r.process(input.data() + at, take, out.data() + n, out.size() - n);
        }
        const size_t channels = static_cast<size_t>(c.outChannels);
        const double exact = static_cast<double>(input.size()) * c.outRate / c.inRate;
        EXPECT_LT(static_cast<double>(n / channels), exact - 100) << "the converter holds its filter's reach back";
        ASSERT_TRUE(r.flush());
        n += r.take(out.data() + n, r.pending());
        EXPECT_NEAR(static_cast<double>(n / channels), exact, 1.0);

        // One pass told of its end at once: the same samples.
        SRC_DATA request{};
        std::vector<float> in(input.size());
        src_short_to_float_array(input.data(), in.data(), static_cast<int>(in.size()));
        std::vector<float> whole(input.size() * 4);
        request.data_in = in.data();
        request.data_out = whole.data();
        request.input_frames = static_cast<long>(in.size());
        request.output_frames = static_cast<long>(whole.size());
        request.end_of_input = 1;
        request.src_ratio = static_cast<double>(r.ratio());
        ASSERT_EQ(src_simple(&request, SRC_SINC_BEST_QUALITY, 1), 0);
        std::vector<int16_t> expected(static_cast<size_t>(request.output_frames_gen));
        src_float_to_short_array(whole.data(), expected.data(), static_cast<int>(expected.size()));
        ASSERT_EQ(n / channels, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(out[i * channels], expected[i]) << i;
            ASSERT_EQ(out[i * channels + channels - 1], expected[i]) << i;
        }

        // Nothing more is held, and the converter starts afresh.
        ASSERT_TRUE(r.flush());
        EXPECT_EQ(r.pending(), 0u);
        std::vector<int16_t> again(out.size());
        std::vector<int16_t> fresh(out.size());
        Resampler other(c.inRate, 1, c.outRate, c.outChannels);
        const size_t na = r.process(input.data(), input.size(), again.data(), again.size());
        const size_t nf = other.process(input.data(), input.size(), fresh.data(), fresh.size());
        ASSERT_EQ(na, nf);
        EXPECT_TRUE(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(na), fresh.begin()));
    }
    // Equal rates hold nothing.
    Resampler layout(16000, 1, 16000, 2);
    EXPECT_TRUE(layout.flush());
    EXPECT_EQ(layout.pending(), 0u);
}

} // namespace
