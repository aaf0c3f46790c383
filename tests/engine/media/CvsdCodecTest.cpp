// CVSD: the modulator's own numbers, bit-exactness against a single-precision
// reference written independently in python, and what the wrapper decides
// (framing, log level, round-trip floors, the decoder's output bound).
#include "engine/media/CvsdCodec.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace CodecTestSupport;
using TestSupport::TempDir;

template <typename Codec>
std::unique_ptr<Codec> make(int32_t rate = 8000, int32_t channels = 1)
{
    auto codec = std::make_unique<Codec>();
    codec->setSampleRate(rate);
    codec->setChannels(channels);
    codec->setInternalFormat(rate, channels);
    return codec;
}

std::vector<int16_t> decodeBytes(CVSDDecoder& decoder, const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> pcm(bytes.size() * 8);
    const int64_t n = decoder.decode(bytes.data(), bytes.size(), pcm.data(), pcm.size());
    pcm.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return pcm;
}

TEST(CvsdCodecTest, RegistryRowCreatesTheCodec)
{
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    registry.setAudioFormat(8000, 1);
    std::unique_ptr<IEncoder> encoder(registry.createEncoderForCorvelType(RtpPayloadManager::ctCvsd, false));
    ASSERT_NE(dynamic_cast<CVSDEncoder*>(encoder.get()), nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 98);
    std::unique_ptr<IDecoder> decoder(registry.createDecoderForPayloadType(98));
    ASSERT_NE(dynamic_cast<CVSDDecoder*>(decoder.get()), nullptr);
    EXPECT_FALSE(decoder->supportsPlc());
}

TEST(CvsdCodecTest, ModulatorTable)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> firstSamples;  // checked when given
        float stepAfter;                    // checked when >= 0
        int16_t lastSample;                 // checked when not 0
    };
    const Case cases[] = {
        // The first 1 differs from the initial last bit 0: the step shrinks to
        // 1960 first and grows by 1.06 from the third 1 on.
        {"0xFF", {0xFF}, {2000, 3920, 5801, 7763, 9810, 11948, 14183, 16523}, -1, 0},
        // The first 0 continues the initial last bit: the run reaches 3 at
        // the third bit.
        {"0x00", {0x00}, {-2000, -3960, -5880, -7883}, -1, 0},
        // Alternating bits shrink the step by 0.98 a bit down to 50, no lower.
        {"0x55 x 40", std::vector<uint8_t>(40, 0x55), {}, 50.0f, 0},
        {"0xAA x 40", std::vector<uint8_t>(40, 0xAA), {}, 50.0f, 0},
        // A long run of ones caps the step at 16000 and saturates the output.
        {"0xFF x 40", std::vector<uint8_t>(40, 0xFF), {}, 16000.0f, 32767},
        {"0x00 x 40", std::vector<uint8_t>(40, 0x00), {}, 16000.0f, -32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoder = make<CVSDDecoder>();
        ASSERT_TRUE(decoder->start());
        const std::vector<int16_t> pcm = decodeBytes(*decoder, c.bytes);
        ASSERT_EQ(pcm.size(), c.bytes.size() * 8);
        if (!c.firstSamples.empty()) {
            EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(c.firstSamples.size())),
                      c.firstSamples);
        }
        if (c.stepAfter >= 0) {
            EXPECT_EQ(decoder->modulator().step, c.stepAfter);
        }
        if (c.lastSample != 0) {
            EXPECT_EQ(pcm.back(), c.lastSample);
            // The integrator runs on beyond what a sample can hold.
            EXPECT_GT(std::abs(decoder->modulator().integrator), 32768.0f);
        }
    }

    // The step never leaves its bounds, whatever the bits: alternating after
    // a long run comes down by 0.98 a bit and stops at 50.
    auto decoder = make<CVSDDecoder>();
    ASSERT_TRUE(decoder->start());
    float lowest = 1e9f, highest = 0.0f;
    std::vector<uint8_t> bytes(60, 0xFF);
    bytes.insert(bytes.end(), 400, 0x55);
    for (uint8_t byte : bytes) {
        decodeBytes(*decoder, {byte});
        lowest = std::min(lowest, decoder->modulator().step);
        highest = std::max(highest, decoder->modulator().step);
    }
    EXPECT_EQ(lowest, 50.0f);
    EXPECT_EQ(highest, 16000.0f);
}

