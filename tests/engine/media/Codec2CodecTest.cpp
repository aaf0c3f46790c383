// Codec 2 at every rate against programs that are not ours, on the speech
// fixture: c2enc and ffmpeg's libcodec2 encoder code the same frames we pack,
// an independent python packer packs their frames into our very payloads,
// and c2dec decodes our frames to our samples.  Then what the wrapper itself
// decides: the rate table, the block count and framing, the refusal of an
// engine that is not 8000 Hz mono, and the decoder's output bound.
#include "engine/media/Codec2Codec.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/media/WirelineBitPacker.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace
{

using namespace CodecTestSupport;
using TestSupport::TempDir;

constexpr const char* kFreshDecodeJob = "CORVEL_CODEC2_DECODE_JOB";

struct RateCase
{
    const char* name;     // registry name
    int32_t bitRate;
    const char* toolMode; // c2enc / c2dec mode argument
    int ffmpegMode;       // ffmpeg libcodec2 -mode, -1: ffmpeg has none
    int32_t mode;         // library mode
    int32_t bits;         // per frame
    int32_t samples;      // per frame
    uint16_t framingMs;   // four frames
    size_t payloadBytes;  // four frames
    uint16_t payloadType;
};

const RateCase kRates[] = {
    {"ctC23200", 3200, "3200", 0, 0, 64, 160, 80, 32, 80},  {"ctC22400", 2400, "2400", 1, 1, 48, 160, 80, 24, 81},
    {"ctC21600", 1600, "1600", 2, 2, 64, 320, 160, 32, 82}, {"ctC21400", 1400, "1400", 3, 3, 56, 320, 160, 28, 83},
    {"ctC21300", 1300, "1300", 4, 4, 52, 320, 160, 26, 84}, {"ctC21200", 1200, "1200", 5, 5, 48, 320, 160, 24, 85},
    {"ctC2700", 700, "700C", 8, 8, 28, 320, 160, 14, 87},   {"ctC2450", 450, "450", -1, 10, 18, 320, 160, 9, 88},
};

std::unique_ptr<RtpPayloadManager> registryAt(int32_t rate, int32_t channels)
{
    auto registry = std::make_unique<RtpPayloadManager>(nullptr);
    registry->loadMap(RtpPayloadManager::builtInRtpMap());
    registry->setAudioFormat(rate, channels);
    return registry;
}

// Our payloads taken apart into the whole-byte frames the tools read and
// write (each frame left-aligned in ceil(bits / 8) bytes).
std::vector<uint8_t> unpackFrames(const std::vector<Frame>& payloads, int32_t bits)
{
    const size_t frameBytes = static_cast<size_t>(bits + 7) / 8;
    std::vector<uint8_t> frames;
    WirelineBitUnpacker unpacker;
    uint8_t frame[8];
    for (const Frame& payload : payloads) {
        unpacker.attach(payload.bytes.data(), payload.bytes.size());
        while (unpacker.read(frame, static_cast<uint64_t>(bits))) {
            frames.insert(frames.end(), frame, frame + frameBytes);
        }
    }
    return frames;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t n)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

class Codec2PeerTest : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(Codec2PeerTest, OurPayloadsAreThePeersFramesPackedAndDecodeAsTheirs)
{
    CORVEL_REQUIRE_PROGRAM("c2enc");
    CORVEL_REQUIRE_PROGRAM("c2dec");
    CORVEL_REQUIRE_PROGRAM("python3");
    const RateCase c = GetParam();
    TempDir dir;
    auto registry = registryAt(8000, 1);
    std::unique_ptr<IEncoder> encoder(registry->createEncoderByName(c.name, false));
    std::unique_ptr<IDecoder> decoder(registry->createDecoderByName(c.name));
    ASSERT_TRUE(encoder && decoder);
    encoder->setFramingMs(0);
    encoder->setBlockCount(0);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(encoder->getRtpPayloadType(), c.payloadType);
    EXPECT_EQ(encoder->getBlockCount(), 4);
    EXPECT_EQ(encoder->getFramingMs(), c.framingMs);
    EXPECT_DOUBLE_EQ(encoder->getTxIntervalMs(), c.framingMs);
    EXPECT_EQ(encoder->getMaxEncodedBytes(), c.payloadBytes);
    auto* codec2 = dynamic_cast<Codec2Encoder*>(encoder.get());
    ASSERT_NE(codec2, nullptr);
    EXPECT_EQ(codec2->bitsPerFrame(), c.bits);
    EXPECT_EQ(codec2->samplesPerFrame(), c.samples);

    const std::vector<int16_t> pcm = speech(8000);
    const std::vector<Frame> payloads = encodeAll(*encoder, pcm, 80);
    const size_t perPayload = 4 * static_cast<size_t>(c.samples);
    ASSERT_EQ(payloads.size(), pcm.size() / perPayload);
    for (const Frame& p : payloads) {
        ASSERT_EQ(p.bytes.size(), c.payloadBytes);
        ASSERT_EQ(p.samples, perPayload);
    }
    const std::vector<uint8_t> ourFrames = unpackFrames(payloads, c.bits);
    const size_t frameBytes = static_cast<size_t>(c.bits + 7) / 8;
    ASSERT_EQ(ourFrames.size(), payloads.size() * 4 * frameBytes);

    // The same frames from c2enc and from ffmpeg (which pads one frame at
    // the end, and takes every rate but 450).
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    ASSERT_EQ(TestSupport::runCommand(std::string("c2enc ") + c.toolMode + " " + dir.file("speech.raw") + " " +
                                      dir.file("c2enc.bit") + " 2>/dev/null"),
              0);
    const std::vector<uint8_t> c2encFrames = TestSupport::readBytes(dir.file("c2enc.bit"));
    ASSERT_EQ(c2encFrames.size(), pcm.size() / static_cast<size_t>(c.samples) * frameBytes);
    EXPECT_TRUE(prefix(c2encFrames, ourFrames.size()) == ourFrames) << "our frames and c2enc's differ";
    if (c.ffmpegMode >= 0 && TestSupport::haveProgram("ffmpeg")) {
        ASSERT_EQ(TestSupport::runCommand("ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i " +
                                          dir.file("speech.raw") + " -c:a libcodec2 -mode " +
                                          std::to_string(c.ffmpegMode) + " -f codec2raw " + dir.file("ffmpeg.bit")),
                  0);
        const std::vector<uint8_t> ffmpegFrames = TestSupport::readBytes(dir.file("ffmpeg.bit"));
        ASSERT_GE(ffmpegFrames.size(), ourFrames.size());
        EXPECT_TRUE(prefix(ffmpegFrames, ourFrames.size()) == ourFrames) << "our frames and ffmpeg's differ";
    }

    // c2enc's frames through the python packer are our payloads, byte for
    // byte.
    ASSERT_EQ(TestSupport::runCommand("python3 " + TestSupport::sourceDir() + "/tests/engine/media/wireline_pack.py " +
                                      std::to_string(c.bits) + " 4 " + dir.file("c2enc.bit") + " " +
                                      dir.file("packed.bin")),
              0);
    EXPECT_TRUE(TestSupport::readBytes(dir.file("packed.bin")) == concat(payloads)) << "the python packer differs";

    // c2dec turns our frames into the samples our decoder makes of our
    // payloads.  The library draws unvoiced phases from one process-wide
    // random generator, so our side decodes in a fresh process too, as c2dec
    // does: this test binary started again for the job below.
    TestSupport::writeBytes(dir.file("ours.bit"), ourFrames);
    ASSERT_EQ(TestSupport::runCommand(std::string("c2dec ") + c.toolMode + " " + dir.file("ours.bit") + " " +
                                      dir.file("c2dec.raw") + " 2>/dev/null"),
              0);
    TestSupport::writeBytes(dir.file("payloads.bin"), concat(payloads));
    ASSERT_EQ(TestSupport::runCommand(std::string(kFreshDecodeJob) + "='" + c.name + " " + dir.file("payloads.bin") +
                                      " " + std::to_string(c.payloadBytes) + " " + dir.file("ours.raw") +
                                      "' /proc/" + std::to_string(getpid()) +
                                      "/exe --gtest_filter=Codec2FreshProcess.DecodesPayloads >/dev/null 2>&1"),
              0);
    const std::vector<int16_t> c2decSamples = bytesToSamples(TestSupport::readBytes(dir.file("c2dec.raw")));
    const std::vector<int16_t> ourSamples = bytesToSamples(TestSupport::readBytes(dir.file("ours.raw")));
    ASSERT_EQ(ourSamples.size(), payloads.size() * perPayload);
    EXPECT_TRUE(ourSamples == c2decSamples) << "our decoder and c2dec differ";
    // In this process the generator has moved on: the same length, other
    // noise in the unvoiced frames.
    EXPECT_EQ(decodeAll(*decoder, payloads).size(), ourSamples.size());
}

// The decoding half of the peer test, in a process of its own.  The job is
// "<codec name> <payload file> <payload bytes> <output file>".
TEST(Codec2FreshProcess, DecodesPayloads)
{
    const char* job = std::getenv(kFreshDecodeJob);
    if (job == nullptr) {
        GTEST_SKIP() << "started by Codec2PeerTest with " << kFreshDecodeJob;
    }
    std::istringstream fields(job);
    std::string name, input, output;
    size_t payloadBytes = 0;
    ASSERT_TRUE(fields >> name >> input >> payloadBytes >> output);
    ASSERT_GT(payloadBytes, 0u);
    auto registry = registryAt(8000, 1);
    std::unique_ptr<IDecoder> decoder(registry->createDecoderByName(name));
    ASSERT_TRUE(decoder && decoder->start());
    const std::vector<uint8_t> bytes = TestSupport::readBytes(input);
    std::vector<Frame> payloads;
    for (size_t at = 0; at + payloadBytes <= bytes.size(); at += payloadBytes) {
        payloads.push_back(Frame{std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + payloadBytes)),
                                 0});
    }
    TestSupport::writeBytes(output, samplesToBytes(decodeAll(*decoder, payloads)));
}

