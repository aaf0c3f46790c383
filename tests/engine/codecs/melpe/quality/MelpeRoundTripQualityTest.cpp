// Encoder to decoder on the held-out speech fixtures, clean and with noise,
// the pre-processor on, measured in double precision against the clean
// input: log-spectral distance of the LPC envelopes, gross pitch error
// against an autocorrelation tracker, and frame level error.  Codec 2's
// 2400 bit/s mode runs on the same input and its figures are printed beside
// ours.  The floors come from measurement with margin; a decoder that reads
// stage-1 rows one off must fail them.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

using Signal = std::vector<int16_t>;

Signal melpeRoundTrip(const Signal& in, const MelpeCodebooks* encoderSet, const MelpeCodebooks* decoderSet,
                      int16_t rate)
{
    const size_t samples = rate == 1200 ? 540 : rate == 600 ? 720 : 180;
    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeEncoderInitWith(encoder.get(), encoderSet);
    melpeDecoderInitWith(decoder.get(), decoderSet);
    Signal out;
    for (size_t start = 0; start + samples <= in.size(); start += samples) {
        int16_t pcm[720];
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(start), samples, pcm);
        uint8_t bits[11];
        melpeEncode(encoder.get(), pcm, 0, rate, bits);
        melpeDecode(decoder.get(), pcm, 0, static_cast<int>(samples), rate, bits);
        out.insert(out.end(), pcm, pcm + samples);
    }
    return out;
}

Signal codec2RoundTrip(const Signal& in, int16_t rate)
{
    // 600 bit/s meets Codec 2's lowest mode, 700C.
    CODEC2* codec = codec2_create(rate == 1200  ? CODEC2_MODE_1200
                                  : rate == 600 ? CODEC2_MODE_700C
                                                : CODEC2_MODE_2400);
    const int n = codec2_samples_per_frame(codec);
    std::vector<unsigned char> bits(static_cast<size_t>(codec2_bytes_per_frame(codec)));
    Signal out;
    std::vector<short> frame(static_cast<size_t>(n));
    for (size_t start = 0; start + static_cast<size_t>(n) <= in.size(); start += static_cast<size_t>(n)) {
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(start), n, frame.begin());
        codec2_encode(codec, bits.data(), frame.data());
        codec2_decode(codec, frame.data(), bits.data());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    codec2_destroy(codec);
    return out;
}

double energyDb(const Signal& x, long start, int length)
{
    double sum = 1e-3;
    for (long i = start; i < start + length; ++i) {
        if (i >= 0 && i < static_cast<long>(x.size())) {
            sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
        }
    }
    return 10 * std::log10(sum / length);
}

// The lag (samples) that best lines the output's level contour up with the input's.
int estimateDelay(const Signal& in, const Signal& out)
{
    constexpr int kHop = 10;
    constexpr int kWindow = 160;
    auto contour = [&](const Signal& x) {
        std::vector<double> c;
        for (long s = 0; s + kWindow <= static_cast<long>(x.size()); s += kHop) {
            c.push_back(energyDb(x, s, kWindow));
        }
        return c;
    };
    const auto a = contour(in);
    const auto b = contour(out);
    int best = 0;
    double bestScore = -1e300;
    for (int lag = 0; lag <= 100; ++lag) {
        double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
        int n = 0;
        for (size_t i = 0; i + static_cast<size_t>(lag) < b.size() && i < a.size(); ++i) {
            const double x = a[i], y = b[i + static_cast<size_t>(lag)];
            sa += x;
            sb += y;
            sab += x * y;
            saa += x * x;
            sbb += y * y;
            ++n;
        }
        const double cov = sab - sa * sb / n;
        const double score = cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
        if (score > bestScore) {
            bestScore = score;
            best = lag * kHop;
        }
    }
    return best;
}