TEST(CvsdCodecTest, SilenceAndFraming)
{
    struct Case
    {
        uint16_t framingMs;
        size_t bytes;    // per frame
        uint64_t samples;
    };
    // The framing counts in whole 10 ms: 25 ms codes 20 ms, 160 bits.
    const Case cases[] = {{20, 20, 160}, {25, 20, 160}, {10, 10, 80}, {60, 60, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framingMs);
        auto encoder = make<CVSDEncoder>();
        encoder->setFramingMs(c.framingMs);
        ASSERT_TRUE(encoder->start());
        EXPECT_DOUBLE_EQ(encoder->getTxIntervalMs(), c.framingMs);
        EXPECT_EQ(encoder->getMaxEncodedBytes(), c.bytes);
        const std::vector<int16_t> silence(c.samples * 3, 0);
        const std::vector<Frame> frames = encodeAll(*encoder, silence, silence.size());
        ASSERT_EQ(frames.size(), 3u);
        for (const Frame& f : frames) {
            EXPECT_EQ(f.samples, c.samples);
            // 0 >= 0 gives the first 1, and the bits alternate from there.
            EXPECT_TRUE(f.bytes == std::vector<uint8_t>(c.bytes, 0xAA));
        }
    }

    // One sample short of a frame: nothing, and the buffer is untouched.
    auto encoder = make<CVSDEncoder>();
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getFramingMs(), 20);
    EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
    const std::vector<int16_t> pcm = speech(8000);
    encoder->appendInput(pcm.data(), 159);
    std::vector<uint8_t> out(20);
    uint64_t samples = 9;
    EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder->bufferedSamples(), 159u);
}

TEST(CvsdCodecTest, AFramingUnderTenMillisecondsIsRefusedAtStart)
{
    // Such a framing codes nothing, and the input would pile up forever.
    for (const uint16_t framing : {0, 5, 9}) {
        SCOPED_TRACE(framing);
        CapturingLogger logger;
        auto registry = std::make_unique<RtpPayloadManager>(nullptr);
        registry->loadMap(RtpPayloadManager::builtInRtpMap());
        registry->setAudioFormat(8000, 1);
        std::unique_ptr<IEncoder> encoder(registry->createEncoderByName("ctCvsd", false));
        ASSERT_TRUE(encoder);
        encoder->setFramingMs(framing);
        encoder->setBlockCount(4);
        EXPECT_FALSE(encoder->start());
        EXPECT_EQ(logger.texts(ILogger::Level::error, "CVSDEncoder").size(), 1u);
    }
}

TEST(CvsdCodecTest, EveryFrameIsLoggedAtDebugLevelOnly)
{
    CapturingLogger logger;
    auto encoder = make<CVSDEncoder>();
    ASSERT_TRUE(encoder->start());
    const std::vector<Frame> frames = encodeAll(*encoder, speech(8000), 80);
    ASSERT_EQ(frames.size(), 150u);
    EXPECT_EQ(logger.count(ILogger::Level::debug, "CVSDEncoder", "produced 20 bytes"), 150u);
    EXPECT_TRUE(logger.texts(ILogger::Level::error, "CVSDEncoder").empty());
    EXPECT_TRUE(logger.texts(ILogger::Level::warning, "CVSDEncoder").empty());
}

// Five seconds of speech: the fixture, then its first two seconds three times
// as loud (clipped), so the reference meets a saturating integrator too.
std::vector<int16_t> fiveSeconds()
{
    std::vector<int16_t> pcm = speech(8000);
    const std::vector<int16_t> again = pcm;
    for (size_t i = 0; i < 16000; ++i) {
        const int32_t loud = again[i] * 3;
        pcm.push_back(static_cast<int16_t>(std::clamp(loud, -32768, 32767)));
    }
    return pcm;
}

TEST(CvsdCodecTest, BitExactWithTheSinglePrecisionReference)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TempDir dir;
    const std::string reference = "python3 " + TestSupport::sourceDir() + "/tests/engine/media/cvsd_reference.py ";
    const std::vector<int16_t> pcm = fiveSeconds();
    ASSERT_EQ(pcm.size(), 40000u);
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    ASSERT_EQ(TestSupport::runCommand(reference + "encode " + dir.file("speech.raw") + " " + dir.file("ref.bits")), 0);
    const std::vector<uint8_t> referenceBits = TestSupport::readBytes(dir.file("ref.bits"));

    auto encoder = make<CVSDEncoder>();
    ASSERT_TRUE(encoder->start());
    const std::vector<uint8_t> ourBits = concat(encodeAll(*encoder, pcm, 80));
    ASSERT_EQ(ourBits.size(), 5000u);
    EXPECT_TRUE(ourBits == referenceBits) << "our encoder and the reference differ";

    // The decoder over the same bits, then over runs that pin the step at
    // both bounds and saturate the output both ways.
    std::vector<uint8_t> bits = referenceBits;
    bits.insert(bits.end(), 100, 0xFF);
    bits.insert(bits.end(), 200, 0x55);
    bits.insert(bits.end(), 100, 0x00);
    bits.insert(bits.end(), 100, 0x0F);
    TestSupport::writeBytes(dir.file("bits"), bits);
    ASSERT_EQ(TestSupport::runCommand(reference + "decode " + dir.file("bits") + " " + dir.file("ref.raw")), 0);
    const std::vector<int16_t> referencePcm = bytesToSamples(TestSupport::readBytes(dir.file("ref.raw")));
    auto decoder = make<CVSDDecoder>();
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> ours;
    for (size_t at = 0; at < bits.size(); at += 20) {
        const std::vector<int16_t> part =
            decodeBytes(*decoder, std::vector<uint8_t>(bits.begin() + static_cast<std::ptrdiff_t>(at),
                                                       bits.begin() + static_cast<std::ptrdiff_t>(std::min(at + 20, bits.size()))));
        ours.insert(ours.end(), part.begin(), part.end());
    }
    ASSERT_EQ(ours.size(), referencePcm.size());
    EXPECT_TRUE(ours == referencePcm) << "our decoder and the reference differ";
    // The speech and the runs reached the saturation the reference has to
    // agree on.
    EXPECT_NE(std::find(ours.begin(), ours.end(), int16_t{32767}), ours.end());
    EXPECT_NE(std::find(ours.begin(), ours.end(), int16_t{-32768}), ours.end());
}

