// The processors switched on in the devices: noise suppression, gain control
// and voice activity in a microphone's capture chain, noise suppression and
// gain control at the end of a speaker's mix, and an echo canceller between
// the two.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/audio/rnnoise/RnnoiseModel.hpp"
#include "engine/audio/Vad.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/devices/ApplicationSpeaker.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/engine/audio/AudioTestSignals.hpp"

using namespace AudioDeviceTest;
using AudioTestSignals::rms;

namespace
{

// What the engine does with the policy when it opens an input: a detector
// configured for the internal rate and the policy's mode (the engine keeps
// the reference, the input borrows it) and the input gain control.
HeldReference<AudioUtils::Vad> applyInputPolicy(AudioInput& input, const ConfigurationObjects::EnginePolicyAudio& policy)
{
    input.setDenoise(policy.denoiseInput);
    input.setDenoiserSettings(policy.denoiser.model.c_str(), policy.denoiser.mix, policy.denoiser.vadGate);
    HeldReference<AudioUtils::Vad> vad;
    if (policy.vad.enabled) {
        vad = HeldReference<AudioUtils::Vad>::hold(new AudioUtils::Vad());
        vad->configure(policy.internalRate, static_cast<int32_t>(policy.vad.mode));
        input.setVad(vad.get());
    }
    const ConfigurationObjects::Agc& agc = policy.inputAgc;
    if (agc.enabled) {
        input.createAgc(policy.internalRate, policy.internalChannels, 2, agc.minLevel, agc.maxLevel,
                        agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    return vad;
}

void applyOutputPolicy(AudioOutput& output, const ConfigurationObjects::EnginePolicyAudio& policy)
{
    output.setDenoise(policy.denoiseOutput);
    output.setDenoiserSettings(policy.denoiser.model.c_str(), policy.denoiser.mix, policy.denoiser.vadGate);
    const ConfigurationObjects::Agc& agc = policy.outputAgc;
    if (agc.enabled) {
        output.createAgc(policy.internalRate, policy.internalChannels, 2, agc.minLevel, agc.maxLevel,
                         agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
}

// Serves a recording from start to end, then silence.
class RecordingSource : public IAudioSource
{
public:
    explicit RecordingSource(std::vector<int16_t> audio) : samples(std::move(audio)) {}
    bool getSettings(bool* muted, int32_t* left, int32_t* right, int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
        return true;
    }
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override
    {
        for (size_t i = 0; i < count; ++i) {
            const int16_t s = position < samples.size() ? samples[position++] : 0;
            buffer[i] = mixInto ? AudioUtils::saturate(static_cast<float>(buffer[i]) + s) : s;
        }
        return count;
    }
    std::vector<int16_t> samples;
    size_t position = 0;
};

std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right)
{
    std::vector<int16_t> stereo(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    return stereo;
}

class ProcessingDevicesTest : public ::testing::Test
{
protected:
    ProcessingDevicesTest()
    {
        HostDevice::reset();
        engine.encoderFactory = [this](uint32_t /*key*/, bool /*option*/) -> IEncoder* {
            auto* encoder = new RawFrameEncoder(320);
            encoder->setInternalFormat(engine.policy.internalRate, engine.policy.internalChannels);
            return encoder;
        };
        speech = AudioTestSignals::speech(16000);
    }

    HeldReference<ApplicationMicrophone> openMicrophone()
    {
        auto microphone = HeldReference<ApplicationMicrophone>::hold(new ApplicationMicrophone());
        microphone->setEngine(&engine);
        microphone->setInternalFormat(engine.policy.internalRate, engine.policy.internalChannels);
        microphone->setSampleRate(engine.policy.internalRate);
        microphone->setChannels(engine.policy.internalChannels);
        microphone->setDeviceId(6);
        microphone->setInstanceId(2);
        microphone->setDeviceCtlFunc(&HostDevice::control);
        return microphone;
    }

    // An application speaker in the engine's internal format, read by the host.
    static HeldReference<ApplicationSpeaker> openSpeaker(TestEngine& on)
    {
        auto speaker = HeldReference<ApplicationSpeaker>::hold(new ApplicationSpeaker());
        speaker->setEngine(&on);
        speaker->setInternalFormat(on.policy.internalRate, on.policy.internalChannels);
        speaker->setSampleRate(on.policy.internalRate);
        speaker->setChannels(on.policy.internalChannels);
        speaker->setDeviceId(5);
        speaker->setInstanceId(3);
        speaker->setDeviceCtlFunc(&HostDevice::control);
        speaker->setReadWaitMs(5000);
        return speaker;
    }

    // Writes the samples perWrite at a time, as the host does, and waits for the chain.
    void write(ApplicationMicrophone& microphone, const std::vector<int16_t>& samples, size_t perWrite)
    {
        for (size_t at = 0; at + perWrite <= samples.size(); at += perWrite) {
            engine.onQueue([&]() { microphone.writeBuffer(samples.data() + at, perWrite); });
        }
        engine.drain();
    }

    TestEngine engine{16000, 2};
    std::vector<int16_t> speech;
};

TEST_F(ProcessingDevicesTest, MicrophoneRunsGainControlAndVoiceActivityFromThePolicy)
{
    ASSERT_EQ(speech.size(), 48000u);
    engine.policy.vad.enabled = true;
    engine.policy.vad.mode = ConfigurationObjects::Vad::Mode_t(3);
    engine.policy.inputAgc.enabled = true;
    auto microphone = openMicrophone();
    auto vad = applyInputPolicy(*microphone.get(), engine.policy);
    ASSERT_NE(microphone->agc(), nullptr);
    ASSERT_EQ(microphone->getVad(), vad.get());
    RecordingTarget target(1, 20);
    engine.onQueue([&]() {
        bool added = false;
        bool failed = false;
        microphone->registerNotificationTarget(&target, &added, &failed);
        ASSERT_TRUE(added && !failed);
    });

    // Quiet speech, the same on both sides, in 50 ms writes (the detector
    // needs whole 10 ms frames), then a second of silence.
    std::vector<int16_t> quiet = AudioTestSignals::atLevel(speech, -45.0);
    quiet.insert(quiet.end(), 16000, 0);
    write(*microphone.get(), interleave(quiet, quiet), 1600);

    ASSERT_EQ(target.blocks.size(), 4u * 16000 * 2 / 1600);
    size_t voiced = 0;
    for (int verdict : target.preEncodeVad) {
        ASSERT_TRUE(verdict == 2 || verdict == 3);
        voiced += verdict == 2 ? 1 : 0;
    }
    EXPECT_GT(voiced, 10u);
    EXPECT_EQ(target.preEncodeVad.back(), 3);
    EXPECT_TRUE(vad->isVoiceActive());  // the hang outlives the last word

    // Levelled: after the first second the blocks are louder than what was written.
    double in = 0;
    double out = 0;
    for (size_t b = 20; b < 60; ++b) {
        in += std::pow(rms(quiet.data() + b * 800, 800), 2);
        out += std::pow(rms(target.blocks[b].data(), target.blocks[b].size()), 2);
    }
    EXPECT_GE(10.0 * std::log10(out / in), 6.0);
    engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
}

TEST_F(ProcessingDevicesTest, StereoDetectorJudgesTheLeftChannel)
{
    engine.policy.vad.enabled = true;
    engine.policy.vad.mode = ConfigurationObjects::Vad::Mode_t(3);
    const std::vector<int16_t> silence(speech.size(), 0);
    struct Row
    {
        const char* name;
        bool speechLeft;
        bool voicedExpected;
    };
    for (const Row& row : {Row{"speech on the left", true, true}, Row{"speech on the right only", false, false}}) {
        SCOPED_TRACE(row.name);
        auto microphone = openMicrophone();
        auto vad = applyInputPolicy(*microphone.get(), engine.policy);
        RecordingTarget target(1, 20);
        engine.onQueue([&]() { microphone->registerNotificationTarget(&target, nullptr, nullptr); });
        write(*microphone.get(), row.speechLeft ? interleave(speech, silence) : interleave(silence, speech), 1600);
        size_t voiced = 0;
        for (int verdict : target.preEncodeVad) {
            voiced += verdict == 2 ? 1 : 0;
        }
        if (row.voicedExpected) {
            EXPECT_GT(voiced, 10u);
        } else {
            EXPECT_EQ(voiced, 0u);
        }
        engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
    }
}

TEST_F(ProcessingDevicesTest, SpeakerReadReturnsLevelledAudio)
{
    // The daemon's format: 8 kHz mono, 80-sample reads (the gain control's
    // frame, so every read is served whole).
    TestEngine narrow{8000, 1};
    narrow.policy.outputAgc.enabled = true;
    std::vector<int16_t> quiet = AudioTestSignals::atLevel(AudioTestSignals::speech(8000), -45.0);
    ASSERT_EQ(quiet.size(), 24000u);
    RecordingSource source(quiet);
    auto speaker = openSpeaker(narrow);
    applyOutputPolicy(*speaker.get(), narrow.policy);
    ASSERT_NE(speaker->agc(), nullptr);
    narrow.onQueue([&]() { speaker->addSource(&source); });

    std::vector<int16_t> heard;
    std::vector<int16_t> buffer(80);
    for (size_t tick = 0; tick < 300; ++tick) {
        ASSERT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
        heard.insert(heard.end(), buffer.begin(), buffer.end());
    }
    const double gainDb = 20.0 * std::log10(rms(heard.data() + 8000, 16000) / rms(quiet.data() + 8000, 16000));
    EXPECT_GE(gainDb, 6.0);
    narrow.onQueue([&]() { speaker->removeAllSources(); });
}

TEST_F(ProcessingDevicesTest, MixHandsOutWholeGainControlFramesOnly)
{
    // 16 kHz mono: 160-sample frames, so 80-sample mixes come back 0, then 80.
    TestEngine wide{16000, 1};
    auto speaker = HeldReference<RecordingSpeaker>::hold(new RecordingSpeaker());
    speaker->setEngine(&wide);
    speaker->setInternalFormat(16000, 1);
    speaker->createAgc(16000, 1, 2, 0, 255, 9, true, 3);
    ASSERT_NE(speaker->agc(), nullptr);
    FixedSource source(std::vector<int16_t>(80, 1000));
    std::vector<size_t> results;
    std::vector<int16_t> buffer(80);
    wide.onQueue([&]() {
        speaker->addSource(&source);
        for (int i = 0; i < 4; ++i) {
            results.push_back(speaker->mixSources(buffer.data(), 80, nullptr, nullptr));
        }
        speaker->removeAllSources();
    });
    EXPECT_EQ(results, (std::vector<size_t>{0, 80, 80, 80}));
    EXPECT_EQ(speaker->polled, (std::vector<size_t>{0, 80, 80, 80}));

    // A gain control the library refuses leaves the speaker without one:
    // whole blocks again.
    speaker->createAgc(16000, 1, 9, 0, 255, 9, true, 3);
    EXPECT_EQ(speaker->agc(), nullptr);
    wide.onQueue([&]() {
        speaker->addSource(&source);
        EXPECT_EQ(speaker->mixSources(buffer.data(), 80, nullptr, nullptr), 80u);
        speaker->removeAllSources();
    });
    EXPECT_EQ(buffer, std::vector<int16_t>(80, 1000));
}

TEST_F(ProcessingDevicesTest, EchoCancellerBetweenSpeakerAndMicrophone)
{
    TestEngine mono{16000, 1};
    mono.encoderFactory = [](uint32_t, bool) -> IEncoder* {
        auto* encoder = new RawFrameEncoder(160);
        encoder->setInternalFormat(16000, 1);
        return encoder;
    };
    auto aec = HeldReference<AudioUtils::SpeexAec>::hold(new AudioUtils::SpeexAec());
    aec->init(16000, 0, false, 0);

    auto speaker = HeldReference<RecordingSpeaker>::hold(new RecordingSpeaker());
    speaker->setEngine(&mono);
    speaker->setInternalFormat(16000, 1);
    speaker->setEchoCanceller(aec.get());
    EXPECT_EQ(aec->getSpeaker(), speaker.get());

    auto microphone = HeldReference<ApplicationMicrophone>::hold(new ApplicationMicrophone());
    microphone->setEngine(&mono);
    microphone->setInternalFormat(16000, 1);
    microphone->setSampleRate(16000);
    microphone->setChannels(1);
    microphone->setDeviceCtlFunc(&HostDevice::control);
    microphone->setEchoCanceller(aec.get());
    EXPECT_EQ(aec->getMicrophone(), microphone.get());
    EXPECT_FALSE(aec->isActive());
    RecordingTarget target(1, 10);
    mono.onQueue([&]() {
        microphone->registerNotificationTarget(&target, nullptr, nullptr);
        ASSERT_TRUE(microphone->start());
    });
    EXPECT_TRUE(aec->isActive());

    // Far end: the speech played through the speaker.  Near end: its echo,
    // 20 ms later at half level.  One 10 ms tick is a mix and a write; the
    // captured block runs after the tick's own task, before the next mix.
    RecordingSource played(speech);
    std::vector<int16_t> near(speech.size(), 0);
    for (size_t i = 320; i < near.size(); ++i) {
        near[i] = static_cast<int16_t>(speech[i - 320] / 2);
    }
    std::vector<int16_t> mixed(160);
    std::vector<int16_t> heard;
    mono.onQueue([&]() { speaker->addSource(&played); });
    for (size_t at = 0; at + 160 <= near.size(); at += 160) {
        mono.onQueue([&]() {
            speaker->mixSources(mixed.data(), 160, nullptr, nullptr);
            EXPECT_EQ(aec->farEndCount(), 160u);
            microphone->writeBuffer(near.data() + at, 160);
        });
    }
    mono.onQueue([&]() { speaker->removeAllSources(); });
    mono.drain();
    ASSERT_EQ(target.blocks.size(), near.size() / 160);
    double nearEnergy = 0;
    double outEnergy = 0;
    for (size_t b = 100; b < target.blocks.size(); ++b) {
        ASSERT_EQ(target.blocks[b].size(), 160u);
        nearEnergy += std::pow(rms(near.data() + b * 160, 160), 2);
        outEnergy += std::pow(rms(target.blocks[b].data(), 160), 2);
    }
    EXPECT_GE(10.0 * std::log10(nearEnergy / std::max(outEnergy, 1e-9)), 20.0);

    // A block shorter than a frame passes whole; stopping deactivates.
    const std::vector<int16_t> shortBlock(100, 7);
    mono.onQueue([&]() { microphone->writeBuffer(shortBlock.data(), shortBlock.size()); });
    mono.drain();
    EXPECT_EQ(target.blocks.back(), shortBlock);
    mono.onQueue([&]() {
        microphone->stop();
        microphone->unregisterAllNotificationTargets();
    });
    EXPECT_FALSE(aec->isActive());
}

TEST_F(ProcessingDevicesTest, DenoiserRunsInTheCaptureChainAndTheMix)
{
    // A model that halves every frame: what passed through the denoiser is
    // half as loud, and late.
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("half.txt"), std::string(NoiseModel::kMagicLine) +
                                                     "\nsuppression-db 30\ngain 0.5\nprobability 1\n");
    CapturingLogger log;

    // The microphone, in the engine's default format (16 kHz stereo).
    engine.policy.denoiseInput = true;
    engine.policy.denoiser.model = dir.file("half.txt");
    auto microphone = openMicrophone();
    applyInputPolicy(*microphone.get(), engine.policy);
    EXPECT_EQ(microphone->denoiser(), nullptr);  // made when the input starts
    RecordingTarget target(1, 20);
    engine.onQueue([&]() {
        microphone->registerNotificationTarget(&target, nullptr, nullptr);
        ASSERT_TRUE(microphone->start());
    });
    ASSERT_NE(microphone->denoiser(), nullptr);
    EXPECT_TRUE(microphone->denoiser()->hasModel());
    EXPECT_EQ(microphone->denoiser()->channels(), 2);
    const std::vector<int16_t> written = interleave(speech, speech);
    write(*microphone.get(), written, 1600);
    ASSERT_EQ(target.blocks.size(), written.size() / 1600);
    std::vector<int16_t> captured;
    for (const auto& block : target.blocks) {
        ASSERT_EQ(block.size(), 1600u);  // the suppressor answers every block whole
        captured.insert(captured.end(), block.begin(), block.end());
    }
    // The first block starts with the denoiser's fixed delay of silence (a
    // frame and both resamplers' reach: 460 frames at 16 kHz), then the
    // denoised audio follows without a gap.
    const size_t delay = 2 * static_cast<size_t>(microphone->denoiser()->delay());
    ASSERT_EQ(delay, 920u);
    EXPECT_EQ(std::vector<int16_t>(captured.begin(), captured.begin() + static_cast<long>(delay)),
              std::vector<int16_t>(delay, 0));
    EXPECT_GT(rms(captured.data() + delay, 1600 - delay), 10.0);
    const double inputRatio = rms(captured.data() + 16000, 64000) / rms(written.data() + 16000, 64000);
    EXPECT_NEAR(inputRatio, 0.5, 0.05);
    engine.onQueue([&]() {
        microphone->stop();
        microphone->unregisterAllNotificationTargets();
    });

    // The speaker, in the daemon's format (8 kHz mono, 80-sample reads).
    TestEngine narrow{8000, 1};
    narrow.policy.denoiseOutput = true;
    narrow.policy.denoiser.model = dir.file("half.txt");
    const std::vector<int16_t> played = AudioTestSignals::speech(8000);
    RecordingSource source(played);
    auto speaker = openSpeaker(narrow);
    applyOutputPolicy(*speaker.get(), narrow.policy);
    narrow.onQueue([&]() { speaker->addSource(&source); });
    ASSERT_NE(speaker->denoiser(), nullptr);  // made with the first source
    EXPECT_EQ(speaker->denoiser()->channels(), 1);
    std::vector<int16_t> heard;
    std::vector<int16_t> buffer(80);
    for (size_t tick = 0; tick < 300; ++tick) {
        ASSERT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
        heard.insert(heard.end(), buffer.begin(), buffer.end());
    }
    // 80 samples at 8 kHz lift to 480 at 48 kHz, less what the resampler
    // holds back: no whole frame yet.
    EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + 80), std::vector<int16_t>(80, 0));
    const double outputRatio = rms(heard.data() + 4000, 16000) / rms(played.data() + 4000, 16000);
    EXPECT_NEAR(outputRatio, 0.5, 0.05);
    narrow.onQueue([&]() { speaker->removeAllSources(); });

    const std::string loaded = "Denoiser: loaded model '" + dir.file("half.txt") + "'";
    EXPECT_EQ(log.count(ILogger::Level::info, "AudioUtils", loaded), 2u);
    EXPECT_EQ(log.countContaining("AudioInput", "denoising enabled for: "), 1u);
    EXPECT_EQ(log.countContaining("AudioOutput", "denoising enabled for: "), 1u);
}

} // namespace
