// Loading a transmission's audio file and converting it to the format it is
// played in: a RIFF/WAVE file the reader refuses is not taken for raw
// samples, a long file converts whole, whatever its length, and a change of
// rate keeps the file's end, as sox's does.

#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/RiffFile.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

void putLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// A RIFF/WAVE image as other tools write it: the header id ("RIFF" or
// "RF64"), its size field, "WAVE", a "fmt " chunk of fmtSize bytes with the
// format tag and bits per sample given, and a "data" chunk of a tone.
std::string waveImage(const char* id, uint32_t riffSize, uint16_t formatTag, uint16_t bits, uint32_t fmtSize)
{
    std::string fmt;
    putLe(fmt, formatTag, 2);
    putLe(fmt, 1, 2);
    putLe(fmt, 16000, 4);
    putLe(fmt, 16000u * bits / 8, 4);
    putLe(fmt, bits / 8u, 2);
    putLe(fmt, bits, 2);
    fmt.resize(fmtSize, '\0');
    std::string data;
    for (int i = 0; i < 800; ++i) {
        putLe(data, i % 16 < 8 ? 0x3f000000u : 0xbf000000u, bits / 8);
    }
    std::string image = id;
    image += std::string(4, '\0');
    image += "WAVE";
    image += "fmt ";
    putLe(image, fmtSize, 4);
    image += fmt;
    image += "data";
    putLe(image, static_cast<uint32_t>(data.size()), 4);
    image += data;
    const uint32_t size = riffSize != 0 ? riffSize : static_cast<uint32_t>(image.size() - 8);
    for (int i = 0; i < 4; ++i) {
        image[static_cast<size_t>(4 + i)] = static_cast<char>(size >> (8 * i));
    }
    return image;
}

// The file microphone reads a file that is not a RIFF/WAVE file it can take
// as raw samples.  A RIFF/WAVE file of another sample format (float, 8-bit,
// A-law, 24-bit in the extensible layout) or with a streaming tool's unknown
// sizes was refused by the reader and then played as raw 16-bit samples:
// its header and foreign samples went to the group as full-scale noise, or
// as 16-bit audio at the wrong speed, with a click, instead of a start that
// failed.
TEST(CachedAudioConversionTest, RiffWaveFilesTheReaderRefusesAreNotReadAsRawSamples)
{
    struct Case
    {
        const char* name;
        std::string image;
    } cases[] = {
        {"32-bit float", waveImage("RIFF", 0, 3, 32, 18)},
        {"8-bit", waveImage("RIFF", 0, 1, 8, 16)},
        {"A-law", waveImage("RIFF", 0, 6, 8, 18)},
        {"24-bit extensible", waveImage("RIFF", 0, 0xfffe, 24, 40)},
        {"16-bit with a streaming tool's unknown sizes", waveImage("RIFF", 0xffffffffu, 1, 16, 16)},
        {"16-bit in the 64-bit layout", waveImage("RF64", 0xffffffffu, 1, 16, 16)},
    };
    TestSupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("sound.wav");
        TestSupport::writeFile(path, c.image);
        CapturingLogger log;
        CachedAudioResource audio;
        EXPECT_FALSE(audio.loadRiff(path.c_str()));
        EXPECT_FALSE(audio.loadRaw(path.c_str(), 16000, 2));
        EXPECT_EQ(audio.sampleCount(), 0u);
        EXPECT_EQ(log.count(ILogger::Level::error, CachedAudioResource::kTag,
                            "'" + path + "' is a RIFF/WAVE file that cannot be played"),
                  1u);
    }
    // Raw samples that merely begin with the letters are still raw samples.
    const std::string path = dir.file("riff.raw");
    TestSupport::writeFile(path, "RIFF and more");
    CachedAudioResource audio;
    EXPECT_TRUE(audio.loadRaw(path.c_str(), 16000, 2));
    EXPECT_EQ(audio.sampleCount(), 6u);
}

// The duration is worked out in single precision, which past 2^24 samples
// cannot tell every sample count apart: for some lengths it comes out a
// millisecond longer than the file, and the input it asks for runs past the
// last sample.  Such a file was refused as if its format were unsupported,
// so a transmission of it never started.  16777231 samples are 17.5 minutes
// at 16 kHz mono (and 35 at 8 kHz); one sample more converted.
TEST(CachedAudioConversionTest, LongFilesJustShortOfAMillisecondBoundaryConvertWhole)
{
    constexpr uint64_t kSamples = 16777231;
    struct Case
    {
        int32_t rate;
        int32_t fromChannels;
        int32_t toChannels;
        uint64_t expected;  // samples after the conversion
    } cases[] = {
        {16000, 1, 2, 2 * kSamples},
        {8000, 1, 2, 2 * kSamples},
        {8000, 2, 1, kSamples / 2},  // the odd last sample is half a frame
    };
    TestSupport::TempDir dir;
    const std::string path = dir.file("first.raw");
    TestSupport::writeFile(path, std::string("\x34\x12", 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.fromChannels) + " to " +
                     std::to_string(c.toChannels) + " channels");
        CachedAudioResource audio;
        ASSERT_TRUE(audio.loadRaw(path.c_str(), c.rate, c.fromChannels));
        audio.padTo(kSamples);
        ASSERT_EQ(audio.sampleCount(), kSamples);
        ASSERT_TRUE(audio.resampleTo(c.rate, c.toChannels));
        EXPECT_EQ(audio.channels(), c.toChannels);
        EXPECT_EQ(audio.sampleCount(), c.expected);
        EXPECT_EQ(audio.samples()[0], c.fromChannels == 1 ? 0x1234 : 0x1234 / 2);
    }
}

