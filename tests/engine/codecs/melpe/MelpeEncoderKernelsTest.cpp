// The encoder's hot loops that run several signals side by side must give
// each signal exactly what the one-signal routine gives it.  Speech (the
// golden digests) never drives them to full scale, so these signals do:
// the saturation of every output and the 32-bit sums are where a lane
// would part from the reference.
#include "engine/codecs/melpe/MelpeLsf1200.hpp"
#include "engine/codecs/melpe/MelpePitch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{

struct Signal
{
    std::string name;
    std::vector<int16_t> samples;
};

// Frames of 180 samples; several frames so the delays carry across calls.
std::vector<Signal> hardSignals(int frames)
{
    const size_t n = static_cast<size_t>(frames) * 180;
    std::mt19937 random(76);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<Signal> out;
    Signal noise{"full-scale noise", std::vector<int16_t>(n)};
    for (auto& v : noise.samples) {
        v = static_cast<int16_t>(any(random));
    }
    out.push_back(noise);
    Signal alternating{"alternating extremes", std::vector<int16_t>(n)};
    for (size_t i = 0; i < n; ++i) {
        alternating.samples[i] = (i % 2 == 0) ? int16_t{-32768} : int16_t{32767};
    }
    out.push_back(alternating);
    // A square wave near each band's centre rings every section up to its clamp.
    for (int period : {32, 11, 5, 3}) {
        Signal square{"square period " + std::to_string(period), std::vector<int16_t>(n)};
        for (size_t i = 0; i < n; ++i) {
            square.samples[i] = (static_cast<int>(i) % period) < period / 2 ? int16_t{32767} : int16_t{-32768};
        }
        out.push_back(square);
    }
    Signal quiet{"small noise", std::vector<int16_t>(n)};
    std::uniform_int_distribution<int> small(-3, 3);
    for (auto& v : quiet.samples) {
        v = static_cast<int16_t>(small(random));
    }
    out.push_back(quiet);
    return out;
}

}  // namespace

// The five band filters at once against melpeIirCascade band by band:
// every output sample and every delay after each frame.
TEST(MelpeEncoderKernels, BandFiltersMatchTheCascadeOfEachBand)
{
    constexpr int kFrames = 6;
    for (const Signal& signal : hardSignals(kFrames)) {
        int16_t together[kMelpeBands][3][4] = {};
        int16_t alone[kMelpeBands][3][4] = {};
        // Start from a state no frame of silence would leave.
        for (int band = 0; band < kMelpeBands; ++band) {
            for (int stage = 0; stage < 3; ++stage) {
                for (int d = 0; d < 4; ++d) {
                    together[band][stage][d] = alone[band][stage][d] =
                        static_cast<int16_t>((band + 1) * 1000 * (d % 2 == 0 ? 1 : -1) + stage);
                }
            }
        }
        for (int frame = 0; frame < kFrames; ++frame) {
            const int16_t* input = signal.samples.data() + 180 * frame;
            std::array<std::array<int16_t, 180>, kMelpeBands> outputs{};
            int16_t* out[kMelpeBands];
            for (int band = 0; band < kMelpeBands; ++band) {
                out[band] = outputs[band].data();
            }
            melpeBandFilters(input, 180, out, together);
            for (int band = 0; band < kMelpeBands; ++band) {
                std::array<int16_t, 180> expected{};
                std::copy(input, input + 180, expected.begin());
                melpeIirCascade(expected.data(), 180, 3 * band, alone[band]);
                ASSERT_EQ(outputs[band], expected) << signal.name << ", band " << band << ", frame " << frame;
                for (int stage = 0; stage < 3; ++stage) {
                    for (int d = 0; d < 4; ++d) {
                        ASSERT_EQ(together[band][stage][d], alone[band][stage][d])
                            << signal.name << ", band " << band << ", stage " << stage << ", delay " << d;
                    }
                }
            }
        }
    }
}

