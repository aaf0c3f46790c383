// The end of a transmission from a host-fed microphone: the host writes its
// last block and ends the transmission at once, as the daemon does after the
// last block of a translated reply.  Every sample it wrote must leave in the
// RTP stream, the last part-frame padded with silence, for every codec and
// framing a group transmits with.
#include "engine/media/IDecoder.hpp"
#include "tests/support/SpeechMeasures.hpp"
#include "tests/engine/groups/FloodTestSupport.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace GroupTest;

namespace
{

// A 440 Hz tone of `count` samples at the engine's rate.
std::vector<int16_t> toneBurst(size_t count)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / TestEngine::kRate));
    return out;
}

struct TailCase
{
    const char* name;
    int32_t codec;
    uint16_t framingMs;   // asked for
    uint16_t sentMs;      // what the codec frames with (AMR-NB keeps 20 ms)
    uint32_t clockRate;   // of the RTP timestamps
    size_t onsetSamples;  // how late the decoded tone reaches the threshold
};

// What one transmission of a burst put on the wire.
struct Heard
{
    size_t audioPackets = 0;
    size_t trailers = 0;
    size_t coveredSamples = 0;  // engine-rate samples the audio packets' timestamps span
    size_t toneSamples = 0;     // decoded: first to last sample of the tone, inclusive
    bool timestampsContinuous = true;
};

class GroupTxTailTest : public ::testing::TestWithParam<TailCase>
{
protected:
    // Writes the burst in the daemon's 80-sample blocks (the last one short)
    // and ends the transmission right after the last write.  queued: each
    // write and the end are posted to the main queue in the host's order, as
    // the engine's write and end functions post them, all before the first
    // runs.
    Heard transmit(const std::vector<int16_t>& burst, bool queued)
    {
        const TailCase& c = GetParam();
        auto config = engine.talkGroup(9300, "{tail}", c.codec);
        config.txAudio.framingMs = c.framingMs;
        config.txAudio.resolvedCodecKey = engine.codecs.resolveKey(c.codec, "");
        auto group = engine.joinedTalkGroup(config);
        EXPECT_TRUE(group);
        bool started = false;
        engine.onQueue([&] { started = group->beginTx(1, 0); });
        EXPECT_TRUE(started);
        engine.takeSent();
        if (queued) {
            std::promise<void> release = blockQueue(engine.queue);
            for (size_t at = 0; at < burst.size(); at += 80) {
                const size_t n = std::min<size_t>(80, burst.size() - at);
                engine.queue.submit("audioDeviceWriteBuffer",
                                    [&, at, n] { engine.microphone->writeBuffer(burst.data() + at, n); });
            }
            engine.queue.submit("endGroupTx", [&] { group->endTx(2); });
            release.set_value();
        } else {
            for (size_t at = 0; at < burst.size(); at += 80) {
                const size_t n = std::min<size_t>(80, burst.size() - at);
                engine.microphone->writeBuffer(burst.data() + at, n);
            }
            engine.onQueue([&] { group->endTx(2); });
        }
        engine.drain();
        return measure(parseSent(engine.takeSent()));
    }

