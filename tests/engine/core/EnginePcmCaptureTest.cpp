// The PCM capture files of shared devices: with saveInputPcm and
// saveOutputPcm each new microphone and speaker writes the audio it handles
// under the data directory, as raw signed 16-bit samples that sox reads back
// as that very audio.  The environment names the files; a folder that cannot
// be made costs the capture and nothing else.

#include "tests/engine/devices/AudioDeviceTestSupport.hpp"
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using AudioDeviceTest::FixedSource;
using AudioDeviceTest::RecordingTarget;
using GroupTest::GroupEngineTest;
using GroupTest::onMainQueue;
using GroupTest::settle;

int32_t hostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 5 : 0;
}

// A ramp that never repeats within the test, so an offset or a lost block
// shows.
std::vector<int16_t> ramp(size_t count, int16_t first, int16_t step)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<int16_t>(first + static_cast<int16_t>(i) * step);
    }
    return out;
}

// The file's samples as sox reads them: 8 kHz mono signed 16-bit raw, written
// out by sox as text.
std::vector<int16_t> soxRead(const std::string& path)
{
    std::string text;
    EXPECT_EQ(0, TestSupport::runCommand("sox -t raw -r 8000 -e signed -b 16 -c 1 '" + path + "' -t dat -", &text));
    std::vector<int16_t> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == ';')
            continue;
        std::istringstream fields(line);
        double time = 0;
        double value = 0;
        fields >> time >> value;
        out.push_back(static_cast<int16_t>(std::lround(value * 32768.0)));
    }
    return out;
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : _name(name)
    {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(_name); }

private:
    const char* _name;
};

class EnginePcmCaptureTest : public GroupEngineTest
{
protected:
    nlohmann::json policyExtra() override
    {
        return {{"dataDirectory", _data.path()},
                {"audio",
                 {{"internalRate", 8000},
                  {"internalChannels", 1},
                  {"hardwareEnabled", false},
                  {"saveInputPcm", true},
                  {"saveOutputPcm", true}}}};
    }

    int16_t registerDevice(int direction)
    {
        const std::string json =
            nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", direction}}.dump();
        const int id = _engine->audioDeviceRegister(json.c_str(), &hostControl);
        EXPECT_GT(id, 0);
        return static_cast<int16_t>(id);
    }

    // The host writes blocks into a subscribed microphone; returns what the
    // target was handed.
    std::vector<int16_t> speakInto(AudioInput* microphone, const std::vector<int16_t>& audio)
    {
        RecordingTarget target(1, 20);
        EXPECT_TRUE(onMainQueue(*_engine, [&] { return _engine->subscribeToAudioInput(microphone, &target); }));
        for (size_t at = 0; at < audio.size(); at += 160) {
            EXPECT_EQ(0, _engine->audioDeviceWriteBuffer(microphone->getDeviceId(), microphone->getInstanceId(),
                                                         audio.data() + at, 160));
        }
        settle(*_engine);
        std::vector<int16_t> heard;
        _engine->mainExecutor().submitAndWait("heard", [&] {
            for (const auto& block : target.blocks)
                heard.insert(heard.end(), block.begin(), block.end());
            _engine->unsubscribeFromAudioInput(microphone, &target);
        });
        return heard;
    }

