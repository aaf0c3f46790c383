// The undocumented WebRTC declarations against the library itself, and the
// fvad shim's meanings.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AudioTestSignals.hpp"
#include "engine/audio/WebRtcLegacy.h"
#include "engine/audio/fvad/fvad.h"

namespace
{

// A parameter declared with the wrong type or in the wrong order would change what the library
// reads, so refused calls are checked as well as accepted ones.
TEST(WebRtcLegacyTest, GainControlCallsMatchTheLibrary)
{
    void* agc = WebRtcAgc_Create();
    ASSERT_NE(agc, nullptr);
    EXPECT_EQ(WebRtcAgc_Init(agc, 0, 255, kWebRtcAgcModeAdaptiveDigital, 16000), 0);
    EXPECT_EQ(WebRtcAgc_set_config(agc, WebRtcAgcConfig{3, 9, 1}), 0);
    // A configuration out of the library's range is refused: the struct is
    // read field by field, by value.
    EXPECT_NE(WebRtcAgc_set_config(agc, WebRtcAgcConfig{40, 9, 1}), 0);

    const std::vector<int16_t> speech = AudioTestSignals::atLevel(AudioTestSignals::speech(16000), -40.0);
    std::vector<int16_t> out(160);
    // One second of speech in 10 ms steps: 16000 / 160 = 100 calls, the last at 15840. The bound
    // is not speech.size(), so the recording must hold at least 16000 samples.
    for (size_t at = 0; at + 160 <= 16000; at += 160) {
        const int16_t* in = speech.data() + at;
        int16_t* outFrame = out.data();
        // Starts at a value the check below rejects, so a call that never wrote the level fails.
        int32_t level = -1;
        uint8_t saturated = 1;
        ASSERT_EQ(WebRtcAgc_Process(agc, &in, 1, 160, &outFrame, 0, &level, 0, &saturated), 0) << at;
        EXPECT_GE(level, 0);
        EXPECT_LE(saturated, 1);
    }
    // Not 10 ms at 16000 Hz: refused.
    const int16_t* in = speech.data();
    int16_t* outFrame = out.data();
    int32_t level = 0;
    uint8_t saturated = 0;
    EXPECT_NE(WebRtcAgc_Process(agc, &in, 1, 80, &outFrame, 0, &level, 0, &saturated), 0);
    WebRtcAgc_Free(agc);

    void* refused = WebRtcAgc_Create();
    // 9 is no gain control mode, so Init fails; the handle from Create still has to be freed.
    EXPECT_NE(WebRtcAgc_Init(refused, 0, 255, 9, 16000), 0);
    WebRtcAgc_Free(refused);
}

TEST(WebRtcLegacyTest, VoiceDetectorCallsMatchTheLibrary)
{
    WebRtcVadInst* vad = WebRtcVad_Create();
    ASSERT_NE(vad, nullptr);
    EXPECT_NE(WebRtcVad_set_mode(vad, 2), 0);  // not before Init
    EXPECT_EQ(WebRtcVad_Init(vad), 0);
    EXPECT_EQ(WebRtcVad_set_mode(vad, 2), 0);
    EXPECT_NE(WebRtcVad_set_mode(vad, 4), 0);

    const std::vector<int16_t> silence(480, 0);
    const std::vector<int16_t> speech = AudioTestSignals::speech(16000);
    struct Row
    {
        int rate;
        size_t length;
        int valid;
    };
    // A frame must last 10, 20 or 30 ms at a supported rate: 240 samples at 8000 Hz are 30 ms and
    // pass, 100 are 12.5 ms and fail. 110 at 11025 Hz is close to 10 ms, but that rate is refused.
    const Row rows[] = {{8000, 80, 0},   {8000, 160, 0},  {8000, 240, 0}, {16000, 160, 0}, {32000, 320, 0},
                        {48000, 480, 0}, {8000, 100, -1}, {16000, 80, -1}, {11025, 110, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.length);
        EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(row.rate, row.length), row.valid);
        // The answer is 0 for no voice and -1 for a refused frame. The 480 zeros are as long as
        // the longest row, so no row reads past them.
        EXPECT_EQ(WebRtcVad_Process(vad, row.rate, silence.data(), row.length), row.valid == 0 ? 0 : -1);
    }
    int voiced = 0;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
        const int result = WebRtcVad_Process(vad, 16000, speech.data() + at, 160);
        // Checked before adding, since a -1 would quietly lower the count of voiced frames.
        ASSERT_TRUE(result == 0 || result == 1);
        voiced += result;
    }
    EXPECT_GT(voiced, 50);
    WebRtcVad_Free(vad);
}

