// The MELPe wrappers over a stand-in core (FakeMelpeCore.hpp) that records
// every call: frame sizing per rate and block count, the calls in order with
// their arguments, the decoder's frame count and output bound, refused
// rates, the life of the core state, and that the core only ever rewrites
// the encoder's own samples.  Then the registry rows and the real core where
// it has landed.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/media/MelpeWrapper.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/engine/media/FakeMelpeCore.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace
{

using namespace CodecTestSupport;
using FakeMelpeCore::Call;

std::unique_ptr<MelpeEncoder> fakeEncoder(int32_t bitRate, int32_t engineRate = 8000, int32_t channels = 1)
{
    auto encoder = std::make_unique<MelpeEncoder>(bitRate, FakeMelpeCore::core());
    encoder->setSampleRate(engineRate);
    encoder->setChannels(channels);
    encoder->setInternalFormat(engineRate, channels);
    return encoder;
}

std::unique_ptr<MelpeDecoder> fakeDecoder(int32_t bitRate, int32_t engineRate = 8000, int32_t channels = 1)
{
    auto decoder = std::make_unique<MelpeDecoder>(bitRate, FakeMelpeCore::core());
    decoder->setSampleRate(engineRate);
    decoder->setChannels(channels);
    decoder->setInternalFormat(engineRate, channels);
    return decoder;
}

// A ramp, so every sample says where it came from.
std::vector<int16_t> ramp(size_t n, int16_t from = 1)
{
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(from + static_cast<int16_t>(i % 30000));
    }
    return out;
}

std::string pointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

class MelpeWrapperTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeMelpeCore::clear(); }
};