    std::vector<std::string> filesIn(const std::string& folder)
    {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TestSupport::TempDir _data;
    CapturingLogger _log;
};

TEST_F(EnginePcmCaptureTest, SoxReadsEachDevicesAudioFromTheNamedFiles)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    ScopedEnv input("CORVEL_SAVEINPUTPCM_FILE", "mic.pcm");
    ScopedEnv output("CORVEL_SAVEOUTPUTPCM_FILE", "speaker.pcm");
    ASSERT_TRUE(_engine->start());
    const int16_t micId = registerDevice(1);
    const int16_t spkId = registerDevice(2);
    AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(micId); });
    AudioOutput* speaker = onMainQueue(*_engine, [&] { return _engine->createAudioOutput(spkId); });
    ASSERT_NE(nullptr, microphone);
    ASSERT_NE(nullptr, speaker);

    const std::vector<int16_t> spoken = ramp(1600, -8000, 7);
    EXPECT_EQ(spoken, speakInto(microphone, spoken));

    FixedSource talker(ramp(800, 3000, -5));
    _engine->mainExecutor().submitAndWait("talk", [&] { speaker->addSource(&talker); });
    std::vector<int16_t> played(800, 0);
    ASSERT_EQ(800, _engine->audioDeviceReadBuffer(spkId, speaker->getInstanceId(), played.data(), played.size()));
    EXPECT_EQ(talker.samples, played);
    _engine->mainExecutor().submitAndWait("quiet", [&] { speaker->removeSource(&talker); });

    // Released, and the microphone's closure delay cut short by the stop,
    // the devices close their files.
    _engine->mainExecutor().submitAndWait("release", [&] {
        _engine->releaseAudioInput(microphone);
        _engine->releaseAudioOutput(speaker);
    });
    _engine->stop();
    const std::string inputFile = _data.path() + "/audio/input/mic.pcm";
    const std::string outputFile = _data.path() + "/audio/output/speaker.pcm";
    EXPECT_EQ(spoken, soxRead(inputFile));
    EXPECT_EQ(talker.samples, soxRead(outputFile));
    size_t saving = 0;
    for (const std::string& line : _log.texts(ILogger::Level::warning, "Engine")) {
        saving += line.find("createAudioInput is saving input audio for device id " + std::to_string(micId) + " to '" +
                            inputFile + "'") != std::string::npos;
        saving += line.find("createAudioOutput is saving output audio for device id " + std::to_string(spkId) +
                            " to '" + outputFile + "'") != std::string::npos;
    }
    EXPECT_EQ(2u, saving);
}

// Without a name from the environment each file is named by the time in
// milliseconds; two devices made within the same millisecond still get a
// file each.
TEST_F(EnginePcmCaptureTest, TimeNamedFilesNeverShareAName)
{
    ScopedEnv input("CORVEL_SAVEINPUTPCM_FILE", "");
    const int16_t first = registerDevice(1);
    const int16_t second = registerDevice(1);
    auto microphones = onMainQueue(*_engine, [&] {
        return std::make_pair(_engine->createAudioInput(first), _engine->createAudioInput(second));
    });
    ASSERT_NE(nullptr, microphones.first);
    ASSERT_NE(nullptr, microphones.second);
    const auto files = filesIn(_data.path() + "/audio/input");
    ASSERT_EQ(2u, files.size());
    for (const std::string& name : files) {
        EXPECT_TRUE(std::all_of(name.begin(), name.end() - 4, ::isdigit)) << name;
        EXPECT_EQ(".pcm", name.substr(name.size() - 4));
    }
    _engine->mainExecutor().submitAndWait("release", [&] {
        _engine->releaseAudioInput(microphones.first);
        _engine->releaseAudioInput(microphones.second);
    });
}

TEST_F(EnginePcmCaptureTest, AFolderThatCannotBeMadeCostsOnlyTheCapture)
{
    ScopedEnv input("CORVEL_SAVEINPUTPCM_FILE", "mic.pcm");
    // A file where the folder would be: not even root makes a folder under it.
    std::ofstream(_data.path() + "/audio") << "in the way";
    ASSERT_TRUE(_engine->start());
    const int16_t id = registerDevice(1);
    AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
    ASSERT_NE(nullptr, microphone);
    const auto errors = _log.texts(ILogger::Level::error, "Engine");
    const std::string wanted = "createAudioInput could not create input file '" + _data.path() +
                               "/audio/input/mic.pcm' for device id " + std::to_string(id);
    EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(),
                               [&](const std::string& line) { return line.find(wanted) != std::string::npos; }))
        << ::testing::PrintToString(errors);
    const std::vector<int16_t> spoken = ramp(480, 100, 3);
    EXPECT_EQ(spoken, speakInto(microphone, spoken)) << "the device works without its capture";
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
}

} // namespace