// 1 / |A(e^jw)|^2 in dB of the order-10 LPC fit of 240 samples centred on c.
std::vector<double> envelopeDb(const Signal& x, long c)
{
    constexpr int kLength = 240;
    std::vector<double> w(kLength);
    for (int i = 0; i < kLength; ++i) {
        const long k = c - kLength / 2 + i;
        const double v = (k >= 0 && k < static_cast<long>(x.size())) ? x[static_cast<size_t>(k)] : 0.0;
        w[static_cast<size_t>(i)] = v * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kLength - 1)));
    }
    double r[11] = {};
    for (int k = 0; k <= 10; ++k) {
        for (int i = k; i < kLength; ++i) {
            r[k] += w[static_cast<size_t>(i)] * w[static_cast<size_t>(i - k)];
        }
    }
    r[0] = r[0] * (1 + 1e-6) + 1e-9;
    double a[11] = {1.0};
    double err = r[0];
    for (int m = 1; m <= 10; ++m) {
        double acc = r[m];
        for (int j = 1; j < m; ++j) {
            acc += a[j] * r[m - j];
        }
        const double k = -acc / err;
        double next[11];
        std::copy(a, a + 11, next);
        for (int j = 1; j < m; ++j) {
            next[j] = a[j] + k * a[m - j];
        }
        next[m] = k;
        std::copy(next, next + 11, a);
        err *= 1 - k * k;
    }
    std::vector<double> env;
    for (double f = 100; f <= 3800; f += 25) {
        std::complex<double> sum = 0;
        for (int k = 0; k <= 10; ++k) {
            sum += a[k] * std::polar(1.0, -2 * std::numbers::pi * f * k / 8000);
        }
        env.push_back(-10 * std::log10(std::norm(sum)));
    }
    return env;
}

// The period (samples) of a 400-sample window centred on c, or 0 when it is
// not clearly periodic; the shortest lag within 10 % of the best wins, so
// the tracker does not double.
double trackerPitch(const Signal& x, long c)
{
    constexpr int kLength = 400;
    std::vector<double> w(kLength);
    for (int i = 0; i < kLength; ++i) {
        const long k = c - kLength / 2 + i;
        w[static_cast<size_t>(i)] = (k >= 0 && k < static_cast<long>(x.size())) ? x[static_cast<size_t>(k)] : 0.0;
    }
    std::vector<double> r(161, 0.0);
    double best = 0;
    for (int lag = 20; lag <= 160; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = 0; i + lag < kLength; ++i) {
            xy += w[static_cast<size_t>(i)] * w[static_cast<size_t>(i + lag)];
            xx += w[static_cast<size_t>(i)] * w[static_cast<size_t>(i)];
            yy += w[static_cast<size_t>(i + lag)] * w[static_cast<size_t>(i + lag)];
        }
        r[static_cast<size_t>(lag)] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
        best = std::max(best, r[static_cast<size_t>(lag)]);
    }
    if (best < 0.6) {
        return 0;
    }
    for (int lag = 21; lag < 160; ++lag) {
        const double v = r[static_cast<size_t>(lag)];
        if (v >= 0.9 * best && v >= r[static_cast<size_t>(lag - 1)] && v >= r[static_cast<size_t>(lag + 1)]) {
            return lag;
        }
    }
    return 0;
}

struct Metrics
{
    double spectralDistanceDb = 0;  // mean over active frames
    double grossPitchError = 0;     // fraction of frames voiced in both
    double levelErrorDb = 0;        // mean |difference| over active frames
    int delay = 0;
};

Metrics measure(const Signal& reference, const Signal& out, int delay)
{
    Metrics m;
    m.delay = delay;
    double loudest = -1e9;
    for (long c = 100; c + 100 < static_cast<long>(reference.size()); c += 180) {
        loudest = std::max(loudest, energyDb(reference, c - 90, 180));
    }
    int active = 0, bothVoiced = 0, pitchErrors = 0;
    for (long c = 200; c + delay + 200 < static_cast<long>(out.size()); c += 90) {
        const double level = energyDb(reference, c - 90, 180);
        if (level < loudest - 30) {
            continue;
        }
        ++active;
        const auto e1 = envelopeDb(reference, c);
        const auto e2 = envelopeDb(out, c + delay);
        double sum = 0;
        for (size_t i = 0; i < e1.size(); ++i) {
            sum += (e1[i] - e2[i]) * (e1[i] - e2[i]);
        }
        m.spectralDistanceDb += std::sqrt(sum / static_cast<double>(e1.size()));
        m.levelErrorDb += std::abs(level - energyDb(out, c + delay - 90, 180));
        const double p1 = trackerPitch(reference, c);
        const double p2 = trackerPitch(out, c + delay);
        if (p1 > 0 && p2 > 0) {
            ++bothVoiced;
            pitchErrors += std::abs(p1 - p2) > 0.2 * p1;
        }
    }
    m.spectralDistanceDb /= std::max(active, 1);
    m.levelErrorDb /= std::max(active, 1);
    m.grossPitchError = bothVoiced > 0 ? static_cast<double>(pitchErrors) / bothVoiced : 1.0;
    return m;
}

struct Condition
{
    std::string fixture;
    bool noisy;
};

std::vector<Condition> conditions()
{
    std::vector<Condition> all;
    for (const std::string& name : MelpeSpeechFixtures::names()) {
        all.push_back({name, false});
        all.push_back({name, true});
    }
    return all;
}

