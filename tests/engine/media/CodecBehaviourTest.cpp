// What each codec does beyond the common suite: G.711 table values, the
// encoder input buffer's growth, framing corrections, per-codec sizes, the
// resampler set-up at start and Opus's concealment rules.
#include "engine/audio/Resampler.hpp"
#include "engine/media/G711.hpp"
#include "engine/media/G711Codec.hpp"
#include "engine/media/GsmCodec.hpp"
#include "engine/media/OpusCodec.hpp"
#include "engine/media/PcmCodec.hpp"
#include "engine/media/RtpPacket.hpp"
#include "tests/support/SpeechMeasures.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opus/opus.h>

namespace
{

using namespace CodecTestSupport;

// Gives the codec and the engine the same rate and channels, so a resampler appears at start only
// when the codec's own format differs from them. The codec comes back not started, because callers
// still have framing or block lengths to set, and some tests check its state before start.
template <typename Codec, typename... Args>
std::unique_ptr<Codec> make(int32_t rate, int32_t channels, Args... args)
{
    auto codec = std::make_unique<Codec>(args...);
    codec->setSampleRate(rate);
    codec->setChannels(channels);
    codec->setInternalFormat(rate, channels);
    return codec;
}

// Checks single codes at silence, next to it and at full scale, where sign and clipping mistakes
// show first. Encoding and decoding have separate tables because G.711 is lossy: 32767 encodes to
// mu-law 0x80, which decodes to 32124.
TEST(G711Test, TableValues)
{
    G711::ensureTables();
    struct Case
    {
        int16_t sample;
        uint8_t ulaw;
        uint8_t alaw;
    };
    // Zero and -1 fall on opposite sides of the sign bit: A-law gives 0xD5 and 0x55. In mu-law -1
    // becomes 0x7E rather than the negative zero 0x7F, so it comes back as -8.
    const Case encode[] = {{0, 0xFF, 0xD5}, {-1, 0x7E, 0x55}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A}};
    for (const auto& c : encode) {
        uint8_t u = 0, a = 0;
        G711::encodeUlaw(1, &c.sample, &u);
        G711::encodeAlaw(1, &c.sample, &a);
        EXPECT_EQ(u, c.ulaw) << c.sample;
        EXPECT_EQ(a, c.alaw) << c.sample;
    }
    struct Decode
    {
        uint8_t code;
        bool alaw;
        int16_t sample;
    };
    // Mu-law has two codes for zero, 0xFF and 0x7F, and both have to decode to 0. A-law has none:
    // its quietest codes, 0xD5 and 0x55, decode to 8 and -8.
    const Decode decode[] = {{0xD5, true, 8},   {0x55, true, -8},   {0xAA, true, 32256},
                             {0xFF, false, 0},  {0x7F, false, 0},   {0x7E, false, -8}, {0x80, false, 32124}};
    for (const auto& c : decode) {
        // Starts at 1, a value no row expects, so a decoder that wrote nothing would fail even on
        // the rows that expect 0.
        int16_t s = 1;
        (c.alaw ? G711::decodeAlaw : G711::decodeUlaw)(1, &c.code, &s);
        EXPECT_EQ(s, c.sample) << int(c.code);
    }
    // A zero or negative count must write nothing. Mu-law code 0 decodes to a large negative
    // value, so a stray write would replace the 77.
    int16_t untouched = 77;
    uint8_t code = 0;
    G711::decodeUlaw(0, &code, &untouched);
    G711::decodeUlaw(-5, &code, &untouched);
    EXPECT_EQ(untouched, 77);
}

