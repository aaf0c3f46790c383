// One conformance suite for every codec the registry builds, in the engine
// formats it meets: frame sizes, a round-trip SNR floor on speech, no frame
// lost to the resampler, concealment length, hostile payloads (empty,
// truncated, random, too large for the buffer) refused without writing past
// the caller's buffer, reset mid-stream, and framings that give nothing to
// encode refused at start.  A new codec joins by adding rows.
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace
{

using namespace CodecTestSupport;

struct CodecRow
{
    const char* name;
    int32_t rate;      // engine rate
    int32_t channels;  // engine channels
    uint16_t framingMs;
    double snrFloorDb;  // round trip on the speech fixture
    // Bytes per frame when fixed (0: variable).
    size_t frameBytes;
    // Above 0: a parametric codec, whose waveform SNR says nothing; the
    // decoded level envelope must correlate this well with the input's
    // instead (and snrFloorDb is not used).
    double envelopeFloor = 0;
    // The codec's own delay in 10 ms blocks, where the envelope shows it.
    size_t delayBlocks = 0;
    // 8000 Hz samples per payload when a payload is not whole 10 ms (MELPe
    // frames are 22.5 ms): the framing is then only reported, and the
    // transmit interval is given beside it.  0: both follow the framing.
    size_t payloadSamples = 0;
    double txIntervalMs = 0;
};

std::string rowName(const ::testing::TestParamInfo<CodecRow>& info)
{
    const CodecRow& r = info.param;
    return std::string(r.name) + "_" + std::to_string(r.rate) + "x" + std::to_string(r.channels) + "_" +
           std::to_string(r.framingMs) + "ms";
}

class CodecConformanceTest : public ::testing::TestWithParam<CodecRow>
{
protected:
    void SetUp() override
    {
        registry.loadMap(RtpPayloadManager::builtInRtpMap());
        registry.setAudioFormat(GetParam().rate, GetParam().channels);
    }

    std::unique_ptr<IEncoder> makeEncoder(uint16_t framing)
    {
        std::unique_ptr<IEncoder> e(registry.createEncoderByName(GetParam().name, false));
        if (e) {
            e->setFramingMs(framing);
            e->setBlockCount(0);
        }
        return e;
    }

    std::unique_ptr<IDecoder> makeDecoder()
    {
        std::unique_ptr<IDecoder> d(registry.createDecoderByName(GetParam().name));
        if (d && !d->start()) {
            d.reset();
        }
        return d;
    }

    // Engine-format speech of the row.
    std::vector<int16_t> input() const { return toChannels(speech(GetParam().rate), GetParam().channels); }

    // Engine samples in one payload.
    size_t inputFrame() const
    {
        const CodecRow& r = GetParam();
        if (r.payloadSamples != 0) {
            return r.payloadSamples * static_cast<size_t>(r.rate / 8000 * r.channels);
        }
        return static_cast<size_t>(r.rate / 100) * (r.framingMs / 10) * static_cast<size_t>(r.channels);
    }

    // The decoded stream still carries the input's speech, by SNR for
    // waveform codecs and by level envelope for parametric ones.  Returns the
    // delay found, in engine samples.
    size_t expectKeepsSpeech(const std::vector<int16_t>& pcm, const std::vector<int16_t>& decoded)
    {
        const CodecRow& row = GetParam();
        size_t lag = 0;
        if (row.envelopeFloor > 0) {
            const auto block = static_cast<size_t>(row.rate / 100 * row.channels);
            const double r = envelopeCorrelation(pcm, decoded, block, 5 + row.delayBlocks, &lag);
            EXPECT_GE(r, row.envelopeFloor) << "lag " << lag << " blocks of 10 ms";
            return lag * block;
        }
        const double snr = alignedSnrDb(pcm, decoded, static_cast<size_t>(row.rate / 20 * row.channels), &lag);
        EXPECT_GE(snr, row.snrFloorDb) << "lag " << lag;
        return lag;
    }

    RtpPayloadManager registry{nullptr};
};

TEST_P(CodecConformanceTest, FrameSizes)
{
    const CodecRow& row = GetParam();
    auto encoder = makeEncoder(row.framingMs);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getFramingMs(), row.framingMs);
    EXPECT_DOUBLE_EQ(encoder->getTxIntervalMs(), row.txIntervalMs > 0 ? row.txIntervalMs : row.framingMs);
    const size_t n = inputFrame();
    if (row.payloadSamples == 0) {
        EXPECT_EQ(encoder->inputFrameSamples(), n);
    }

    // One sample short of a frame: nothing, and everything stays buffered.
    const std::vector<int16_t> pcm = input();
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 99;
    encoder->appendInput(pcm.data(), n - 1);
    EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder->bufferedSamples(), n - 1);

    const std::vector<Frame> frames = encodeAll(*encoder, std::vector<int16_t>(pcm.begin() + (n - 1), pcm.end()), n);
    const size_t wholeFrames = pcm.size() / n;
    ASSERT_GT(wholeFrames, 15u);
    const bool eightKhzCodec = encoder->getRtpTsMultiplier() == 8;
    for (const Frame& f : frames) {
        ASSERT_LE(f.bytes.size(), encoder->getMaxEncodedBytes());
        if (row.frameBytes != 0) {
            ASSERT_EQ(f.bytes.size(), row.frameBytes);
        }
        // What the transmitter advances the timestamp with: 8000 Hz samples
        // for the narrowband codecs, engine-rate input for Opus.
        const uint64_t expected =
            eightKhzCodec && encoder->getCodecSampleRate() == 8000 && encoder->getCodecChannels() == 1
                ? (row.payloadSamples != 0 ? row.payloadSamples : static_cast<uint64_t>(80 * (row.framingMs / 10)))
                : n;
        ASSERT_EQ(f.samples, expected);
    }
    // Every whole frame of input became a frame of output, short only of the
    // converter's latency: none abandoned, none repeated.
    EXPECT_LE(frames.size(), wholeFrames);
    EXPECT_GE(frames.size() + 1, wholeFrames);
}

