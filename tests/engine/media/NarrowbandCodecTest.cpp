// What AMR-NB, Speex and G.729 do beyond the common suite: their payload
// layouts, framing rules, discontinuous transmission, creation logs, what
// the registry hands each name, and the payloads their decoders refuse
// (status 1, nothing written) rather than read or write past a buffer.
#include "engine/media/AmrNbCodec.hpp"
#include "engine/media/G729Codec.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/media/SpeexNbCodec.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace CodecTestSupport;

class NarrowbandCodecTest : public ::testing::Test
{
protected:
    NarrowbandCodecTest() { registry.loadMap(RtpPayloadManager::builtInRtpMap()); }

    std::unique_ptr<IEncoder> encoder(const char* name, uint16_t framingMs, bool dtx = false, int32_t rate = 8000,
                                      int32_t channels = 1)
    {
        registry.setAudioFormat(rate, channels);
        std::unique_ptr<IEncoder> e(registry.createEncoderByName(name, dtx));
        if (e) {
            e->setFramingMs(framingMs);
            e->setBlockCount(0);
        }
        return e;
    }

    std::unique_ptr<IDecoder> decoder(const char* name, int32_t rate = 8000, int32_t channels = 1)
    {
        registry.setAudioFormat(rate, channels);
        std::unique_ptr<IDecoder> d(registry.createDecoderByName(name));
        if (d && !d->start()) {
            d.reset();
        }
        return d;
    }

    // Decodes into a buffer of capacity samples followed by a guard that must
    // stay untouched; returns the count and checks the status.
    static int64_t decodeGuarded(IDecoder& d, const std::vector<uint8_t>& payload, size_t capacity)
    {
        constexpr int16_t kSentinel = 0x1357;
        std::vector<int16_t> pcm(capacity + 64, kSentinel);
        const int64_t n = d.decode(payload.data(), payload.size(), pcm.data(), capacity);
        for (size_t i = capacity; i < pcm.size(); ++i) {
            if (pcm[i] != kSentinel) {
                ADD_FAILURE() << "wrote past the buffer at " << i;
                break;
            }
        }
        return n;
    }

    RtpPayloadManager registry{nullptr};
};

TEST_F(NarrowbandCodecTest, TheRegistryHandsEachNameItsCodec)
{
    const char* amrNames[8] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                               "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    for (int32_t mode = 0; mode < 8; ++mode) {
        auto e = encoder(amrNames[mode], 20, mode % 2 == 1);
        auto* amr = dynamic_cast<AmrNbEncoder*>(e.get());
        ASSERT_NE(amr, nullptr) << amrNames[mode];
        EXPECT_EQ(amr->mode(), mode);
        EXPECT_EQ(amr->dtx(), mode % 2 == 1);
        EXPECT_EQ(e->getRtpPayloadType(), 122);
        EXPECT_EQ(e->getRtpTsMultiplier(), 8);
    }
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(decoder("ctAmrNb4750").get()), nullptr);
    std::unique_ptr<IDecoder> by122(registry.createDecoderForPayloadType(122));
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(by122.get()), nullptr);

    auto speex = encoder("ctSpxNb11000", 20);
    EXPECT_NE(dynamic_cast<SpeexNbEncoder*>(speex.get()), nullptr);
    EXPECT_EQ(speex->getRtpPayloadType(), 97);
    std::unique_ptr<IDecoder> by97(registry.createDecoderForPayloadType(97));
    EXPECT_NE(dynamic_cast<SpeexNbDecoder*>(by97.get()), nullptr);

    auto g729 = encoder("ctG729a", 20);
    EXPECT_NE(dynamic_cast<G729Encoder*>(g729.get()), nullptr);
    EXPECT_EQ(g729->getRtpPayloadType(), 18);
    std::unique_ptr<IDecoder> by18(registry.createDecoderForPayloadType(18));
    EXPECT_NE(dynamic_cast<G729Decoder*>(by18.get()), nullptr);
}

