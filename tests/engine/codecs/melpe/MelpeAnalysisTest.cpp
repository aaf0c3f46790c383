// The encoder's front end: the input high-pass, the voicing and pitch
// filters, the frame analysis on signals whose answer is known, and the
// 2400 bit/s quantisers.
#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpePitch.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{

constexpr double kPi = std::numbers::pi;

std::vector<int16_t> sine(double hz, double amplitude, size_t n, double phase = 0.0)
{
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / 8000 + phase)));
    }
    return x;
}

double rms(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// Gain in dB of a 180-sample-block filter on a sine, measured after it settled.
double gainDb(double hz, const std::function<void(int16_t*)>& filterBlock)
{
    constexpr size_t kBlocks = 40;
    std::vector<int16_t> x = sine(hz, 10000, kBlocks * 180);
    std::vector<int16_t> in = x;
    for (size_t b = 0; b < kBlocks; ++b) {
        filterBlock(x.data() + 180 * b);
    }
    const size_t tail = 20 * 180;
    return 20 * std::log10(rms(x.data() + x.size() - tail, tail) / rms(in.data() + in.size() - tail, tail));
}

std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

TEST(MelpeInputFilter, HighPassResponseBySineSweep)
{
    struct Case
    {
        double hz;
        double lowDb;
        double highDb;
    };
    const Case cases[] = {
        {20, -200, -30},   {40, -200, -30},   {60, -200, -30},   {100, -0.8, -0.2}, {150, -0.2, 0.2},
        {200, -0.2, 0.2},  {300, -0.2, 0.2},  {1000, -0.2, 0.2}, {2500, -0.2, 0.2}, {3800, -0.2, 0.2},
    };
    for (const Case& c : cases) {
        auto state = newEncoder();
        const double db = gainDb(c.hz, [&](int16_t* block) { melpeInputFilter(*state, block, block); });
        EXPECT_GE(db, c.lowDb) << c.hz << " Hz";
        EXPECT_LE(db, c.highDb) << c.hz << " Hz";
    }
}

TEST(MelpeInputFilter, ConstantInputDecaysToZero)
{
    auto state = newEncoder();
    std::vector<int16_t> block(180);
    int16_t first = 0;
    for (int b = 0; b < 30; ++b) {
        std::fill(block.begin(), block.end(), int16_t{12000});
        melpeInputFilter(*state, block.data(), block.data());
        if (b == 0) {
            first = block[0];
        }
    }
    EXPECT_GT(first, 8000);  // the step itself passes
    for (int16_t v : block) {
        EXPECT_LE(std::abs(v), 1);
    }
}

// Each voicing band passes its own range and is about 3 dB down at its
// stated edges; the 1 kHz lowpass likewise.
TEST(MelpeIirFilters, BandEdgesBySineSweep)
{
    struct Case
    {
        int firstRow;
        double passHz;
        std::vector<double> edgesHz;
        std::vector<double> stopHz;
    };
    const Case cases[] = {
        {0, 250, {500}, {1500, 3000}},
        {3, 750, {500, 1000}, {100, 2500}},
        {6, 1500, {1000, 2000}, {300, 3200}},
        {9, 2500, {2000, 3000}, {800, 3900}},
        {12, 3500, {3000}, {1000, 2000}},
        {kMelpeLowpassRow, 400, {1000}, {2500, 3500}},
    };
    for (const Case& c : cases) {
        auto measure = [&](double hz) {
            int16_t delays[3][4] = {};
            return gainDb(hz, [&](int16_t* block) { melpeIirCascade(block, 180, c.firstRow, delays); });
        };
        EXPECT_NEAR(measure(c.passHz), 0.0, 1.0) << "row " << c.firstRow;
        for (double hz : c.edgesHz) {
            EXPECT_NEAR(measure(hz), -3.0, 1.5) << "row " << c.firstRow << " at " << hz;
        }
        for (double hz : c.stopHz) {
            EXPECT_LT(measure(hz), -15.0) << "row " << c.firstRow << " at " << hz;
        }
    }
}

// The searches' edges: equal correlations keep the longer lag; a pitch of
// 160.0 is refined at lag 159 and never beyond 160.0; a lag under 30
// samples is only as good as its smallest multiple of 30 or more.
TEST(MelpePitchSearch, TiesLimitsAndShortLags)
{
    std::vector<int16_t> window(kMelpePitchWindow);
    auto periodic = [&](int period) {
        for (int i = 0; i < kMelpePitchWindow; ++i) {
            const double phase = 2 * kPi * (i % period) / period;
            window[static_cast<size_t>(i)] =
                static_cast<int16_t>(std::lround(3000 * std::sin(phase) + 1500 * std::sin(2 * phase + 1)));
        }
    };
    int16_t* centre = window.data() + kMelpePitchCentre;

    periodic(40);  // lags 40, 80, 120 and 160 fit exactly
    int16_t r = 0;
    EXPECT_EQ(melpeIntegerPitchSearch(centre, r, 40, 160, 160), 160);
    EXPECT_EQ(r, 16384);
    EXPECT_EQ(melpeOpenLoopPitch(centre), 160);
    EXPECT_EQ(melpeIntegerPitchSearch(centre, r, 41, 119, 160), 80);

    periodic(160);
    const int16_t p = melpeFractionalPitch(centre, r, 20480, 0);
    EXPECT_LE(p, 20480);
    EXPECT_GE(p, 159 * 128);
    EXPECT_GT(r, 16000);

    // A period of 22 samples: its multiples 44 and 66 fit as well, so the
    // short lag keeps its correlation; noise gives a short lag nothing.
    periodic(22);
    melpeFractionalPitch(centre, r, 22 * 128, 0);
    EXPECT_GT(r, 16000);
    int16_t checked = r;
    melpePitchDoublingCheck(centre, checked, 22 * 128, 96);
    EXPECT_GT(checked, 16000);
    std::mt19937 random(3);
    for (int16_t& v : window) {
        v = static_cast<int16_t>(static_cast<int>(random() % 8001) - 4000);
    }
    checked = 16384;
    melpePitchDoublingCheck(centre, checked, 25 * 128, 96);
    EXPECT_LT(checked, 8000);

    // A silent band correlates with nothing.
    std::fill(window.begin(), window.end(), int16_t{0});
    melpeFractionalPitch(centre, r, 50 * 128, 5);
    EXPECT_EQ(r, 0);
}

// Runs whole signals through the encoder front end (input filter and
// analysis, no pre-processor) and returns each frame's parameters.
std::vector<MelpeFrameParameters> analyse(const std::vector<int16_t>& x, MelpeEncoderState& state)
{
    std::vector<MelpeFrameParameters> frames;
    for (size_t start = 0; start + 180 <= x.size(); start += 180) {
        melpeInputFilter(state, x.data() + start, state.speechHistory + kMelpeInputOffset2400);
        MelpeFrameParameters p{};
        int16_t lpc[10];
        melpeAnalyzeFrame(state, state.speechHistory, p, 0, 2400, lpc);
        frames.push_back(p);
        melpeCopy(state.speechHistory, state.speechHistory + 180, 360);
    }
    return frames;
}

// The same at 1200 or 600 bit/s, laid out as those encoders lay out a
// superframe: its three or four frames after the 360 samples kept from the
// one before.
std::vector<MelpeFrameParameters> analyseSuperframes(const std::vector<int16_t>& x, MelpeEncoderState& state, int rate)
{
    const int count = rate == 1200 ? 3 : 4;
    const size_t samples = 180 * static_cast<size_t>(count);
    std::vector<MelpeFrameParameters> frames;
    for (size_t start = 0; start + samples <= x.size(); start += samples) {
        for (int i = 0; i < count; ++i) {
            melpeInputFilter(state, x.data() + start + 180 * i, state.speechHistory + 360 + 180 * i);
            MelpeFrameParameters p{};
            int16_t lpc[10];
            melpeAnalyzeFrame(state, state.speechHistory + 180 * i, p, i, rate, lpc);
            frames.push_back(p);
        }
        melpeCopy(state.speechHistory, state.speechHistory + samples, 360);
    }
    return frames;
}

// Harmonic complexes with periods from 22 to 150 samples: the final pitch of
// the settled frames lies within 1 % of the period.
TEST(MelpeAnalysis, HarmonicComplexGivesItsPitch)
{
    for (int period : {22, 25, 31, 40, 50, 64, 80, 100, 123, 150}) {
        std::vector<int16_t> x(180 * 20);
        const double f0 = 8000.0 / period;
        for (size_t i = 0; i < x.size(); ++i) {
            double v = 0;
            for (int h = 1; h * f0 < 3600; ++h) {
                v += std::cos(2 * kPi * h * f0 * static_cast<double>(i) / 8000 + 0.3 * h) / std::sqrt(h);
            }
            x[i] = static_cast<int16_t>(std::lround(2500 * v));
        }
        auto state = newEncoder();
        const auto frames = analyse(x, *state);
        for (size_t f = 8; f < frames.size(); ++f) {
            EXPECT_NEAR(frames[f].pitch / 128.0, period, 0.01 * period) << "period " << period << " frame " << f;
            EXPECT_GT(frames[f].bpvc[0], 9830) << "period " << period;
        }
    }
}

struct DampingCase
{
    const char* name;
    int period;     // samples; 0 for a tone
    double toneHz;
    int narrowest;  // Q15 LSF distance no pair may undercut
};

std::vector<int16_t> dampingSignal(const DampingCase& c, size_t n)
{
    std::vector<int16_t> x = c.period == 0 ? sine(c.toneHz, 8000, n) : std::vector<int16_t>(n);
    if (c.period != 0) {
        const double f0 = 8000.0 / c.period;
        for (size_t i = 0; i < x.size(); ++i) {
            double v = 0;
            for (int h = 1; h * f0 < 3600; ++h) {
                v += std::cos(2 * kPi * h * f0 * static_cast<double>(i) / 8000 + 0.3 * h) / h;
            }
            x[i] = static_cast<int16_t>(std::lround(4000 * v));
        }
    }
    return x;
}

void expectDampedEnvelopes(const DampingCase& c, const std::vector<MelpeFrameParameters>& frames, int rate)
{
    for (size_t f = 5; f < frames.size(); ++f) {
        const int16_t* lsf = frames[f].lsf;
        for (int k = 1; k < 10; ++k) {
            EXPECT_GE(lsf[k] - lsf[k - 1], c.narrowest) << c.name << " at " << rate << " frame " << f << " pair " << k;
        }
        if (c.period == 0) {
            const double tone = c.toneHz * 32768 / 4000;
            const auto* pair =
                std::adjacent_find(lsf, lsf + 10, [&](int16_t a, int16_t b) { return a <= tone && b >= tone; });
            EXPECT_NE(pair, lsf + 10) << c.name << " at " << rate << " frame " << f;
        }
    }
}

// Tones and harmonic complexes, on which an undamped tenth-order fit puts a
// pole next to the unit circle on a single harmonic: the 2400 bit/s analysis
// damps its envelope, so no LSF pair comes closer than a damped peak's (an
// undamped fit gives 226 and 80 for the tones, 1506, 1326 and 1728 for the
// complexes), and the LSFs still follow the spectrum: a pair sits on the tone.
TEST(MelpeAnalysis, EnvelopePeaksAreDampedAt2400)
{
    const DampingCase cases[] = {{"tone 1 kHz", 0, 1000.0, 450},
                                 {"tone 2.3 kHz", 0, 2300.0, 450},
                                 {"205 Hz complex", 39, 0.0, 1750},
                                 {"250 Hz complex", 32, 0.0, 1650},
                                 {"100 Hz complex", 80, 0.0, 1950}};
    for (const DampingCase& c : cases) {
        auto state = newEncoder();
        expectDampedEnvelopes(c, analyse(dampingSignal(c, 180 * 12), *state), 2400);
    }
}

// The superframe coders damp their envelopes as much, laid out in their own
// frames: their lightly damped fit left the tones' pairs at the spacing floor
// (408) and the complexes at 1542, 1384 and 1778.
TEST(MelpeAnalysis, EnvelopePeaksAreDampedAt1200And600)
{
    const DampingCase signals[] = {{"tone 1 kHz", 0, 1000.0, 550},
                                   {"tone 2.3 kHz", 0, 2300.0, 550},
                                   {"205 Hz complex", 39, 0.0, 1750},
                                   {"250 Hz complex", 32, 0.0, 1650},
                                   {"100 Hz complex", 80, 0.0, 1950}};
    for (const int rate : {1200, 600}) {
        for (const DampingCase& c : signals) {
            auto state = newEncoder();
            expectDampedEnvelopes(c, analyseSuperframes(dampingSignal(c, 180 * 24), *state, rate), rate);
        }
    }
}

TEST(MelpeAnalysis, AllZeroFrameGivesTheDefinedValues)
{
    auto state = newEncoder();
    const auto frames = analyse(std::vector<int16_t>(180, 0), *state);
    const MelpeFrameParameters& p = frames.back();
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(p.lsf[k], 2979 * (k + 1), 40) << k;
    }
    for (int16_t b : p.bpvc) {
        EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(p.jitter, 8192);
    EXPECT_EQ(p.gain[0], 0);
    EXPECT_EQ(p.gain[1], 0);
    EXPECT_EQ(p.pitch, 6400);  // the average before this frame
    // c' = 0 decays the history toward 50 samples, and from 50 it stays.
    EXPECT_EQ(state->pitchAverageHistory[0], 6400 * 31129 / 32768 + 320);
    EXPECT_EQ(state->pitchAverage, 6399);
    int16_t r[11];
    std::vector<int16_t> zeros(200, 0);
    melpeLpcAutocorrelation(zeros.data(), r, 10);
    EXPECT_EQ(r[0], 32767);
    int16_t a[10];
    melpeLpcFromAutocorrelation(r, a);
    for (int16_t v : a) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(melpePeakiness(zeros.data()), 0);
}

// A sine of known RMS level gives both gains within 1 dB of 20 log10(rms).
TEST(MelpeAnalysis, SineLevelsGiveTheirGain)
{
    for (double amplitude : {100.0, 1000.0, 5000.0, 20000.0}) {
        for (double hz : {300.0, 1200.0}) {
            auto state = newEncoder();
            const auto frames = analyse(sine(hz, amplitude, 180 * 12), *state);
            const double expected = 20 * std::log10(amplitude / std::sqrt(2.0));
            for (size_t f = 5; f < frames.size(); ++f) {
                EXPECT_NEAR(frames[f].gain[0] / 256.0, expected, 1.0) << amplitude << " " << hz;
                EXPECT_NEAR(frames[f].gain[1] / 256.0, expected, 1.0) << amplitude << " " << hz;
            }
        }
    }
}

// Full-scale and degenerate signals run through every stage (the sanitizer
// build checks the arithmetic) and keep every parameter in its range.
TEST(MelpeAnalysis, ExtremeSignalsStayInRange)
{
    std::mt19937 random(7);
    std::vector<std::vector<int16_t>> signals;
    std::vector<int16_t> noise(180 * 12), square(180 * 12), dc(180 * 12, 32767), alternating(180 * 12);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<int16_t>(random());
        square[i] = (i / 37) % 2 ? int16_t{32767} : int16_t{-32768};
        alternating[i] = i % 2 ? int16_t{32767} : int16_t{-32768};
    }
    for (const auto& x : {noise, square, dc, alternating}) {
        auto state = newEncoder();
        for (const MelpeFrameParameters& p : analyse(x, *state)) {
            EXPECT_GE(p.pitch, 2560);
            EXPECT_LE(p.pitch, 20480);
            EXPECT_GE(p.gain[0], 0);
            EXPECT_GE(p.gain[1], 0);
            for (int16_t b : p.bpvc) {
                EXPECT_GE(b, -1638);
                EXPECT_LE(b, 16384);
            }
            for (int k = 1; k < 10; ++k) {
                EXPECT_GE(p.lsf[k], p.lsf[k - 1]);
            }
        }
    }
}