// Two tones at about -12 dBFS, a different pair on each channel when
// distinct.
std::vector<int16_t> tones(int32_t rate, int32_t channels, size_t frames, bool distinct)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int32_t c = 0; c < channels; ++c) {
            const int32_t k = distinct ? c : 0;
            const double a = 440.0 * (k + 1);
            const double b = 1250.0 + 300.0 * k;
            out.push_back(static_cast<int16_t>(std::lround(4000.0 * std::sin(2 * M_PI * a * t) +
                                                           4000.0 * std::sin(2 * M_PI * b * t))));
        }
    }
    return out;
}

double rmsOf(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

double rmsOfDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// A change of rate goes through a sinc converter that holds back the last
// stretch of its input (its filter's reach: 144 samples at the lower rate,
// 9 ms at 16 kHz, 18 ms at 8 kHz) until it is told the input has ended.  It
// was never told, so every converted file lost that much of its end (the
// tail of a prompt's last syllable), and a file shorter than the reach gave
// nothing and failed to start.  sox, as the peer: the same length to within
// a frame, and the same audio, its end included, to within what two
// different converters differ by.
TEST(CachedAudioConversionTest, AChangeOfRateKeepsTheWholeFileAsSoxDoes)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    struct Case
    {
        int32_t fromRate;
        int32_t fromChannels;
        int32_t toRate;
        int32_t toChannels;
        size_t frames;  // of the file
    } cases[] = {
        {44100, 1, 16000, 2, 22050}, {48000, 2, 16000, 2, 14400}, {8000, 1, 16000, 2, 2400},
        {22050, 2, 8000, 1, 6615},   {16000, 1, 8000, 1, 4003},   {44100, 1, 16000, 2, 176},
        {11025, 2, 16000, 1, 33},
    };
    TestSupport::TempDir dir;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.fromRate) + "x" + std::to_string(c.fromChannels) + "-" +
                                 std::to_string(c.frames) + "-to-" + std::to_string(c.toRate) + "x" +
                                 std::to_string(c.toChannels);
        SCOPED_TRACE(name);
        const std::string in = dir.file(name + ".wav");
        const std::string soxOut = dir.file(name + ".sox.wav");
        // A change of rate converts the average of a stereo file's channels
        // (one converter), so a file kept in stereo is compared with
        // channels alike.
        const std::vector<int16_t> source = tones(c.fromRate, c.fromChannels, c.frames, c.toChannels == 1);
        ASSERT_TRUE(RiffUtils::writeRiff(in.c_str(), c.fromChannels, c.fromRate, source.data(), source.size(),
                                         nullptr, nullptr));
        ASSERT_EQ(0, TestSupport::runCommand("sox -D '" + in + "' -r " + std::to_string(c.toRate) + " -c " +
                                             std::to_string(c.toChannels) + " '" + soxOut + "' 2>&1"));
        std::vector<int16_t> peer;
        int32_t peerRate = 0;
        int32_t peerChannels = 0;
        ASSERT_TRUE(RiffUtils::readRiff(soxOut.c_str(), &peerChannels, &peerRate, &peer, nullptr, nullptr, nullptr,
                                        false, nullptr, nullptr));
        ASSERT_EQ(peerRate, c.toRate);
        ASSERT_EQ(peerChannels, c.toChannels);

        CachedAudioResource audio;
        ASSERT_TRUE(audio.loadRiff(in.c_str()));
        ASSERT_TRUE(audio.resampleTo(c.toRate, c.toChannels));
        ASSERT_EQ(audio.sampleRate(), c.toRate);
        ASSERT_EQ(audio.channels(), c.toChannels);
        const std::vector<int16_t> ours(audio.samples(), audio.samples() + audio.sampleCount());
        const auto channels = static_cast<size_t>(c.toChannels);
        const double exactFrames = static_cast<double>(c.frames) * c.toRate / c.fromRate;
        EXPECT_NEAR(static_cast<double>(ours.size() / channels), exactFrames, 1.0);
        EXPECT_NEAR(static_cast<double>(ours.size() / channels), static_cast<double>(peer.size() / channels), 1.0);

        // The whole, then its last 10 ms (or all of a shorter file), against
        // sox over the length both have.
        const size_t common = std::min(ours.size(), peer.size());
        const size_t tail = std::min(common, static_cast<size_t>(c.toRate / 100) * channels);
        const double level = rmsOf(peer, 0, common);
        ASSERT_GT(level, 1000.0);
        EXPECT_LT(rmsOfDifference(ours, peer, 0, common), level * 0.02);
        EXPECT_LT(rmsOfDifference(ours, peer, common - tail, common), level * 0.02);
        // The same level at the end as sox (nothing faded or cut short).
        EXPECT_NEAR(rmsOf(ours, common - tail, common), rmsOf(peer, common - tail, common), level * 0.02);
    }
}

} // namespace