TEST_F(NarrowbandCodecTest, AmrPayloadsAreTheOctetAlignedSingleFrameForm)
{
    auto e = encoder("ctAmrNb12200", 60);
    ASSERT_TRUE(e && e->start());
    EXPECT_EQ(e->getFramingMs(), 20) << "AMR-NB keeps 20 ms whatever it is given";
    EXPECT_DOUBLE_EQ(e->getTxIntervalMs(), 20.0);
    const std::vector<Frame> frames = encodeAll(*e, speech(8000), 160);
    ASSERT_EQ(frames.size(), speech(8000).size() / 160);
    for (const Frame& f : frames) {
        ASSERT_EQ(f.bytes.size(), 33u);
        EXPECT_EQ(f.bytes[0], 0xF0) << "no mode request";
        EXPECT_EQ(f.bytes[1], 0x3C) << "frame type 7 with the quality bit";
        EXPECT_EQ(f.samples, 160u);
    }

    // With and without the mode-request byte: the same speech.
    auto withByte = decoder("ctAmrNb4750");
    auto without = decoder("ctAmrNb4750");
    std::vector<int16_t> a(160), b(160);
    for (const Frame& f : frames) {
        const std::vector<uint8_t> bare(f.bytes.begin() + 1, f.bytes.end());
        ASSERT_EQ(withByte->decode(f.bytes.data(), f.bytes.size(), a.data(), a.size()), 160);
        ASSERT_EQ(without->decode(bare.data(), bare.size(), b.data(), b.size()), 160);
        ASSERT_EQ(a, b);
    }

    // A peer asking us for a mode (0 to 7 in the top four bits) instead of
    // no request: the same speech again, at both ends of the rate table.
    auto slow = encoder("ctAmrNb4750", 20);
    ASSERT_TRUE(slow && slow->start());
    const std::vector<Frame> slowFrames = encodeAll(*slow, speech(8000), 160);
    for (const std::vector<Frame>* sent : {&frames, &slowFrames}) {
        for (uint8_t mode = 0; mode <= 7; ++mode) {
            SCOPED_TRACE(testing::Message() << sent->front().bytes.size() << " bytes, mode request " << int(mode));
            auto reference = decoder("ctAmrNb12200");
            auto requested = decoder("ctAmrNb12200");
            for (const Frame& f : *sent) {
                std::vector<uint8_t> asked = f.bytes;
                asked[0] = static_cast<uint8_t>(mode << 4);
                ASSERT_EQ(reference->decode(f.bytes.data(), f.bytes.size(), a.data(), a.size()), 160);
                ASSERT_EQ(requested->decode(asked.data(), asked.size(), b.data(), b.size()), 160);
                ASSERT_EQ(a, b);
            }
        }
    }
}

TEST_F(NarrowbandCodecTest, AmrDiscontinuousTransmissionSendsSilenceDescriptorsAndNoData)
{
    auto e = encoder("ctAmrNb7950", 20, true);
    ASSERT_TRUE(e && e->start());
    // Speech, then two seconds of silence.
    std::vector<int16_t> pcm = speech(8000);
    pcm.resize(pcm.size() + 16000, 0);
    const std::vector<Frame> frames = encodeAll(*e, pcm, 80);
    ASSERT_EQ(frames.size(), pcm.size() / 160);
    size_t sid = 0, noData = 0;
    auto d = decoder("ctAmrNb7950");
    std::vector<int16_t> out(160);
    for (const Frame& f : frames) {
        ASSERT_EQ(f.bytes[0], 0xF0);
        const unsigned type = (f.bytes[1] >> 3) & 0x0F;
        if (f.bytes.size() == 7) {
            EXPECT_EQ(type, 8u) << "a silence descriptor";
            ++sid;
        } else if (f.bytes.size() == 2) {
            EXPECT_EQ(type, 15u) << "no data";
            ++noData;
        } else {
            EXPECT_EQ(f.bytes.size(), 22u);
        }
        // Every one of them decodes to a frame (comfort noise in the gaps).
        ASSERT_EQ(d->decode(f.bytes.data(), f.bytes.size(), out.data(), out.size()), 160);
        ASSERT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusOk);
    }
    EXPECT_GT(sid, 1u);
    EXPECT_GT(noData, 50u);
}

