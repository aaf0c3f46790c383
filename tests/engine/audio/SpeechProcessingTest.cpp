// The processors on real speech (the espeak-ng fixture), judged against
// measurements, and the voice detector against ffmpeg's silencedetect.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "AudioTestSignals.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/audio/Vad.hpp"
#include "runtime/HeldReference.hpp"

using AudioTestSignals::rms;

namespace
{

// Feeds three seconds of recorded speech at 16 kHz through the gain control, the voice detector
// and the echo canceller, in blocks of fixed size, and judges the output by measured levels
// instead of stored samples. Gain and echo removal are computed in decibels after the first
// second, which leaves the processors time to adapt. The detector's verdicts are compared block by
// block with the silent stretches that ffmpeg reports for the same recording.
constexpr int kRate = 16000;
constexpr size_t kTick = 160;  // 10 ms

// The speech is first brought down to -45 dB, and the test then compares the level before and
// after the gain control.
TEST(SpeechProcessingTest, GainControlLiftsQuietSpeech)
{
    const std::vector<int16_t> speech = AudioTestSignals::speech(kRate);
    ASSERT_EQ(speech.size(), 3u * kRate);
    const std::vector<int16_t> quiet = AudioTestSignals::atLevel(speech, -45.0);
    // The policy's defaults: levels 0..255, 25 dB compression, no limiter,
    // target 3 dB below full scale, adaptive digital mode.
    AudioUtils::Agc agc;
    ASSERT_TRUE(agc.init(kRate, 1, 2, 0, 255, 25, false, 3));
    std::vector<int16_t> out;
    std::vector<int16_t> block(kTick);
    // Each write is half of a 10 ms frame, so the gain control has to collect two writes before it
    // has a frame to process.
    for (size_t at = 0; at + 80 <= quiet.size(); at += 80) {  // the daemon's 80-sample writes
        agc.process(quiet.data() + at, 80);
        const size_t n = agc.takeProcessed(block.data(), 80);
        // Only the n samples actually returned are kept, because a call may have fewer than 80
        // ready.
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
    }
    // 48000 samples go in as 600 writes and 47920 come out, the equivalent of 599 writes.
    ASSERT_EQ(out.size(), quiet.size() - 80);  // one half frame still pending
    // After the first second; the output lags the input by the half frame.
    const double in = rms(quiet.data() + kRate, quiet.size() - kRate - 80);
    const double levelled = rms(out.data() + kRate - 80, out.size() - kRate + 80);
    // The ratio is of amplitudes, hence the factor 20: the 6 dB required below means the output is
    // about twice as strong as the input.
    const double gainDb = 20.0 * std::log10(levelled / in);
    std::printf("gain control: %.1f dBFS in, %.1f dBFS out, %+.1f dB\n", AudioTestSignals::dbfs(in),
                AudioTestSignals::dbfs(levelled), gainDb);
    EXPECT_GE(gainDb, 6.0);
}

// ffmpeg's silent stretches of the fixture, in seconds.
std::vector<std::pair<double, double>> silences(double noiseDb, double minSeconds)
{
    std::string output;
    // silencedetect reports through ffmpeg's log on stderr, so 2>&1 is needed to capture it, and
    // the null output discards the audio. The threshold is cut to whole decibels, so -40.5 would
    // be passed as -40.
    const std::string command = "ffmpeg -hide_banner -nostats -f s16le -ar 16000 -ac 1 -i '" +
                                AudioTestSignals::speechPath(kRate) + "' -af silencedetect=noise=" +
                                std::to_string(static_cast<int>(noiseDb)) + "dB:d=" + std::to_string(minSeconds) +
                                " -f null - 2>&1";
    // A function that returns a value can't use ASSERT, so a failed run is recorded here and the
    // caller goes on with whatever was parsed.
    EXPECT_EQ(TestSupport::runCommand(command, &output), 0) << output;
    std::vector<std::pair<double, double>> found;
    const std::regex mark("silence_(start|end): ([0-9.]+)");
    // A negative value means no stretch is open. A start opens one, the next end closes it, and an
    // end without a start is ignored.
    double from = -1;
    for (std::sregex_iterator it(output.begin(), output.end(), mark), last; it != last; ++it) {
        const double value = std::stod((*it)[2]);
        if ((*it)[1] == "start") {
            from = value;
        } else if (from >= 0) {
            found.emplace_back(from, value);
            from = -1;
        }
    }
    // A stretch still open when the log ends runs to the end of the recording, which is 3.0
    // seconds long.
    if (from >= 0) {
        found.emplace_back(from, 3.0);
    }
    return found;
}

TEST(SpeechProcessingTest, VoicedBlocksLineUpWithSilencedetect)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    const std::vector<int16_t> speech = AudioTestSignals::speech(kRate);
    ASSERT_EQ(speech.size(), 3u * kRate);
    // Stretches below -40 dB that last at least 0.2 s count, which is four of the detector's
    // blocks.
    const auto silent = silences(-40, 0.2);
    ASSERT_FALSE(silent.empty());

