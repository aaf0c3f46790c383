// The noise pre-processor on the held-out speech fixtures and on synthetic
// signals: its delay and start, its gain bound, how much noise it removes
// and how much speech it keeps, how its noise estimate follows a level
// change, and its robustness.
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "engine/codecs/melpe/MelpePseudoFloat.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

namespace Fx = MelpeSpeechFixtures;

const int kRates[] = {kMelpeRate2400, kMelpeRate1200, kMelpeRate600};
constexpr int kDelay = 76;
constexpr int kHop = kMelpePreprocessorHop;

double pfTotal(const MelpePseudoFloat* v)
{
    double sum = pfToDouble(v[0]) + pfToDouble(v[128]);
    for (int k = 1; k < 128; ++k) {
        sum += 2 * pfToDouble(v[k]);
    }
    return sum;
}

TEST(MelpePreprocessor, WindowAndLagWindowFollowTheirFormulas)
{
    const auto& w = melpePreprocessorWindow();
    const double pi = std::acos(-1.0);
    // The floor of 32767 sin: 2705 at i = 3, where the nearest integer is 2706.
    EXPECT_EQ(w[0], 677);
    EXPECT_EQ(w[1], 1354);
    EXPECT_EQ(w[2], 2030);
    EXPECT_EQ(w[3], 2705);
    for (int i = 0; i < 76; ++i) {
        EXPECT_EQ(w[i], static_cast<int16_t>(std::floor(32767 * std::sin(pi * (i + 1) / 152)))) << i;
    }
    for (int i = 75; i < 180; ++i) {
        EXPECT_EQ(w[i], 32767) << i;
    }
    for (int i = 180; i < 255; ++i) {
        EXPECT_EQ(w[i], w[254 - i]) << i;
    }
    EXPECT_EQ(w[255], 0);
    // Overlapping squares add to 1 (within the rounding of the samples).
    for (int i = 0; i < 76; ++i) {
        const double sum = (double(w[i]) * w[i] + double(w[i + 180]) * w[i + 180]) / (32767.0 * 32767.0);
        EXPECT_NEAR(sum, 1.0, 2e-4) << i;
    }

    const int16_t quoted[32] = {32767, 32582, 32048, 31202, 30080, 28718, 27152, 25418, 23552, 21590, 19568,
                                17522, 15488, 13502, 11600, 9818,  8192,  6750,  5488,  4394,  3456,  2662,
                                2000,  1458,  1024,  686,   432,   250,   128,   54,    16,    2};
    const auto& lag = melpeLagWindow();
    for (int k = 0; k < 32; ++k) {
        const double x = k / 16.0;
        const double b = x <= 1 ? 1 - 1.5 * x * x + 0.75 * x * x * x : 0.25 * std::pow(2 - x, 3);
        EXPECT_EQ(lag[k], std::min(32767L, std::lround(32768 * b))) << k;
        EXPECT_EQ(lag[k], quoted[k]) << k;
    }
}

// Lag of the largest cross-correlation of out against in, over 0..maxLag.
int peakLag(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int maxLag)
{
    int best = -1;
    double bestValue = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double r = 0;
        for (size_t n = static_cast<size_t>(lag); n < out.size(); ++n) {
            r += double(out[n]) * in[n - lag];
        }
        if (r > bestValue) {
            bestValue = r;
            best = lag;
        }
    }
    return best;
}

TEST(MelpePreprocessor, OutputLagsCleanSpeechBy76SamplesAtEveryRate)
{
    for (const std::string& name : Fx::names()) {
        const std::vector<int16_t> speech = Fx::load(name);
        ASSERT_GE(speech.size(), 16000u) << name;
        for (int rate : kRates) {
            auto state = Fx::newState();
            const std::vector<int16_t> out = Fx::run(*state, speech, rate);
            EXPECT_EQ(peakLag(speech, out, 200), kDelay) << name << " at " << rate;
        }
    }
}

// A loud, busy first block: speech-like tones over noise.
std::vector<int16_t> busySignal(size_t n)
{
    std::vector<double> x = Fx::noise(Fx::Noise::white, n, 7);
    for (size_t i = 0; i < n; ++i) {
        x[i] = 1500 * x[i] + 6000 * std::sin(0.11 * i) + 4000 * std::sin(0.37 * i + 1);
    }
    return Fx::toPcm(x);
}