// Follows one buffer through a fit, a growth, a partial consume, a reset and a release. Later
// steps depend on the sample positions left by earlier ones, so their order matters.
TEST(EncoderInputTest, BufferGrowsByTwoAndAHalfKeepingOrder)
{
    auto encoder = make<PcmEncoder>(8000, 1);
    EXPECT_EQ(encoder->inputBuffer().capacity(), IEncoder::kInitialInputSamples);
    const uint64_t allocations = encoder->inputBuffer().allocationCount();
    // Each sample holds its own index, so later checks can tell which samples moved and where to.
    std::vector<int16_t> block(160);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(i);
    }
    encoder->appendInput(block.data(), 160);
    EXPECT_EQ(encoder->inputBuffer().allocationCount(), allocations);
    // The first 160 samples fit the initial capacity, so the append counts as a reuse and not as
    // an allocation.
    EXPECT_EQ(encoder->inputBuffer().reuseCount(), 1u);

    std::vector<int16_t> big(4000, 9);
    encoder->appendInput(big.data(), big.size());
    // Growth is measured from the samples needed, not from the old capacity: 160 + 4000 = 4160,
    // times 2.5 plus 1 is 10401. The next two checks look at both sides of the seam, the last old
    // sample (159) and the first new one (9).
    EXPECT_EQ(encoder->inputBuffer().capacity(), static_cast<uint64_t>((160 + 4000) * 2.5 + 1));
    EXPECT_EQ(encoder->inputBuffer().data()[159], 159);
    EXPECT_EQ(encoder->inputBuffer().data()[160], 9);

    // Consuming 100 of 4160 samples leaves 4060, and the sample that held index 100 is now at the
    // front.
    encoder->consumeInput(100);
    EXPECT_EQ(encoder->bufferedSamples(), 4060u);
    EXPECT_EQ(encoder->inputBuffer().data()[0], 100);
    encoder->appendInput(block.data(), 0);  // samples with no count: nothing
    EXPECT_EQ(encoder->bufferedSamples(), 4060u);
    encoder->reset();
    EXPECT_EQ(encoder->bufferedSamples(), 0u);
    encoder->appendInput(nullptr, 0);  // frees the buffer
    EXPECT_EQ(encoder->inputBuffer().capacity(), 0u);
}

// The input frame is cut down to whole 10 ms steps while the buffer length keeps the value asked
// for: 25 ms counts as two steps, 2 * 80 = 160 samples at 8000 Hz, yet getBufferMs() still says
// 25.
TEST(EncoderInputTest, FramingCountsInWholeTenMilliseconds)
{
    auto encoder = make<G711Encoder>(8000, 1, G711Encoder::kUlaw);
    encoder->setFramingMs(25);
    EXPECT_EQ(encoder->inputFrameSamples(), 160u);
    EXPECT_EQ(encoder->getBufferMs(), 25);
    ASSERT_TRUE(encoder->start());
    // One sample short of a frame. encode() must return 0 and keep all 159 samples, so that the
    // single sample appended next completes the frame.
    std::vector<int16_t> pcm(159, 100);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 0;
    encoder->appendInput(pcm.data(), pcm.size());
    EXPECT_EQ(encoder->encode(out.data(), samples), 0u);
    EXPECT_EQ(encoder->bufferedSamples(), 159u);
    encoder->appendInput(pcm.data(), 1);
    EXPECT_EQ(encoder->encode(out.data(), samples), 160u);
    EXPECT_EQ(samples, 160u);
    EXPECT_EQ(encoder->bufferedSamples(), 0u);
}