Signal inputOf(const Condition& c, const Signal& clean)
{
    if (!c.noisy) {
        return clean;
    }
    return MelpeSpeechFixtures::mix(clean, MelpeSpeechFixtures::Noise::pink, 15.0, 54).noisy;
}

struct Summary
{
    Metrics mean;
    std::vector<int> delays;
};

// The codec's fixed delay is the median of the best lags over all
// conditions; each condition's own best lag must lie within a quarter frame
// of it, plus one 10-sample step of the search (a level contour of speech
// pins the lag only that closely: the clean Mandarin fixture reads 50
// samples early, and Codec 2's reads 20 to 40 early as well).
int fixedDelay(const std::vector<int>& lags)
{
    std::vector<int> sorted = lags;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

Summary run(const MelpeCodebooks* encoderSet, const MelpeCodebooks* decoderSet, bool print, int16_t rate = 2400)
{
    Summary s;
    std::vector<Signal> cleans, inputs, ours, theirs;
    std::vector<int> theirLags;
    for (const Condition& c : conditions()) {
        cleans.push_back(MelpeSpeechFixtures::load(c.fixture));
        inputs.push_back(inputOf(c, cleans.back()));
        ours.push_back(melpeRoundTrip(inputs.back(), encoderSet, decoderSet, rate));
        s.delays.push_back(estimateDelay(cleans.back(), ours.back()));
        if (print) {
            theirs.push_back(codec2RoundTrip(inputs.back(), rate));
            theirLags.push_back(estimateDelay(cleans.back(), theirs.back()));
        }
    }
    const int delay = fixedDelay(s.delays);
    const int theirDelay = print ? fixedDelay(theirLags) : 0;
    const auto all = conditions();
    Metrics theirMean;
    for (size_t i = 0; i < all.size(); ++i) {
        const Metrics m = measure(cleans[i], ours[i], delay);
        s.mean.spectralDistanceDb += m.spectralDistanceDb;
        s.mean.grossPitchError += m.grossPitchError;
        s.mean.levelErrorDb += m.levelErrorDb;
        if (print) {
            const Metrics r = measure(cleans[i], theirs[i], theirDelay);
            theirMean.spectralDistanceDb += r.spectralDistanceDb / static_cast<double>(all.size());
            theirMean.grossPitchError += r.grossPitchError / static_cast<double>(all.size());
            theirMean.levelErrorDb += r.levelErrorDb / static_cast<double>(all.size());
            std::printf("%-11s %-5s  MELPe: LSD %5.2f dB  GPE %5.3f  level %5.2f dB  lag %3d | "
                        "Codec 2: LSD %5.2f dB  GPE %5.3f  level %5.2f dB  lag %3d\n",
                        all[i].fixture.c_str(), all[i].noisy ? "noisy" : "clean", m.spectralDistanceDb,
                        m.grossPitchError, m.levelErrorDb, s.delays[i], r.spectralDistanceDb, r.grossPitchError,
                        r.levelErrorDb, theirLags[i]);
        }
    }
    s.mean.delay = delay;
    const double count = static_cast<double>(all.size());
    s.mean.spectralDistanceDb /= count;
    s.mean.grossPitchError /= count;
    s.mean.levelErrorDb /= count;
    if (print) {
        std::printf("fixed delay: MELPe %d samples, Codec 2 %d samples\n", delay, theirDelay);
        std::printf("Codec 2 mean: LSD %.2f dB  GPE %.3f  level %.2f dB\n", theirMean.spectralDistanceDb,
                    theirMean.grossPitchError, theirMean.levelErrorDb);
    }
    return s;
}

// Floors: the measured means of the shipped set (LSD 3.84 dB, GPE 0.020,
// level 1.78 dB over the twelve conditions; Codec 2: LSD 3.95 dB, GPE 0.005,
// level 1.79 dB) with margin.  The untrained set that the table tool
// writes as a negative control measured LSD 4.41 dB.  (Before the
// pre-processor stopped muting a stream that opens in digital silence, the
// clean Mandarin fixture alone lifted the level error to 2.43 dB.)
constexpr double kSpectralDistanceFloorDb = 4.1;
constexpr double kGrossPitchErrorFloor = 0.05;
constexpr double kLevelErrorFloorDb = 2.4;

TEST(MelpeRoundTripQuality, HeldOutSpeechCleanAndNoisy)
{
    ASSERT_TRUE(melpeCodebooksReady());
    ASSERT_FALSE(MelpeSpeechFixtures::load("en-male").empty());
    const Summary s = run(melpeCodebooks(), melpeCodebooks(), true);
    std::printf("mean: LSD %.2f dB  GPE %.3f  level %.2f dB\n", s.mean.spectralDistanceDb, s.mean.grossPitchError,
                s.mean.levelErrorDb);
    // The codec's delay is fixed: every fixture lines up at the same lag.
    for (int d : s.delays) {
        EXPECT_NEAR(d, s.mean.delay, 55);
    }
    EXPECT_LT(s.mean.spectralDistanceDb, kSpectralDistanceFloorDb);
    EXPECT_LT(s.mean.grossPitchError, kGrossPitchErrorFloor);
    EXPECT_LT(s.mean.levelErrorDb, kLevelErrorFloorDb);
}

// The untrained set, as the table tool writes it.
std::unique_ptr<MelpeCodebooks> placeholderSet()
{
    const std::string path = TestSupport::sourceDir() + "/engine/codecs/melpe/tables/corvel-placeholder.melpe-tables";
    MelpeCodebookParse parse = parseMelpeCodebooks(TestSupport::readFile(path), path);
    EXPECT_TRUE(parse.set) << parse.error;
    return std::move(parse.set);
}

// The untrained set fails the floors.
TEST(MelpeRoundTripQuality, FloorsCatchTheUntrainedSet)
{
    const auto placeholder = placeholderSet();
    ASSERT_TRUE(placeholder);
    const Summary s = run(placeholder.get(), placeholder.get(), false);
    std::printf("placeholder set: LSD %.2f dB  GPE %.3f  level %.2f dB\n", s.mean.spectralDistanceDb,
                s.mean.grossPitchError, s.mean.levelErrorDb);
    EXPECT_GT(s.mean.spectralDistanceDb, kSpectralDistanceFloorDb);
}

// A decoder that reads each stage-1 LSF row one place off fails the floors.
TEST(MelpeRoundTripQuality, FloorsCatchAStageOneRowOffByOne)
{
    ASSERT_TRUE(melpeCodebooksReady());
    auto rotated = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
    int16_t* stage1 = rotated->table(MelpeTable::lsf2400Stage1);
    std::rotate(stage1, stage1 + 10, stage1 + 128 * 10);
    const Summary s = run(melpeCodebooks(), rotated.get(), false);
    std::printf("stage 1 off by one: LSD %.2f dB  GPE %.3f  level %.2f dB\n", s.mean.spectralDistanceDb,
                s.mean.grossPitchError, s.mean.levelErrorDb);
    EXPECT_GT(s.mean.spectralDistanceDb, kSpectralDistanceFloorDb);
}

// 1200 bit/s, beside Codec 2's 1200 bit/s mode.  Floors: the measured means
// of the shipped set (LSD 3.92 dB, GPE 0.015, level 2.34 dB; Codec 2 1200:
// LSD 4.24 dB, GPE 0.008, level 2.11 dB) with margin.  With the untrained
// set's 1200 bit/s tables in its place the codec measured LSD 4.90 dB, GPE
// 0.021, level 3.02 dB, so the level floor sits between the two.
constexpr double kSpectralDistanceFloor1200Db = 4.3;
constexpr double kGrossPitchErrorFloor1200 = 0.05;
constexpr double kLevelErrorFloor1200Db = 2.7;

// The superframe rates' round trip on the shipped set, printed beside Codec
// 2, against their floors.
void expectSuperframeRateWithinFloors(int16_t rate, double lsdDb, double gpe, double levelDb)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const Summary s = run(melpeCodebooks(), melpeCodebooks(), true, rate);
    std::printf("%d mean: LSD %.2f dB  GPE %.3f  level %.2f dB\n", rate, s.mean.spectralDistanceDb,
                s.mean.grossPitchError, s.mean.levelErrorDb);
    // Gains sent once per superframe smear the level contour the lag is
    // read from: every fixture lines up within half a frame.
    for (int d : s.delays) {
        EXPECT_NEAR(d, s.mean.delay, 90);
    }
    EXPECT_LT(s.mean.spectralDistanceDb, lsdDb);
    EXPECT_LT(s.mean.grossPitchError, gpe);
    EXPECT_LT(s.mean.levelErrorDb, levelDb);
}

