// The devices with real codecs against sox, an independent G.711 peer: what
// the host writes into a microphone leaves its encoder as sox encodes it, and
// what the host reads from a speaker is the saturated sum of what sox decodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/devices/ApplicationSpeaker.hpp"
#include "engine/media/IDecoder.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/TestSupport.hpp"

using namespace AudioDeviceTest;

namespace
{

// The sox command line spells out 8000 Hz mono and kTickSamples spells out 80, so a change of rate
// has to be made in all three places.
constexpr int kRate = 8000;
constexpr size_t kTickSamples = 80;  // 10 ms at 8 kHz mono, the daemon's tick

// Two tones with a slow swell: full use of the µ-law segments.
std::vector<int16_t> tones(size_t count, double f1, double f2, double amplitude)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The swell moves between 0.2 and 1.0 and peaks three times a second. The tone weights 0.6
        // and 0.4 add up to 1, so no sample exceeds the amplitude, and the cast to 16 bits is
        // exact for amplitudes up to 32767.
        const double swell = 0.2 + 0.8 * std::fabs(std::sin(2.0 * M_PI * 1.5 * t));
        const double value = amplitude * swell * (0.6 * std::sin(2.0 * M_PI * f1 * t) + 0.4 * std::sin(2.0 * M_PI * f2 * t));
        samples[i] = static_cast<int16_t>(std::lround(value));
    }
    return samples;
}