TEST(CodecStartTest, ResamplersOnlyWhereTheFormatsDiffer)
{
    auto same = make<G711Encoder>(8000, 1, G711Encoder::kAlaw);
    ASSERT_TRUE(same->start());
    EXPECT_EQ(same->resampler(), nullptr);

    auto down = make<GsmEncoder>(16000, 1);
    ASSERT_TRUE(down->start());
    ASSERT_NE(down->resampler(), nullptr);
    EXPECT_EQ(down->resampler()->inRate(), 16000);
    EXPECT_EQ(down->resampler()->outRate(), 8000);
    // Held as a raw pointer only to compare identity: starting again must not replace the
    // resampler.
    AudioUtils::Resampler* kept = down->resampler();
    ASSERT_TRUE(down->start());
    EXPECT_EQ(down->resampler(), kept) << "a second start keeps the resampler";

    // A decoder converts the other way round from an encoder, from the codec's 8000 Hz mono to the
    // engine's format, here changing rate and channel count in one resampler.
    auto up = make<G711Decoder>(16000, 2, G711Encoder::kUlaw);
    ASSERT_TRUE(up->start());
    ASSERT_NE(up->resampler(), nullptr);
    EXPECT_EQ(up->resampler()->inRate(), 8000);
    EXPECT_EQ(up->resampler()->outRate(), 16000);
    EXPECT_EQ(up->resampler()->outChannels(), 2);

    // PCM payloads already have the engine's rate and channels, so even 16000 Hz stereo needs no
    // conversion.
    auto pcm = make<PcmDecoder>(16000, 2);
    ASSERT_TRUE(pcm->start());
    EXPECT_EQ(pcm->resampler(), nullptr);

    // A block set shorter than the framing leaves no room for a converted
    // frame: refused at start rather than silent forever.
    auto cramped = make<G711Encoder>(16000, 1, G711Encoder::kUlaw);
    cramped->setFramingMs(60);
    // Has to come after setFramingMs(), which sets the buffer length too and would overwrite the
    // 10 ms.
    cramped->setBufferMs(10);
    EXPECT_FALSE(cramped->start());
    EXPECT_EQ(cramped->resampler(), nullptr);

    // A fresh converter has nothing to hand out for one byte: status 2.
    const uint8_t one = 0xFF;
    std::vector<int16_t> out(100);
    EXPECT_EQ(up->decode(&one, 1, out.data(), out.size()), 0);
    EXPECT_EQ(up->getLastDecodeStatus(), IDecoder::kStatusResamplerEmpty);
}

// GSM works in 20 ms frames of 160 samples and 33 bytes. Framing is cut down to a multiple of
// that, so 30 ms becomes 20, and 60 ms holds three frames: 480 samples in, 3 * 33 = 99 bytes out.
TEST(GsmCodecTest, FramingAndPayloadSizes)
{
    auto encoder = make<GsmEncoder>(8000, 1);
    encoder->setFramingMs(30);
    EXPECT_EQ(encoder->getFramingMs(), 20);
    EXPECT_EQ(encoder->getBufferMs(), 20);
    encoder->setFramingMs(60);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> pcm = speech(8000);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 0;
    encoder->appendInput(pcm.data(), 480);
    EXPECT_EQ(encoder->encode(out.data(), samples), 99u);
    EXPECT_EQ(samples, 480u);

    auto decoder = make<GsmDecoder>(8000, 1);
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> decoded(4000);
    // Only whole 33-byte frames are decoded: 66 bytes give two frames (320 samples), 65 give one
    // (160), and 32 give none.
    EXPECT_EQ(decoder->decode(out.data(), 66, decoded.data(), decoded.size()), 320);
    EXPECT_EQ(decoder->decode(out.data(), 65, decoded.data(), decoded.size()), 160);
    EXPECT_EQ(decoder->decode(out.data(), 32, decoded.data(), decoded.size()), 0);
    // A frame without GSM's signature nibble is rejected: the frames before
    // it stay, the status says the codec failed.
    std::vector<uint8_t> twoFrames(out.begin(), out.begin() + 66);
    // Byte 33 is the first byte of the second frame, whose high nibble carries the signature. The
    // first frame stays intact, so its 160 samples are still returned alongside the failure
    // status.
    twoFrames[33] = 0x00;
    EXPECT_EQ(decoder->decode(twoFrames.data(), twoFrames.size(), decoded.data(), decoded.size()), 160);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
    // After stop() even a valid frame gives no samples and reports a codec failure.
    decoder->stop();
    EXPECT_EQ(decoder->decode(out.data(), 33, decoded.data(), decoded.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
}

TEST(PcmCodecTest, OddPayloadByteIsCopiedButNotCounted)
{
    auto encoder = make<PcmEncoder>(16000, 1);
    ASSERT_TRUE(encoder->start());
    std::vector<int16_t> pcm(320, -2);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 0;
    encoder->appendInput(pcm.data(), pcm.size());
    EXPECT_EQ(encoder->encode(out.data(), samples), 640u);
    EXPECT_EQ(samples, 320u);

    auto decoder = make<PcmDecoder>(16000, 1);
    // 641 bytes are 320 whole samples and one odd byte. Two equal bytes make 0x1111 in either byte
    // order, so this check doesn't depend on endianness.
    std::vector<uint8_t> payload(641, 0x11);
    std::vector<int16_t> decoded(400, 0);
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size()), 320);
    EXPECT_EQ(static_cast<uint16_t>(decoded[0]), 0x1111);
    // Room is checked with the odd byte rounded up to a sample, although the count returned leaves
    // it out. A capacity of 320 is therefore refused, while the call above with 400 succeeds.
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), 320), 0)
        << "641 bytes need 321 samples of room";
}