TEST(MelpeRoundTripQuality1200, HeldOutSpeechCleanAndNoisy)
{
    expectSuperframeRateWithinFloors(1200, kSpectralDistanceFloor1200Db, kGrossPitchErrorFloor1200,
                                     kLevelErrorFloor1200Db);
}

// The round trip at a rate with a decoder that reads every row of the named
// gain tables one place off.
Summary runWithGainRowsOffByOne(int16_t rate, std::initializer_list<MelpeTable> tables)
{
    auto rotated = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
    for (const MelpeTable table : tables) {
        const MelpeTableSpec& spec = melpeTableSpec(table);
        int16_t* gains = rotated->table(table);
        std::rotate(gains, gains + spec.columns, gains + spec.rows * spec.columns);
    }
    const Summary s = run(melpeCodebooks(), rotated.get(), false, rate);
    std::printf("%d gain row off by one: LSD %.2f dB  GPE %.3f  level %.2f dB\n", rate, s.mean.spectralDistanceDb,
                s.mean.grossPitchError, s.mean.levelErrorDb);
    return s;
}

// The round trip at a rate on the shipped set with the placeholder's
// (untrained) tables first..last in place of its trained ones.
Summary runWithUntrainedTables(int16_t rate, MelpeTable first, MelpeTable last)
{
    const auto placeholder = placeholderSet();
    EXPECT_TRUE(placeholder);
    auto untrained = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
    for (size_t t = static_cast<size_t>(first); placeholder && t <= static_cast<size_t>(last); ++t) {
        const MelpeTable id = static_cast<MelpeTable>(t);
        const MelpeTableSpec& spec = melpeTableSpec(id);
        std::copy_n(placeholder->table(id), spec.rows * spec.columns, untrained->table(id));
    }
    const Summary s = run(untrained.get(), untrained.get(), false, rate);
    std::printf("%d untrained tables: LSD %.2f dB  GPE %.3f  level %.2f dB\n", rate, s.mean.spectralDistanceDb,
                s.mean.grossPitchError, s.mean.levelErrorDb);
    return s;
}