TEST_F(MelpeWrapperTest, RateTable)
{
    struct Row
    {
        int32_t rate;
        double ms;
        int32_t samples, bytes, bits;
    };
    const Row rows[] = {{2400, 22.5, 180, 7, 54}, {1200, 67.5, 540, 11, 81}, {600, 90.0, 720, 7, 54},
                        {0, 0, 0, 0, 0},          {2401, 0, 0, 0, 0},       {-2400, 0, 0, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        EXPECT_DOUBLE_EQ(MelpeRates::frameMs(r.rate), r.ms);
        EXPECT_EQ(MelpeRates::samplesPerFrame(r.rate), r.samples);
        EXPECT_EQ(MelpeRates::bytesPerFrame(r.rate), r.bytes);
        EXPECT_EQ(MelpeRates::bitsPerFrame(r.rate), r.bits);
        // The bits fit the bytes with less than one byte of padding.
        EXPECT_EQ((r.bits + 7) / 8, r.bytes);
    }
}

// The framing each rate and block count gets, and one payload coded from an
// 8000 Hz mono engine: the core called once per core frame on consecutive
// slices of the encoder's input, writing consecutive slices of the output.
TEST_F(MelpeWrapperTest, EncoderFramesEveryRateAndBlockCount)
{
    struct Row
    {
        int32_t rate;
        uint16_t blocks;  // as set; 0 becomes 1
        uint16_t framingMs;
        double txIntervalMs;
        size_t samples;  // per payload
        size_t bytes;    // per payload
    };
    const Row rows[] = {
        {2400, 1, 22, 22.5, 180, 7},    {2400, 0, 22, 22.5, 180, 7},    {2400, 2, 45, 45.0, 360, 14},
        {2400, 3, 67, 67.5, 540, 21},   {1200, 1, 67, 67.5, 540, 11},   {1200, 2, 135, 135.0, 1080, 22},
        {600, 1, 90, 90.0, 720, 7},     {600, 2, 180, 180.0, 1440, 14}, {600, 4, 360, 360.0, 2880, 28},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " bit/s, " + std::to_string(r.blocks) + " blocks");
        FakeMelpeCore::clear();
        auto encoder = fakeEncoder(r.rate);
        // A framing set before start is replaced by the rate's.
        encoder->setFramingMs(20);
        encoder->setBlockCount(r.blocks);
        ASSERT_TRUE(encoder->start());
        EXPECT_EQ(encoder->getFramingMs(), r.framingMs);
        EXPECT_EQ(encoder->getBufferMs(), r.framingMs);
        EXPECT_DOUBLE_EQ(encoder->getTxIntervalMs(), r.txIntervalMs);
        EXPECT_EQ(encoder->getBlockCount(), r.blocks == 0 ? 1 : r.blocks);
        EXPECT_EQ(encoder->getMaxEncodedBytes(), r.bytes);
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
        EXPECT_EQ(encoder->resampler(), nullptr);

        // One sample short: nothing coded, nothing consumed, no core call.
        const std::vector<int16_t> pcm = ramp(r.samples + 5);
        std::vector<uint8_t> out(r.bytes + 16, 0xEE);
        uint64_t samples = 99;
        encoder->appendInput(pcm.data(), r.samples - 1);
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
        EXPECT_EQ(samples, 0u);
        EXPECT_EQ(encoder->bufferedSamples(), r.samples - 1);
        EXPECT_EQ(FakeMelpeCore::count(Call::encode), 0u);

        encoder->appendInput(pcm.data() + r.samples - 1, 6);
        const int16_t* base = encoder->inputBuffer().data();
        ASSERT_EQ(encoder->encode(out.data(), samples), r.bytes);
        EXPECT_EQ(samples, r.samples);
        EXPECT_EQ(encoder->bufferedSamples(), 5u) << "exactly one payload's input consumed";
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
        for (size_t i = r.bytes; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xEE) << "wrote past the payload at " << i;
        }

        // Size, init, then one encode per core frame.
        const auto& calls = FakeMelpeCore::calls();
        ASSERT_EQ(calls.size(), 2u + r.bytes / MelpeRates::bytesPerFrame(r.rate));
        EXPECT_EQ(calls[0].call, Call::encoderStateSize);
        EXPECT_EQ(calls[1].call, Call::encoderInit);
        const auto s = static_cast<size_t>(MelpeRates::samplesPerFrame(r.rate));
        const auto b = static_cast<size_t>(MelpeRates::bytesPerFrame(r.rate));
        for (size_t i = 2; i < calls.size(); ++i) {
            const size_t frame = i - 2;
            SCOPED_TRACE(frame);
            const FakeMelpeCore::Record& c = calls[i];
            EXPECT_EQ(c.call, Call::encode);
            EXPECT_EQ(c.state, calls[1].state);
            EXPECT_EQ(c.generation, calls[1].generation);
            EXPECT_EQ(c.rate, static_cast<int16_t>(r.rate));
            EXPECT_EQ(c.flag, 0);
            EXPECT_EQ(c.samples, base + frame * s);
            EXPECT_EQ(c.bytes, out.data() + frame * b);
            // Each frame saw its own input, not one a frame before it had
            // already pre-processed.
            EXPECT_EQ(c.firstSample, pcm[frame * s]);
            EXPECT_EQ(out[frame * b + 1], static_cast<uint8_t>(pcm[frame * s]));
            EXPECT_EQ(out[frame * b + 3], static_cast<uint8_t>(pcm[frame * s + s - 1]));
        }
    }
}

