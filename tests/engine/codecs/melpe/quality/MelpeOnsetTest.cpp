// Transmissions whose talker starts at once: the held-out speech with its
// own lead-in cut away and 0, 30, 60 or 200 ms of silence put in front,
// through encoder and decoder with the noise pre-processor on and off.  The
// pre-processor takes its first noise estimate from the stream's first
// block; it must not take the first words for noise and mute them.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/engine/codecs/melpe/MelpeSpeechFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

namespace Fx = MelpeSpeechFixtures;
using Signal = std::vector<int16_t>;

Signal roundTrip(const Signal& in, int16_t rate, bool preprocess)
{
    const size_t samples = static_cast<size_t>(Fx::samplesPerCall(rate));
    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeEncoderInit(encoder.get());
    melpeDecoderInit(decoder.get());
    Signal out;
    for (size_t start = 0; start + samples <= in.size(); start += samples) {
        int16_t pcm[720];
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(start), samples, pcm);
        uint8_t bits[11];
        melpeEncode(encoder.get(), pcm, preprocess ? 0 : 1, rate, bits);
        melpeDecode(decoder.get(), pcm, 0, static_cast<int>(samples), rate, bits);
        out.insert(out.end(), pcm, pcm + samples);
    }
    return out;
}

double levelDb(const Signal& x, size_t length)
{
    double sum = 1e-3;
    for (size_t i = 0; i < std::min(length, x.size()); ++i) {
        sum += double(x[i]) * x[i];
    }
    return 10 * std::log10(sum / static_cast<double>(length));
}

// The fixture from its first sample above a tenth of its RMS level on.
Signal withoutLeadIn(const Signal& speech)
{
    double square = 0;
    for (int16_t v : speech) {
        square += double(v) * v;
    }
    const double threshold = 0.1 * std::sqrt(square / static_cast<double>(speech.size()));
    const auto first =
        std::find_if(speech.begin(), speech.end(), [&](int16_t v) { return std::abs(double(v)) > threshold; });
    return Signal(first, speech.end());
}

// One rate per case so that the rates run side by side.
class MelpeOnset : public ::testing::TestWithParam<int16_t>
{
};

TEST_P(MelpeOnset, FirstTwoSecondsKeepTheirLevelWhateverTheLeadIn)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const int16_t rate = GetParam();
    constexpr size_t kTwoSeconds = 16000;
    constexpr double kToleranceDb = 2.0;
    const int leadInsMs[] = {0, 30, 60, 200};
    std::printf("%d bit/s, first 2 s, pre-processor on minus off (dB)\n%-10s", rate, "lead-in");
    for (int leadIn : leadInsMs) {
        std::printf(" %6d ms", leadIn);
    }
    std::printf("\n");
    for (const std::string& name : Fx::names()) {
        const Signal speech = withoutLeadIn(Fx::load(name));
        ASSERT_GE(speech.size(), kTwoSeconds) << name;
        std::printf("%-10s", name.c_str());
        for (int leadIn : leadInsMs) {
            Signal input(static_cast<size_t>(leadIn) * 8, 0);
            input.insert(input.end(), speech.begin(), speech.end());
            const double on = levelDb(roundTrip(input, rate, true), kTwoSeconds);
            const double off = levelDb(roundTrip(input, rate, false), kTwoSeconds);
            std::printf(" %+9.1f", on - off);
            EXPECT_NEAR(on, off, kToleranceDb) << name << " after " << leadIn << " ms at " << rate;
        }
        std::printf("\n");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRate, MelpeOnset,
                         ::testing::Values(kMelpeRate2400, kMelpeRate1200, kMelpeRate600),
                         [](const ::testing::TestParamInfo<int16_t>& info) {
                             return "At" + std::to_string(info.param);
                         });

}  // namespace