// The shipped set with the placeholder's (untrained) 1200 bit/s tables in
// place of its trained ones fails the floors: the floors hold the training
// to account, not the rest of the codec.
TEST(MelpeRoundTripQuality1200, FloorsCatchTheUntrainedTables)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const Summary s = runWithUntrainedTables(1200, MelpeTable::pitch1200TwoVoiced, MelpeTable::lsf1200ResidualStage4);
    EXPECT_GT(s.mean.spectralDistanceDb, kSpectralDistanceFloor1200Db);
    EXPECT_GT(s.mean.levelErrorDb, kLevelErrorFloor1200Db);
}

// A decoder that reads each 1200 bit/s gain vector one place off fails the
// floors.
TEST(MelpeRoundTripQuality1200, FloorsCatchAGainRowOffByOne)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const Summary s = runWithGainRowsOffByOne(1200, {MelpeTable::gain1200});
    EXPECT_GT(s.mean.levelErrorDb, kLevelErrorFloor1200Db);
}

// 600 bit/s, beside Codec 2's 700C mode.  Floors: the measured means of
// the shipped set (LSD 5.37 dB, GPE 0.005, level 2.92 dB; Codec 2 700C: LSD
// 5.95 dB, GPE 0.012, level 3.48 dB) with margin.  With the untrained
// set's 600 bit/s LSF and gain families in its place the codec measured LSD
// 9.35 dB, GPE 0.002, level 4.41 dB.
constexpr double kSpectralDistanceFloor600Db = 5.6;
constexpr double kGrossPitchErrorFloor600 = 0.03;
constexpr double kLevelErrorFloor600Db = 3.6;

TEST(Melpe600RoundTripQuality, HeldOutSpeechCleanAndNoisy)
{
    expectSuperframeRateWithinFloors(600, kSpectralDistanceFloor600Db, kGrossPitchErrorFloor600,
                                     kLevelErrorFloor600Db);
}

// The shipped set with the placeholder's 600 bit/s LSF and gain families in
// place of its trained ones fails the floors.
TEST(Melpe600RoundTripQuality, FloorsCatchTheUntrainedTables)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const Summary s = runWithUntrainedTables(600, MelpeTable::lsf600First, MelpeTable::gain600Family2);
    EXPECT_GT(s.mean.spectralDistanceDb, kSpectralDistanceFloor600Db);
    EXPECT_GT(s.mean.levelErrorDb, kLevelErrorFloor600Db);
}

// A decoder that reads each 600 bit/s first-stage gain vector one place off
// fails the level floor.
TEST(Melpe600RoundTripQuality, FloorsCatchAGainRowOffByOne)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const Summary s = runWithGainRowsOffByOne(
        600, {MelpeTable::gain600Family0Stage1, MelpeTable::gain600Family1Stage1, MelpeTable::gain600Family2});
    EXPECT_GT(s.mean.levelErrorDb, kLevelErrorFloor600Db);
}

}  // namespace
