// The decoder's synthesis on hand-made frames, measured in double precision:
// periodicity at the decoded pitch, noise-like unvoiced frames, level
// against gain, the carried period tail, and the helpers each stage uses.
#include "MelpeFrames2400.hpp"
#include "engine/codecs/melpe/MelpeExcitation.hpp"
#include "engine/codecs/melpe/MelpePostfilter.hpp"
#include "engine/codecs/melpe/MelpeSynthesis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace MelpeFrames2400;

// Decodes `frames` copies of f (sync bit running) and returns all samples.
std::vector<int16_t> decodeRun(MelpeDecoderState& decoder, MelpeEncoderState& encoder, const Fields& f, int frames,
                               int skipPostfilter = 0)
{
    std::vector<int16_t> out;
    int16_t pcm[180];
    for (int i = 0; i < frames; ++i) {
        const Bytes bytes = pack(encoder, f);
        melpeDecode(&decoder, pcm, skipPostfilter, 180, 2400, bytes.data());
        out.insert(out.end(), pcm, pcm + 180);
    }
    return out;
}

double normalisedCorrelation(const std::vector<int16_t>& x, size_t from, int lag)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i + lag < x.size(); ++i) {
        xy += static_cast<double>(x[i]) * x[i + lag];
        xx += static_cast<double>(x[i]) * x[i];
        yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

struct Peak
{
    int lag;
    double correlation;
};

// The strongest normalised autocorrelation over lags 20..160; its shortest
// lag within 5 % of it, so a multiple of the period does not win by noise.
Peak periodicity(const std::vector<int16_t>& x, size_t from)
{
    double best = -1;
    for (int lag = 20; lag <= 160; ++lag) {
        best = std::max(best, normalisedCorrelation(x, from, lag));
    }
    for (int lag = 20; lag <= 160; ++lag) {
        const double c = normalisedCorrelation(x, from, lag);
        if (c >= best - 0.05) {
            return {lag, c};
        }
    }
    return {0, best};
}

double levelDb(const std::vector<int16_t>& x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-9);
}

Fields voiced(int pitchIndex, int jitter)
{
    Fields f;
    f.pitchIndex = pitchIndex;
    f.jitter = jitter;
    f.g0 = 0;
    f.g1 = 18;  // about 49 dB: far above the noise floor
    flatLsfIndices(*melpeCodebooks(), f.msvq);
    return f;
}

TEST(MelpeSynthesis, VoicedRunIsPeriodicAtTheDecodedPitch)
{
    for (int pitchIndex : {10, 30, 50, 70}) {
        auto decoder = newDecoder();
        auto encoder = newEncoder();
        decoder->prevGain = 2560 + 553 * 18;  // as if the run had been going
        const std::vector<int16_t> out = decodeRun(*decoder, *encoder, voiced(pitchIndex, 0), 30);
        const double period = decoder->previousFrame.pitch / 128.0;
        const Peak peak = periodicity(out, 10 * 180);
        EXPECT_NEAR(peak.lag, period, 1.0) << "pitch index " << pitchIndex;
        EXPECT_GT(peak.correlation, 0.8) << "pitch index " << pitchIndex;
    }
}

TEST(MelpeSynthesis, JitterSpreadsPeriodsByUpToAQuarter)
{
    const int16_t pitch = 80 * 128;
    uint32_t seed = 1;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(melpePeriodLength(pitch, 0, seed), 80);
    }
    int shortest = 1000, longest = 0;
    for (int i = 0; i < 1000; ++i) {
        const int n = melpePeriodLength(pitch, 8192, seed);
        shortest = std::min(shortest, n);
        longest = std::max(longest, n);
    }
    EXPECT_GE(shortest, 60);
    EXPECT_LE(longest, 100);
    EXPECT_LE(shortest, 62);  // the draws reach both ends
    EXPECT_GE(longest, 98);

    // Lengths stay 20..160 whatever the pitch.
    EXPECT_EQ(melpePeriodLength(1000, 0, seed), 20);
    EXPECT_EQ(melpePeriodLength(32767, 8192, seed) <= 160, true);

    // In the output, a jittered run is less periodic than a steady one.
    auto steadyDecoder = newDecoder();
    auto jitterDecoder = newDecoder();
    auto encoder = newEncoder();
    const Peak steady = periodicity(decodeRun(*steadyDecoder, *encoder, voiced(40, 0), 30), 10 * 180);
    const Peak jittered = periodicity(decodeRun(*jitterDecoder, *encoder, voiced(40, 1), 30), 10 * 180);
    EXPECT_LT(jittered.correlation, steady.correlation - 0.1);
}