TEST(PcmCodecTest, StereoPayloadsCountWholeFramesOnly)
{
    struct Case
    {
        int32_t channels;
        size_t bytes;
        int64_t samples;
    };
    // Stereo counts in pairs: a last frame missing its right sample (or part
    // of it) is not reported.  Mono counts every whole sample.
    const Case cases[] = {{2, 8, 4}, {2, 6, 2}, {2, 7, 2}, {2, 5, 2}, {2, 2, 0}, {1, 6, 3}, {1, 7, 3}};
    for (const auto& c : cases) {
        auto decoder = make<PcmDecoder>(16000, c.channels);
        ASSERT_TRUE(decoder->start());
        const std::vector<uint8_t> payload(c.bytes, 0x22);
        std::vector<int16_t> decoded(16, 0);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size()), c.samples)
            << c.channels << " channels, " << c.bytes << " bytes";
        EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
    }

    // What the count is for: the reported samples of consecutive payloads are
    // played back to back, so a short payload must not shift the channels of
    // the ones after it.
    auto decoder = make<PcmDecoder>(16000, 2);
    ASSERT_TRUE(decoder->start());
    // Writes low byte first, with left samples at 1000 and right ones at -1000, so the sign alone
    // tells which channel a played sample came from.
    const auto stereoBytes = [](size_t samples) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < samples; ++i) {
            const int16_t sample = (i % 2 == 0) ? 1000 : -1000;
            bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
            bytes.push_back(static_cast<uint8_t>((sample >> 8) & 0xFF));
        }
        return bytes;
    };
    std::vector<int16_t> played;
    // Odd lengths sit between even ones, so a misreported count would disturb the payload after
    // it. The counts are 2, 4, 4 and 4, which makes the 14 samples expected below. Reporting 3 for
    // the first payload would put the next left sample at an odd index.
    for (const size_t samples : {size_t{3}, size_t{4}, size_t{5}, size_t{4}}) {
        const std::vector<uint8_t> payload = stereoBytes(samples);
        std::vector<int16_t> decoded(16, 0);
        const int64_t count = decoder->decode(payload.data(), payload.size(), decoded.data(), decoded.size());
        ASSERT_GE(count, 0);
        // Appends only the reported samples. The buffer may hold more, such as an unpaired left
        // sample, and playing that would swap the channels from there on.
        played.insert(played.end(), decoded.begin(), decoded.begin() + count);
    }
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i], (i % 2 == 0) ? 1000 : -1000) << "sample " << i;
    }
    EXPECT_EQ(played.size(), 14u);
}

TEST(OpusCodecTest, FramingSettings)
{
    struct Case
    {
        uint16_t ms;
        uint16_t framing;
        int32_t setting;
    };
    // 20, 40 and 120 ms are kept as asked. The other lengths here, including 0 and 10 ms, which
    // Opus itself can code, fall back to 60 ms, and the buffer length follows the corrected value.
    const Case cases[] = {{20, 20, OPUS_FRAMESIZE_20_MS}, {40, 40, OPUS_FRAMESIZE_40_MS},
                          {120, 120, OPUS_FRAMESIZE_120_MS}, {10, 60, OPUS_FRAMESIZE_60_MS},
                          {0, 60, OPUS_FRAMESIZE_60_MS}, {30, 60, OPUS_FRAMESIZE_60_MS}};
    for (const auto& c : cases) {
        auto encoder = make<OpusCodecEncoder>(16000, 1, 12000);
        encoder->setFramingMs(c.ms);
        EXPECT_EQ(encoder->getFramingMs(), c.framing) << c.ms;
        EXPECT_EQ(encoder->getBufferMs(), c.framing) << c.ms;
        EXPECT_EQ(encoder->frameDurationSetting(), c.setting) << c.ms;
        // Opus uses a 48 kHz RTP clock whatever the engine rate, hence 48 ticks per millisecond
        // with an engine at 16000 Hz.
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 48);
    }
}

