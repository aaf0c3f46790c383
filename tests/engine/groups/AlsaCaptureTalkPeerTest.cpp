// Speech captured from ALSA reaches the wire: a group transmits from a
// Linux microphone on the paced test ALSA device (which plays a speech file
// in real time as a sound card's capture would), and ffmpeg, sharing no code
// with us, decodes the group's PCMU RTP in a private network namespace.
#include "tests/engine/devices/AlsaTestDevice.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include "engine/devices/LinuxMicrophone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace GroupTest;

namespace
{

constexpr const char* kGroupAddress = "239.1.2.3";
constexpr int kPort = 7300;

// The group's microphone is an ALSA capture of the given device.
class AlsaTxEngine : public TxEngine
{
public:
    explicit AlsaTxEngine(std::string device) : _device(std::move(device)) {}
    ~AlsaTxEngine() override
    {
        if (_alsaMicrophone != nullptr) {
            onQueue([this] { _alsaMicrophone->stop(); });
        }
        shutDown();
        if (_alsaMicrophone != nullptr) {
            _alsaMicrophone->release();
        }
    }
    AudioInput* createAudioInput(int16_t) override
    {
        if (_alsaMicrophone == nullptr) {
            _alsaMicrophone = new LinuxMicrophone();
            _alsaMicrophone->addRef();
            _alsaMicrophone->setEngine(this);
            _alsaMicrophone->setInternalFormat(kRate, 1);
            _alsaMicrophone->setSampleRate(kRate);
            _alsaMicrophone->setChannels(1);
            // No block geometry set: the device falls back to its defaults.
            _alsaMicrophone->setHardwareId(_device.c_str());
        }
        return _alsaMicrophone;
    }
    LinuxMicrophone* alsaMicrophone() const { return _alsaMicrophone; }

private:
    std::string _device;
    LinuxMicrophone* _alsaMicrophone = nullptr;  // one reference
};

class AlsaCaptureTalkPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        AlsaTest::installPacedDevice();
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
    }

    TestSupport::TempDir dir;
    std::vector<int16_t> speech;
};

} // namespace

TEST_F(AlsaCaptureTalkPeerTest, FfmpegDecodesSpeechCapturedFromAlsa)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("ss");
    // Half a second of silence, the speech, half a second of silence.
    std::vector<int16_t> utterance(4000, 0);
    utterance.insert(utterance.end(), speech.begin(), speech.end());
    utterance.insert(utterance.end(), 4000, 0);
    AlsaTest::writeSamples(dir.file("capture.raw"), utterance);
    AlsaTxEngine engine("paced:IN=" + dir.file("capture.raw"));
    engine.policy.dataDirectory = dir.path();

    std::ofstream(dir.file("talk.sdp")) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=talk\nc=IN IP4 " << kGroupAddress
                                        << "/1\nt=0 0\nm=audio " << kPort << " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    const double seconds = static_cast<double>(utterance.size()) / 8000.0;
    std::string output;
    std::thread receiver([&] {
        TestSupport::runCommand("cd " + dir.path() +
                                    " && timeout -s INT 30 ffmpeg -hide_banner -loglevel error -protocol_whitelist "
                                    "file,udp,rtp -i talk.sdp -t " +
                                    std::to_string(seconds - 0.3) + " -ar 8000 -ac 1 -f s16le -y out.raw 2>&1",
                                &output);
    });
    // ffmpeg listens once its socket is bound.
    const std::string bound = "ss -Huln 'sport = :" + std::to_string(kPort) + "' | grep -q .";
    EXPECT_TRUE(NetTest::eventually([&] { return TestSupport::runCommand(bound) == 0; }));

    const size_t connected = engine.count("onGroupConnected");
    auto group = engine.makeGroup(engine.talkGroup(kPort, "{alsa-talk}", 1, true));
    ASSERT_TRUE(group);
    engine.onQueue([&] { group->join(); });
    EXPECT_TRUE(NetTest::eventually([&] { return engine.count("onGroupConnected") > connected; }));
    bool started = false;
    engine.onQueue([&] { started = group->beginTx(1, 0); });
    ASSERT_TRUE(started);
    ASSERT_NE(nullptr, engine.alsaMicrophone());
    EXPECT_TRUE(engine.alsaMicrophone()->isRunning());
    // The device plays the file in real time; the group's smoothing tick
    // runs every 20 ms meanwhile, as the engine's timer would.
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 500);
    while (next < end) {
        engine.tick();
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    engine.onQueue([&] { group->endTx(2); });
    EXPECT_FALSE(engine.alsaMicrophone()->isRunning()) << "the last subscriber gone, the capture stops";
    receiver.join();
    engine.onQueue([&] { group->leave(false); });

    const auto got = readRaw(dir.file("out.raw"));
    ASSERT_GT(got.size(), speech.size()) << output;
    const double snr = segmentalSnrDb(speech, got, 1);
    EXPECT_GT(snr, 25.0) << output;
    std::printf("ALSA capture to ffmpeg PCMU: segmental SNR %.1f dB over %zu samples\n", snr, got.size());
}