TEST(MelpeSynthesis, UnvoicedRunHasNoClearPeriod)
{
    auto voicedDecoder = newDecoder();
    auto unvoicedDecoder = newDecoder();
    auto encoder = newEncoder();
    Fields f = voiced(40, 0);
    const Peak voicedPeak = periodicity(decodeRun(*voicedDecoder, *encoder, f, 30), 10 * 180);
    f.unvoiced = true;
    const Peak unvoicedPeak = periodicity(decodeRun(*unvoicedDecoder, *encoder, f, 30), 10 * 180);
    EXPECT_GT(voicedPeak.correlation, 0.8);
    EXPECT_LT(unvoicedPeak.correlation, 0.5);
}

TEST(MelpeSynthesis, GainStepMovesTheLevelByAsMuch)
{
    for (bool unvoiced : {false, true}) {
        auto decoder = newDecoder();
        auto encoder = newEncoder();
        Fields f = voiced(40, 0);
        f.unvoiced = unvoiced;
        f.g1 = 14;
        std::vector<int16_t> out = decodeRun(*decoder, *encoder, f, 20);
        const double lowGain = decoder->previousFrame.gain[1];
        f.g1 = 19;  // five steps of 553/256 dB: 10.8 dB
        const std::vector<int16_t> loud = decodeRun(*decoder, *encoder, f, 20);
        const double highGain = decoder->previousFrame.gain[1];
        out.insert(out.end(), loud.begin(), loud.end());
        const double decodedStep = (highGain - lowGain) / 256.0;
        const double measured = levelDb(out, 30 * 180, 40 * 180) - levelDb(out, 10 * 180, 20 * 180);
        EXPECT_NEAR(decodedStep, 10.8, 0.3) << "unvoiced " << unvoiced;
        EXPECT_NEAR(measured, 10.0, 2.0) << "unvoiced " << unvoiced;
    }
}

TEST(MelpeSynthesis, EveryCallYields180SamplesAndCarriesTheTail)
{
    std::mt19937 random(7);
    auto decoder = newDecoder();
    auto encoder = newEncoder();
    int carried = 0;
    for (int call = 0; call < 300; ++call) {
        Fields f = voiced(static_cast<int>(random() % 99), static_cast<int>(random() % 2));
        f.unvoiced = random() % 5 == 0;
        f.g1 = 10 + static_cast<int>(random() % 15);
        f.g0 = static_cast<int>(random() % 8);
        const Bytes bytes = pack(*encoder, f);

        // Two copies of the state fill buffers that start different: every
        // one of the 180 samples is written, and nothing past them.
        MelpeDecoderState& a = *decoder;
        auto b = std::make_unique<MelpeDecoderState>(a);
        std::vector<int16_t> outA(200, 0x1234), outB(200, -0x4321);
        const int16_t savedCount = a.carryCount;
        const std::vector<int16_t> savedTail(a.carryBuffer, a.carryBuffer + savedCount);
        melpeDecode(&a, outA.data(), 1, 180, 2400, bytes.data());
        melpeDecode(b.get(), outB.data(), 1, 180, 2400, bytes.data());
        ASSERT_TRUE(std::equal(outA.begin(), outA.begin() + 180, outB.begin())) << "call " << call;
        for (int i = 180; i < 200; ++i) {
            ASSERT_EQ(outA[i], 0x1234);
            ASSERT_EQ(outB[i], -0x4321);
        }
        // Without the post-filter the frame starts with the saved tail.
        ASSERT_TRUE(std::equal(savedTail.begin(), savedTail.end(), outA.begin())) << "call " << call;
        ASSERT_GE(a.carryCount, 0);
        ASSERT_LE(a.carryCount, 159);
        carried += a.carryCount > 0 ? 1 : 0;
    }
    EXPECT_GT(carried, 100);  // most frames end inside a period
}