// Two lowpass windows side by side against melpeIirWindow on each: all
// 321 samples, and the delays left by the first 180 only.
TEST(MelpeEncoderKernels, WindowPairMatchesEachWindowAlone)
{
    const std::vector<Signal> signals = hardSignals(4);
    for (size_t s = 0; s < signals.size(); ++s) {
        // Each window beside a different signal, so a lane mix-up shows.
        const Signal& other = signals[(s + 1) % signals.size()];
        int16_t firstDelays[3][4] = {{1, -2, 300, -400}, {5, 6, -7, 8}, {-9000, 9000, 32767, -32768}};
        int16_t secondDelays[3][4] = {};
        int16_t firstAlone[3][4], secondAlone[3][4];
        std::copy(&firstDelays[0][0], &firstDelays[0][0] + 12, &firstAlone[0][0]);
        std::copy(&secondDelays[0][0], &secondDelays[0][0] + 12, &secondAlone[0][0]);
        for (int frame = 0; frame < 3; ++frame) {
            const auto from = static_cast<std::ptrdiff_t>(180 * frame);
            std::vector<int16_t> first(signals[s].samples.begin() + from,
                                       signals[s].samples.begin() + from + kMelpePitchWindow);
            std::vector<int16_t> second(other.samples.begin() + from, other.samples.begin() + from + kMelpePitchWindow);
            std::vector<int16_t> firstExpected = first, secondExpected = second;
            melpeIirWindowPair(first.data(), firstDelays, second.data(), secondDelays, kMelpeLowpassRow);
            melpeIirWindow(firstExpected.data(), kMelpeLowpassRow, firstAlone);
            melpeIirWindow(secondExpected.data(), kMelpeLowpassRow, secondAlone);
            ASSERT_EQ(first, firstExpected) << signals[s].name << ", frame " << frame;
            ASSERT_EQ(second, secondExpected) << other.name << ", frame " << frame;
            for (int k = 0; k < 3; ++k) {
                for (int d = 0; d < 4; ++d) {
                    ASSERT_EQ(firstDelays[k][d], firstAlone[k][d]) << signals[s].name;
                    ASSERT_EQ(secondDelays[k][d], secondAlone[k][d]) << other.name;
                }
            }
        }
    }
}

// The envelope filter against its recursion written out in 64 bits, on
// windows that swing between the extremes (where a 32-bit sum or the clamp
// would show a fault), with memories at both ends of their range.
TEST(MelpeEncoderKernels, EnvelopeMatchesItsRecursionAtFullScale)
{
    const std::array<std::array<int16_t, 3>, 4> starts = {{
        {0, 0, 0},
        {32767, 32767, -32768},
        {-32768, -32768, 32767},
        {-32768, 12000, -12000},
    }};
    for (const Signal& signal : hardSignals(2)) {
        for (const auto& start : starts) {
            std::vector<int16_t> x(signal.samples.begin(), signal.samples.begin() + kMelpePitchWindow);
            std::vector<int16_t> expected = x;
            int16_t delays[2] = {start[1], start[2]};
            melpeEnvelope(x.data(), start[0], delays);

            int64_t y2 = start[1], y1 = start[2];
            int64_t previous = start[0] == -32768 ? 32767 : (start[0] < 0 ? -start[0] : start[0]);
            for (auto& v : expected) {
                const int64_t current = v == -32768 ? 32767 : (v < 0 ? -v : v);
                const int64_t acc = (1024 * (current - previous) + 31565 * y1 - 15415 * y2 + 8192) >> 14;
                const auto y = static_cast<int16_t>(acc > 32767 ? 32767 : (acc < -32768 ? -32768 : acc));
                previous = current;
                y2 = y1;
                y1 = y;
                v = y;
            }
            ASSERT_EQ(x, expected) << signal.name << ", start " << start[0];
            EXPECT_EQ(delays[0], y2) << signal.name;
            EXPECT_EQ(delays[1], y1) << signal.name;
        }
    }
}