TEST_P(CodecConformanceTest, RoundTripKeepsTheSpeech)
{
    const CodecRow& row = GetParam();
    auto encoder = makeEncoder(row.framingMs);
    auto decoder = makeDecoder();
    ASSERT_TRUE(encoder && decoder);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> pcm = input();
    // 10 ms blocks, as the audio devices deliver them.
    const std::vector<Frame> frames = encodeAll(*encoder, pcm, static_cast<size_t>(row.rate / 100 * row.channels));
    const std::vector<int16_t> decoded = decodeAll(*decoder, frames);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);

    // Nothing lost: the decoded stream is the input less the codec's and the
    // converters' latency (at most a frame and 20 ms) and the input short of
    // a last whole payload.
    const size_t slack =
        inputFrame() + pcm.size() % inputFrame() + static_cast<size_t>(row.rate / 50 * row.channels);
    EXPECT_GE(decoded.size() + slack, pcm.size());
    EXPECT_LE(decoded.size(), pcm.size());

    const size_t lag = expectKeepsSpeech(pcm, decoded);
    if (row.envelopeFloor > 0) {
        // The envelope is read in 10 ms blocks: a frame lost at the start or
        // repeated moves it by two or more from the codec's own delay.
        const auto block = static_cast<size_t>(row.rate / 100 * row.channels);
        EXPECT_LE(lag, (row.delayBlocks + 1) * block);
        EXPECT_GE(lag + block, row.delayBlocks * block);
    } else if (std::string(row.name).rfind("ctCvsd", 0) == 0) {
        // The modulator's tracking loop trails its input by one sample.
        EXPECT_LE(lag, static_cast<size_t>(row.channels));
    } else if (std::string(row.name).rfind("ctOpus", 0) != 0 && std::string(row.name).rfind("ctC2", 0) != 0) {
        // No algorithmic delay in these codecs, and the converters are
        // aligned: any lag is a frame lost at the start (the stream would
        // run early and the SNR collapse) or one repeated (late by a frame).
        EXPECT_EQ(lag, 0u);
    }
}