TEST(MelpeSynthesis, FirstFrameSetsTheNoiseEstimateAndSuppressesNothing)
{
    auto decoder = newDecoder();
    Fields f = voiced(40, 0);
    f.g0 = 4;
    f.g1 = 20;
    MelpeDecoderState probe = *decoder;
    MelpeQuantIndices q{};
    MelpeFrameParameters decoded{};
    const Bytes bytes = pack(f);
    melpeUnpack2400(probe, q, decoded, probe.previousFrame, bytes.data());

    int16_t pcm[180];
    melpeDecode(decoder.get(), pcm, 0, 180, 2400, bytes.data());
    EXPECT_EQ(decoder->noiseFirstFrame, 0);
    EXPECT_EQ(decoder->noiseGain, decoded.gain[1]);
    EXPECT_EQ(decoder->previousFrame.gain[0], decoded.gain[0]);
    EXPECT_EQ(decoder->previousFrame.gain[1], decoded.gain[1]);

    // The next frame is estimated and suppressed.
    const Bytes again = pack(f);
    melpeDecode(decoder.get(), pcm, 0, 180, 2400, again.data());
    EXPECT_LT(decoder->previousFrame.gain[1], decoded.gain[1]);
}

TEST(MelpeSynthesis, NoiseEstimateTracksSlowlyAndSuppressionIsBounded)
{
    struct Case
    {
        int gain;
        int noise;
        int estimate;
    };
    const Case estimates[] = {
        {10000, 5000, 5009},  // rises 9/256 dB at most
        {1000, 5000, 4965},   // falls 35/256 dB at most
        {5003, 5000, 5003},   // inside the window: the gain itself
        {0, 2570, 2560},      // never below 10 dB
        {32767, 20480, 20480},  // never above 80 dB
    };
    for (const Case& c : estimates) {
        EXPECT_EQ(melpeNoiseEstimate(static_cast<int16_t>(c.gain), static_cast<int16_t>(c.noise)), c.estimate)
            << c.gain << " over " << c.noise;
    }
    // At or below 3 dB over the noise: 6 dB off.
    EXPECT_EQ(melpeNoiseSuppress(3000, 2560), 3000 - 1536);
    // Far above it: almost nothing off.
    EXPECT_GE(melpeNoiseSuppress(15000, 5120), 15000 - 2);
    // In between, -10 log10(1 - 10^(-d/10)) dB, within the table's precision.
    for (double dDb : {1.0, 3.0, 6.0, 10.0}) {
        // The noise counts up to 20 dB, so d is measured from there.
        const int gain = static_cast<int>(5120 + 768 + dDb * 256);
        const int16_t out = melpeNoiseSuppress(static_cast<int16_t>(gain), 6000);
        const double expected = std::min(6.0, -10 * std::log10(1 - std::pow(10, -dDb / 10)));
        EXPECT_NEAR((gain - out) / 256.0, expected, 0.1) << dDb;
    }
}

TEST(MelpeSynthesis, LowSignalToNoiseTurnsEnhancementAndTiltIntoPassThrough)
{
    // Within 12 dB of the noise estimate the probability of speech is 0.
    EXPECT_EQ(melpeSignalProbability(5000 + 3072, 5000), 0);
    EXPECT_EQ(melpeSignalProbability(5000 + 1000, 5000), 0);
    EXPECT_EQ(melpeSignalProbability(5000 + 7680, 5000), 32767);
    EXPECT_NEAR(melpeSignalProbability(5000 + 5376, 5000), 16384, 16);

    int16_t lsf[10] = {1500, 3000, 4000, 8000, 11000, 15000, 19000, 22000, 26000, 29000};
    int16_t lpc[10];
    melpeLsfToLpc(lsf, lpc);
    std::mt19937 random(3);
    std::vector<int16_t> x(100);
    for (int16_t& v : x) {
        v = static_cast<int16_t>(static_cast<int>(random() % 20000) - 10000);
    }
    for (int16_t p : {int16_t{0}, int16_t{32767}}) {
        std::vector<int16_t> y = x;
        int16_t memory[10] = {};
        int16_t tiltMemory = 0;
        melpeEnhance(y.data(), 100, lpc, p, -8000, memory, tiltMemory);
        if (p == 0) {
            EXPECT_EQ(y, x);
        } else {
            EXPECT_NE(y, x);
        }
    }
}