TEST_F(NarrowbandCodecTest, AmrPayloadsShorterThanTheirFrameOrOfReservedTypesAreRefused)
{
    auto d = decoder("ctAmrNb12200");
    ASSERT_TRUE(d);
    struct Case
    {
        unsigned frameType;
        size_t bytes;  // the frame with its header byte
    };
    const Case sizes[] = {{0, 13}, {1, 14}, {2, 16}, {3, 18}, {4, 20}, {5, 21}, {6, 27}, {7, 32}, {8, 6}, {15, 1}};
    for (const Case& c : sizes) {
        SCOPED_TRACE(c.frameType);
        EXPECT_EQ(AmrNb::storageFrameBytes(c.frameType), c.bytes);
        for (const bool modeRequest : {false, true}) {
            std::vector<uint8_t> payload;
            if (modeRequest) {
                payload.push_back(0xF0);
            }
            payload.push_back(static_cast<uint8_t>((c.frameType << 3) | 0x04));
            payload.resize(payload.size() + c.bytes - 1, 0x55);
            // Exactly its size (in a block of its own, so ASan sees a read
            // past it): a frame.  One byte short: refused.
            EXPECT_EQ(decodeGuarded(*d, payload, 160), 160);
            EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusOk);
            payload.pop_back();
            if (c.bytes > 1) {
                EXPECT_EQ(decodeGuarded(*d, payload, 160), 0);
                EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
            }
        }
    }
    // Reserved frame types, even with room to spare; a bare 0xF0; nothing.
    for (unsigned type = 9; type <= 14; ++type) {
        const std::vector<uint8_t> payload(40, static_cast<uint8_t>((type << 3) | 0x04));
        EXPECT_EQ(decodeGuarded(*d, payload, 160), 0) << type;
        EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
    }
    for (const std::vector<uint8_t>& payload : {std::vector<uint8_t>{0xF0}, std::vector<uint8_t>{}}) {
        EXPECT_EQ(decodeGuarded(*d, payload, 160), 0);
        EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
    }
    // A table of contents of several frames (top bit: another entry
    // follows): two 12.2 kbit/s frames and a no-data entry, then 2 × 31
    // bytes of speech.  Every listed frame must be there and fit; a table
    // that never ends or lists a reserved type is refused whole.
    std::vector<uint8_t> run = {0xF0, 0xBC, 0xBC, 0x7C};
    run.resize(run.size() + 62, 0x55);
    std::vector<uint8_t> reservedInRun = run;
    reservedInRun[2] = 0xCC;
    const std::vector<uint8_t> endless = {0xF0, 0xBC, 0xBC, 0xBC};
    struct RunCase
    {
        const std::vector<uint8_t>* payload;
        size_t cut;
        size_t capacity;
        int64_t samples;
    };
    const RunCase runs[] = {{&run, 0, 480, 480},          {&run, 0, 479, 0}, {&run, 1, 40000, 0},
                            {&reservedInRun, 0, 40000, 0}, {&endless, 0, 40000, 0}};
    for (const RunCase& c : runs) {
        SCOPED_TRACE(c.payload->size() - c.cut);
        const std::vector<uint8_t> payload(c.payload->begin(), c.payload->end() - static_cast<std::ptrdiff_t>(c.cut));
        EXPECT_EQ(decodeGuarded(*d, payload, c.capacity), c.samples);
        EXPECT_EQ(d->getLastDecodeStatus(), c.samples > 0 ? IDecoder::kStatusOk : IDecoder::kStatusCodecFailed);
    }
    // A frame that does not fit the buffer.
    std::vector<uint8_t> nodata = {0xF0, 0x7C};
    EXPECT_EQ(decodeGuarded(*d, nodata, 159), 0);
    EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
}

TEST_F(NarrowbandCodecTest, SpeexPacksFramingDividedByTwentyFramesPerPayload)
{
    CapturingLogger log;
    auto e = encoder("ctSpxNb8000", 60, true);
    ASSERT_TRUE(e && e->start());
    EXPECT_EQ(log.countContaining("SpeexNbEncoder", "vbr=0, dtx=1"), 1u);
    auto plain = encoder("ctSpxNb8000", 20, false);
    ASSERT_TRUE(plain && plain->start());
    EXPECT_EQ(log.countContaining("SpeexNbEncoder", "sr=8000, br=8000, vbr=0, dtx=0, cx="), 1u);

    const std::vector<Frame> frames = encodeAll(*e, speech(8000), 160);
    ASSERT_EQ(frames.size(), speech(8000).size() / 480);
    auto d = decoder("ctSpxNb2150");
    std::vector<int16_t> out(40000);
    for (const Frame& f : frames) {
        EXPECT_EQ(f.samples, 480u);
        EXPECT_EQ(d->decode(f.bytes.data(), f.bytes.size(), out.data(), out.size()), 480);
    }

    // Other framings: multiples of 20 stay, anything else is 20.
    const std::pair<uint16_t, uint16_t> framings[] = {{0, 0}, {20, 20}, {40, 40}, {30, 20}, {25, 20}, {10, 20}};
    for (const auto& [given, kept] : framings) {
        auto other = encoder("ctSpxNb8000", given);
        EXPECT_EQ(other->getFramingMs(), kept) << given;
    }
}