// The core pre-processes what it is handed in place: that must be the
// encoder's own copy (its input buffer or its resampler output), never the
// block a caller appended, and never samples that are still to be coded.
TEST_F(MelpeWrapperTest, TheCoreOnlyRewritesTheEncodersOwnSamples)
{
    struct Row
    {
        int32_t engineRate, channels;
    };
    for (const Row& r : {Row{8000, 1}, Row{16000, 1}, Row{16000, 2}, Row{8000, 2}}) {
        SCOPED_TRACE(std::to_string(r.engineRate) + "x" + std::to_string(r.channels));
        FakeMelpeCore::clear();
        auto encoder = fakeEncoder(1200, r.engineRate, r.channels);
        encoder->setBlockCount(2);
        ASSERT_TRUE(encoder->start());
        const std::vector<int16_t> block = ramp(static_cast<size_t>(r.engineRate / 100 * r.channels), 100);
        const std::vector<int16_t> copy = block;
        std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
        size_t payloads = 0;
        for (int i = 0; i < 300; ++i) {
            encoder->appendInput(block.data(), block.size());
            uint64_t samples = 0;
            while (encoder->encode(out.data(), samples) > 0) {
                ++payloads;
                ASSERT_EQ(samples, 1080u);
            }
            ASSERT_EQ(block, copy);
        }
        EXPECT_GE(payloads, 300u * 80 / 1080 - 1);
        for (const FakeMelpeCore::Record& c : FakeMelpeCore::only(Call::encode)) {
            EXPECT_FALSE(c.samples >= block.data() && c.samples < block.data() + block.size());
            EXPECT_NE(c.firstSample, FakeMelpeCore::kPreprocessed);
        }
    }
}

// In a 16000 Hz engine the encoder converts to 8000 Hz: each 360 engine
// samples make one 2400 bit/s payload, which covers 180 samples of the
// codec's clock (what the RTP timestamp advances by).
TEST_F(MelpeWrapperTest, EncoderResamplesA16kEngine)
{
    struct Row
    {
        int32_t channels;
        size_t perPayload;  // engine samples, all channels
    };
    for (const Row& r : {Row{1, 360}, Row{2, 720}}) {
        SCOPED_TRACE(r.channels);
        auto encoder = fakeEncoder(2400, 16000, r.channels);
        ASSERT_TRUE(encoder->start());
        ASSERT_NE(encoder->resampler(), nullptr);
        EXPECT_EQ(encoder->getFramingMs(), 22);
        const std::vector<int16_t> pcm = toChannels(speech(16000), r.channels);
        const std::vector<Frame> frames = encodeAll(*encoder, pcm, r.perPayload);
        const size_t whole = pcm.size() / r.perPayload;
        // The converter's latency costs at most the first payload.
        EXPECT_GE(frames.size() + 1, whole);
        EXPECT_LE(frames.size(), whole);
        for (const Frame& f : frames) {
            ASSERT_EQ(f.bytes.size(), 7u);
            ASSERT_EQ(f.samples, 180u);
        }
        // Never more than one payload's input left waiting.
        EXPECT_LT(encoder->bufferedSamples(), r.perPayload);
    }
}

TEST_F(MelpeWrapperTest, DecoderTakesWholeFramesAndIgnoresTheRest)
{
    struct Row
    {
        int32_t rate;
        size_t length;  // payload bytes
        size_t frames;  // decoded
    };
    const Row rows[] = {{2400, 15, 2}, {2400, 7, 1}, {2400, 6, 0}, {2400, 0, 0}, {1200, 10, 0},
                        {1200, 22, 2}, {1200, 32, 2}, {600, 7, 1},  {600, 20, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " bit/s, " + std::to_string(r.length) + " bytes");
        FakeMelpeCore::clear();
        auto decoder = fakeDecoder(r.rate);
        ASSERT_TRUE(decoder->start());
        EXPECT_EQ(decoder->resampler(), nullptr);
        std::vector<uint8_t> payload(r.length + 1);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i + 1);
        }
        std::vector<int16_t> pcm(40000, 0x5A5A);
        const auto s = static_cast<size_t>(MelpeRates::samplesPerFrame(r.rate));
        const auto b = static_cast<size_t>(MelpeRates::bytesPerFrame(r.rate));
        const int64_t n = decoder->decode(payload.data(), r.length, pcm.data(), pcm.size());
        EXPECT_EQ(n, static_cast<int64_t>(r.frames * s));
        EXPECT_EQ(decoder->getLastDecodeStatus(), r.frames > 0 ? IDecoder::kStatusOk : IDecoder::kStatusCodecFailed);
        EXPECT_EQ(pcm[r.frames * s], 0x5A5A);

        const std::vector<FakeMelpeCore::Record> decodes = FakeMelpeCore::only(Call::decode);
        ASSERT_EQ(decodes.size(), r.frames);
        const std::vector<FakeMelpeCore::Record> inits = FakeMelpeCore::only(Call::decoderInit);
        ASSERT_EQ(inits.size(), 1u);
        for (size_t i = 0; i < r.frames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decodes[i].state, inits[0].state);
            EXPECT_EQ(decodes[i].samples, pcm.data() + i * s);
            EXPECT_EQ(decodes[i].bytes, payload.data() + i * b);
            EXPECT_EQ(decodes[i].flag, 0);
            EXPECT_EQ(decodes[i].samplesPerFrame, static_cast<int>(s));
            EXPECT_EQ(decodes[i].rate, static_cast<int16_t>(r.rate));
            EXPECT_EQ(pcm[i * s], static_cast<int16_t>(payload[i * b] * 256));
        }
    }
}