TEST(FvadShimTest, KeepsLibfvadsMeanings)
{
    Fvad* vad = fvad_new();
    ASSERT_NE(vad, nullptr);
    struct ModeRow
    {
        int mode;
        int result;
    };
    for (const ModeRow& row : {ModeRow{-1, -1}, ModeRow{0, 0}, ModeRow{3, 0}, ModeRow{4, -1}}) {
        EXPECT_EQ(fvad_set_mode(vad, row.mode), row.result) << row.mode;
    }
    struct RateRow
    {
        int rate;
        int result;
    };
    for (const RateRow& row : {RateRow{8000, 0}, RateRow{16000, 0}, RateRow{32000, 0}, RateRow{48000, 0},
                               RateRow{0, -1}, RateRow{11025, -1}, RateRow{44100, -1}, RateRow{96000, -1}}) {
        EXPECT_EQ(fvad_set_sample_rate(vad, row.rate), row.result) << row.rate;
    }
    // Refused rates changed nothing: 48000 Hz still holds.
    const std::vector<int16_t> silence(1440, 0);
    struct LengthRow
    {
        size_t length;
        int result;
    };
    // At 48000 Hz, 480, 960 and 1440 samples are 10, 20 and 30 ms. 160 would be valid at 8000 or
    // 16000 Hz, so its refusal shows which rate is in force.
    for (const LengthRow& row : {LengthRow{480, 0}, LengthRow{960, 0}, LengthRow{1440, 0}, LengthRow{160, -1},
                                 LengthRow{0, -1}, LengthRow{481, -1}}) {
        EXPECT_EQ(fvad_process(vad, silence.data(), row.length), row.result) << row.length;
    }
    // Reset: mode 0 and 8000 Hz again (80-sample frames are 10 ms there).
    EXPECT_EQ(fvad_set_sample_rate(vad, 16000), 0);
    // At 16000 Hz the next two answers would be swapped: 80 samples are 5 ms, 480 are 30 ms. At
    // 8000 Hz they are 10 ms and 60 ms, so the pair shows that the rate went back.
    fvad_reset(vad);
    EXPECT_EQ(fvad_process(vad, silence.data(), 80), 0);
    EXPECT_EQ(fvad_process(vad, silence.data(), 480), -1);
    EXPECT_EQ(fvad_process(vad, nullptr, 80), -1);
    fvad_free(vad);
    fvad_free(nullptr);
}

TEST(FvadShimTest, ClassifiesSpeechAndSilence)
{
    Fvad* vad = fvad_new();
    ASSERT_NE(vad, nullptr);
    ASSERT_EQ(fvad_set_sample_rate(vad, 16000), 0);
    const std::vector<int16_t> speech = AudioTestSignals::speech(16000);
    const std::vector<int16_t> silence(160, 0);
    int voiced = 0;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
        voiced += fvad_process(vad, speech.data() + at, 160);
    }
    EXPECT_GT(voiced, 50);
    // After the detector's own short hangover, silence is no voice.
    std::vector<int> tail;
    // The same detector goes on without a reset, so it still carries its state from the speech. Of
    // these 300 ms the first 200 are left unchecked; the last 10 frames must be 0.
    for (int i = 0; i < 30; ++i) {
        tail.push_back(fvad_process(vad, silence.data(), 160));
    }
    EXPECT_EQ(std::vector<int>(tail.begin() + 20, tail.end()), std::vector<int>(10, 0));
    fvad_free(vad);
}

} // namespace