TEST_F(NarrowbandCodecTest, SpeexTwoFramePayloadDecodesToTwoFramesEvenWithRoomForTwoOnly)
{
    // At 2150 bit/s two frames are 86 bits: the payload ends in the packer's
    // terminator bits, which are not a third frame.
    auto e = encoder("ctSpxNb2150", 40);
    ASSERT_TRUE(e && e->start());
    const std::vector<Frame> frames = encodeAll(*e, speech(8000), 320);
    ASSERT_FALSE(frames.empty());
    auto d = decoder("ctSpxNb2150");
    for (const Frame& f : frames) {
        ASSERT_EQ(f.bytes.size(), 11u);
        ASSERT_EQ(decodeGuarded(*d, f.bytes, 320), 320);
        ASSERT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusOk);
    }
    EXPECT_EQ(decodeGuarded(*d, frames[0].bytes, 319), 0);
    EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
}

TEST_F(NarrowbandCodecTest, SpeexAndG729PayloadsLargerThanTheBufferAreRefusedWhole)
{
    // 8000 bit/s Speex frames are 20 whole bytes and G.729 frames 10, so
    // payloads can be joined into one of 200 frames: 32000 samples at
    // 8000 Hz, 128000 at 16000 Hz stereo.
    struct Case
    {
        const char* name;
        size_t samplesPerFrame;
    };
    for (const Case& c : {Case{"ctSpxNb8000", 160}, Case{"ctG729a", 80}}) {
        SCOPED_TRACE(c.name);
        auto e = encoder(c.name, 20);
        ASSERT_TRUE(e && e->start());
        std::vector<uint8_t> joined;
        for (const Frame& f : encodeAll(*e, speech(8000), 160)) {
            joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
        }
        const size_t frames = c.samplesPerFrame == 160 ? joined.size() / 20 : joined.size() / 10;
        ASSERT_GE(frames * c.samplesPerFrame, 20000u);
        const size_t samples = frames * c.samplesPerFrame;

        auto narrow = decoder(c.name);
        EXPECT_EQ(decodeGuarded(*narrow, joined, 40000), static_cast<int64_t>(samples));
        EXPECT_EQ(narrow->getLastDecodeStatus(), IDecoder::kStatusOk);
        EXPECT_EQ(decodeGuarded(*narrow, joined, samples - 1), 0);
        EXPECT_EQ(narrow->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);

        // Counted after the conversion: fits at 8000 Hz, not at 16000 Hz stereo.
        auto wide = decoder(c.name, 16000, 2);
        EXPECT_EQ(decodeGuarded(*wide, joined, 40000), 0);
        EXPECT_EQ(wide->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
        // And the decoder still works.
        const std::vector<uint8_t> one(joined.begin(), joined.begin() + (c.samplesPerFrame == 160 ? 20 : 20));
        EXPECT_GT(decodeGuarded(*wide, one, 40000), 0);
    }
}

TEST_F(NarrowbandCodecTest, SpeexRefusesAFramingWhoseFramesWouldBeCut)
{
    // 492 bits a frame at 24600 bit/s: eight frames (492 bytes) fit the
    // 512-byte payload, nine would not.
    struct Case
    {
        const char* name;
        uint16_t framingMs;
        bool starts;
    };
    const Case cases[] = {{"ctSpxNb24600", 160, true},  {"ctSpxNb24600", 180, false},
                          {"ctSpxNb2150", 1900, true},  {"ctSpxNb2150", 1920, false},
                          {"ctSpxNb8000", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.framingMs));
        auto e = encoder(c.name, c.framingMs);
        ASSERT_EQ(e->getFramingMs(), c.framingMs);
        ASSERT_EQ(e->start(), c.starts);
        if (!c.starts || c.framingMs == 0) {
            continue;
        }
        // The largest framing that starts sends every frame whole.
        const std::vector<Frame> frames = encodeAll(*e, speech(8000), 160);
        ASSERT_FALSE(frames.empty());
        auto d = decoder(c.name);
        const size_t samples = static_cast<size_t>(c.framingMs / 20) * 160;
        for (const Frame& f : frames) {
            ASSERT_LE(f.bytes.size(), 512u);
            ASSERT_EQ(decodeGuarded(*d, f.bytes, 40000), static_cast<int64_t>(samples));
        }
    }
}