// The searches' 64-bit dot product against the plain sum, at every length
// across the eight-sample steps and the tail, on runs of -32768 (two such
// products in one pair wrap a 32-bit pair sum), of the extremes mixed, and
// of noise.
TEST(MelpeEncoderKernels, DotProductIsExactAtEveryLengthAndExtreme)
{
    struct Case
    {
        const char* name;
        int16_t (*x)(int i, std::mt19937& random);
        int16_t (*y)(int i, std::mt19937& random);
    };
    const Case cases[] = {
        {"all -32768", [](int, std::mt19937&) { return int16_t{-32768}; }, [](int, std::mt19937&) { return int16_t{-32768}; }},
        {"-32768 by 32767", [](int, std::mt19937&) { return int16_t{-32768}; }, [](int, std::mt19937&) { return int16_t{32767}; }},
        {"alternating extremes",
         [](int i, std::mt19937&) { return i % 2 == 0 ? int16_t{-32768} : int16_t{32767}; },
         [](int i, std::mt19937&) { return i % 3 == 0 ? int16_t{32767} : int16_t{-32768}; }},
        {"extremes at random",
         [](int, std::mt19937& r) { return (r() & 1) != 0 ? int16_t{-32768} : int16_t{32767}; },
         [](int, std::mt19937& r) { return (r() & 1) != 0 ? int16_t{-32768} : int16_t{32767}; }},
        {"full-scale noise", [](int, std::mt19937& r) { return static_cast<int16_t>(r()); },
         [](int, std::mt19937& r) { return static_cast<int16_t>(r()); }},
    };
    for (const Case& c : cases) {
        std::mt19937 random(7);
        std::vector<int16_t> x(400), y(400);
        for (int i = 0; i < 400; ++i) {
            x[static_cast<size_t>(i)] = c.x(i, random);
            y[static_cast<size_t>(i)] = c.y(i, random);
        }
        for (int offset : {0, 1, 3}) {
            for (int n = 0; n <= 330; n += (n < 40 ? 1 : 29)) {
                int64_t expected = 0;
                for (int i = 0; i < n; ++i) {
                    expected += int64_t{x[static_cast<size_t>(offset + i)]} * y[static_cast<size_t>(i)];
                }
                ASSERT_EQ(melpeDot64(x.data() + offset, y.data(), n), expected)
                    << c.name << ", offset " << offset << ", length " << n;
            }
        }
        EXPECT_EQ(melpeEnergy64(x.data(), 320), melpeDot64(x.data(), x.data(), 320)) << c.name;
    }
}

// The 1200 bit/s codebook distance against its sum written out, at both
// dimensions the searches use, where differences wrap in 16 bits, squares
// reach 2^30 and weights sit at the extremes.
TEST(MelpeEncoderKernels, LsfDistanceMatchesItsSumAtTheExtremes)
{
    std::mt19937 random(1200);
    std::uniform_int_distribution<int> any(-32768, 32767);
    const int16_t extremes[] = {-32768, -32767, -1, 0, 1, 16384, 32767};
    std::uniform_int_distribution<size_t> pick(0, std::size(extremes) - 1);
    // The searches' 10 and 20, and lengths below, at and between whole steps
    // of eight, whose last coefficients fall in other lanes.
    for (int n : {10, 20, 3, 8, 15}) {
        for (int trial = 0; trial < 2000; ++trial) {
            std::vector<int16_t> c(static_cast<size_t>(n)), t(c.size()), w(c.size());
            const bool atExtremes = trial % 2 == 0;
            for (size_t k = 0; k < c.size(); ++k) {
                c[k] = atExtremes ? extremes[pick(random)] : static_cast<int16_t>(any(random));
                t[k] = atExtremes ? extremes[pick(random)] : static_cast<int16_t>(any(random));
                w[k] = atExtremes ? extremes[pick(random)] : static_cast<int16_t>(any(random));
            }
            int64_t sum = 0;
            for (size_t k = 0; k < c.size(); ++k) {
                const auto d = static_cast<int16_t>(c[k] - t[k]);
                sum += int64_t{static_cast<int16_t>((int32_t{d} * d) >> 15)} * w[k];
            }
            ASSERT_EQ(melpeLsfDistance(c.data(), t.data(), w.data(), n), (sum + 16384) >> 15)
                << "dimension " << n << ", trial " << trial;
        }
    }
}

// The correlations' integer root at every perfect square's edge, where a
// rounded floating root would land on the wrong side, up to 2^52.
TEST(MelpeEncoderKernels, FloorSqrtIsExactAtSquareEdges)
{
    std::mt19937_64 random(52);
    std::vector<uint64_t> roots = {0, 1, 2, 3, 32767, 32768, 46340, 65535, 65536, (uint64_t{1} << 26) - 1};
    for (int i = 0; i < 2000; ++i) {
        roots.push_back(random() >> 38);  // below 2^26
    }
    for (uint64_t r : roots) {
        for (uint64_t v : {r * r, r * r + r, (r + 1) * (r + 1) - 1}) {
            if (v >= (uint64_t{1} << 52)) {
                continue;
            }
            ASSERT_EQ(melpeFloorSqrt(v), r) << "v = " << v;
        }
        if (r > 0) {
            ASSERT_EQ(melpeFloorSqrt(r * r - 1), r - 1) << "v = " << r * r - 1;
        }
    }
}