TEST(MelpeSynthesis, InterpolationWeightFollowsTimeOrTheGainTrajectory)
{
    struct Case
    {
        int gain;
        int prevGain1;
        int g1;
        int ifact;
        int weight;
    };
    const Case cases[] = {
        {5000, 5000, 6536, 10000, 10000},  // a 6 dB rise: by time
        {5000, 5000, 3464, 10000, 10000},  // a 6 dB fall: by time
        {5768, 5000, 6537, 10000, 16373},  // more than 6 dB up, half way there by gain
        {4232, 5000, 3463, 10000, 16373},  // more than 6 dB down, half way there
        {4900, 5000, 8000, 10000, 0},      // the gain falls against a rise: previous parameters
        {5100, 5000, 2000, 10000, 0},      // the gain rises against a fall
        {8500, 5000, 8000, 10000, 32767},  // past the new gain: this frame's
        {5000, 5000, 8000, 10000, 0},      // not moved yet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(melpeInterpolationWeight(static_cast<int16_t>(c.gain), static_cast<int16_t>(c.prevGain1),
                                           static_cast<int16_t>(c.g1), static_cast<int16_t>(c.ifact)),
                  c.weight)
            << c.gain << " from " << c.prevGain1 << " to " << c.g1;
    }
}

// Synthesises one record after a previous one, without the post-filter.
MelpeFrameParameters synthesise(MelpeDecoderState& state, MelpeFrameParameters par)
{
    int16_t out[180] = {};
    melpeSynthesizeFrame(state, par, out, 1, 2400);
    return par;
}

MelpeFrameParameters voicedRecord(int pitch, int gain0, int gain1)
{
    MelpeFrameParameters par{};
    par.pitch = static_cast<int16_t>(pitch);
    for (int i = 0; i < 10; ++i) {
        par.lsf[i] = static_cast<int16_t>(2979 * (i + 1));
        par.fsMag[i] = 8192;
    }
    par.gain[0] = static_cast<int16_t>(gain0);
    par.gain[1] = static_cast<int16_t>(gain1);
    for (int16_t& b : par.bpvc) {
        b = 16384;
    }
    return par;
}

TEST(MelpeSynthesis, OnsetReplacesThePreviousPitchBeforeInterpolating)
{
    struct Case
    {
        int pitch;
        int gain0;
        bool replaced;
    };
    // Previous frame: pitch 100 samples, second gain 40 dB.
    const Case cases[] = {
        {40 * 128, 10240 + 1537, true},   // below half the pitch, more than 6 dB up
        {40 * 128, 10240 + 1536, false},  // exactly 6 dB: no onset
        {51 * 128, 10240 + 3000, false},  // not below half the pitch
    };
    for (const Case& c : cases) {
        auto decoder = newDecoder();
        decoder->noiseFirstFrame = 0;
        decoder->frameErased = 1;  // keep the gains as given
        decoder->previousFrame = voicedRecord(100 * 128, 10240, 10240);
        decoder->carryCount = 0;
        synthesise(*decoder, voicedRecord(c.pitch, c.gain0, c.gain0));
        // Without jitter, periods of 40 samples from the frame start leave
        // 200 - 180 = 20 carried; gliding from 100 samples leaves another
        // count.
        if (c.replaced) {
            EXPECT_EQ(decoder->carryCount, 20) << c.pitch << " " << c.gain0;
        } else {
            EXPECT_NE(decoder->carryCount, 20) << c.pitch << " " << c.gain0;
        }
        EXPECT_EQ(decoder->previousFrame.pitch, c.pitch);
    }
}

TEST(MelpeSynthesis, FourierWeightingSaturatesInsteadOfWrapping)
{
    auto decoder = newDecoder();
    decoder->noiseFirstFrame = 0;
    decoder->previousFrame = voicedRecord(50 * 128, 10240, 10240);
    MelpeFrameParameters par = voicedRecord(50 * 128, 10240, 10240);
    par.fsMag[0] = 8192;
    par.fsMag[9] = 21187;  // the largest magnitude a codebook holds, times 1.73
    const MelpeFrameParameters out = synthesise(*decoder, par);
    EXPECT_EQ(out.fsMag[0], (8192 * 14160) >> 14);
    EXPECT_EQ(out.fsMag[9], 32767);
}