TEST(MelpePreprocessor, FirstFrameIsTheZeroPrefixedBlockAttenuatedTo012)
{
    const std::vector<int16_t> input = busySignal(720);
    for (int rate : kRates) {
        auto state = Fx::newState();
        MelpePreprocessorProbe probe;
        std::vector<int16_t> out(720);
        std::memcpy(out.data(), input.data(), 720 * sizeof(int16_t));
        melpePreprocessFrame(*state, std::span<const int16_t>(input), out, static_cast<int16_t>(rate), &probe);
        for (int k = 0; k < kMelpePreprocessorBins; ++k) {
            ASSERT_EQ(probe.gain[k], 3932) << "bin " << k << " at " << rate;
        }
        // The 76 zeros of the reset frame come out first; then 0.12 of the input.
        for (int j = 0; j < kDelay; ++j) {
            ASSERT_LE(std::abs(out[j]), 4) << j << " at " << rate;
        }
        for (int j = kDelay; j < kHop; ++j) {
            ASSERT_NEAR(out[j], 0.12 * input[j - kDelay], 4 + 0.01 * std::abs(input[j - kDelay]))
                << j << " at " << rate;
        }
        // Only the first 180 samples were written.
        EXPECT_EQ(std::memcmp(out.data() + kHop, input.data() + kHop, (720 - kHop) * sizeof(int16_t)), 0);
    }
}

TEST(MelpePreprocessor, At1200TheFirstNoiseEstimateUsesTheSuperframesFirst256Samples)
{
    // A superframe whose first 76 samples are zero starts exactly like the
    // 76-zero frame of the other rates, so its estimate must equal a 2400
    // state's fed the block at sample 76.
    std::vector<int16_t> superframe = busySignal(540);
    std::fill(superframe.begin(), superframe.begin() + kDelay, 0);
    auto at1200 = Fx::newState();
    std::vector<int16_t> out(180);
    melpePreprocessFrame(*at1200, superframe, out, kMelpeRate1200);
    auto at2400 = Fx::newState();
    melpePreprocessFrame(*at2400, std::span<const int16_t>(superframe).subspan(kDelay, 180), out, kMelpeRate2400);
    EXPECT_EQ(std::memcmp(at1200->preprocessor.noisePsd, at2400->preprocessor.noisePsd,
                          sizeof(at1200->preprocessor.noisePsd)),
              0);
    EXPECT_GT(pfTotal(at1200->preprocessor.noisePsd), 0);

    // Samples 180..255 count, samples from 256 on do not.
    const auto estimate = [&](const std::vector<int16_t>& s) {
        auto state = Fx::newState();
        std::vector<int16_t> o(180);
        melpePreprocessFrame(*state, s, o, kMelpeRate1200);
        return pfTotal(state->preprocessor.noisePsd);
    };
    std::vector<int16_t> lateChange = superframe;
    for (size_t i = 256; i < 540; ++i) {
        lateChange[i] = static_cast<int16_t>(lateChange[i] / 4);
    }
    std::vector<int16_t> earlyChange = superframe;
    for (size_t i = 180; i < 256; ++i) {
        earlyChange[i] = static_cast<int16_t>(earlyChange[i] / 4);
    }
    EXPECT_EQ(estimate(lateChange), estimate(superframe));
    EXPECT_NE(estimate(earlyChange), estimate(superframe));

    // The read stays inside the caller's buffer: exactly 540 samples on the
    // heap (the sanitizer sees any read past them), and a caller that hands
    // only the block gets the 76-zero form instead of an over-read.
    auto heap = std::make_unique<int16_t[]>(540);
    std::copy(superframe.begin(), superframe.end(), heap.get());
    auto bounded = Fx::newState();
    melpePreprocessFrame(*bounded, std::span<const int16_t>(heap.get(), 540), out, kMelpeRate1200);
    auto block = std::make_unique<int16_t[]>(180);
    std::copy(superframe.begin() + kDelay, superframe.begin() + kDelay + 180, block.get());
    auto shortCall = Fx::newState();
    melpePreprocessFrame(*shortCall, std::span<const int16_t>(block.get(), 180), out, kMelpeRate1200);
    EXPECT_EQ(std::memcmp(shortCall->preprocessor.noisePsd, at2400->preprocessor.noisePsd,
                          sizeof(at2400->preprocessor.noisePsd)),
              0);
}

TEST(MelpePreprocessor, SilenceGivesSilence)
{
    const std::vector<int16_t> zeros(720 * 40, 0);
    for (int rate : kRates) {
        auto state = Fx::newState();
        const std::vector<int16_t> out = Fx::run(*state, zeros, rate);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size())) << rate;
    }
}