TEST(MelpeQuantise2400, VoicingPatterns)
{
    struct Case
    {
        std::array<int16_t, 5> in;
        int16_t index;
        int16_t uv;
        std::array<int16_t, 5> out;
    };
    const Case cases[] = {
        {{9830, 16000, 16000, 16000, 16000}, 0, 1, {0, 0, 0, 0, 0}},
        {{9831, 9830, 0, 0, 0}, 0, 0, {16384, 0, 0, 0, 0}},
        {{12000, 9831, 0, 16000, 0}, 0b1010, 0, {16384, 16384, 0, 16384, 0}},
        {{16384, 0, 0, 0, 16384}, 0, 0, {16384, 0, 0, 0, 0}},  // 0001 is sent as 0
        {{16384, 16384, 16384, 16384, 16384}, 0b1111, 0, {16384, 16384, 16384, 16384, 16384}},
    };
    for (const Case& c : cases) {
        auto bpvc = c.in;
        int16_t index = -1;
        EXPECT_EQ(melpeQuantizeVoicing(bpvc.data(), index, 5), c.uv);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(bpvc, c.out);
    }
}

TEST(MelpeQuantise2400, GainsAndPitch)
{
    auto state = newEncoder();
    // Silence after init: second gain at its floor, first index 0 from frame 2.
    for (int frame = 0; frame < 3; ++frame) {
        int16_t gain[2] = {0, 0};
        int16_t index[2] = {-1, -1};
        melpeQuantizeGain2400(*state, gain, index);
        EXPECT_EQ(index[1], 0);
        EXPECT_EQ(gain[1], 2560);
        EXPECT_EQ(index[0] == 0, frame > 0) << frame;
    }
    // A jump is coded with an explicit first index inside the jump's range.
    int16_t gain[2] = {9000, 15000};
    int16_t index[2] = {};
    melpeQuantizeGain2400(*state, gain, index);
    EXPECT_EQ(index[1], (15000 - 2560 + 276) / 553);
    EXPECT_GE(index[0], 1);
    EXPECT_NEAR(gain[0], 9000, 1200);
    EXPECT_EQ(state->prevGain, gain[1]);

    for (double samples : {20.0, 33.3, 50.0, 91.0, 160.0}) {
        int16_t pitch = static_cast<int16_t>(samples * 128);
        int16_t pitchIndex = -1;
        melpeQuantizePitch2400(pitch, pitchIndex);
        EXPECT_GE(pitchIndex, 0);
        EXPECT_LE(pitchIndex, 98);
        EXPECT_NEAR(pitch / 128.0, samples, samples * 0.015) << samples;
    }
}