TEST_F(NarrowbandCodecTest, G729FramingAndPayloads)
{
    CapturingLogger log;
    auto e = encoder("ctG729a", 40);
    ASSERT_TRUE(e && e->start());
    std::vector<int16_t> pcm = speech(8000);
    pcm.resize(320);
    std::vector<uint8_t> out(e->getMaxEncodedBytes());
    uint64_t samples = 0;
    e->appendInput(pcm.data(), 319);
    EXPECT_EQ(e->encode(out.data(), samples), 0u);
    e->appendInput(pcm.data() + 319, 1);
    EXPECT_EQ(e->encode(out.data(), samples), 40u);
    EXPECT_EQ(samples, 320u);
    EXPECT_EQ(e->bufferedSamples(), 0u);
    EXPECT_EQ(log.count(ILogger::Level::warning, "G729Encoder", ""), 0u);

    auto thirty = encoder("ctG729a", 30);
    EXPECT_EQ(thirty->getFramingMs(), 20);
    EXPECT_EQ(log.countContaining("G729Encoder", "framingMs is not a multiple of 20 - defaulting to 20"), 1u);
    EXPECT_EQ(encoder("ctG729a", 60)->getFramingMs(), 60);

    // 25 bytes: two frames, five bytes ignored.  2 bytes (a comfort-noise
    // frame): nothing.
    auto d = decoder("ctG729a");
    std::vector<uint8_t> payload(out.begin(), out.begin() + 25);
    EXPECT_EQ(decodeGuarded(*d, payload, 40000), 160);
    EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusOk);
    payload.resize(2);
    EXPECT_EQ(decodeGuarded(*d, payload, 40000), 0);
    EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
}

TEST_F(NarrowbandCodecTest, SixteenKilohertzEnginesConvertAWholeFrameBeforeCoding)
{
    // 20 ms of 16 kHz mono is 320 samples, coded as 160 at 8 kHz.
    for (const char* name : {"ctG729a", "ctAmrNb12200", "ctSpxNb15000"}) {
        SCOPED_TRACE(name);
        auto e = encoder(name, 20, false, 16000, 1);
        ASSERT_TRUE(e && e->start());
        EXPECT_EQ(e->inputFrameSamples(), 320u);
        EXPECT_EQ(e->codecFrameSamples(), 160u);
        const std::vector<Frame> frames = encodeAll(*e, speech(16000), 320);
        ASSERT_GE(frames.size() + 1, speech(16000).size() / 320);
        for (const Frame& f : frames) {
            ASSERT_EQ(f.samples, 160u);
        }
        // Past the converter's start-up, each frame comes back as 320.
        auto d = decoder(name, 16000, 1);
        std::vector<int16_t> out(40000);
        int64_t last = 0;
        for (size_t i = 0; i < 6; ++i) {
            last = d->decode(frames[i].bytes.data(), frames[i].bytes.size(), out.data(), out.size());
        }
        EXPECT_EQ(last, 320);
    }
}

TEST_F(NarrowbandCodecTest, StopReleasesAndStartReopens)
{
    CapturingLogger log;
    for (const char* name : {"ctAmrNb5900", "ctSpxNb5950", "ctG729a"}) {
        SCOPED_TRACE(name);
        auto e = encoder(name, 20);
        auto d = decoder(name);
        ASSERT_TRUE(e && d && e->start());
        e->stop();
        d->stop();
        std::vector<uint8_t> out(e->getMaxEncodedBytes());
        uint64_t samples = 0;
        std::vector<int16_t> pcm(160, 1000);
        e->appendInput(pcm.data(), pcm.size());
        EXPECT_EQ(e->encode(out.data(), samples), 0u) << "no state, no output";
        const std::vector<uint8_t> payload(20, 0x11);
        EXPECT_EQ(decodeGuarded(*d, payload, 40000), 0);
        EXPECT_EQ(d->getLastDecodeStatus(), IDecoder::kStatusCodecFailed);
        ASSERT_TRUE(e->start() && d->start());
        EXPECT_GT(e->encode(out.data(), samples), 0u);
    }
    // Once by stop, once more by the destructor after the restart.
    EXPECT_EQ(log.countContaining("destroyed encoder"), 6u);
    EXPECT_EQ(log.countContaining("destroyed decoder"), 6u);
}

} // namespace