// Mean gain of the frames whose input block is loud speech, for a fixture
// started after leadInMs of digital silence; the smallest noise estimate of
// any bin on the way.
struct OnsetGain
{
    double loudSpeechGain;
    double leastNoise;
};

OnsetGain onsetGain(const std::vector<int16_t>& speech, int leadInMs, int rate)
{
    std::vector<int16_t> input(static_cast<size_t>(leadInMs) * 8, 0);
    input.insert(input.end(), speech.begin(), speech.begin() + 8000);
    double overall = 0;
    for (int16_t v : speech) {
        overall += double(v) * v;
    }
    overall /= static_cast<double>(speech.size());
    auto state = Fx::newState();
    MelpePreprocessorProbe probe;
    size_t block = 0;
    double gainSum = 0;
    int loudFrames = 0;
    double least = 1e300;
    Fx::run(
        *state, input, rate,
        [&] {
            // The frame just processed ends with this block (its first
            // 76 samples are the previous block's tail).
            double power = 0;
            for (size_t i = block * kHop; i < (block + 1) * kHop; ++i) {
                power += double(input[i]) * input[i];
            }
            if (power > overall * kHop) {
                double g = 0;
                for (int16_t v : probe.gain) {
                    g += v / 32768.0;
                }
                gainSum += g / kMelpePreprocessorBins;
                ++loudFrames;
            }
            for (const MelpePseudoFloat& v : state->preprocessor.noisePsd) {
                least = std::min(least, pfToDouble(v));
            }
            ++block;
        },
        &probe);
    return {loudFrames > 0 ? gainSum / loudFrames : 0.0, least};
}

TEST(MelpePreprocessor, ASilentStartDoesNotMuteTheFirstWords)
{
    // A stream that opens in digital silence used to leave a zero noise
    // estimate for a whole 72-frame window, and every loud frame in it came
    // out at the 0.12 floor.  Clean speech must pass nearly untouched
    // whatever the lead-in.
    const std::vector<int16_t> speech = Fx::load("en-male");
    ASSERT_GE(speech.size(), 16000u);
    for (int leadIn : {30, 60, 200, 1000}) {
        for (int rate : kRates) {
            const OnsetGain o = onsetGain(speech, leadIn, rate);
            EXPECT_GT(o.loudSpeechGain, 0.8) << leadIn << " ms at " << rate;
            // No bin is ever credited with less noise than 2^-12.
            EXPECT_GE(o.leastNoise, std::ldexp(1.0, -12)) << leadIn << " ms at " << rate;
        }
    }

    // Real noise, even 20 dB under the speech, stays far above that floor,
    // so the noise reduction measured above is untouched by it.
    for (Fx::Noise kind : {Fx::Noise::white, Fx::Noise::pink}) {
        const Fx::Mixture m = Fx::mix(speech, kind, 20, 5);
        auto state = Fx::newState();
        double least = 1e300;
        Fx::run(*state, m.noisy, kMelpeRate2400, [&] {
            for (const MelpePseudoFloat& v : state->preprocessor.noisePsd) {
                least = std::min(least, pfToDouble(v));
            }
        });
        EXPECT_GT(least, std::ldexp(1.0, -6));
    }
}

TEST(MelpePreprocessor, ShortCallsAreRefusedWithoutTouchingAnything)
{
    auto state = Fx::newState();
    const std::vector<int16_t> in(179, 1000);
    std::vector<int16_t> out(180, 7);
    melpePreprocessFrame(*state, in, out, kMelpeRate2400);
    EXPECT_EQ(state->preprocessor.preprocessorFirstCall, 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 7), 180);
    std::vector<int16_t> shortOut(179, 7);
    melpePreprocessFrame(*state, std::vector<int16_t>(180, 1000), shortOut, kMelpeRate2400);
    EXPECT_EQ(state->preprocessor.preprocessorFirstCall, 1);
    EXPECT_EQ(std::count(shortOut.begin(), shortOut.end(), 7), 179);
}

TEST(MelpePreprocessor, NoBinIsEverAmplified)
{
    for (const std::string& name : {std::string("en-female"), std::string("cmn-female")}) {
        const std::vector<int16_t> speech = Fx::load(name);
        for (Fx::Noise kind : {Fx::Noise::white, Fx::Noise::pink}) {
            const Fx::Mixture m = Fx::mix(speech, kind, 5, 11);
            auto state = Fx::newState();
            MelpePreprocessorProbe probe;
            int frames = 0;
            int16_t largest = 0;
            Fx::run(
                *state, m.noisy, kMelpeRate2400,
                [&] {
                    ++frames;
                    for (int16_t g : probe.gain) {
                        largest = std::max(largest, g);
                        ASSERT_GE(g, 0);
                    }
                },
                &probe);
            EXPECT_LE(largest, 32767) << name;  // 1.0 in Q15: the gain never exceeds it
            EXPECT_GT(largest, 3932) << name;    // and speech does open it
            EXPECT_EQ(frames, static_cast<int>(speech.size() / kHop));
        }
    }
}

}  // namespace