TEST_P(CodecConformanceTest, ConcealmentLength)
{
    auto encoder = makeEncoder(GetParam().framingMs);
    auto decoder = makeDecoder();
    ASSERT_TRUE(encoder && decoder);
    ASSERT_TRUE(encoder->start());
    std::vector<int16_t> pcm(40000, 0);
    EXPECT_EQ(decoder->generatePlc(pcm.data(), pcm.size()), 0) << "nothing to conceal before a first frame";
    const std::vector<Frame> frames = encodeAll(*encoder, input(), inputFrame());
    ASSERT_GE(frames.size(), 3u);
    int64_t last = 0;
    for (size_t i = 0; i < 3; ++i) {
        last = decoder->decode(frames[i].bytes.data(), frames[i].bytes.size(), pcm.data(), pcm.size());
    }
    ASSERT_GT(last, 0);
    const int64_t concealed = decoder->generatePlc(pcm.data(), pcm.size());
    if (!decoder->supportsPlc()) {
        EXPECT_EQ(concealed, 0);
        return;
    }
    // One frame of the last frame's size at the engine format (the
    // converter may hand out a frame or two of its backlog with it).
    EXPECT_NEAR(static_cast<double>(concealed), static_cast<double>(inputFrame()), 4.0 * GetParam().channels);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
    // Too little room: refused, not truncated.
    EXPECT_EQ(decoder->generatePlc(pcm.data(), 100), 0);
}

TEST_P(CodecConformanceTest, HostilePayloadsNeverWritePastTheBuffer)
{
    auto encoder = makeEncoder(GetParam().framingMs);
    auto decoder = makeDecoder();
    ASSERT_TRUE(encoder && decoder);
    ASSERT_TRUE(encoder->start());
    const std::vector<Frame> frames = encodeAll(*encoder, input(), inputFrame());
    ASSERT_FALSE(frames.empty());

    constexpr size_t kGuard = 64;
    constexpr int16_t kSentinel = 0x5A5A;
    auto decodeGuarded = [&](const uint8_t* payload, size_t length, size_t capacity) {
        std::vector<int16_t> pcm(capacity + kGuard, kSentinel);
        const int64_t n = decoder->decode(payload, length, pcm.data(), capacity);
        for (size_t i = capacity; i < pcm.size(); ++i) {
            if (pcm[i] != kSentinel) {
                ADD_FAILURE() << "wrote past the buffer at " << i << " for a payload of " << length << " bytes";
                break;
            }
        }
        EXPECT_LE(n, static_cast<int64_t>(capacity));
        return n;
    };

    // Empty.
    const uint8_t none = 0;
    EXPECT_LE(decodeGuarded(&none, 0, 40000), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
    EXPECT_LE(decoder->decode(nullptr, 10, std::vector<int16_t>(100).data(), 100), 0);

    // Truncated: every prefix of a real frame.
    const Frame& real = frames[frames.size() / 2];
    for (size_t len = 1; len < real.bytes.size(); len += 1 + real.bytes.size() / 17) {
        decodeGuarded(real.bytes.data(), len, 40000);
    }
    // A real frame into a buffer too small for it: refused.
    EXPECT_LE(decodeGuarded(real.bytes.data(), real.bytes.size(), 16), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);

    // Random payloads, small and large buffers, up to a jumbo datagram.
    std::mt19937 rng(25);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> junk(rng() % (i < 250 ? 400 : 9000) + 1);
        for (auto& b : junk) {
            b = static_cast<uint8_t>(rng());
        }
        const size_t capacity = i % 3 == 0 ? 160 : 40000;
        decodeGuarded(junk.data(), junk.size(), capacity);
    }

    // And the decoder still works afterwards.
    std::vector<int16_t> pcm(40000);
    EXPECT_GT(decoder->decode(real.bytes.data(), real.bytes.size(), pcm.data(), pcm.size()), 0);
}

TEST_P(CodecConformanceTest, ResetMidStream)
{
    auto encoder = makeEncoder(GetParam().framingMs);
    auto decoder = makeDecoder();
    ASSERT_TRUE(encoder && decoder);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> pcm = input();
    const size_t n = inputFrame();
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 0;
    encoder->appendInput(pcm.data(), n + n / 2);
    while (encoder->encode(out.data(), samples) > 0) {
    }
    encoder->reset();
    EXPECT_EQ(encoder->bufferedSamples(), 0u);
    EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
    decoder->reset();

    // The stream goes on from fresh input and still decodes well.
    const std::vector<Frame> frames = encodeAll(*encoder, pcm, n);
    ASSERT_GE(frames.size() + 1, pcm.size() / n);
    expectKeepsSpeech(pcm, decodeAll(*decoder, frames));
}