// Output is bounded by the caller's capacity as counted after conversion to
// the engine format; a payload that would not fit is refused whole, before
// the core writes anything.
TEST_F(MelpeWrapperTest, DecoderRefusesPayloadsBeyondTheCapacity)
{
    struct Row
    {
        int32_t rate, engineRate, channels;
        size_t length, capacity;
        bool fits;
    };
    const Row rows[] = {
        // 56 frames at 600 bit/s are 40320 samples: past the inbound
        // processor's 40000-sample buffer; 55 frames fit.
        {600, 8000, 1, 392, 40000, false},
        {600, 8000, 1, 385, 40000, true},
        {2400, 8000, 1, 7, 180, true},
        {2400, 8000, 1, 7, 179, false},
        {2400, 8000, 1, 14, 359, false},
        // 180 samples become about 360 at 16 kHz and 720 in stereo: the
        // room is counted after conversion.
        {2400, 16000, 1, 7, 200, false},
        {2400, 16000, 1, 7, 400, true},
        {2400, 16000, 2, 7, 700, false},
        {2400, 16000, 2, 7, 800, true},
        {1200, 8000, 2, 11, 1000, false},
        {1200, 8000, 2, 11, 1100, true},
        // A jumbo datagram of frames.
        {2400, 16000, 2, 9000, 40000, false},
    };
    constexpr int16_t kSentinel = 0x5A5A;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " bit/s, " + std::to_string(r.engineRate) + "x" +
                     std::to_string(r.channels) + ", " + std::to_string(r.length) + " bytes into " +
                     std::to_string(r.capacity));
        FakeMelpeCore::clear();
        auto decoder = fakeDecoder(r.rate, r.engineRate, r.channels);
        ASSERT_TRUE(decoder->start());
        const std::vector<uint8_t> payload(r.length, 0x11);
        std::vector<int16_t> pcm(r.capacity + 64, kSentinel);
        const int64_t n = decoder->decode(payload.data(), payload.size(), pcm.data(), r.capacity);
        for (size_t i = r.capacity; i < pcm.size(); ++i) {
            ASSERT_EQ(pcm[i], kSentinel) << "wrote past the capacity at " << i;
        }
        if (r.fits) {
            EXPECT_GT(n, 0);
            EXPECT_LE(n, static_cast<int64_t>(r.capacity));
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
            EXPECT_EQ(FakeMelpeCore::count(Call::decode), 0u);
            EXPECT_EQ(pcm[0], kSentinel);
        }
    }
}