// The LSF search finds a vector that is exactly a codebook path, and the
// distortions saturate rather than wrap: a far candidate scores 32767, never
// a small number that could win.
TEST(MelpeQuantise2400, MsvqFindsAnExactPathAndNeverWraps)
{
    // A set whose later stages each hold one zero row: the exact target is
    // stage-1 row 77 plus those rows, at distortion 0, and nothing else is.
    // (Weights of a usual size: tiny ones leave the distortion too coarse
    // to tell near paths apart.)
    auto books = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
    const int16_t path[4] = {77, 5, 40, 63};
    const MelpeTable stages[4] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2, MelpeTable::lsf2400Stage3,
                                  MelpeTable::lsf2400Stage4};
    for (int s = 1; s < 4; ++s) {
        std::fill_n(books->table(stages[s]) + 10 * path[s], 10, int16_t{0});
    }
    int16_t lsf[10];
    melpeMsvqDecode(*books, path, lsf);
    for (int16_t weight : {int16_t{4096}, int16_t{8000}, int16_t{30000}}) {
        int16_t weights[10];
        std::fill(weights, weights + 10, weight);
        int16_t found[4];
        melpeMsvqEncode(*books, lsf, weights, found);
        EXPECT_TRUE(std::equal(found, found + 4, path)) << found[0] << " " << found[1] << " " << found[2] << " "
                                                        << found[3];
        int16_t rebuilt[10];
        melpeMsvqReconstruct(*books, found, rebuilt);
        int16_t spaced[10];
        std::copy(lsf, lsf + 10, spaced);
        melpeLsfSpacing(spaced, 409);
        for (int i = 0; i < 10; ++i) {
            EXPECT_NEAR(rebuilt[i], spaced[i], 2) << i;
        }
    }

    int16_t far[10], target[10], w[10];
    std::fill(far, far + 10, int16_t{-24000});
    std::fill(target, target + 10, int16_t{8191});
    std::fill(w, w + 10, int16_t{32767 >> 3});
    EXPECT_EQ(melpeMsvqDistortion(far, target, 32767, w), 32767);
    std::fill(far, far + 10, int16_t{32767});
    std::fill(target, target + 10, int16_t{-8192});
    EXPECT_EQ(melpeMsvqDistortion(far, target, 32767, w), 32767);
}

TEST(MelpeQuantise2400, FourierSearchTakesTheNearestVector)
{
    const MelpeCodebooks& books = *melpeCodebooks();
    const int16_t* book = books.table(MelpeTable::fourier);
    for (int v : {0, 17, 255}) {
        int16_t mag[10];
        std::copy(book + 10 * v, book + 10 * v + 10, mag);
        mag[3] = static_cast<int16_t>(mag[3] + 3);
        int16_t index = -1;
        melpeFourierVq(books, mag, index);
        EXPECT_EQ(index, v);
        EXPECT_TRUE(std::equal(mag, mag + 10, book + 10 * v));
    }
    // Full-scale magnitudes are saturated by the weighting, not wrapped.
    int16_t loud[10];
    std::fill(loud, loud + 10, int16_t{32767});
    melpeWeightFourier(loud);
    EXPECT_EQ(loud[0], 32767);
    EXPECT_EQ(loud[9], (32767 * 9475) >> 14);
}

}  // namespace