TEST_P(CodecConformanceTest, AFramingWithNothingToEncodeIsRefusedAtStart)
{
    auto encoder = makeEncoder(0);
    ASSERT_TRUE(encoder);
    if (std::string(GetParam().name).rfind("ctOpus", 0) == 0) {
        // Opus replaces an unsupported framing by 60 ms of its own.
        EXPECT_EQ(encoder->getFramingMs(), 60);
        EXPECT_TRUE(encoder->start());
        return;
    }
    if (std::string(GetParam().name).rfind("ctAmrNb", 0) == 0) {
        // AMR-NB sends 20 ms frames whatever it is given.
        EXPECT_EQ(encoder->getFramingMs(), 20);
        EXPECT_TRUE(encoder->start());
        return;
    }
    if (std::string(GetParam().name).rfind("ctC2", 0) == 0 || std::string(GetParam().name).rfind("ctMelpe", 0) == 0) {
        // Codec 2 and MELPe size their payload by the block count and take
        // the framing from it.
        EXPECT_TRUE(encoder->start());
        EXPECT_EQ(encoder->getFramingMs(), GetParam().framingMs);
        return;
    }
    EXPECT_FALSE(encoder->start());
    // Below 10 ms there is no whole frame either, unless the codec corrects
    // the framing (GSM takes 20 ms for anything not a multiple of 20).
    auto five = makeEncoder(5);
    EXPECT_EQ(five->start(), five->getFramingMs() != 5);
}

// SNR floors sit a few dB under what each codec measures on the fixture, so
// a broken conversion, a lost or repeated frame or a misaligned channel
// fails while codec tuning does not.  Paths through 16 kHz lose the band
// above 4 kHz for the 8 kHz codecs, which caps their SNR.
INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecConformanceTest,
    ::testing::Values(CodecRow{"ctPcm", 16000, 2, 20, 150.0, 1280}, CodecRow{"ctPcm", 8000, 1, 30, 150.0, 480},
                      CodecRow{"ctG711ulaw", 8000, 1, 20, 34.0, 160}, CodecRow{"ctG711alaw", 8000, 1, 20, 34.0, 160},
                      CodecRow{"ctG711ulaw", 16000, 1, 20, 15.0, 160},
                      CodecRow{"ctG711alaw", 16000, 2, 40, 15.0, 320},
                      CodecRow{"ctGsm610", 8000, 1, 20, 6.5, 33}, CodecRow{"ctGsm610", 16000, 1, 60, 6.0, 99},
                      CodecRow{"ctOpus24000", 16000, 1, 20, 9.0, 0}, CodecRow{"ctOpus8000", 8000, 1, 60, 5.0, 0},
                      CodecRow{"ctOpus16000", 16000, 2, 40, 8.0, 0},
                      // CVSD's ends track each other: frames coded but never
                      // decoded (reset mid-stream) leave the decoder's step apart
                      // from the encoder's until one reaches a bound.  Its round
                      // trip floors are in its own test.
                      CodecRow{"ctCvsd", 8000, 1, 20, -2.0, 20}, CodecRow{"ctCvsd", 16000, 2, 20, -2.0, 20},
                      // Codec 2 is parametric: its waveform does not follow the
                      // input (about -1 dB).  The peer tests pin it bit for bit.
                      CodecRow{"ctC23200", 8000, 1, 80, -4.0, 32}, CodecRow{"ctC21300", 8000, 1, 160, -4.0, 26},
                      CodecRow{"ctC2700", 8000, 1, 160, -4.0, 14}, CodecRow{"ctC2450", 8000, 1, 160, -4.0, 9}),
    rowName);