// Frames of 0 samples would let the encoder buffer audio for ever and leave
// the decoder nothing to divide a payload by: such a rate never gets a core
// state, and says why once.
TEST_F(MelpeWrapperTest, ARateWithoutFramesIsRefusedAtStart)
{
    // 67936 would pass for 2400 if it were cut to 16 bits first.
    for (const int32_t rate : {0, 2000, 4800, -2400, 67936}) {
        SCOPED_TRACE(rate);
        FakeMelpeCore::clear();
        CapturingLogger logger;
        auto encoder = fakeEncoder(rate);
        auto decoder = fakeDecoder(rate);
        EXPECT_FALSE(encoder->start());
        EXPECT_FALSE(decoder->start());
        const std::string reason = "MELPe has no " + std::to_string(rate) + " bit/s rate (2400, 1200 or 600)";
        const std::vector<std::string> encoderErrors = logger.texts(ILogger::Level::error, "MelpeEncoder");
        ASSERT_EQ(encoderErrors.size(), 1u);
        EXPECT_NE(encoderErrors[0].find(reason + " - encoder refused"), std::string::npos) << encoderErrors[0];
        const std::vector<std::string> decoderErrors = logger.texts(ILogger::Level::error, "MelpeDecoder");
        ASSERT_EQ(decoderErrors.size(), 1u);
        EXPECT_NE(decoderErrors[0].find(reason + " - decoder refused"), std::string::npos) << decoderErrors[0];

        const std::vector<int16_t> pcm = ramp(4000);
        encoder->appendInput(pcm.data(), pcm.size());
        std::vector<uint8_t> out(64);
        uint64_t samples = 99;
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
        EXPECT_EQ(samples, 0u);
        std::vector<int16_t> decoded(40000);
        const std::vector<uint8_t> payload(77, 1);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size()), 0);
        EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
        EXPECT_TRUE(FakeMelpeCore::calls().empty()) << "the core was called";
    }
}

// A core that cannot serve (its codebooks did not load, it has no encoder,
// it reports a state size that is none) leaves both wrappers refused at
// start with one reason, and nothing is coded on it.
TEST_F(MelpeWrapperTest, ACoreThatCannotServeIsRefused)
{
    struct Row
    {
        const char* what;
        MelpeCoreCalls core;
        bool decoderStarts;
        const char* reason;
    };
    MelpeCoreCalls notReady = FakeMelpeCore::core();
    notReady.ready = [](std::string* error) {
        *error = "tables.txt:3: bad row";
        return false;
    };
    MelpeCoreCalls noEncoder = FakeMelpeCore::core();
    noEncoder.encode = nullptr;
    MelpeCoreCalls noSize = FakeMelpeCore::core();
    noSize.encoderStateSize = [](int32_t* bytes) { *bytes = 0; };
    noSize.decoderStateSize = [](int32_t* bytes) { *bytes = -1512; };
    MelpeCoreCalls hugeSize = FakeMelpeCore::core();
    hugeSize.encoderStateSize = [](int32_t* bytes) { *bytes = INT32_MAX; };
    hugeSize.decoderStateSize = [](int32_t* bytes) { *bytes = 2 << 20; };
    const Row rows[] = {
        {"not ready", notReady, false, "the MELPe core cannot run (tables.txt:3: bad row) - "},
        {"no encoder", noEncoder, true, "the MELPe core cannot encode yet - "},
        {"no size", noSize, false, "the MELPe core reports a state of "},
        {"huge size", hugeSize, false, "the MELPe core reports a state of "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeMelpeCore::clear();
        CapturingLogger logger;
        MelpeEncoder encoder(2400, r.core);
        MelpeDecoder decoder(2400, r.core);
        for (AudioEntity* codec : {static_cast<AudioEntity*>(&encoder), static_cast<AudioEntity*>(&decoder)}) {
            codec->setSampleRate(8000);
            codec->setChannels(1);
            codec->setInternalFormat(8000, 1);
        }
        EXPECT_FALSE(encoder.start());
        EXPECT_EQ(decoder.start(), r.decoderStarts);
        const std::vector<std::string> errors = logger.texts(ILogger::Level::error, "MelpeEncoder");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(r.reason), std::string::npos) << errors[0];
        EXPECT_EQ(logger.texts(ILogger::Level::error, "MelpeDecoder").size(), r.decoderStarts ? 0u : 1u);

        const std::vector<int16_t> pcm = ramp(360);
        encoder.appendInput(pcm.data(), pcm.size());
        std::vector<uint8_t> out(7);
        uint64_t samples = 0;
        EXPECT_EQ(encoder.encode(out.data(), samples), 0u);
        EXPECT_EQ(FakeMelpeCore::count(Call::encode), 0u);
        EXPECT_EQ(FakeMelpeCore::count(Call::encoderInit), 0u);
        std::vector<int16_t> decoded(180);
        EXPECT_EQ(decoder.decode(out.data(), out.size(), decoded.data(), decoded.size()), r.decoderStarts ? 180 : 0);
    }
}

