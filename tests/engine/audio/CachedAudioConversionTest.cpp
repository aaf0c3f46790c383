// Converting a loaded audio file to the format it is played in: a long file
// converts whole, whatever its length.

#include "engine/audio/CachedAudioResource.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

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

} // namespace