// A period loud enough that the ramp from the previous factor passes full
// scale saturates instead of wrapping into a click; in range the ramp is the
// plain product.
TEST(MelpeScaleToGain, RampSamplesSaturateLikeTheRest)
{
    std::vector<int16_t> x(40);
    for (int i = 0; i < 40; ++i) {
        x[i] = static_cast<int16_t>(i % 2 == 0 ? 20000 : -20000);
    }
    std::vector<int16_t> loud = x;
    int16_t previous = 32767;  // 4.0 in Q13
    melpeScaleToGain(loud.data(), 40, 32767, previous);
    EXPECT_EQ(previous, 32767);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(loud[i], i % 2 == 0 ? 32767 : -32768) << i;
    }

    // A level of 1000 (log10 = 3) from a previous factor of 0.5.
    std::vector<int16_t> quiet(40);
    for (int i = 0; i < 40; ++i) {
        quiet[i] = static_cast<int16_t>(std::lround(800 * std::sin(0.3 * i)));
    }
    std::vector<int16_t> scaled = quiet;
    int16_t factor = 4096;
    melpeScaleToGain(scaled.data(), 40, 3 * 4096, factor);
    const int16_t ramp[9] = {3276, 6553, 9830, 13107, 16383, 19660, 22937, 26214, 29490};
    for (int j = 0; j < 40; ++j) {
        const int blended = j < 9 ? (factor * ramp[j] + 4096 * ramp[8 - j]) >> 15 : factor;
        EXPECT_EQ(scaled[j], (quiet[j] * blended) >> 13) << j;
    }
    // The factor makes the period's RMS the gain's amplitude.
    double inputPower = 0;
    for (int16_t v : quiet) {
        inputPower += static_cast<double>(v) * v;
    }
    EXPECT_NEAR(factor / 8192.0 * std::sqrt(inputPower / 40), 1000, 40);
}

TEST(MelpeExcitation, RandomSourceAndTransitionBands)
{
    uint32_t seed = 1;
    EXPECT_EQ(melpeRandom(seed), 0);
    EXPECT_EQ(seed, 16807u);
    // The sequence is the minimal standard one: its 10000th value is known.
    seed = 1;
    for (int i = 0; i < 10000; ++i) {
        melpeRandom(seed);
    }
    EXPECT_EQ(seed, 1043618065u);

    struct Case
    {
        int fc;
        int m;
        int lower;
        int upper;
    };
    const Case cases[] = {
        {32000, 22938, 14719, 16000},  // fully voiced
        {0, 32767, 0, 0},              // unvoiced
        {4000, 32767, (4000 * 13926) >> 15, (4000 * 17203) >> 15},
        {8000, 29491, (8000 * 15565) >> 15, (8000 * 17203) >> 15},
        {16000, 26214, (16000 * 16056) >> 15, (16000 * 16712) >> 15},
        {24000, 24576, (24000 * 15565) >> 15, (24000 * 17203) >> 15},
    };
    for (const Case& c : cases) {
        const MelpeTransitionBand band = melpeTransitionBand(static_cast<int16_t>(c.fc));
        EXPECT_EQ(band.m, c.m) << c.fc;
        EXPECT_EQ(band.lower, c.lower) << c.fc;
        EXPECT_EQ(band.upper, c.upper) << c.fc;
    }

    int16_t bpvc[5] = {16000, 9000, 8192, 16384, 0};
    EXPECT_EQ(melpeVoicingCutoff(bpvc), 8 * 1000);  // pattern 1010
    EXPECT_EQ((std::array<int16_t, 5>{bpvc[0], bpvc[1], bpvc[2], bpvc[3], bpvc[4]}),
              (std::array<int16_t, 5>{16384, 16384, 0, 16384, 0}));
    int16_t quiet[5] = {8191, 16384, 16384, 16384, 16384};
    EXPECT_EQ(melpeVoicingCutoff(quiet), 0);
    EXPECT_EQ(quiet[1], 16384);  // left as it was
}

// A fully voiced period is a pulse: its harmonics add in phase at the centre.
TEST(MelpeExcitation, VoicedPeriodPeaksAtItsCentreAndUnvoicedDoesNot)
{
    const int n = 80;
    std::vector<int16_t> amplitudes(n, 8192);
    amplitudes[0] = 0;
    uint32_t seed = 1;
    std::vector<int16_t> period(n);
    melpeHarmonicPeriod(seed, amplitudes.data(), period.data(), 32000, n);
    const auto peak = std::max_element(period.begin(), period.end(),
                                       [](int16_t a, int16_t b) { return std::abs(a) < std::abs(b); });
    EXPECT_NEAR(peak - period.begin(), n / 2, 1);
    uint32_t expectedSeed = 1;
    int16_t phases[41];
    melpeRandomPhases(expectedSeed, phases, n);
    EXPECT_EQ(seed, expectedSeed);  // n/2 + 1 draws

    melpeHarmonicPeriod(seed, amplitudes.data(), period.data(), 0, n);
    double energy = 0, maxAbs = 0;
    for (int16_t v : period) {
        energy += static_cast<double>(v) * v;
        maxAbs = std::max(maxAbs, std::abs(static_cast<double>(v)));
    }
    // A pulse has a crest factor near sqrt(n); random phases far less.
    EXPECT_LT(maxAbs / std::sqrt(energy / n), 0.5 * std::sqrt(static_cast<double>(n)));
}