// Each start after a stop works on a fresh state the core has initialised;
// nothing is coded or decoded in between.
TEST_F(MelpeWrapperTest, StartAfterStopGetsAFreshState)
{
    CapturingLogger logger;
    auto encoder = fakeEncoder(2400);
    auto decoder = fakeDecoder(2400);
    const std::vector<int16_t> pcm = ramp(180);
    const std::vector<uint8_t> payload(7, 3);
    std::vector<uint8_t> out(7);
    std::vector<int16_t> decoded(180);
    uint64_t samples = 0;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        FakeMelpeCore::clear();
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        encoder->appendInput(pcm.data(), pcm.size());
        EXPECT_EQ(encoder->encode(out.data(), samples), 7u);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size()), 180);
        const auto& calls = FakeMelpeCore::calls();
        ASSERT_EQ(calls.size(), 6u);
        EXPECT_EQ(calls[0].call, Call::encoderStateSize);
        EXPECT_EQ(calls[1].call, Call::encoderInit);
        EXPECT_EQ(calls[2].call, Call::decoderStateSize);
        EXPECT_EQ(calls[3].call, Call::decoderInit);
        // The state used is the one initialised by this start, untouched
        // by anything else since.
        EXPECT_EQ(calls[4].call, Call::encode);
        EXPECT_EQ(calls[4].state, calls[1].state);
        EXPECT_EQ(calls[4].generation, calls[1].generation);
        EXPECT_EQ(calls[5].call, Call::decode);
        EXPECT_EQ(calls[5].state, calls[3].state);
        EXPECT_EQ(calls[5].generation, calls[3].generation);

        encoder->stop();
        decoder->stop();
        FakeMelpeCore::clear();
        encoder->appendInput(pcm.data(), pcm.size());
        EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size()), 0);
        EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
        EXPECT_TRUE(FakeMelpeCore::calls().empty());
        encoder->reset();
    }
    EXPECT_EQ(logger.count(ILogger::Level::debug, "MelpeEncoder", "{" + pointerText(encoder.get()) + "} created encoder"),
              2u);
    EXPECT_EQ(logger.count(ILogger::Level::debug, "MelpeDecoder", "{" + pointerText(decoder.get()) + "} created decoder"),
              2u);
    EXPECT_EQ(
        logger.count(ILogger::Level::debug, "MelpeDecoder", "{" + pointerText(decoder.get()) + "} destroyed decoder"),
        2u);
}

// A block count whose framing would not fit 16 bits is refused rather than
// wrapped into a short framing that no longer matches the payload.
TEST_F(MelpeWrapperTest, ABlockCountBeyondTheFramingIsRefused)
{
    CapturingLogger logger;
    auto encoder = fakeEncoder(600);
    encoder->setBlockCount(729);  // 65610 ms
    EXPECT_FALSE(encoder->start());
    EXPECT_EQ(logger.texts(ILogger::Level::error, "MelpeEncoder").size(), 1u);
    EXPECT_EQ(FakeMelpeCore::count(Call::encoderInit), 0u);
    encoder->setBlockCount(728);  // 65520 ms
    EXPECT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getFramingMs(), 65520);
}