namespace
{

// Noise removed and speech kept, per stretch, after the first two seconds.
struct Reduction
{
    double noiseDropDb;  // noisy input over output, where the speech is silent
    double speechLossDb;  // clean speech over output, where the speech is loud
};

Reduction measure(const std::vector<int16_t>& clean, const Fx::Mixture& m, bool forceUnityGain)
{
    auto state = Fx::newState();
    MelpePreprocessorProbe probe;
    probe.forceUnityGain = forceUnityGain;
    const std::vector<int16_t> out = Fx::run(*state, m.noisy, kMelpeRate2400, [] {}, &probe);
    double overall = 0;
    for (int16_t v : clean) {
        overall += double(v) * v;
    }
    overall /= static_cast<double>(clean.size());
    double noisyQuiet = 0, outQuiet = 0, cleanLoud = 0, outLoud = 0;
    for (size_t start = 16000; start + kHop + kDelay <= out.size(); start += kHop) {
        double c = 0, n = 0, o = 0;
        for (size_t i = start; i < start + kHop; ++i) {
            c += double(clean[i]) * clean[i];
            n += double(m.noisy[i]) * m.noisy[i];
            o += double(out[i + kDelay]) * out[i + kDelay];
        }
        if (c < 1e-4 * overall * kHop) {
            noisyQuiet += n;
            outQuiet += o;
        } else if (c > overall * kHop) {
            cleanLoud += c;
            outLoud += o;
        }
    }
    return {10 * std::log10(noisyQuiet / std::max(outQuiet, 1.0)), 10 * std::log10(cleanLoud / std::max(outLoud, 1.0))};
}

TEST(MelpePreprocessor, RemovesNoiseAndKeepsSpeech)
{
    struct Limit
    {
        double snrDb;
        double noiseDropFloorDb;
        double speechLossCeilingDb;
    };
    // Set from the first measurement (smallest noise drop 5.7 dB, pink noise
    // under a low male voice; largest speech loss 1.1 dB at 5 dB SNR) with
    // margin.
    const Limit limits[] = {{5, 4, 2}, {10, 4, 2}, {20, 4, 1}};
    for (const std::string& name : Fx::names()) {
        // Twice over, so that two seconds of settling leave speech and pauses.
        std::vector<int16_t> clean = Fx::load(name);
        clean.insert(clean.end(), clean.begin(), clean.end());
        for (Fx::Noise kind : {Fx::Noise::white, Fx::Noise::pink}) {
            for (const Limit& limit : limits) {
                const Fx::Mixture m = Fx::mix(clean, kind, limit.snrDb, 5);
                const Reduction r = measure(clean, m, false);
                const Reduction unity = measure(clean, m, true);
                std::printf("%-10s %-5s %2.0f dB SNR: noise -%.1f dB, speech -%.1f dB (gain 1: -%.1f, -%.1f)\n",
                            name.c_str(), kind == Fx::Noise::white ? "white" : "pink", limit.snrDb, r.noiseDropDb,
                            r.speechLossDb, unity.noiseDropDb, unity.speechLossDb);
                EXPECT_GE(r.noiseDropDb, limit.noiseDropFloorDb) << name << " " << limit.snrDb;
                EXPECT_LE(r.speechLossDb, limit.speechLossCeilingDb) << name << " " << limit.snrDb;
                // The floor bites: without the gain nothing is removed.
                EXPECT_LT(unity.noiseDropDb, limit.noiseDropFloorDb) << name << " " << limit.snrDb;
            }
        }
    }
}

// noiseTotal after each of the frames of a white-noise signal whose standard
// deviation is level(frame).
template <typename Level>
std::vector<double> noiseEstimate(int frames, Level level)
{
    std::vector<double> unit = Fx::noise(Fx::Noise::white, static_cast<size_t>(frames) * kHop, 23);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < kHop; ++i) {
            unit[static_cast<size_t>(f) * kHop + i] *= level(f);
        }
    }
    const std::vector<int16_t> input = Fx::toPcm(unit);
    auto state = Fx::newState();
    std::vector<double> estimate;
    Fx::run(*state, input, kMelpeRate2400, [&] { estimate.push_back(pfToDouble(state->preprocessor.noiseTotal)); });
    return estimate;
}