// The amplitude of the sine at hz in x (x[i] taken at sample start + i), by a
// least-squares fit of a sin + b cos, so a window of a fractional number of
// cycles measures it exactly.
double sineAmplitude(const std::vector<double>& x, double hz, int start)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = 2 * M_PI * hz * (start + static_cast<double>(i)) / 8000;
        const double s = std::sin(t), c = std::cos(t);
        ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

TEST(MelpePostfilter, OutputStageResponseBySineSweep)
{
    struct Point
    {
        double hz;
        double db;
        double tolerance;
    };
    std::vector<Point> points = {{100, -0.5, 0.15}, {3800, -3.0, 0.3}};
    for (double hz = 150; hz <= 3400; hz += 50) {
        points.push_back({hz, 0.0, 0.1});
    }
    for (const Point& point : points) {
        auto decoder = newDecoder();
        const int frames = 20;
        std::vector<double> in, out;
        for (int f = 0; f < frames; ++f) {
            int16_t frame[180];
            for (int i = 0; i < 180; ++i) {
                frame[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * point.hz * (f * 180 + i) / 8000)));
            }
            if (f >= 10) {
                in.insert(in.end(), frame, frame + 180);
            }
            melpePostfilterOutputStage(*decoder, frame);
            if (f >= 10) {
                out.insert(out.end(), frame, frame + 180);
            }
        }
        const double gain = sineAmplitude(out, point.hz, 10 * 180) / sineAmplitude(in, point.hz, 10 * 180);
        EXPECT_NEAR(20 * std::log10(gain), point.db, point.tolerance) << point.hz << " Hz";
    }
}

TEST(MelpePostfilter, FirstCallFixesTheCoefficientsAndSilenceKeepsTheGain)
{
    int16_t lsf[10] = {2979, 5958, 8937, 11916, 14895, 17874, 20853, 23832, 26811, 29790};
    struct Case
    {
        int firstRate;
        int alpha;
        int beta;
        int mu;
    };
    for (const Case& c : {Case{600, 11468, 26214, 16384}, Case{2400, 18350, 24576, 6553}, Case{1200, 18350, 24576, 6553}}) {
        auto decoder = newDecoder();
        decoder->postfilterGain = 12345;
        for (int rate : {c.firstRate, 2400, 600}) {
            int16_t frame[180] = {};
            melpePostfilter(*decoder, frame, lsf, lsf, rate);
            EXPECT_EQ(decoder->postfilterAlpha, c.alpha) << c.firstRate;
            EXPECT_EQ(decoder->postfilterBeta, c.beta) << c.firstRate;
            EXPECT_EQ(decoder->postfilterMu, c.mu) << c.firstRate;
            EXPECT_EQ(decoder->postfilterGain, 12345) << "a silent frame keeps the gain";
            for (int16_t v : frame) {
                ASSERT_EQ(v, 0);
            }
        }
    }
}

TEST(MelpePostfilter, GainControlKeepsTheInputLevel)
{
    auto decoder = newDecoder();
    int16_t lsf[10] = {1200, 2400, 5000, 6500, 10000, 13000, 17000, 21000, 25000, 28000};
    std::mt19937 random(11);
    double pin = 0, pout = 0;
    for (int f = 0; f < 30; ++f) {
        int16_t frame[180];
        for (int16_t& v : frame) {
            v = static_cast<int16_t>(static_cast<int>(random() % 8000) - 4000);
        }
        // Measure the sum of magnitudes the control matches, before the
        // output stage's band limits; compare over whole frames once settled.
        double a = 0;
        for (int16_t v : frame) {
            a += std::abs(static_cast<double>(v));
        }
        MelpeDecoderState before = *decoder;
        melpePostfilter(*decoder, frame, lsf, lsf, 2400);
        if (f >= 10) {
            pin += a;
            for (int16_t v : frame) {
                pout += std::abs(static_cast<double>(v));
            }
        }
        (void)before;
    }
    EXPECT_NEAR(20 * std::log10(pout / pin), 0.0, 1.5);
}

}  // namespace