// The block count is read at start: raised later, the payloads keep their
// size and the resampler its room, so input never piles up unconverted.
TEST_F(MelpeWrapperTest, TheBlockCountIsFixedByStart)
{
    auto encoder = fakeEncoder(2400, 16000, 1);
    encoder->setBlockCount(1);
    ASSERT_TRUE(encoder->start());
    encoder->setBlockCount(40);
    EXPECT_EQ(encoder->getMaxEncodedBytes(), 7u);
    EXPECT_DOUBLE_EQ(encoder->getTxIntervalMs(), 22.5);
    const std::vector<Frame> frames = encodeAll(*encoder, speech(16000), 160);
    ASSERT_GT(frames.size(), 100u);
    for (const Frame& f : frames) {
        ASSERT_EQ(f.bytes.size(), 7u);
    }
    EXPECT_LT(encoder->bufferedSamples(), 360u);
    // The next start takes the new count, with a resampler with room for
    // it.
    encoder->stop();
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getMaxEncodedBytes(), 280u);
    EXPECT_EQ(encoder->getFramingMs(), 900);
    const std::vector<Frame> longer = encodeAll(*encoder, speech(16000), 160);
    ASSERT_GE(longer.size(), 2u);
    for (const Frame& f : longer) {
        ASSERT_EQ(f.bytes.size(), 280u);
        ASSERT_EQ(f.samples, 7200u);
    }
    EXPECT_LT(encoder->bufferedSamples(), 14400u);
}

// The rows of the built-in table make codecs exactly when the core serves
// their rate; any other number after "ctMelpe" (a policy map can carry one)
// makes a wrapper that refuses to start.
TEST(MelpeRegistryTest, RowsFollowTheCore)
{
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    registry.setAudioFormat(16000, 2);
    struct Row
    {
        int32_t corvelType;
        const char* name;
        int32_t rate;
        uint16_t payloadType;
    };
    for (const Row& r : {Row{RtpPayloadManager::ctMelpe600, "ctMelpe600", 600, 79},
                         Row{RtpPayloadManager::ctMelpe1200, "ctMelpe1200", 1200, 78},
                         Row{RtpPayloadManager::ctMelpe2400, "ctMelpe2400", 2400, 77}}) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<IEncoder> encoder(registry.createEncoderForCorvelType(r.corvelType, false));
        std::unique_ptr<IDecoder> decoder(registry.createDecoderByName(r.name));
        std::unique_ptr<IDecoder> byType(registry.createDecoderForPayloadType(r.payloadType));
        auto* melpe = dynamic_cast<MelpeEncoder*>(encoder.get());
        ASSERT_NE(melpe, nullptr);
        EXPECT_EQ(melpe->bitRate(), r.rate);
        EXPECT_EQ(melpe->getRtpPayloadType(), r.payloadType);
        EXPECT_EQ(melpe->getSampleRate(), 16000);
        EXPECT_EQ(melpe->getInternalChannels(), 2);
        ASSERT_NE(dynamic_cast<MelpeDecoder*>(decoder.get()), nullptr);
        EXPECT_EQ(dynamic_cast<MelpeDecoder*>(decoder.get())->bitRate(), r.rate);
        EXPECT_NE(dynamic_cast<MelpeDecoder*>(byType.get()), nullptr);
    }

    RtpPayloadManager policy(nullptr);
    ConfigurationObjects::RtpMapEntry row;
    row.corvelType = 53;
    row.rtpPayloadType = 76;
    row.name = "ctMelpe2000";
    policy.loadMap({row});
    CapturingLogger logger;
    std::unique_ptr<IEncoder> odd(policy.createEncoderByName("ctMelpe2000", false));
    std::unique_ptr<IDecoder> oddDecoder(policy.createDecoderForPayloadType(76));
    ASSERT_NE(dynamic_cast<MelpeEncoder*>(odd.get()), nullptr);
    ASSERT_NE(dynamic_cast<MelpeDecoder*>(oddDecoder.get()), nullptr);
    EXPECT_FALSE(odd->start());
    EXPECT_FALSE(oddDecoder->start());
    EXPECT_EQ(logger.texts(ILogger::Level::error, "MelpeEncoder").size(), 1u);
    EXPECT_EQ(logger.texts(ILogger::Level::error, "MelpeDecoder").size(), 1u);
}