INSTANTIATE_TEST_SUITE_P(Rates, Codec2PeerTest, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(Codec2CodecTest, RegistryRowsCreateTheirRates)
{
    auto registry = registryAt(8000, 1);
    for (int32_t i = 0; i < 8; ++i) {
        const RateCase& c = kRates[7 - i];  // codec types 40 (450) to 47 (3200)
        SCOPED_TRACE(c.name);
        std::unique_ptr<IEncoder> encoder(registry->createEncoderForCorvelType(40 + i, false));
        auto* codec2 = dynamic_cast<Codec2Encoder*>(encoder.get());
        ASSERT_NE(codec2, nullptr);
        EXPECT_EQ(codec2->bitRate(), c.bitRate);
        EXPECT_EQ(codec2->getRtpPayloadType(), c.payloadType);
        EXPECT_EQ(codec2->getRtpTsMultiplier(), 8);
        std::unique_ptr<IDecoder> decoder(registry->createDecoderForPayloadType(c.payloadType));
        auto* codec2Decoder = dynamic_cast<Codec2Decoder*>(decoder.get());
        ASSERT_NE(codec2Decoder, nullptr);
        EXPECT_EQ(codec2Decoder->bitRate(), c.bitRate);
        EXPECT_FALSE(codec2Decoder->supportsPlc());
    }
}

TEST(Codec2CodecTest, RateTable)
{
    for (const RateCase& c : kRates) {
        EXPECT_EQ(Codec2Rates::modeForBitrate(c.bitRate), c.mode) << c.bitRate;
        EXPECT_EQ(Codec2Rates::frameMs(c.bitRate), c.samples / 8) << c.bitRate;
    }
    for (const int32_t other : {999, 0, -1, 3201, 700000}) {
        EXPECT_EQ(Codec2Rates::modeForBitrate(other), 1) << other;
        EXPECT_EQ(Codec2Rates::frameMs(other), 1) << other;
    }
}

TEST(Codec2CodecTest, Rate999UsesMode1WithAFramingOfTheBlockCountInMilliseconds)
{
    auto make = [](int32_t rate) {
        auto encoder = std::make_unique<Codec2Encoder>(rate);
        encoder->setSampleRate(8000);
        encoder->setChannels(1);
        encoder->setInternalFormat(8000, 1);
        encoder->setBlockCount(3);
        return encoder;
    };
    auto odd = make(999);
    auto twentyFour = make(2400);
    ASSERT_TRUE(odd->start());
    ASSERT_TRUE(twentyFour->start());
    EXPECT_EQ(odd->getFramingMs(), 3);
    EXPECT_DOUBLE_EQ(odd->getTxIntervalMs(), 3.0);
    EXPECT_EQ(twentyFour->getFramingMs(), 60);
    EXPECT_EQ(odd->bitsPerFrame(), 48);
    EXPECT_EQ(odd->samplesPerFrame(), 160);

    // Mode 1 codes exactly as the 2400 bit/s rate does.
    const std::vector<int16_t> pcm = speech(8000);
    const std::vector<Frame> oddPayloads = encodeAll(*odd, pcm, 80);
    const std::vector<Frame> payloads = encodeAll(*twentyFour, pcm, 80);
    ASSERT_EQ(oddPayloads.size(), pcm.size() / 480);
    ASSERT_EQ(oddPayloads.front().bytes.size(), 18u);
    EXPECT_TRUE(concat(oddPayloads) == concat(payloads));

    Codec2Decoder decoder(999);
    decoder.setSampleRate(8000);
    decoder.setChannels(1);
    decoder.setInternalFormat(8000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_EQ(decoder.bitsPerFrame(), 48);
    EXPECT_EQ(decodeAll(decoder, oddPayloads).size(), oddPayloads.size() * 480);
}

TEST(Codec2CodecTest, EncoderRefusesAnEngineThatIsNot8000HzMonoAtStart)
{
    const std::vector<int16_t> mono = speech(16000);
    for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{8000, 2}, std::pair{16000, 2}}) {
        SCOPED_TRACE(std::to_string(rate) + "x" + std::to_string(channels));
        CapturingLogger logger;
        auto registry = registryAt(rate, channels);
        std::unique_ptr<IEncoder> encoder(registry->createEncoderByName("ctC23200", false));
        ASSERT_TRUE(encoder);
        encoder->setBlockCount(4);
        EXPECT_FALSE(encoder->start());
        const std::vector<std::string> errors = logger.texts(ILogger::Level::error, "Codec2Encoder");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("codec2 codes only 8000 Hz mono audio, the engine runs " + std::to_string(rate) +
                                 " Hz with " + std::to_string(channels) + " channels - encoder refused"),
                  std::string::npos)
            << errors[0];
        EXPECT_TRUE(logger.texts(ILogger::Level::fatal, "Codec2Encoder").empty());
        // Refused means refused: audio fed anyway produces nothing.
        const std::vector<int16_t> pcm = toChannels(mono, channels);
        EXPECT_TRUE(encodeAll(*encoder, pcm, pcm.size()).empty());

        // The decoder serves every engine format.
        std::unique_ptr<IDecoder> decoder(registry->createDecoderByName("ctC23200"));
        ASSERT_TRUE(decoder && decoder->start());
        auto source = registryAt(8000, 1);
        std::unique_ptr<IEncoder> narrow(source->createEncoderByName("ctC23200", false));
        ASSERT_TRUE(narrow->start());
        const std::vector<Frame> payloads = encodeAll(*narrow, speech(8000), 80);
        const std::vector<int16_t> decoded = decodeAll(*decoder, payloads);
        EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
        // All of it, less what the converter holds back (under 40 ms).
        const double expected = static_cast<double>(payloads.size() * 640) * (rate / 8000) * channels;
        EXPECT_LE(static_cast<double>(decoded.size()), expected + 4.0 * channels);
        EXPECT_GE(static_cast<double>(decoded.size()), expected - 40.0 * rate / 1000 * channels);
    }
}