    // 50 ms, the devices' block: five of the detector's 10 ms frames.
    constexpr size_t kBlock = 800;
    auto vad = HeldReference<AudioUtils::Vad>::hold(new AudioUtils::Vad());
    vad->configure(kRate, 3);
    std::vector<int> verdicts;
    for (size_t at = 0; at + kBlock <= speech.size(); at += kBlock) {
        verdicts.push_back(vad->process(speech.data() + at, kBlock));
    }
    const double blockSeconds = static_cast<double>(kBlock) / kRate;
    auto isSilent = [&](size_t block) {
        // A block is judged by its middle: block 10 covers 0.50 to 0.55 s and counts as silent if
        // 0.525 s lies inside a stretch.
        const double middle = (static_cast<double>(block) + 0.5) * blockSeconds;
        for (const auto& [from, to] : silent) {
            if (middle >= from && middle < to) {
                return true;
            }
        }
        return false;
    };
    // A block may disagree with ffmpeg only within two blocks of one of
    // ffmpeg's boundaries.
    auto nearBoundary = [&](size_t block) {
        const double middle = (static_cast<double>(block) + 0.5) * blockSeconds;
        for (const auto& [from, to] : silent) {
            // Two blocks are 0.1 s, measured from the block's middle to either end of a stretch.
            if (std::fabs(middle - from) <= 2 * blockSeconds || std::fabs(middle - to) <= 2 * blockSeconds) {
                return true;
            }
        }
        return false;
    };
    size_t voicedInSilence = 0;
    size_t voiced = 0;
    std::string line;
    for (size_t b = 0; b < verdicts.size(); ++b) {
        // Verdict 2 is counted as voiced and any other value as not voiced. The line gets one
        // character per block, so a failure can be located in time by its position.
        line += verdicts[b] == 2 ? (isSilent(b) ? '!' : 'v') : (isSilent(b) ? '.' : '_');
        voiced += verdicts[b] == 2 ? 1 : 0;
        if (verdicts[b] == 2 && isSilent(b) && !nearBoundary(b)) {
            voicedInSilence += 1;
        }
    }
    std::printf("detector per 50 ms (v voiced, _ unvoiced in speech, . silent, ! voiced in silence):\n%s\n",
                line.c_str());
    EXPECT_EQ(voicedInSilence, 0u);
    // Each silent stretch ends the voice, and speech brings it back.
    for (const auto& [from, to] : silent) {
        // For silence from 0.52 to 0.93 s this gives 10 + 2 = 12, and the last block is 18. Block
        // 12 starts at 0.60 s, after at least one wholly silent block, and its verdict must be 3.
        const auto firstInside = static_cast<size_t>(from / blockSeconds) + 2;
        const auto lastInside = static_cast<size_t>(to / blockSeconds);
        // A stretch too short to reach past the allowed delay is not tested for the end of voice.
        if (lastInside > firstInside) {
            EXPECT_EQ(verdicts[firstInside], 3) << from;
        }
        // Voice must return within three blocks, 18 to 20 in the same example. A silence that
        // reaches the end of the recording is left out, since no speech follows it, and the bound
        // also keeps the index inside verdicts.
        if (lastInside + 3 < verdicts.size()) {
            bool back = false;
            for (size_t b = lastInside; b <= lastInside + 2; ++b) {
                back = back || verdicts[b] == 2;
            }
            EXPECT_TRUE(back) << to;
        }
    }
    // More than 30 of the 60 blocks must be voiced, so a detector that never reports voice can't
    // pass on the silence check alone.
    EXPECT_GT(voiced, verdicts.size() / 2);
}

TEST(SpeechProcessingTest, EchoCancellerRemovesADelayedEcho)
{
    // Far end: the speech twice.  Near end: its echo, 20 ms later at half
    // level, and nothing else.
    std::vector<int16_t> far = AudioTestSignals::speech(kRate);
    ASSERT_EQ(far.size(), 3u * kRate);
    far.insert(far.end(), far.begin(), far.end());
    // 16000 / 50 is 320 samples, or two ticks, so the echo arrives well after its far-end block
    // was handed over.
    constexpr size_t kDelay = kRate / 50;
    std::vector<int16_t> near(far.size(), 0);
    for (size_t i = kDelay; i < near.size(); ++i) {
        near[i] = static_cast<int16_t>(far[i - kDelay] / 2);
    }
    auto aec = HeldReference<AudioUtils::SpeexAec>::hold(new AudioUtils::SpeexAec());
    aec->init(kRate, 0, false, 0);
    aec->setActive(true);
    std::vector<int16_t> out;
    for (size_t at = 0; at + kTick <= near.size(); at += kTick) {
        // The far end goes in before the near end of the same tick, so the canceller has the
        // reference before it meets the echo.
        aec->bufferFarEnd(far.data() + at, kTick);
        aec->process(near.data() + at, 0, kTick);
        // Exactly one tick must come out per tick in. This keeps out and near the same length, so
        // the energy loop below can use one index for both.
        ASSERT_EQ(aec->getProcessedCount(), kTick);
        out.insert(out.end(), aec->getProcessedSamples(), aec->getProcessedSamples() + kTick);
    }
    double nearEnergy = 0;
    double outEnergy = 0;
    for (size_t i = kRate; i < out.size(); ++i) {
        // The sums are kept in double because squares of 16-bit samples over several seconds would
        // overflow an int.
        nearEnergy += static_cast<double>(near[i]) * near[i];
        outEnergy += static_cast<double>(out[i]) * out[i];
    }
    // The floor of 1.0 avoids dividing by zero if the echo is removed completely. These are
    // energies, hence the factor 10: 20 dB means at most a hundredth of the echo's energy is left.
    const double erleDb = 10.0 * std::log10(nearEnergy / std::max(outEnergy, 1.0));
    std::printf("echo return loss enhancement after the first second: %.1f dB\n", erleDb);
    EXPECT_GE(erleDb, 20.0);
}

} // namespace