TEST(CvsdCodecTest, RoundTripSnrFloors)
{
    struct Case
    {
        int32_t rate;
        int32_t channels;
        double floorDb;  // under what the fixture measures (3.5 and 3.8 dB)
    };
    const Case cases[] = {{8000, 1, 2.5}, {16000, 2, 2.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "x" + std::to_string(c.channels));
        RtpPayloadManager registry(nullptr);
        registry.loadMap(RtpPayloadManager::builtInRtpMap());
        registry.setAudioFormat(c.rate, c.channels);
        std::unique_ptr<IEncoder> encoder(registry.createEncoderByName("ctCvsd", false));
        std::unique_ptr<IDecoder> decoder(registry.createDecoderByName("ctCvsd"));
        ASSERT_TRUE(encoder && decoder);
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        const std::vector<int16_t> pcm = toChannels(speech(c.rate), c.channels);
        const std::vector<Frame> frames = encodeAll(*encoder, pcm, static_cast<size_t>(c.rate / 100 * c.channels));
        for (const Frame& f : frames) {
            ASSERT_EQ(f.bytes.size(), 20u);
            ASSERT_EQ(f.samples, 160u);
        }
        const std::vector<int16_t> decoded = decodeAll(*decoder, frames);
        EXPECT_LE(decoded.size(), pcm.size());
        EXPECT_GE(decoded.size() + static_cast<size_t>(c.rate / 25 * c.channels), pcm.size());
        size_t lag = 0;
        EXPECT_GE(alignedSnrDb(pcm, decoded, static_cast<size_t>(c.rate / 20 * c.channels), &lag), c.floorDb);
        EXPECT_LE(lag, static_cast<size_t>(c.channels));
    }
}

TEST(CvsdCodecTest, DecoderBoundsItsOutputByTheCapacityAfterConversion)
{
    struct Case
    {
        int32_t rate;
        int32_t channels;
        size_t payloadBytes;
        size_t capacity;
        bool accepted;
    };
    // 8 samples a byte at 8000 Hz mono; 4 engine samples per codec sample
    // at 16000 Hz stereo, counted after conversion.
    const Case cases[] = {
        {8000, 1, 20, 160, true},   {8000, 1, 20, 159, false},   {8000, 1, 5000, 40000, true},
        {8000, 1, 5001, 40000, false}, {16000, 2, 20, 200, false}, {16000, 2, 20, 700, true},
        {16000, 2, 1240, 40000, true}, {16000, 2, 1300, 40000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "x" + std::to_string(c.channels) + " " + std::to_string(c.payloadBytes) +
                     " bytes into " + std::to_string(c.capacity));
        auto decoder = make<CVSDDecoder>(c.rate, c.channels);
        ASSERT_TRUE(decoder->start());
        const std::vector<uint8_t> payload(c.payloadBytes, 0x6C);
        constexpr int16_t kSentinel = 0x3C3C;
        std::vector<int16_t> pcm(c.capacity + 64, kSentinel);
        const int64_t n = decoder->decode(payload.data(), payload.size(), pcm.data(), c.capacity);
        if (c.accepted) {
            EXPECT_GT(n, 0);
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == kSentinel; }))
                << "a refused payload wrote samples";
        }
        EXPECT_LE(n, static_cast<int64_t>(c.capacity));
        EXPECT_TRUE(std::all_of(pcm.begin() + static_cast<std::ptrdiff_t>(c.capacity), pcm.end(),
                                [](int16_t s) { return s == kSentinel; }));
    }
}

} // namespace