std::vector<uint8_t> toBytes(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    // Samples are copied in host byte order, which is how sox reads and writes headerless s16 data
    // unless told otherwise.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> toSamples(const std::vector<uint8_t>& bytes)
{
    // An odd last byte is dropped, and the copy length comes from the sample count so it stays
    // inside the input.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// A talker as the speaker sees it: µ-law payloads decoded on demand.
class DecodingSource : public IAudioSource
{
public:
    // Takes ownership of the decoder, which must not be null because it is started here. The
    // destructor stops it before the unique_ptr deletes it.
    DecodingSource(IDecoder* decoder, std::vector<uint8_t> payloadBytes, size_t payloadSize)
        : _decoder(decoder), _bytes(std::move(payloadBytes)), _payloadSize(payloadSize)
    {
        _decoder->start();
    }
    ~DecodingSource() override { _decoder->stop(); }

    // Unmuted, both sides at 100 and no gain: the mix test expects a plain sum of the decoded
    // samples, so nothing here may scale them.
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
        // Decodes whole payloads until the request is covered and keeps the surplus for the next
        // poll. With 160-byte payloads and 80-sample reads, the first poll decodes 160 samples and
        // hands out 80, and the second decodes nothing.
        while (_decoded.size() < count && _offset < _bytes.size()) {
            const size_t length = std::min(_payloadSize, _bytes.size() - _offset);
            int16_t pcm[4000];
            const int64_t n = _decoder->decode(_bytes.data() + _offset, length, pcm, 4000);
            // The offset advances even when decoding yields nothing, so a bad payload is skipped
            // and the loop still ends.
            _offset += length;
            if (n > 0) {
                _decoded.insert(_decoded.end(), pcm, pcm + n);
            }
        }
        // Once the payloads run out this falls below count, down to 0. The rest of the buffer is
        // left untouched and the return value tells the caller how much was supplied.
        const size_t n = std::min(count, _decoded.size());
        if (mixInto) {
            AudioUtils::mixSaturated(_decoded.data(), buffer, n);
        } else {
            std::memcpy(buffer, _decoded.data(), n * sizeof(int16_t));
        }
        _decoded.erase(_decoded.begin(), _decoded.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

private:
    std::unique_ptr<IDecoder> _decoder;
    std::vector<uint8_t> _bytes;
    size_t _payloadSize;
    size_t _offset = 0;
    std::vector<int16_t> _decoded;
};

class CodecPeerTest : public ::testing::Test
{
protected:
    CodecPeerTest() : registry(nullptr)
    {
        registry.setAudioFormat(kRate, 1);
        registry.loadMap(RtpPayloadManager::builtInRtpMap());
        // The engine hands over registry keys here, not codec types, so targets must be registered
        // with a key from getKeyForCorvelType.
        engine.encoderFactory = [this](uint32_t key, bool option) {
            return registry.createEncoder(static_cast<int32_t>(key), option);
        };
    }

    // sox's µ-law encoding of 16-bit samples, or its decoding of µ-law bytes;
    // -D: sox dithers when it drops precision, which G.711 does not.
    std::vector<uint8_t> sox(const std::vector<uint8_t>& input, const char* inType, const char* outType)
    {
        TestSupport::writeBytes(dir.file("in"), input);
        const std::string command = std::string("sox -D -t ") + inType + " -r 8000 -c 1 " + dir.file("in") + " -t " +
                                    outType + " -r 8000 -c 1 " + dir.file("out");
        // A fatal assertion cannot be used in a function that returns a value, so a failed run is
        // recorded and the callers' size checks stop the test.
        EXPECT_EQ(TestSupport::runCommand(command), 0) << command;
        return TestSupport::readBytes(dir.file("out"));
    }

    TestSupport::TempDir dir;
    RtpPayloadManager registry;
    // Declared after the registry so that it is destroyed first: its encoder factory reaches into
    // the registry.
    TestEngine engine{kRate, 1};
};

} // namespace

TEST_F(CodecPeerTest, MicrophoneTicksLeaveTheEncoderAsSoxEncodesThem)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    // One second, on the 14-bit grid G.711 codes: sox rounds the two bits
    // below it where the G.711 reference truncates them.
    auto speech = tones(kRate, 300, 1270, 20000);
    for (int16_t& sample : speech) {
        // Clearing the two low bits rounds toward minus infinity: 7 becomes 4 and -5 becomes -8.
        sample = static_cast<int16_t>(sample & ~3);
    }
    const auto expected = sox(toBytes(speech), "s16", "ul");
    ASSERT_EQ(expected.size(), speech.size());

    auto microphone = HeldReference<ApplicationMicrophone>::hold(new ApplicationMicrophone());
    microphone->setEngine(&engine);
    microphone->setInternalFormat(kRate, 1);
    microphone->setSampleRate(kRate);
    microphone->setChannels(1);
    const uint32_t ulaw = static_cast<uint32_t>(registry.getKeyForCorvelType(RtpPayloadManager::ctG711ulaw));
    RecordingTarget group(ulaw, 20);
    engine.onQueue([&]() {
        // Starts as true so that a registration that never reports its result fails the check.
        bool failed = true;
        microphone->registerNotificationTarget(&group, nullptr, &failed);
        EXPECT_FALSE(failed);
    });
    EXPECT_EQ(group.info.at(0), 0);  // payload type of µ-law
    for (size_t offset = 0; offset < speech.size(); offset += kTickSamples) {
        // The block refers to the loop's offset, so this relies on onQueue running it before
        // returning.
        engine.onQueue([&]() { microphone->writeBuffer(speech.data() + offset, kTickSamples); });
    }
    engine.drain();
    std::vector<uint8_t> encoded;
    for (const RecordingTarget::Frame& frame : group.frames) {
        EXPECT_EQ(frame.bytes.size(), 160u);
        EXPECT_EQ(frame.samplesCovered, 160u);
        encoded.insert(encoded.end(), frame.bytes.begin(), frame.bytes.end());
    }
    // 8000 samples arrive in 100 ticks of 80, and two ticks fill one 20 ms frame of 160, which
    // makes 50 frames with no remainder.
    EXPECT_EQ(group.frames.size(), 50u);
    ASSERT_EQ(encoded.size(), expected.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        ASSERT_EQ(encoded[i], expected[i]) << "byte " << i << " of sample " << speech[i];
    }
    // The target is a local destroyed before the microphone, so it has to be unregistered while
    // both still exist.
    engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
}

TEST_F(CodecPeerTest, SpeakerReadsTheSaturatedMixOfDecodedTalkers)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    // Two loud talkers: their sum leaves the 16-bit range often.
    const auto first = sox(toBytes(tones(kRate / 2, 400, 900, 26000)), "s16", "ul");
    const auto second = sox(toBytes(tones(kRate / 2, 650, 1800, 24000)), "s16", "ul");
    // The reference is decoded from the same µ-law bytes the sources get, so encoding loss is
    // equal on both sides and only decoding and mixing are compared.
    const auto firstDecoded = toSamples(sox(first, "ul", "s16"));
    const auto secondDecoded = toSamples(sox(second, "ul", "s16"));
    ASSERT_EQ(firstDecoded.size(), kRate / 2u);
    ASSERT_EQ(secondDecoded.size(), kRate / 2u);

    HostDevice::reset();
    auto speaker = HeldReference<ApplicationSpeaker>::hold(new ApplicationSpeaker());
    speaker->setEngine(&engine);
    speaker->setInternalFormat(kRate, 1);
    speaker->setSampleRate(kRate);
    speaker->setChannels(1);
    speaker->setDeviceId(1);
    speaker->setInstanceId(1);
    speaker->setDeviceCtlFunc(&HostDevice::control);
    // Payload type 0 is µ-law, one byte per sample, so 160 bytes are 20 ms. Each source gets its
    // own decoder because it owns and deletes it.
    DecodingSource a(registry.createDecoderForPayloadType(0), first, 160);
    DecodingSource b(registry.createDecoderForPayloadType(0), second, 160);
    engine.onQueue([&]() {
        speaker->addSource(&a);
        speaker->addSource(&b);
    });

    std::vector<int16_t> heard;
    size_t clipped = 0;
    // 4000 samples in reads of 80 give 50 ticks, which use up both talkers exactly, so every read
    // can be expected to be full.
    for (size_t tick = 0; tick < firstDecoded.size() / kTickSamples; ++tick) {
        int16_t buffer[kTickSamples];
        ASSERT_EQ(speaker->readBuffer(buffer, kTickSamples), static_cast<int>(kTickSamples));
        heard.insert(heard.end(), buffer, buffer + kTickSamples);
    }
    ASSERT_EQ(heard.size(), firstDecoded.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        // The sum is formed as int, so it cannot wrap before clamping: 20000 + 20000 stays 40000
        // and is expected as 32767.
        const int sum = firstDecoded[i] + secondDecoded[i];
        clipped += (sum > 32767 || sum < -32768) ? 1 : 0;
        ASSERT_EQ(heard[i], std::clamp(sum, -32768, 32767)) << "sample " << i;
    }
    // Proves the input really drove the mix out of range; without enough clipped samples, a mixer
    // that does not saturate could pass the comparison above.
    EXPECT_GT(clipped, 100u);
    // Both sources are locals destroyed before the speaker, so it must let go of them first.
    engine.onQueue([&]() { speaker->removeAllSources(); });
}