TEST(OpusCodecTest, StereoEngineEncodesMonoAndReportsEngineSamples)
{
    auto encoder = make<OpusCodecEncoder>(16000, 2, 16000);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    ASSERT_NE(encoder->resampler(), nullptr);
    EXPECT_EQ(encoder->resampler()->outChannels(), 1);
    const std::vector<int16_t> pcm = toChannels(speech(16000), 2);
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    uint64_t samples = 0;
    // 20 ms at 16000 Hz is 320 samples per channel, 640 interleaved. encode() must report those
    // 640 engine samples, not the smaller mono count after the downmix.
    encoder->appendInput(pcm.data(), 640);
    EXPECT_GT(encoder->encode(out.data(), samples), 0u);
    EXPECT_EQ(samples, 640u);
    EXPECT_EQ(encoder->bufferedSamples(), 0u);
}

// Concealment takes its length from the last decoded frame, so the order of calls is the test:
// nothing before the first decode, one 320-sample frame after it, and nothing again once stop()
// has cleared that length.
TEST(OpusCodecTest, ConcealmentFollowsTheLastGoodFrame)
{
    auto encoder = make<OpusCodecEncoder>(16000, 1, 24000);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    const std::vector<Frame> frames = encodeAll(*encoder, speech(16000), 320);
    ASSERT_GT(frames.size(), 2u);

    auto decoder = make<OpusCodecDecoder>(16000, 1);
    ASSERT_TRUE(decoder->start());
    EXPECT_TRUE(decoder->supportsPlc());
    std::vector<int16_t> pcm(40000);
    EXPECT_EQ(decoder->generatePlc(pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->decode(frames[0].bytes.data(), frames[0].bytes.size(), pcm.data(), pcm.size()), 320);
    EXPECT_EQ(decoder->lastFrameSize(), 320);
    EXPECT_EQ(decoder->generatePlc(pcm.data(), pcm.size()), 320);
    // A capacity of 100 can't hold the 320-sample frame, so concealment gives nothing instead of a
    // shortened frame.
    EXPECT_EQ(decoder->generatePlc(pcm.data(), 100), 0);
    decoder->stop();
    EXPECT_EQ(decoder->lastFrameSize(), 0);
    EXPECT_EQ(decoder->generatePlc(pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->decode(frames[1].bytes.data(), frames[1].bytes.size(), pcm.data(), pcm.size()), 0);
}

TEST(RtpPacketDecodeTest, ADecoderFillsThePacketThroughTheInterface)
{
    auto encoder = make<G711Encoder>(16000, 1, G711Encoder::kAlaw);
    ASSERT_TRUE(encoder->start());
    const std::vector<Frame> frames = encodeAll(*encoder, speech(16000), 320);
    ASSERT_GT(frames.size(), 3u);
    RtpPacket packet;
    ASSERT_TRUE(packet.setPayload(0, frames[3].bytes.data(), frames[3].bytes.size()));
    ASSERT_TRUE(packet.buildHeader(8, false, 0x1234, 7, 640, nullptr, 0, 0));
    // The packet gets a plain pointer to this memory, so the vector must stay alive and keep its
    // size until decode() has run.
    std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    packet.setDecodeScratch(scratch.data());
    auto decoder = make<G711Decoder>(16000, 1, G711Encoder::kAlaw);
    ASSERT_TRUE(decoder->start());
    IDecoder* asInterface = decoder.get();
    // Only a positive count is required, because the decoder converts 8000 Hz to 16000 Hz and a
    // fresh resampler may hold back part of its output. The packet has to record the same count it
    // returns.
    const int64_t n = packet.decode(asInterface);
    EXPECT_GT(n, 0);
    EXPECT_EQ(packet.decodedCount(), static_cast<uint64_t>(n));
}

} // namespace

namespace
{

// Decodes every frame and lets out what the decoder's own resampler holds,
// so only the encoder decides how much of a stream comes back.
std::vector<int16_t> decodeWhole(IDecoder& decoder, const std::vector<Frame>& frames)
{
    std::vector<int16_t> pcm = decodeAll(decoder, frames);
    // The flush must come after the last frame, since it ends the stream for the resampler.
    // Decoders without a resampler skip this and return just what they decoded.
    if (AudioUtils::Resampler* converter = decoder.resampler(); converter != nullptr && converter->flush()) {
        std::vector<int16_t> tail(converter->pending());
        // pending() sizes the buffer and take() says how many samples it really wrote, so the tail
        // is cut to that before it is appended.
        tail.resize(converter->take(tail.data(), tail.size()));
        pcm.insert(pcm.end(), tail.begin(), tail.end());
    }
    return pcm;
}

} // namespace

TEST(EncoderDrainTest, AStreamsLastPartFrameAndResamplerReachAreEncoded)
{
    // A 16 kHz engine: every codec here converts, 16 kHz to 8 kHz or to
    // 48 kHz.  4873 samples (304.6 ms) end in no framing's whole frame.
    const size_t fed = 4873;
    std::vector<int16_t> tone(fed);
    for (size_t i = 0; i < fed; ++i)
        tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    // Owns its codecs through unique_ptr and can't be copied, which is why the loop below takes
    // each case by reference.
    struct Case
    {
        const char* name;
        std::unique_ptr<IEncoder> encoder;
        std::unique_ptr<IDecoder> decoder;
        uint16_t framingMs;
    };
    Case cases[] = {
        {"PCMU 20 ms", make<G711Encoder>(16000, 1, G711Encoder::kUlaw), make<G711Decoder>(16000, 1, G711Encoder::kUlaw),
         20},
        {"PCMU 60 ms", make<G711Encoder>(16000, 1, G711Encoder::kUlaw), make<G711Decoder>(16000, 1, G711Encoder::kUlaw),
         60},
        {"Opus 20 ms", make<OpusCodecEncoder>(16000, 1, 24000), make<OpusCodecDecoder>(16000, 1), 20},
        {"Opus 60 ms", make<OpusCodecEncoder>(16000, 1, 24000), make<OpusCodecDecoder>(16000, 1), 60},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.encoder->setFramingMs(c.framingMs);
        ASSERT_TRUE(c.encoder->start());
        ASSERT_TRUE(c.decoder->start());
        std::vector<Frame> frames = encodeAll(*c.encoder, tone, 160);
        // Called once all the input is in, so that the part frame and what the resampler still
        // holds become encodable. It writes no payload itself: the loop below collects frames
        // until encode() returns 0.
        ASSERT_TRUE(c.encoder->drainInput());
        std::vector<uint8_t> out(c.encoder->getMaxEncodedBytes());
        for (;;) {
            Frame f;
            const size_t bytes = c.encoder->encode(out.data(), f.samples);
            if (bytes == 0)
                break;
            f.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes));
            frames.push_back(std::move(f));
        }
        c.encoder->reset();
        // Whole frames, the last one padded: no fewer than the burst needs
        // and not one more.
        const size_t frame = size_t(16) * c.framingMs;
        // Rounds up to whole frames, with 16 samples per millisecond: at 20 ms (4873 + 319) / 320
        // = 16, at 60 ms (4873 + 959) / 960 = 6. An extra frame of pure padding would fail here.
        EXPECT_EQ(frames.size(), (fed + frame - 1) / frame);
        EXPECT_EQ(c.encoder->bufferedSamples(), 0u);
        // The threshold of 2000 is a quarter of the tone's amplitude of 8000, which keeps the
        // silent padding of the last frame out of the measured length.
        const size_t heard = TestSupport::toneExtent(decodeWhole(*c.decoder, frames), 2000);
        // The tone's last half period may fall below the threshold.
        EXPECT_GE(heard + 24, fed);
        // Half a period of 440 Hz at 16000 Hz is about 18 samples, so 24 covers it in both
        // directions. The upper limit catches padding that isn't silent: at 60 ms the six frames
        // span 5760 samples, 887 more than were fed.
        EXPECT_LT(heard, fed + 24);
    }
}