TEST(Codec2CodecTest, DecoderBoundsItsOutputByTheCapacityAfterConversion)
{
    auto narrow = registryAt(8000, 1);
    std::unique_ptr<IEncoder> encoder(narrow->createEncoderByName("ctC2700", false));
    ASSERT_TRUE(encoder->start());
    const std::vector<Frame> payloads = encodeAll(*encoder, speech(8000), 80);
    ASSERT_FALSE(payloads.empty());
    std::vector<uint8_t> payload = payloads[2].bytes;  // 14 bytes, 4 frames of 320 samples
    ASSERT_EQ(payload.size(), 14u);

    struct Case
    {
        int32_t rate;
        size_t capacity;
        size_t extraBytes;  // trailing bytes after the four frames
        int64_t expected;   // 0: refused, status 1
    };
    // 1280 samples at 8000 Hz, about 2560 at 16000 Hz; a fifth byte short
    // of a 28-bit frame is ignored, a fifth frame needs room.
    const Case cases[] = {
        {8000, 1280, 0, 1280}, {8000, 1279, 0, 0},     {8000, 1280, 1, 1280},
        {8000, 1280, 4, 0},    {16000, 1300, 0, 0},    {16000, 40000, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, capacity " + std::to_string(c.capacity) + ", +" +
                     std::to_string(c.extraBytes));
        auto registry = registryAt(c.rate, 1);
        std::unique_ptr<IDecoder> decoder(registry->createDecoderByName("ctC2700"));
        ASSERT_TRUE(decoder->start());
        std::vector<uint8_t> bytes = payload;
        bytes.insert(bytes.end(), c.extraBytes, 0x5A);
        constexpr int16_t kSentinel = 0x2B2B;
        std::vector<int16_t> pcm(c.capacity + 64, kSentinel);
        const int64_t n = decoder->decode(bytes.data(), bytes.size(), pcm.data(), c.capacity);
        if (c.expected == 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == kSentinel; }))
                << "a refused payload wrote samples";
        } else if (c.expected > 0) {
            EXPECT_EQ(n, c.expected);
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
        } else {
            // Through the converter: twice the codec samples, less what it
            // holds back (under 40 ms).
            EXPECT_GT(n, 2560 - 640);
            EXPECT_LE(n, 2564);
        }
        EXPECT_TRUE(std::all_of(pcm.begin() + static_cast<std::ptrdiff_t>(c.capacity), pcm.end(),
                                [](int16_t s) { return s == kSentinel; }));
    }
}

TEST(Codec2CodecTest, ABlockCountGrownAfterStartDropsAudioInsteadOfOverrunningThePacker)
{
    CapturingLogger logger;
    auto registry = registryAt(8000, 1);
    std::unique_ptr<IEncoder> encoder(registry->createEncoderByName("ctC23200", false));
    encoder->setBlockCount(2);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getMaxEncodedBytes(), 16u);
    encoder->setBlockCount(3);
    const std::vector<int16_t> pcm = speech(8000);
    std::vector<uint8_t> out(64, 0xEE);
    uint64_t samples = 7;
    encoder->appendInput(pcm.data(), 480);
    EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder->bufferedSamples(), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(logger.countContaining("Codec2Encoder", "do not fit the 128 bits reserved at start"), 1u);
    // Back to the count it started with, it codes again.
    encoder->setBlockCount(2);
    encoder->appendInput(pcm.data(), 320);
    EXPECT_EQ(encoder->encode(out.data(), samples), 16u);
    EXPECT_EQ(samples, 320u);
}

} // namespace