TEST(MelpePreprocessor, NoiseEstimateFollowsADropAndAnEarlyRise)
{
    // Steady levels first: the estimate settles near the windowed noise
    // power (the mean square of w times the variance).
    const auto steadyAt = [](double sigma) {
        const std::vector<double> e = noiseEstimate(300, [&](int) { return sigma; });
        double sum = 0;
        for (int f = 200; f < 300; ++f) {
            sum += e[f];
        }
        return sum / 100;
    };
    const double low = steadyAt(300);
    const double high = steadyAt(3000);
    std::printf("steady estimate / windowed power: %.2f at 300, %.2f at 3000\n", low / (0.7 * 300 * 300),
                high / (0.7 * 3000 * 3000));
    EXPECT_NEAR(10 * std::log10(high / low), 20, 2);

    // A 20 dB drop is tracked within one 72-frame window.
    const std::vector<double> drop = noiseEstimate(300, [](int f) { return f < 150 ? 3000.0 : 300.0; });
    int dropFrames = -1;
    for (int f = 150; f < 300; ++f) {
        if (drop[f] <= 2 * low) {
            dropFrames = f - 150;
            break;
        }
    }
    std::printf("20 dB drop tracked within 3 dB after %d frames\n", dropFrames);
    EXPECT_GE(dropFrames, 0);
    EXPECT_LE(dropFrames, 72);

    // During the first 50 frames the local-minimum rule may lift the
    // estimate by up to 8.8 times per sub-window: a rise of 8.8 times in
    // power spread over 45 frames is followed without waiting for the old
    // minima to leave the 72-frame window.
    const double rise = std::sqrt(8.8);
    const double risen = steadyAt(300 * rise);
    const std::vector<double> ramp =
        noiseEstimate(50, [&](int f) { return 300.0 * std::pow(rise, std::min(f, 45) / 45.0); });
    std::printf("8.8x ramp: estimate / steady risen level %.2f at frame 50 (%.2f before)\n", ramp[49] / risen,
                ramp[0] / risen);
    // (The first estimate sits at half the true level, so the estimate
    // rises further than the noise does.)
    EXPECT_GE(ramp[49], 0.35 * risen);
    EXPECT_GE(ramp[49], 6 * ramp[0]);

    // An abrupt rise is different: right after it the variance of the
    // smoothed power, measured against the old noise level, pins the inverse
    // degrees of freedom high, which selects the smallest slope (1.32), so
    // the estimate holds until the old minima leave the window and climbs
    // then.
    const std::vector<double> step = noiseEstimate(130, [&](int f) { return f < 10 ? 300.0 : 300.0 * rise; });
    std::printf("8.8x step: estimate / steady risen level %.2f at frame 50, %.2f at 100, %.2f at 129\n",
                step[49] / risen, step[99] / risen, step[129] / risen);
    EXPECT_LT(step[49], 0.15 * risen);
    EXPECT_GE(step[99], 0.25 * risen);
    EXPECT_GT(step[129], step[99]);
}

TEST(MelpePreprocessor, FullScaleInputRunsCleanAndRepeatably)
{
    std::vector<int16_t> square(720 * 30);
    for (size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 20) % 2 ? kMelpeMax16 : kMelpeMin16;
    }
    std::vector<int16_t> loudNoise = Fx::toPcm(Fx::noise(Fx::Noise::white, square.size(), 3));
    for (int16_t& v : loudNoise) {
        v = v >= 0 ? kMelpeMax16 : kMelpeMin16;
    }
    for (const auto* input : {&square, &loudNoise}) {
        for (int rate : kRates) {
            auto first = Fx::newState();
            auto second = Fx::newState();
            const std::vector<int16_t> a = Fx::run(*first, *input, rate);
            const std::vector<int16_t> b = Fx::run(*second, *input, rate);
            EXPECT_EQ(a, b) << rate;
            EXPECT_EQ(std::memcmp(&first->preprocessor, &second->preprocessor, sizeof(first->preprocessor)), 0);
        }
    }

    // Two threads with separate states give what one thread gives.
    const std::vector<int16_t> speech = Fx::mix(Fx::load("de-male"), Fx::Noise::pink, 10, 9).noisy;
    auto reference = Fx::newState();
    const std::vector<int16_t> expected = Fx::run(*reference, speech, kMelpeRate600);
    std::vector<int16_t> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            auto state = Fx::newState();
            results[t] = Fx::run(*state, speech, kMelpeRate600);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

}  // namespace