// The real core through the wrapper at 2400 bit/s: the encoder sends the
// bytes the core gives for the same samples, payload by payload whatever the
// block count, and the decoder gives the core's own samples for the whole
// frames of a payload.  The round trip on speech is in the conformance suite.
TEST(MelpeRealCoreTest, TheWrapperEncodesWhatTheCoreEncodes)
{
    ASSERT_TRUE(melpeCodebooksReady());
    const std::vector<int16_t> pcm = speech(8000);
    for (const uint16_t blocks : {1, 3}) {
        SCOPED_TRACE(blocks);
        MelpeEncoder encoder(2400);
        encoder.setSampleRate(8000);
        encoder.setChannels(1);
        encoder.setInternalFormat(8000, 1);
        encoder.setBlockCount(blocks);
        ASSERT_TRUE(encoder.start());
        const std::vector<Frame> payloads = encodeAll(encoder, pcm, 80);
        ASSERT_EQ(payloads.size(), pcm.size() / (180u * blocks));

        auto direct = std::make_unique<MelpeEncoderState>();
        melpeEncoderInit(direct.get());
        std::vector<int16_t> work(180);
        uint8_t bytes[7];
        for (size_t p = 0; p < payloads.size(); ++p) {
            ASSERT_EQ(payloads[p].bytes.size(), 7u * blocks);
            ASSERT_EQ(payloads[p].samples, 180u * blocks);
            for (size_t f = 0; f < blocks; ++f) {
                const size_t at = (p * blocks + f) * 180;
                work.assign(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                            pcm.begin() + static_cast<std::ptrdiff_t>(at + 180));
                melpeEncode(direct.get(), work.data(), 0, 2400, bytes);
                ASSERT_TRUE(std::equal(bytes, bytes + 7, payloads[p].bytes.begin() + static_cast<std::ptrdiff_t>(f * 7)))
                    << "payload " << p << " frame " << f;
            }
        }
    }
}

TEST(MelpeRealCoreTest, TheWrapperDecodesWhatTheCoreDecodes)
{
    ASSERT_TRUE(melpeCodebooksReady());
    MelpeDecoder decoder(2400);
    decoder.setSampleRate(8000);
    decoder.setChannels(1);
    decoder.setInternalFormat(8000, 1);
    ASSERT_TRUE(decoder.start());
    auto direct = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(direct.get());

    std::mt19937 rng(2400);
    std::vector<int16_t> ours(40000), theirs(180);
    for (int payload = 0; payload < 40; ++payload) {
        // One to five frames and a stray byte or none.
        const size_t frames = 1 + payload % 5;
        std::vector<uint8_t> bytes(frames * 7 + payload % 2);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        ASSERT_EQ(decoder.decode(bytes.data(), bytes.size(), ours.data(), ours.size()),
                  static_cast<int64_t>(frames * 180));
        for (size_t f = 0; f < frames; ++f) {
            melpeDecode(direct.get(), theirs.data(), 0, 180, 2400, bytes.data() + f * 7);
            for (size_t k = 0; k < 180; ++k) {
                ASSERT_EQ(ours[f * 180 + k], theirs[k]) << "payload " << payload << " frame " << f << " sample " << k;
            }
        }
    }
}

} // namespace