// The parametric narrowband codecs over their libraries, every row of the
// table in both engine formats the daemon meets.  Envelope floors sit under
// what each mode measures on the fixture (0.95 to 0.99 at 8 kHz, 0.90 to
// 0.97 through 16 kHz, which loses the band above 4 kHz); speech decoded as
// noise scores near 0, and a frame lost or repeated shows in the lag.
INSTANTIATE_TEST_SUITE_P(
    LibraryNarrowband, CodecConformanceTest,
    ::testing::Values(CodecRow{"ctAmrNb4750", 8000, 1, 20, 0, 14, 0.9},
                      CodecRow{"ctAmrNb4750", 16000, 2, 20, 0, 14, 0.85},
                      CodecRow{"ctAmrNb5150", 8000, 1, 20, 0, 15, 0.9},
                      CodecRow{"ctAmrNb5150", 16000, 2, 20, 0, 15, 0.85},
                      CodecRow{"ctAmrNb5900", 8000, 1, 20, 0, 17, 0.9},
                      CodecRow{"ctAmrNb5900", 16000, 2, 20, 0, 17, 0.85},
                      CodecRow{"ctAmrNb6700", 8000, 1, 20, 0, 19, 0.9},
                      CodecRow{"ctAmrNb6700", 16000, 2, 20, 0, 19, 0.85},
                      CodecRow{"ctAmrNb7400", 8000, 1, 20, 0, 21, 0.9},
                      CodecRow{"ctAmrNb7400", 16000, 2, 20, 0, 21, 0.85},
                      CodecRow{"ctAmrNb7950", 8000, 1, 20, 0, 22, 0.9},
                      CodecRow{"ctAmrNb7950", 16000, 2, 20, 0, 22, 0.85},
                      CodecRow{"ctAmrNb10200", 8000, 1, 20, 0, 28, 0.9},
                      CodecRow{"ctAmrNb10200", 16000, 2, 20, 0, 28, 0.85},
                      CodecRow{"ctAmrNb12200", 8000, 1, 20, 0, 33, 0.9},
                      CodecRow{"ctAmrNb12200", 16000, 2, 20, 0, 33, 0.85},
                      CodecRow{"ctSpxNb2150", 8000, 1, 20, 0, 6, 0.9},
                      CodecRow{"ctSpxNb2150", 16000, 2, 60, 0, 17, 0.85},
                      CodecRow{"ctSpxNb3950", 8000, 1, 60, 0, 30, 0.9},
                      CodecRow{"ctSpxNb3950", 16000, 2, 20, 0, 10, 0.85},
                      CodecRow{"ctSpxNb5950", 8000, 1, 20, 0, 15, 0.9},
                      CodecRow{"ctSpxNb5950", 16000, 2, 40, 0, 30, 0.85},
                      CodecRow{"ctSpxNb8000", 8000, 1, 40, 0, 40, 0.9},
                      CodecRow{"ctSpxNb8000", 16000, 2, 20, 0, 20, 0.85},
                      CodecRow{"ctSpxNb11000", 8000, 1, 20, 0, 28, 0.9},
                      CodecRow{"ctSpxNb11000", 16000, 2, 60, 0, 83, 0.85},
                      CodecRow{"ctSpxNb15000", 8000, 1, 60, 0, 113, 0.9},
                      CodecRow{"ctSpxNb15000", 16000, 2, 20, 0, 38, 0.85},
                      CodecRow{"ctSpxNb18200", 8000, 1, 20, 0, 46, 0.9},
                      CodecRow{"ctSpxNb18200", 16000, 2, 40, 0, 91, 0.85},
                      CodecRow{"ctSpxNb24600", 8000, 1, 20, 0, 62, 0.9},
                      CodecRow{"ctSpxNb24600", 16000, 2, 60, 0, 185, 0.85},
                      CodecRow{"ctG729a", 8000, 1, 20, 0, 20, 0.9},
                      CodecRow{"ctG729a", 16000, 2, 40, 0, 40, 0.85}),
    rowName);

// MELPe over its own core, each rate once its row is live: one 22.5 ms frame
// (2400) or a 67.5 or 90 ms superframe (1200, 600) per payload, which the
// framing reports as 22, 67 or 90 ms.  The envelope measures 0.94 at 8 kHz
// and 0.91 through 16 kHz at 2400, 40 ms behind the input (the encoder's
// look-ahead); 0.89 and 0.87 at 1200, 60 ms behind; 0.86 and 0.83 at 600
// (whose gain and LSF codebooks are still placeholders), 60 ms behind.
INSTANTIATE_TEST_SUITE_P(Melpe, CodecConformanceTest,
                         ::testing::Values(CodecRow{"ctMelpe2400", 8000, 1, 22, 0, 7, 0.9, 4, 180, 22.5},
                                           CodecRow{"ctMelpe2400", 16000, 2, 22, 0, 7, 0.85, 4, 180, 22.5},
                                           CodecRow{"ctMelpe1200", 8000, 1, 67, 0, 11, 0.85, 6, 540, 67.5},
                                           CodecRow{"ctMelpe1200", 16000, 2, 67, 0, 11, 0.8, 6, 540, 67.5},
                                           CodecRow{"ctMelpe600", 8000, 1, 90, 0, 7, 0.8, 6, 720, 90.0},
                                           CodecRow{"ctMelpe600", 16000, 2, 90, 0, 7, 0.75, 6, 720, 90.0}),
                         rowName);

} // namespace