    Heard measure(const std::vector<Sent>& sent)
    {
        const TailCase& c = GetParam();
        Heard heard;
        std::unique_ptr<IDecoder> decoder(engine.codecs.createDecoder(engine.codecs.resolveKey(c.codec, "")));
        EXPECT_TRUE(decoder);
        decoder->start();
        std::vector<int16_t> decoded;
        std::vector<int16_t> block(40000);
        bool first = true;
        uint32_t firstTs = 0;
        uint32_t nextTs = 0;
        uint32_t lastTs = 0;
        for (const Sent& s : sent) {
            if (!s.isRtp || s.isRanger())
                continue;
            if (s.payload.empty()) {
                heard.trailers += 1;
                lastTs = s.rtp.timestamp;
                continue;
            }
            if (first) {
                firstTs = s.rtp.timestamp;
                first = false;
            } else if (s.rtp.timestamp != nextTs) {
                heard.timestampsContinuous = false;
            }
            heard.audioPackets += 1;
            const int64_t n = decoder->decode(s.payload.data(), s.payload.size(), block.data(), block.size());
            if (n > 0)
                decoded.insert(decoded.end(), block.begin(), block.begin() + n);
            // The next packet's timestamp follows from this one's frame.
            nextTs = s.rtp.timestamp + c.clockRate * c.sentMs / 1000;
        }
        decoder->stop();
        if (!first && heard.trailers > 0)
            heard.coveredSamples = size_t(uint64_t(lastTs - firstTs) * TestEngine::kRate / c.clockRate);
        // The tone's extent in what a receiver plays: codec delay moves both
        // ends alike, so their distance is what was heard of the burst.
        heard.toneSamples = TestSupport::toneExtent(decoded, 2000);
        return heard;
    }

    TxEngine engine;
};

// A tone burst of 304.6 ms (no framing divides it, and the last write is 37
// samples) must leave whole, in whole frames, the last one padded.
void expectWholeBurst(const TailCase& c, bool queued, const std::function<Heard(const std::vector<int16_t>&, bool)>& transmit)
{
    const size_t fed = 2437;
    const size_t frame = size_t(TestEngine::kRate) * c.sentMs / 1000;
    const Heard heard = transmit(toneBurst(fed), queued);
    std::printf("%s: fed %zu, packets %zu, covered %zu, tone heard %zu samples\n", c.name, fed, heard.audioPackets,
                heard.coveredSamples, heard.toneSamples);
    EXPECT_EQ(heard.trailers, 5u);
    EXPECT_TRUE(heard.timestampsContinuous);
    // Whole frames, the last one padded: the stream covers the burst and
    // less than one frame more.
    EXPECT_GE(heard.coveredSamples, fed);
    EXPECT_LT(heard.coveredSamples, fed + frame);
    EXPECT_EQ(heard.audioPackets, (fed + frame - 1) / frame);
    // The tone's last half period may fall below the threshold, and a lossy
    // codec brings the tone in late (AMR-NB over its first 5 ms subframe).
    EXPECT_GE(heard.toneSamples + 10 + c.onsetSamples, fed);
}

TEST_P(GroupTxTailTest, EveryWrittenSampleLeavesBeforeTheTrailer)
{
    expectWholeBurst(GetParam(), false, [this](const std::vector<int16_t>& burst, bool queued) {
        return transmit(burst, queued);
    });
}

// The engine posts each write of the host and its end of the transmission to
// the main queue in the order of the calls: a write must reach the encoder
// before the end that was queued after it.
TEST_P(GroupTxTailTest, EveryQueuedWriteLeavesBeforeTheEndQueuedAfterIt)
{
    expectWholeBurst(GetParam(), true, [this](const std::vector<int16_t>& burst, bool queued) {
        return transmit(burst, queued);
    });
}

INSTANTIATE_TEST_SUITE_P(Codecs, GroupTxTailTest,
                         ::testing::Values(TailCase{"PCMU 20 ms", 1, 20, 20, 8000, 0}, TailCase{"PCMU 60 ms", 1, 60, 60, 8000, 0},
                                           TailCase{"Opus 20 ms", 29, 20, 20, 48000, 8},
                                           TailCase{"Opus 60 ms", 29, 60, 60, 48000, 8},
                                           TailCase{"AMR-NB 20 ms", 17, 20, 20, 8000, 40},
                                           TailCase{"AMR-NB 60 ms", 17, 60, 20, 8000, 40},
                                           TailCase{"Speex 20 ms", 36, 20, 20, 8000, 8},
                                           TailCase{"Speex 60 ms", 36, 60, 60, 8000, 8}),
                         [](const ::testing::TestParamInfo<TailCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
