// The talker's inbound processor with real codecs from the registry (PCM,
// G.711 and Opus), a pool of real RTP packets, a group stand-in that records
// what it is told, and a simulated clock.
#include "engine/audio/Resampler.hpp"
#include "engine/audio/WatermarkExtractor.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/media/OpusCodec.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/utils/Env.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/engine/media/LoopbackUdp.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Profile = ConfigurationObjects::RtpProfile;

class FakeClock : public HighResolutionTimer::Clock
{
public:
    int64_t nowNs() override { return static_cast<int64_t>(ms) * 1000000; }
    int sleepNs(int64_t, int64_t*) override { return 0; }
    uint64_t ms = 1000000;
};

// The engine's RTP packet pool with its shared decode scratch.
class PacketPool : public IPooledPacket::IAllocator
{
public:
    PacketPool() : _scratch(RtpPacket::kDecodeScratchSamples) {}
    IPooledPacket* allocatePacket(int type) override
    {
        if (type != IPooledPacket::kTypeRtp || refuse) {
            return nullptr;
        }
        auto* packet = _pool.get();
        if (packet != nullptr) {
            packet->setDecodeScratch(_scratch.data());
        }
        return packet;
    }
    uint64_t active()
    {
        PoolStats stats;
        _pool.getStats(stats);
        return stats.activeObjects;
    }
    bool refuse = false;

private:
    std::vector<int16_t> _scratch;
    ThreadsafeObjectPool<RtpPacket> _pool;
};

class RecordingEvent : public IRxTimelineEvent
{
public:
    explicit RecordingEvent(std::vector<std::string>& log) : _log(log) {}
    void setFlags(uint16_t flags) override { _log.push_back("flags " + std::to_string(flags)); }
    void setPriority(uint8_t priority) override { _log.push_back("priority " + std::to_string(priority)); }
    void setAlias(const std::string& alias) override { _log.push_back("alias '" + alias + "'"); }
    void setNodeId(const std::string& nodeId) override { _log.push_back("node " + nodeId); }
    void setTxId(uint32_t txId) override { _log.push_back("txid " + std::to_string(txId)); }
    void notifyStarted() override { _log.push_back("started"); }
    void notifyUpdated() override { _log.push_back("updated"); }
    void addAudio(const int16_t* samples, size_t count) override
    {
        audio += count;
        recorded.insert(recorded.end(), samples, samples + count);
    }
    void end() override { _log.push_back("end"); }
    void release() override
    {
        _log.push_back("release");
        delete this;
    }
    static inline size_t audio = 0;
    static inline std::vector<int16_t> recorded;

private:
    std::vector<std::string>& _log;
};

class FakeGroup : public IInboundRtpProcessorOwner
{
public:
    bool isSourceIgnored(const TalkerIdentity& talker) override
    {
        ++ignoreChecks;
        return !ignoredAlias.empty() && talker.aliasText() == ignoredAlias;
    }
    uint16_t translateRxPayloadType(uint16_t payloadType) override
    {
        return payloadType == 96 ? 99 : payloadType;  // the group maps 96 to PCM
    }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const uint8_t* body, size_t length) override
    {
        extensions.emplace_back(body, body + length);
    }
    void onAudioPolled(InboundRtpProcessor&, const int16_t*, size_t count) override { polledForwarded += count; }
    bool getTalkerAudioSettings(InboundRtpProcessor&, bool* muted, int32_t* left, int32_t* right,
                                int32_t* gain) override
    {
        if (muted != nullptr) {
            *muted = true;
        }
        if (left != nullptr) {
            *left = 40;
        }
        if (right != nullptr) {
            *right = 60;
        }
        if (gain != nullptr) {
            *gain = 0;
        }
        return true;
    }
    IRxTimelineEvent* createRxTimelineEvent() override
    {
        if (!keepsTimeline) {
            return nullptr;
        }
        timeline.push_back("create");
        return new RecordingEvent(timeline);
    }
    void onInboundRtpProcessorDrained(uint32_t ssrc) override { drained.push_back(ssrc); }

    std::string ignoredAlias;
    size_t ignoreChecks = 0;
    bool keepsTimeline = false;
    std::vector<std::string> timeline;
    std::vector<Bytes> extensions;
    size_t polledForwarded = 0;
    std::vector<uint32_t> drained;
};

// A datagram: header, optional 0x0778 extension body, payload.
Bytes datagram(uint8_t pt, uint16_t seq, uint32_t ts, const Bytes& payload, const Bytes& ext = {},
               bool marker = false, uint32_t ssrc = 0x1A2B)
{
    RtpPacket packet;
    packet.setPayload(ext.size(), payload.data(), payload.size());
    packet.buildHeader(pt, marker, ssrc, seq, ts, ext.empty() ? nullptr : ext.data(), ext.size(),
                       RtpHeaderExtension::kProfile);
    return Bytes(packet.data(), packet.data() + packet.size());
}

// 20 ms of 8 kHz PCM (payload type 99), every sample = value.
Bytes pcm(int16_t value, size_t samples = 160)
{
    std::vector<int16_t> s(samples, value);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(bytes, bytes + samples * 2);
}

Bytes extension(uint16_t flags, uint8_t priority, const char* alias = nullptr, uint16_t tag = 0, uint32_t txId = 0)
{
    uint8_t field[16] = {};
    if (alias != nullptr) {
        RtpHeaderExtension::prepareAliasField(alias, false, 0, field);
    }
    const uint8_t extFlags = RtpHeaderExtension::extensionFlagsFor(alias != nullptr, false, tag, txId);
    uint8_t body[44] = {};
    const size_t n = RtpHeaderExtension::write(flags, priority, extFlags, body, field, nullptr, tag, txId);
    return Bytes(body, body + n);
}

class InboundRtpProcessorTest : public ::testing::Test
{
protected:
    InboundRtpProcessorTest()
    {
        codecs.setAudioFormat(8000, 1);
        codecs.loadMap(RtpPayloadManager::builtInRtpMap());
        profile.jitterMinMs = 20;
        context.owner = &group;
        context.allocator = &pool;
        context.codecs = &codecs;
        context.clock = &clock;
    }

    std::unique_ptr<InboundRtpProcessor> make(uint32_t ssrc = 0x1A2B)
    {
        return std::make_unique<InboundRtpProcessor>(context, ssrc, profile);
    }

    int feed(InboundRtpProcessor& p, const Bytes& d, InboundRtpProcessor::ProcessFlags* out = nullptr)
    {
        InboundRtpProcessor::ProcessFlags flags;
        const int result = p.process(d.data(), d.size(), flags);
        if (out != nullptr) {
            *out = flags;
        }
        return result;
    }

    size_t pollMs(InboundRtpProcessor& p, uint64_t ms, std::vector<int16_t>* heard = nullptr)
    {
        size_t total = 0;
        for (uint64_t t = 0; t < ms; t += 10) {
            int16_t block[80] = {};
            const size_t n = p.pollSourceAudio(block, 80, false);
            if (heard != nullptr) {
                heard->insert(heard->end(), block, block + n);
            }
            total += n;
            clock.ms += 10;
        }
        return total;
    }

    FakeClock clock;
    PacketPool pool;
    RtpPayloadManager codecs{nullptr};
    FakeGroup group;
    Profile profile;
    InboundRtpProcessor::Context context;
};

TEST_F(InboundRtpProcessorTest, DecodesQueuesAndPlaysOutATalkSpurt)
{
    auto p = make();
    EXPECT_EQ(InboundRtpProcessor::liveCount(), 1u);
    std::vector<int16_t> heard;
    for (uint16_t i = 0; i < 10; ++i) {
        ASSERT_EQ(feed(*p, datagram(99, static_cast<uint16_t>(65530 + i), 4294967000u + 160u * i, pcm(100 + i))),
                  InboundRtpProcessor::kResultOk);
        pollMs(*p, 20, &heard);
    }
    pollMs(*p, 60, &heard);
    ASSERT_EQ(heard.size(), 1600u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(heard[i * 160], 100 + static_cast<int>(i));
    }
    EXPECT_EQ(p->stats().packetsReceived, 10u);
    EXPECT_EQ(p->stats().talkSpurts, 0u);
    p.reset();
    EXPECT_EQ(InboundRtpProcessor::liveCount(), 0u);
    EXPECT_EQ(pool.active(), 0u);  // every packet went back to the pool
}

TEST_F(InboundRtpProcessorTest, ResultCodesForPacketsItCannotUse)
{
    auto p = make();
    const Bytes good = datagram(99, 1, 160, pcm(5));
    const Bytes tooShort(good.begin(), good.begin() + 11);
    EXPECT_EQ(feed(*p, tooShort), InboundRtpProcessor::kResultNotRtp);
    // An extension length that runs past the datagram: refused, never read.
    Bytes pastEnd = datagram(99, 1, 160, {}, extension(0, 0));
    pastEnd[15] = 0x40;
    EXPECT_EQ(feed(*p, pastEnd), InboundRtpProcessor::kResultNotRtp);
    EXPECT_EQ(feed(*p, datagram(99, 1, 160, {})), InboundRtpProcessor::kResultNoPayload);
    // A payload type the registry makes no decoder for.
    EXPECT_EQ(feed(*p, datagram(100, 1, 160, pcm(5))), InboundRtpProcessor::kResultNoDecoder);
    EXPECT_EQ(feed(*p, datagram(99, 1, 160, Bytes{1})), InboundRtpProcessor::kResultNothingDecoded);
    pool.refuse = true;
    EXPECT_EQ(feed(*p, good), InboundRtpProcessor::kResultNoPacket);
    pool.refuse = false;
    // The group's payload-type translation picks the decoder.
    EXPECT_EQ(feed(*p, datagram(96, 1, 160, pcm(5))), InboundRtpProcessor::kResultOk);
    EXPECT_EQ(feed(*p, datagram(96, 1, 160, pcm(5))), InboundRtpProcessor::kResultDiscarded);
    EXPECT_EQ(p->stats().packetsDiscarded, 1u);
    // An extension of 12 words is not an extension, but the packet is audio.
    Bytes twelve(48, 0);
    EXPECT_EQ(feed(*p, datagram(99, 2, 320, pcm(5), twelve)), InboundRtpProcessor::kResultOk);
    EXPECT_EQ(p->talker().extensionPresent, 0);
    p.reset();
    EXPECT_EQ(pool.active(), 0u);
}

TEST_F(InboundRtpProcessorTest, ConcealsShortGapsWithTheDecodersConcealment)
{
    ::unsetenv("CORVEL_PLC");
    std::unique_ptr<IEncoder> encoder(codecs.createEncoderForCorvelType(RtpPayloadManager::ctOpus16000, false));
    ASSERT_NE(encoder, nullptr);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    auto opus = [&](int frame) {
        int16_t samples[160];
        for (int i = 0; i < 160; ++i) {
            samples[i] = static_cast<int16_t>(8000 * std::sin((frame * 160 + i) * 0.2));
        }
        encoder->appendInput(samples, 160);
        uint8_t out[OpusCodecEncoder::kMaxPacketBytes];
        uint64_t n = 0;
        const size_t bytes = encoder->encode(out, n);
        return Bytes(out, out + bytes);
    };

    auto p = make();
    ASSERT_EQ(feed(*p, datagram(118, 100, 48000, opus(0))), InboundRtpProcessor::kResultOk);
    ASSERT_EQ(feed(*p, datagram(118, 105, 48000 + 5 * 960, opus(1))), InboundRtpProcessor::kResultOk);
    // 105 waits undecoded for 101 to 104; when its time is up they are lost,
    // concealed ahead of it, when the next packet comes.
    EXPECT_EQ(p->stats().concealedPackets, 0u);
    EXPECT_EQ(p->samplesInQueue(), 160u);
    clock.ms += InboundRtpProcessor::kMaxHoldMs;
    // A gap of 12 is not concealed.
    ASSERT_EQ(feed(*p, datagram(118, 117, 48000 + 17 * 960, opus(2))), InboundRtpProcessor::kResultOk);
    EXPECT_EQ(p->stats().concealedPackets, 4u);
    EXPECT_EQ(p->stats().packetsLost, 4u);
    EXPECT_EQ(p->samplesInQueue(), 7u * 160u);

    ::setenv("CORVEL_PLC", "0", 1);
    auto off = make(7);
    feed(*off, datagram(118, 100, 48000, opus(3), {}, false, 7));
    feed(*off, datagram(118, 103, 48000 + 3 * 960, opus(4), {}, false, 7));
    EXPECT_EQ(off->stats().concealedPackets, 0u);
    ::unsetenv("CORVEL_PLC");
}

struct LateRow
{
    uint16_t seqBase;
    uint32_t tsBase;
};

TEST_F(InboundRtpProcessorTest, AStreamFarBehindStartsASpurtANearOneIsLate)
{
    // Played up to sequence 200 / timestamp 32000, shifted so the numbers
    // straddle the 16- and 32-bit wraps.
    const LateRow rows[] = {{0, 0}, {65400, 0}, {0, 4294950000u}, {65336, 4294935296u}};
    for (const LateRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.seqBase) + "/" + std::to_string(row.tsBase));
        auto p = make();
        for (uint16_t s = 196; s <= 200; ++s) {
            ASSERT_EQ(feed(*p, datagram(99, static_cast<uint16_t>(row.seqBase + s), row.tsBase + 160u * s, pcm(1))),
                      InboundRtpProcessor::kResultOk);
        }
        pollMs(*p, 100);
        const uint64_t spurts = p->stats().talkSpurts;
        EXPECT_EQ(feed(*p, datagram(99, static_cast<uint16_t>(row.seqBase + 199), row.tsBase + 31840, pcm(1))),
                  InboundRtpProcessor::kResultLate);
        EXPECT_EQ(p->stats().talkSpurts, spurts);
        EXPECT_EQ(feed(*p, datagram(99, static_cast<uint16_t>(row.seqBase + 190), row.tsBase + 30400, pcm(1))),
                  InboundRtpProcessor::kResultOk);
        EXPECT_EQ(p->stats().talkSpurts, spurts + 1);
    }
}

// Copies and late packets of a stream of a codec that carries state from
// frame to frame (as GStreamer's Speex and AMR senders were heard through a
// forwarder that duplicated packets): they are discarded without being
// decoded, so what is heard is the stream without them, sample for sample.
TEST_F(InboundRtpProcessorTest, CopiesAndLatePacketsNeverReachAStatefulDecoder)
{
    struct Row
    {
        const char* name;
        uint32_t corvelType;
        uint8_t payloadType;
    } rows[] = {{"Speex", RtpPayloadManager::ctSpxNb8000, 97}, {"AMR-NB", RtpPayloadManager::ctAmrNb12200, 122}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<IEncoder> encoder(codecs.createEncoderForCorvelType(row.corvelType, false));
        ASSERT_NE(encoder, nullptr);
        encoder->setFramingMs(20);
        ASSERT_TRUE(encoder->start());
        std::vector<Bytes> stream;
        for (int frame = 0; frame < 30; ++frame) {
            int16_t samples[160];
            for (int i = 0; i < 160; ++i) {
                samples[i] = static_cast<int16_t>(8000 * std::sin((frame * 160 + i) * 2 * M_PI * 700 / 8000));
            }
            encoder->appendInput(samples, 160);
            uint8_t out[2048];
            uint64_t n = 0;
            const size_t bytes = encoder->encode(out, n);
            ASSERT_GT(bytes, 0u);
            stream.push_back(datagram(row.payloadType, static_cast<uint16_t>(65520 + frame), 4294964000u + 160u * frame,
                                      Bytes(out, out + bytes)));
        }

        // Each packet is played within the 20 ms after it arrives.
        auto hear = [&](bool withCopies, std::vector<int>& discards) {
            auto p = make();
            std::vector<int16_t> heard;
            for (size_t i = 0; i < stream.size(); ++i) {
                EXPECT_EQ(feed(*p, stream[i]), InboundRtpProcessor::kResultOk);
                const bool copies = withCopies && i >= 2 && i % 3 == 0;
                if (copies) {
                    discards.push_back(feed(*p, stream[i]));  // still queued
                }
                pollMs(*p, 20, &heard);
                if (copies) {
                    discards.push_back(feed(*p, stream[i - 2]));  // behind what was played
                    discards.push_back(feed(*p, stream[i]));      // the packet just played
                }
            }
            pollMs(*p, 100, &heard);
            EXPECT_EQ(p->stats().packetsDiscarded, discards.size());
            return heard;
        };
        std::vector<int> none;
        const auto clean = hear(false, none);
        std::vector<int> discards;
        const auto copied = hear(true, discards);
        ASSERT_EQ(discards.size(), 27u);
        for (size_t i = 0; i < discards.size(); i += 3) {
            EXPECT_EQ(discards[i], InboundRtpProcessor::kResultDiscarded);
            EXPECT_EQ(discards[i + 1], InboundRtpProcessor::kResultLate);
            EXPECT_EQ(discards[i + 2], InboundRtpProcessor::kResultDiscarded);
        }
        ASSERT_EQ(clean.size(), 30u * 160u);
        size_t differing = 0;
        for (size_t i = 0; i < std::min(clean.size(), copied.size()); ++i) {
            differing += clean[i] != copied[i] ? 1 : 0;
        }
        EXPECT_EQ(copied.size(), clean.size());
        EXPECT_EQ(differing, 0u) << "samples that differ from the stream heard without copies";
    }
}

// Audio as runs of equal frames, "3/-3x160 4/-4x480" (one value per channel):
// a failure shows where the audio went wrong.
std::string frameRuns(const std::vector<int16_t>& samples, size_t channels)
{
    const auto frame = [&](size_t i) {
        std::string text;
        for (size_t c = 0; c < channels && i + c < samples.size(); ++c) {
            text += (c == 0 ? "" : "/") + std::to_string(samples[i + c]);
        }
        return text;
    };
    std::string text;
    for (size_t i = 0; i < samples.size();) {
        size_t count = 0;
        size_t j = i;
        while (j < samples.size() && frame(j) == frame(i)) {
            j += channels;
            ++count;
        }
        text += (text.empty() ? "" : " ") + frame(i) + "x" + std::to_string(count);
        i = j;
    }
    return text;
}

struct ReorderRow
{
    const char* name;
    uint16_t seqBase;  // sequence number of frame 0
    // Each {x, y}: frame x arrives right after frame y instead of in its place.
    std::vector<std::pair<int, int>> moves;
    std::vector<int> lost;  // frames that never arrive
    int spurtStart;         // first frame of a second talk spurt (marker, timestamp jump, a pause); 0: none
};

// Packets of a codec whose decoder carries state from frame to frame arrive
// out of order (as over a relay link that switched paths, or a radio
// backhaul): each is decoded in sequence order, so what is heard equals, sample
// for sample, the same stream heard in order (with the same packets lost).
// The counters agree too.  Each packet is played within 20 ms of its
// arrival, behind the first four that arrived before any poll.
TEST_F(InboundRtpProcessorTest, PacketsOvertakenOnTheWayAreDecodedInSequenceOrder)
{
    const ReorderRow rows[] = {
        {"adjacent_swap", 1000, {{10, 11}}, {}, 0},
        {"three_packet_rotation", 1000, {{12, 14}}, {}, 0},
        {"swap_across_the_sequence_wrap", 65526, {{9, 10}}, {}, 0},
        {"gap_that_never_fills_then_a_swap", 1000, {{20, 21}}, {8}, 0},
        {"swap_at_a_talk_spurts_start", 1000, {{15, 16}}, {}, 15},
    };
    struct Codec
    {
        const char* name;
        uint32_t corvelType;
        uint8_t payloadType;
    } codecRows[] = {{"Speex", RtpPayloadManager::ctSpxNb8000, 97},
                     {"AMR-NB", RtpPayloadManager::ctAmrNb12200, 122}};
    profile.mode = Profile::jmReleaseOnTxEnd;  // as groups make them: nothing trimmed
    constexpr int kFrames = 30;
    for (const Codec& codec : codecRows) {
        for (const ReorderRow& row : rows) {
            SCOPED_TRACE(std::string(codec.name) + " " + row.name);
            std::unique_ptr<IEncoder> encoder(codecs.createEncoderForCorvelType(codec.corvelType, false));
            ASSERT_NE(encoder, nullptr);
            encoder->setFramingMs(20);
            ASSERT_TRUE(encoder->start());
            std::vector<Bytes> stream;
            for (int frame = 0; frame < kFrames; ++frame) {
                int16_t samples[160];
                for (int i = 0; i < 160; ++i) {
                    samples[i] = static_cast<int16_t>(8000 * std::sin((frame * 160 + i) * 2 * M_PI * 700 / 8000) *
                                                      (1 + frame % 4) / 4);
                }
                encoder->appendInput(samples, 160);
                uint8_t out[2048];
                uint64_t n = 0;
                const size_t bytes = encoder->encode(out, n);
                ASSERT_GT(bytes, 0u);
                const bool second = row.spurtStart != 0 && frame >= row.spurtStart;
                stream.push_back(datagram(codec.payloadType, static_cast<uint16_t>(row.seqBase + frame),
                                          4294964000u + 160u * frame + (second ? 4000u : 0u), Bytes(out, out + bytes),
                                          {}, second && frame == row.spurtStart));
            }

            std::vector<int> inOrder;
            for (int frame = 0; frame < kFrames; ++frame) {
                if (std::find(row.lost.begin(), row.lost.end(), frame) == row.lost.end()) {
                    inOrder.push_back(frame);
                }
            }
            std::vector<int> reordered = inOrder;
            for (const auto& [frame, after] : row.moves) {
                reordered.erase(std::find(reordered.begin(), reordered.end(), frame));
                reordered.insert(std::find(reordered.begin(), reordered.end(), after) + 1, frame);
            }

            struct Heard
            {
                std::vector<int16_t> audio;
                JitterBuffer::Stats stats;
            };
            auto hear = [&](const std::vector<int>& arrival) {
                auto p = make();
                Heard heard;
                for (size_t i = 0; i < arrival.size(); ++i) {
                    if (row.spurtStart != 0 && arrival[i] == row.spurtStart - 1) {
                        // The first spurt ends: its last packet, then a pause.
                        EXPECT_EQ(feed(*p, stream[static_cast<size_t>(arrival[i])]), InboundRtpProcessor::kResultOk);
                        pollMs(*p, 500, &heard.audio);
                        continue;
                    }
                    EXPECT_EQ(feed(*p, stream[static_cast<size_t>(arrival[i])]), InboundRtpProcessor::kResultOk);
                    if (i >= 3) {
                        pollMs(*p, 20, &heard.audio);
                    }
                }
                pollMs(*p, 200, &heard.audio);
                heard.stats = p->stats();
                p.reset();
                EXPECT_EQ(pool.active(), 0u);
                return heard;
            };
            const Heard clean = hear(inOrder);
            const Heard swapped = hear(reordered);
            ASSERT_EQ(clean.audio.size(), inOrder.size() * 160u);
            EXPECT_EQ(swapped.audio.size(), clean.audio.size());
            size_t differing = 0;
            size_t first = SIZE_MAX;
            for (size_t i = 0; i < std::min(clean.audio.size(), swapped.audio.size()); ++i) {
                if (clean.audio[i] != swapped.audio[i]) {
                    ++differing;
                    first = std::min(first, i);
                }
            }
            EXPECT_EQ(differing, 0u) << "samples that differ from the stream heard in order, the first in frame "
                                     << (first == SIZE_MAX ? -1 : static_cast<int>(first / 160));
            EXPECT_EQ(swapped.stats.packetsReceived, clean.stats.packetsReceived);
            EXPECT_EQ(swapped.stats.packetsLost, clean.stats.packetsLost);
            EXPECT_EQ(swapped.stats.packetsLost, row.lost.size());
            EXPECT_EQ(swapped.stats.packetsDiscarded, 0u);
            EXPECT_EQ(swapped.stats.underrunsTotal, clean.stats.underrunsTotal);
            EXPECT_EQ(swapped.stats.talkSpurts, clean.stats.talkSpurts);
        }
    }
}

// A packet held for one missing before it is never held past its turn to
// play: when the queue ahead of it runs out (here the missing packet never
// comes) it is placed and plays on without an underrun; the missing packet is
// a loss found at playout.  A copy of a held packet is discarded; the end of
// the transmission places what is held with the rest of its last words.
TEST_F(InboundRtpProcessorTest, AHeldPacketStillPlaysInItsTurn)
{
    profile.mode = Profile::jmReleaseOnTxEnd;
    group.keepsTimeline = true;
    RecordingEvent::audio = 0;
    std::vector<int16_t> heard;
    {
        auto p = make();
        for (uint16_t seq : {1, 2, 3, 4}) {
            ASSERT_EQ(feed(*p, datagram(99, seq, 160u * seq, pcm(static_cast<int16_t>(seq)))), 0);
        }
        ASSERT_TRUE(p->isReleased());
        ASSERT_EQ(feed(*p, datagram(99, 6, 960, pcm(6))), InboundRtpProcessor::kResultOk);
        EXPECT_EQ(p->samplesInQueue(), 640u);
        EXPECT_EQ(RecordingEvent::audio, 640u);  // recorded once decoded
        EXPECT_EQ(feed(*p, datagram(99, 6, 960, pcm(6))), InboundRtpProcessor::kResultDiscarded);
        pollMs(*p, 100, &heard);
        EXPECT_EQ(frameRuns(heard, 1), "1x160 2x160 3x160 4x160 6x160");
        EXPECT_EQ(p->stats().packetsReceived, 5u);
        EXPECT_EQ(p->stats().packetsLost, 1u);
        EXPECT_EQ(p->stats().packetsDiscarded, 1u);
        EXPECT_EQ(p->stats().underrunsTotal, 0u);
        EXPECT_EQ(RecordingEvent::audio, 800u);
    }
    EXPECT_EQ(pool.active(), 0u);

    auto p = make();
    RecordingEvent::audio = 0;
    ASSERT_EQ(feed(*p, datagram(99, 1, 160, pcm(1), extension(0, 4))), 0);
    ASSERT_EQ(feed(*p, datagram(99, 3, 480, pcm(3), extension(0, 4))), 0);
    EXPECT_EQ(p->samplesInQueue(), 160u);
    InboundRtpProcessor::ProcessFlags flags;
    ASSERT_EQ(feed(*p, datagram(99, 4, 640, {}, extension(RtpHeaderExtension::kFlagEnd, 4)), &flags),
              InboundRtpProcessor::kResultNoPayload);
    EXPECT_TRUE(flags.txEnded);
    EXPECT_EQ(p->samplesInQueue(), 320u);
    EXPECT_EQ(RecordingEvent::audio, 320u);  // before the event ended
    heard.clear();
    pollMs(*p, 60, &heard);
    EXPECT_EQ(frameRuns(heard, 1), "1x160 3x160");
    EXPECT_EQ(group.drained, std::vector<uint32_t>{0x1A2B});
    p.reset();
    EXPECT_EQ(pool.active(), 0u);
}

// The payloads the codec's encoder (from an 8 kHz mono registry) makes of
// pcm, 20 ms each.
std::vector<Bytes> encode20Ms(const RtpPayloadManager& registry, int32_t corvelType, const std::vector<int16_t>& pcm)
{
    std::unique_ptr<IEncoder> encoder(registry.createEncoderForCorvelType(corvelType, false));
    EXPECT_NE(encoder, nullptr);
    if (encoder == nullptr) {
        return {};
    }
    encoder->setFramingMs(20);
    EXPECT_TRUE(encoder->start());
    std::vector<Bytes> payloads;
    for (const auto& frame : CodecTestSupport::encodeAll(*encoder, pcm, 160)) {
        payloads.push_back(frame.bytes);
    }
    return payloads;
}

// Payloads of a 700 Hz tone whose level steps from frame to frame, so that a
// frame decoded out of its place shows.
std::vector<Bytes> steppedTone(const RtpPayloadManager& registry, int32_t corvelType, int frames)
{
    std::vector<int16_t> tone(static_cast<size_t>(frames) * 160);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 2 * M_PI * 700 / 8000) *
                                       static_cast<double>(1 + (i / 160) % 4) / 4);
    }
    std::vector<Bytes> payloads = encode20Ms(registry, corvelType, tone);
    EXPECT_EQ(payloads.size(), static_cast<size_t>(frames));
    return payloads;
}

struct OvertakeCodecRow
{
    const char* name;
    int32_t corvelType;
    uint8_t payloadType;
    uint32_t tsStep;  // RTP units per 20 ms payload
    bool carriesState;
};

struct OvertakeRow
{
    const char* name;
    std::vector<int> arrival;  // frames in the order they arrive
    int overtaken;             // the frame that arrives after later ones were decoded
    int holdEndsBefore;        // the hold's time runs out before this frame arrives; -1: never
};

// A packet overtaken by later ones that were decoded already (the hold ran
// out, or the gap before them was too wide to hold for): a decoder that
// carries state from frame to frame would garble it and the speech after it,
// so it is discarded as late and the talker is heard as if it had never
// come.  PCM and G.711 decode each payload on their own: there it still
// takes its place in the queue and is heard in sequence order.
TEST_F(InboundRtpProcessorTest, AnOvertakenPacketIsDiscardedOnlyWhereTheDecoderCarriesState)
{
    const OvertakeCodecRow codecRows[] = {
        {"Speex", RtpPayloadManager::ctSpxNb8000, 97, 160, true},
        {"AMR-NB", RtpPayloadManager::ctAmrNb12200, 122, 160, true},
        {"GSM", RtpPayloadManager::ctGsm610, 3, 160, true},
        {"Opus", RtpPayloadManager::ctOpus16000, 118, 960, true},
        {"PCMU", RtpPayloadManager::ctG711ulaw, 0, 160, false},
    };
    const OvertakeRow rows[] = {
        {"hold_ran_out", {0, 1, 2, 3, 5, 6, 7, 4, 8, 9, 10, 11}, 4, 6},
        {"gap_too_wide_to_hold", {0, 1, 2, 3, 14, 12, 15, 16, 17}, 12, -1},
    };
    profile.mode = Profile::jmReleaseOnTxEnd;
    constexpr uint16_t kSeqBase = 65530;  // across the sequence wrap
    for (const OvertakeCodecRow& codec : codecRows) {
        const std::vector<Bytes> payloads = steppedTone(codecs, codec.corvelType, 18);
        ASSERT_EQ(payloads.size(), 18u);
        for (const OvertakeRow& row : rows) {
            SCOPED_TRACE(std::string(codec.name) + " " + row.name);
            struct Heard
            {
                std::vector<int16_t> audio;
                std::vector<int> results;
                JitterBuffer::Stats stats;
                size_t lateWarnings = 0;
            };
            auto hear = [&](const std::vector<int>& arrival) {
                CapturingLogger log;
                auto p = make();
                Heard heard;
                for (int frame : arrival) {
                    if (frame == row.holdEndsBefore) {
                        clock.ms += InboundRtpProcessor::kMaxHoldMs;
                    }
                    heard.results.push_back(
                        feed(*p, datagram(codec.payloadType, static_cast<uint16_t>(kSeqBase + frame),
                                          4294960000u + codec.tsStep * static_cast<uint32_t>(frame),
                                          payloads[static_cast<size_t>(frame)])));
                }
                pollMs(*p, 600, &heard.audio);
                heard.stats = p->stats();
                heard.lateWarnings = log.count(
                    ILogger::Level::warning, p->tag(),
                    "late packet (" + std::to_string(static_cast<uint16_t>(kSeqBase + row.overtaken)) +
                        ", after later packets were decoded), discarding");
                p.reset();
                EXPECT_EQ(pool.active(), 0u);
                return heard;
            };

            const Heard overtaken = hear(row.arrival);
            std::vector<int> expectedResults(row.arrival.size(), InboundRtpProcessor::kResultOk);
            std::vector<int> reference = row.arrival;
            if (codec.carriesState) {
                expectedResults[static_cast<size_t>(
                    std::find(row.arrival.begin(), row.arrival.end(), row.overtaken) - row.arrival.begin())] =
                    InboundRtpProcessor::kResultLate;
                reference.erase(std::find(reference.begin(), reference.end(), row.overtaken));
            } else {
                std::sort(reference.begin(), reference.end());
            }
            EXPECT_EQ(overtaken.results, expectedResults);
            const Heard expected = hear(reference);
            ASSERT_FALSE(expected.audio.empty());
            EXPECT_EQ(overtaken.audio.size(), expected.audio.size());
            EXPECT_TRUE(overtaken.audio == expected.audio)
                << (codec.carriesState ? "differs from the stream heard without the overtaken packet"
                                       : "differs from the stream heard in sequence order");
            EXPECT_EQ(overtaken.stats.packetsDiscarded, codec.carriesState ? 1u : 0u);
            EXPECT_EQ(overtaken.stats.underrunsTotal, expected.stats.underrunsTotal + (codec.carriesState ? 1u : 0u));
            EXPECT_EQ(overtaken.lateWarnings, codec.carriesState ? 1u : 0u);
        }
    }
}

struct AwaitedRow
{
    const char* name;
    bool eightHeld;  // the hold ends because kMaxHeldPackets wait; otherwise by its deadline
    bool queueing;   // false: the group only records the talker
};

// The packet the held ones wait for arrives just as their hold ends, by its
// deadline or because the last place fills: it is decoded first and the held
// packets follow it in turn, with or without a play-out queue, and the talker
// is recorded (and heard) as if everything had come in order.
TEST_F(InboundRtpProcessorTest, TheAwaitedPacketArrivingAsTheHoldEndsGoesAheadOfTheHeldOnes)
{
    const AwaitedRow rows[] = {
        {"deadline_queued", false, true},
        {"deadline_record_only", false, false},
        {"eight_held_queued", true, true},
        {"eight_held_record_only", true, false},
    };
    profile.mode = Profile::jmReleaseOnTxEnd;
    group.keepsTimeline = true;
    const std::vector<Bytes> payloads = steppedTone(codecs, RtpPayloadManager::ctAmrNb12200, 14);
    ASSERT_EQ(payloads.size(), 14u);
    for (const AwaitedRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<int> arrival = row.eightHeld
                                             ? std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 4, 13}
                                             : std::vector<int>{0, 1, 2, 3, 5, 6, 4, 7, 8, 9, 10, 11, 12, 13};
        struct Heard
        {
            std::vector<int16_t> recorded;
            std::vector<int16_t> audio;
            std::vector<int> results;
            JitterBuffer::Stats stats;
        };
        auto hear = [&](const std::vector<int>& order) {
            RecordingEvent::recorded.clear();
            auto p = make();
            p->setQueueingEnabled(row.queueing);
            Heard heard;
            for (int frame : order) {
                if (frame == 4 && !row.eightHeld) {
                    clock.ms += InboundRtpProcessor::kMaxHoldMs;
                }
                heard.results.push_back(feed(*p, datagram(122, static_cast<uint16_t>(300 + frame),
                                                          48000u + 160u * static_cast<uint32_t>(frame),
                                                          payloads[static_cast<size_t>(frame)])));
            }
            pollMs(*p, 400, &heard.audio);
            heard.stats = p->stats();
            p.reset();
            heard.recorded = RecordingEvent::recorded;
            EXPECT_EQ(pool.active(), 0u);
            return heard;
        };
        std::vector<int> inOrder(arrival);
        std::sort(inOrder.begin(), inOrder.end());
        const Heard clean = hear(inOrder);
        const Heard awaited = hear(arrival);
        EXPECT_EQ(awaited.results, std::vector<int>(arrival.size(), InboundRtpProcessor::kResultOk));
        ASSERT_EQ(clean.recorded.size(), 14u * 160u);
        EXPECT_EQ(awaited.recorded.size(), clean.recorded.size());
        EXPECT_TRUE(awaited.recorded == clean.recorded) << "recorded otherwise than in sequence order";
        EXPECT_EQ(awaited.audio.size(), row.queueing ? 14u * 160u : 0u);
        EXPECT_TRUE(awaited.audio == clean.audio) << "heard otherwise than in sequence order";
        EXPECT_EQ(awaited.stats.packetsReceived, 14u);
        EXPECT_EQ(awaited.stats.packetsLost, 0u);
        EXPECT_EQ(awaited.stats.packetsDiscarded, 0u);
    }
}

struct RestartRow
{
    const char* name;
    uint16_t sequence;   // of the restarted transmission's first packet
    uint32_t timestamp;  // and its timestamp
};

// A talker whose group only records it (no play-out queue) starts a second
// transmission on the same SSRC with its numbers started again and no
// marker: sequence, timestamp or both fall far behind what it sent before.
// That is a new stream, never packets overtaken in the old one: every packet
// is recorded, and a pair swapped on the way in the new stream is held and
// decoded in sequence order like any other.
TEST_F(InboundRtpProcessorTest, WithoutAQueueATransmissionRestartingItsNumbersUnmarkedIsRecorded)
{
    // The first transmission runs 5000..5009 from timestamp 400000.
    const RestartRow rows[] = {
        {"both_start_again", 12, 960},
        {"sequence_close_behind_timestamp_starts_again", 5006, 960},
        {"timestamp_close_behind_sequence_starts_again", 3000, 400000u + 160u * 6},
    };
    group.keepsTimeline = true;
    const std::vector<Bytes> payloads = steppedTone(codecs, RtpPayloadManager::ctAmrNb12200, 20);
    ASSERT_EQ(payloads.size(), 20u);
    for (const RestartRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto packetOf = [&](int frame) {
            const bool second = frame >= 10;
            const auto index = static_cast<uint32_t>(second ? frame - 10 : frame);
            return datagram(122, static_cast<uint16_t>((second ? row.sequence : 5000) + index),
                            (second ? row.timestamp : 400000u) + 160u * index, payloads[static_cast<size_t>(frame)]);
        };
        auto record = [&](const std::vector<int>& order, std::vector<int>& results) {
            RecordingEvent::recorded.clear();
            auto p = make();
            p->setQueueingEnabled(false);
            for (int frame : order) {
                if (frame == 10) {
                    clock.ms += 300;  // the pause between the transmissions
                }
                results.push_back(feed(*p, packetOf(frame)));
                clock.ms += 20;
            }
            EXPECT_EQ(p->stats().packetsReceived, 20u);
            EXPECT_EQ(p->stats().packetsDiscarded, 0u);
            p.reset();
            EXPECT_EQ(pool.active(), 0u);
            return RecordingEvent::recorded;
        };
        std::vector<int> inOrder(20);
        std::iota(inOrder.begin(), inOrder.end(), 0);
        std::vector<int> swapped = inOrder;
        std::swap(swapped[13], swapped[14]);
        std::vector<int> cleanResults;
        std::vector<int> swappedResults;
        const auto clean = record(inOrder, cleanResults);
        const auto heard = record(swapped, swappedResults);
        EXPECT_EQ(cleanResults, std::vector<int>(20, InboundRtpProcessor::kResultOk));
        EXPECT_EQ(swappedResults, std::vector<int>(20, InboundRtpProcessor::kResultOk));
        ASSERT_EQ(clean.size(), 20u * 160u);
        EXPECT_EQ(heard.size(), clean.size());
        EXPECT_TRUE(heard == clean) << "recorded otherwise than in sequence order";
    }
}

// GStreamer's AMR-NB sender through the impairment forwarder, which swaps
// datagrams with their successors and holds others back behind two of theirs:
// our receive path hears exactly what it hears of the same datagrams in
// sequence order.  Held by count, not delayed on the clock: a sender that
// stalls on a busy machine and catches up would put more datagrams ahead of a
// delayed one than the jitter buffer waits for, and that datagram would
// rightly be late.
TEST_F(InboundRtpProcessorTest, GstreamersAmrNbReorderedOnTheWayIsHeardAsInOrder)
{
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    CORVEL_REQUIRE_PROGRAM("python3");
    if (TestSupport::runCommand("gst-inspect-1.0 amrnbenc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "GStreamer's amrnbenc is not installed; run scripts/setup";
    }
    TestSupport::TempDir dir;
    TestSupport::writeBytes(dir.file("speech.raw"), CodecTestSupport::samplesToBytes(CodecTestSupport::speech(8000)));
    LoopbackUdp::Receiver receiver;
    ASSERT_GT(receiver.port(), 0);
    const int listen = LoopbackUdp::freePortPair();
    ASSERT_GT(listen, 0);
    int forwarded = -1;
    std::thread forwarder([&] {
        forwarded = TestSupport::runCommand(
            "timeout 60 python3 " + TestSupport::sourceDir() + "/bench/media/rtp_impairment_forwarder.py --listen " +
            std::to_string(listen) + " --group 127.0.0.1 --port " + std::to_string(receiver.port()) +
            " --swap every:9 --hold 40:2,95:2 --idle 1 --log " + dir.file("forwarder.log") + " >/dev/null 2>&1");
    });
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
        listening = LoopbackUdp::portBound(listen);
        if (!listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(listening) << "the forwarder never bound port " << listen;
    // Paced as captured audio would be, 20 ms a packet.
    const int sent = TestSupport::runCommand(
        "timeout 60 gst-launch-1.0 -q filesrc location=" + dir.file("speech.raw") +
        " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=8000 num-channels=1 ! audioconvert ! amrnbenc "
        "! rtpamrpay pt=122 ! udpsink host=127.0.0.1 port=" +
        std::to_string(listen) + " sync=true >/dev/null 2>&1");
    forwarder.join();
    ASSERT_EQ(sent, 0);
    ASSERT_EQ(forwarded, 0);
    const auto arrival = receiver.drain();
    ASSERT_GE(arrival.size(), 140u);

    // Sequence order, and how many arrived behind a later one.
    std::vector<std::pair<uint32_t, size_t>> extended;
    uint32_t newest = 0;
    size_t overtaken = 0;
    for (size_t i = 0; i < arrival.size(); ++i) {
        RtpHeader header;
        ASSERT_EQ(RtpHeader::parse(std::span<const uint8_t>(arrival[i]), header), RtpParseResult::ok);
        const uint32_t at = i == 0 ? 0x10000u + header.sequence
                                   : newest + static_cast<uint32_t>(static_cast<int16_t>(
                                                  static_cast<uint16_t>(header.sequence - (newest & 0xFFFF))));
        overtaken += i != 0 && at < newest ? 1 : 0;
        newest = std::max(newest, at);
        extended.emplace_back(at, i);
    }
    std::sort(extended.begin(), extended.end());
    std::vector<Bytes> inOrder;
    for (const auto& [sequence, index] : extended) {
        inOrder.push_back(arrival[index]);
    }
    EXPECT_GE(overtaken, 15u) << "the forwarder reordered too little to tell";

    profile.mode = Profile::jmReleaseOnTxEnd;
    auto hear = [&](const std::vector<Bytes>& datagrams) {
        auto p = make();
        std::vector<int16_t> heard;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(feed(*p, datagrams[i]), InboundRtpProcessor::kResultOk) << i;
            if (i >= 3) {
                pollMs(*p, 20, &heard);
            }
        }
        pollMs(*p, 200, &heard);
        EXPECT_EQ(p->stats().packetsLost, 0u);
        EXPECT_EQ(p->stats().packetsDiscarded, 0u);
        return heard;
    };
    const auto clean = hear(inOrder);
    const auto reordered = hear(arrival);
    ASSERT_EQ(clean.size(), arrival.size() * 160u);
    EXPECT_EQ(reordered.size(), clean.size());
    size_t differing = 0;
    for (size_t i = 0; i < std::min(clean.size(), reordered.size()); ++i) {
        differing += clean[i] != reordered[i] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "samples that differ from the same datagrams heard in sequence order";
    EXPECT_GE(CodecTestSupport::envelopeCorrelation(CodecTestSupport::speech(8000), clean, 80, 5), 0.9);
}

TEST_F(InboundRtpProcessorTest, ACodecSwitchGetsANewDecoderAndAnEmptyQueue)
{
    CapturingLogger log;
    auto p = make();
    ASSERT_EQ(feed(*p, datagram(0, 1, 160, Bytes(160, 0xFF))), InboundRtpProcessor::kResultOk);
    ASSERT_EQ(feed(*p, datagram(0, 2, 320, Bytes(160, 0xFF))), InboundRtpProcessor::kResultOk);
    EXPECT_EQ(p->samplesInQueue(), 320u);
    ASSERT_EQ(feed(*p, datagram(8, 3, 480, Bytes(160, 0xD5))), InboundRtpProcessor::kResultOk);
    EXPECT_EQ(p->samplesInQueue(), 160u);
    EXPECT_EQ(log.count(ILogger::Level::warning, p->tag(), "transmitter has switched codecs, compensating"), 1u);
}

TEST_F(InboundRtpProcessorTest, EndOfTransmissionReleasesDrainsAndRestarts)
{
    profile.mode = Profile::jmReleaseOnTxEnd;
    profile.jitterMinMs = 200;  // would hold 200 ms before releasing
    group.keepsTimeline = true;
    RecordingEvent::audio = 0;
    auto p = make();
    InboundRtpProcessor::ProcessFlags flags;
    ASSERT_EQ(feed(*p, datagram(99, 10, 1600, pcm(3), extension(0, 4, "Alice")), &flags), 0);
    EXPECT_TRUE(flags.priorityChanged && flags.aliasChanged && !flags.flagsChanged);
    ASSERT_EQ(feed(*p, datagram(99, 11, 1760, pcm(3), extension(0, 4, "Alice")), &flags), 0);
    EXPECT_FALSE(flags.priorityChanged || flags.aliasChanged || flags.flagsChanged);
    EXPECT_FALSE(p->isReleased());

    // Trailer packets carry the end flag and no audio.
    ASSERT_EQ(feed(*p, datagram(99, 12, 1920, {}, extension(RtpHeaderExtension::kFlagEnd, 4, "Alice")), &flags),
              InboundRtpProcessor::kResultNoPayload);
    EXPECT_TRUE(flags.txEnded && flags.flagsChanged);
    EXPECT_TRUE(p->isReleased());
    EXPECT_TRUE(p->txEnded());
    const std::vector<std::string> expected = {"create", "flags 0", "priority 4", "alias 'Alice'",
                                               "node {00000000-0000-0000-0000-000000000000}", "txid 0", "started",
                                               "end", "release"};
    EXPECT_EQ(group.timeline, expected);
    EXPECT_EQ(RecordingEvent::audio, 320u);

    // Playing the last 60 ms drains the talker: the group hears it once.
    pollMs(*p, 100);
    EXPECT_EQ(group.drained, std::vector<uint32_t>{0x1A2B});

    ASSERT_EQ(feed(*p, datagram(99, 500, 90000, pcm(3), extension(0, 4, "Alice")), &flags), 0);
    EXPECT_TRUE(flags.rxRestarted);
    EXPECT_FALSE(flags.txEnded);
    EXPECT_FALSE(p->txEnded());
}

TEST_F(InboundRtpProcessorTest, AResurrectedTalkerIsNotDrainedByAnEndItNeverPlayedOut)
{
    // Heard only by its trailer (joined late, or the audio was lost), the
    // talker is retired by the expiry check with its drain still owed.
    profile.mode = Profile::jmReleaseOnTxEnd;
    auto p = make();
    ASSERT_EQ(feed(*p, datagram(99, 10, 1600, {}, extension(RtpHeaderExtension::kFlagEnd, 4))),
              InboundRtpProcessor::kResultNoPayload);
    ASSERT_TRUE(p->txEnded());
    p->onTransitionedToZombieState();

    // Back within the zombie lifetime: a new transmission, whose queue runs
    // dry between two packets, must not be reported drained.
    p->resurrect();
    p->setAddedToSpeaker(true);
    for (uint16_t seq = 500; seq < 503; ++seq) {
        ASSERT_EQ(feed(*p, datagram(99, seq, 160u * seq, pcm(2), extension(0, 4))), InboundRtpProcessor::kResultOk);
        clock.ms += 20;
    }
    ASSERT_TRUE(p->isReleased());
    EXPECT_EQ(pollMs(*p, 100), 480u);
    EXPECT_EQ(p->stats().underrunsTotal, 1u);
    EXPECT_TRUE(group.drained.empty());

    // Its own end is still reported, once its queue has played out.
    ASSERT_EQ(feed(*p, datagram(99, 503, 160u * 503, pcm(2), extension(0, 4))), InboundRtpProcessor::kResultOk);
    ASSERT_EQ(feed(*p, datagram(99, 504, 160u * 504, {}, extension(RtpHeaderExtension::kFlagEnd, 4))),
              InboundRtpProcessor::kResultNoPayload);
    pollMs(*p, 40);
    EXPECT_EQ(group.drained, std::vector<uint32_t>{0x1A2B});
}

TEST_F(InboundRtpProcessorTest, SubChannelsAndIgnoredSources)
{
    auto p = make();
    p->setSubChannel(7);
    EXPECT_EQ(feed(*p, datagram(99, 1, 160, pcm(1), extension(0, 1, nullptr, 8))),
              InboundRtpProcessor::kResultOtherSubChannel);
    EXPECT_EQ(feed(*p, datagram(99, 2, 320, pcm(1))), InboundRtpProcessor::kResultOtherSubChannel);
    EXPECT_EQ(feed(*p, datagram(99, 3, 480, pcm(1), extension(0, 1, nullptr, 7))), InboundRtpProcessor::kResultOk);

    group.ignoredAlias = "Mallory";
    auto q = make(99);
    EXPECT_EQ(feed(*q, datagram(99, 1, 160, pcm(1), extension(0, 1, "Mallory"), false, 99)),
              InboundRtpProcessor::kResultIgnoredSource);
    const size_t checks = group.ignoreChecks;
    EXPECT_EQ(feed(*q, datagram(99, 2, 320, pcm(1), {}, false, 99)), InboundRtpProcessor::kResultIgnoredSource);
    EXPECT_EQ(group.ignoreChecks, checks);  // decided without looking again
}

TEST_F(InboundRtpProcessorTest, AliasesFromTheSsrcThePresetOrOutside)
{
    auto p = make(0x1A2B);
    p->setAliasPolicy(1);
    InboundRtpProcessor::ProcessFlags flags;
    feed(*p, datagram(99, 1, 160, pcm(1)), &flags);
    EXPECT_TRUE(flags.aliasChanged);
    EXPECT_EQ(p->talker().aliasText(), "SSRC000000001A2B");
    EXPECT_EQ(p->talker().aliasOrigin, TalkerIdentity::kAliasFromSsrc);
    // Reported once, and it stays a made alias, also under extensions
    // without an alias field.
    feed(*p, datagram(99, 2, 320, pcm(1)), &flags);
    EXPECT_FALSE(flags.aliasChanged);
    feed(*p, datagram(99, 3, 480, pcm(1), extension(0, 2)), &flags);
    EXPECT_FALSE(flags.aliasChanged);
    EXPECT_EQ(p->talker().aliasOrigin, TalkerIdentity::kAliasFromSsrc);

    auto q = make(5);
    q->setPresetAlias("anon");
    feed(*q, datagram(99, 1, 160, pcm(1), {}, false, 5), &flags);
    EXPECT_TRUE(flags.aliasChanged);
    EXPECT_EQ(q->talker().aliasText(), "anon");
    EXPECT_EQ(q->talker().aliasOrigin, TalkerIdentity::kAliasPreset);
    q->setAlias("Operator 7");
    feed(*q, datagram(99, 2, 320, pcm(1), {}, false, 5), &flags);
    EXPECT_TRUE(flags.aliasChanged);
    EXPECT_EQ(q->talker().aliasText(), "Operator 7");
    EXPECT_EQ(q->talker().aliasOrigin, TalkerIdentity::kAliasFromTalker);
    feed(*q, datagram(99, 3, 480, pcm(1), {}, false, 5), &flags);
    EXPECT_FALSE(flags.aliasChanged);
}

TEST_F(InboundRtpProcessorTest, ABlankAliasFromTheTalkerLeavesAMadeAliasAlone)
{
    // Talkers whose extension carries an alias field with no text: flagged
    // for it, or an older talker's unflagged 20-byte body.  The alias the
    // group made stands, reported once, not replaced by the blank and made
    // again on every packet (each a talker update and a timeline update).  A
    // talker that had a name and clears it gets the made alias back once.
    uint8_t blankField[RtpHeaderExtension::kAliasSize] = {};
    uint8_t body[RtpHeaderExtension::kMaxWords * 4] = {};
    const size_t flagged =
        RtpHeaderExtension::write(0, 2, RtpHeaderExtension::kExtAlias, body, blankField, nullptr, 0, 0);
    const Bytes blankFlagged(body, body + flagged);
    Bytes blankLegacy = blankFlagged;
    blankLegacy[3] = 0;  // no extension flags: the alias is found by the body's length
    const struct
    {
        const char* name;
        Bytes ext;
        int32_t policy;
        const char* made;
        int32_t origin;
    } rows[] = {
        {"flagged, from the ssrc", blankFlagged, 1, "SSRC000000001A2B", TalkerIdentity::kAliasFromSsrc},
        {"legacy, from the ssrc", blankLegacy, 1, "SSRC000000001A2B", TalkerIdentity::kAliasFromSsrc},
        {"flagged, preset", blankFlagged, 0, "anon", TalkerIdentity::kAliasPreset},
        {"legacy, preset", blankLegacy, 0, "anon", TalkerIdentity::kAliasPreset},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        group.keepsTimeline = true;
        group.timeline.clear();
        auto p = make(0x1A2B);
        p->setAliasPolicy(row.policy);
        p->setPresetAlias("anon");
        InboundRtpProcessor::ProcessFlags flags;
        ASSERT_EQ(feed(*p, datagram(99, 1, 160, pcm(1), row.ext), &flags), InboundRtpProcessor::kResultOk);
        EXPECT_TRUE(flags.aliasChanged);
        size_t changes = 0;
        for (uint16_t seq = 2; seq <= 6; ++seq) {
            feed(*p, datagram(99, seq, 160u * seq, pcm(1), row.ext), &flags);
            changes += flags.aliasChanged ? 1 : 0;
        }
        EXPECT_EQ(changes, 0u);
        EXPECT_EQ(p->talker().aliasText(), row.made);
        EXPECT_EQ(p->talker().aliasOrigin, row.origin);
        EXPECT_EQ(std::count(group.timeline.begin(), group.timeline.end(), "updated"), 0);

        feed(*p, datagram(99, 7, 1120, pcm(1), extension(0, 2, "Operator 7")), &flags);
        EXPECT_TRUE(flags.aliasChanged);
        EXPECT_EQ(p->talker().aliasText(), "Operator 7");
        feed(*p, datagram(99, 8, 1280, pcm(1), row.ext), &flags);
        EXPECT_TRUE(flags.aliasChanged);
        EXPECT_EQ(p->talker().aliasText(), row.made);
        EXPECT_EQ(p->talker().aliasOrigin, row.origin);
        feed(*p, datagram(99, 9, 1440, pcm(1), row.ext), &flags);
        EXPECT_FALSE(flags.aliasChanged);
        p.reset();
    }
}

struct RekeyRow
{
    const char* name;
    uint32_t channels;  // the engine's: 1 at 8000 Hz, 2 at 16000 Hz
    bool trailer;       // A ends with its end-of-transmission trailer
    bool marker;
    int32_t seqStep;    // B's first sequence number after A's last one
    int32_t tsStep;     // B's first timestamp after A's last one
};

// In the mode groups give their talkers, a talker's transmission A is partly
// played when its next one, B, begins; each packet's frames carry its own
// value (left v, right -v).  Everything of A that was not heard plays first,
// frame for frame, then B: a re-key after A's end (marker, sequence + 6,
// timestamp advanced by 300 ms of idle), the same in a stereo engine, and a
// talker heard again from a new base far behind without a marker (the range
// rule).
TEST_F(InboundRtpProcessorTest, ATalkerWhoKeysUpAgainIsHeardToTheEndOfTheLastTransmission)
{
    const RekeyRow rows[] = {
        {"rekey", 1, true, true, 7, 160 + 2400},
        {"stereo_rekey", 2, true, true, 7, 160 + 2400},
        {"new_base_far_behind", 1, false, false, -3000, -480000},
    };
    for (const RekeyRow& row : rows) {
        SCOPED_TRACE(row.name);
        RtpPayloadManager engineCodecs{nullptr};
        engineCodecs.setAudioFormat(row.channels == 2 ? 16000 : 8000, row.channels);
        engineCodecs.loadMap(RtpPayloadManager::builtInRtpMap());
        context.codecs = &engineCodecs;
        profile.mode = Profile::jmReleaseOnTxEnd;
        const size_t frames = row.channels == 2 ? 320 : 160;  // 20 ms
        const auto audio = [&](int16_t value) {
            std::vector<int16_t> s;
            for (size_t i = 0; i < frames; ++i) {
                s.push_back(value);
                if (row.channels == 2) {
                    s.push_back(static_cast<int16_t>(-value));
                }
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
            return Bytes(bytes, bytes + s.size() * 2);
        };
        std::vector<int16_t> expected;
        const auto expect = [&](int16_t value) {
            const Bytes b = audio(value);
            const auto* s = reinterpret_cast<const int16_t*>(b.data());
            expected.insert(expected.end(), s, s + b.size() / 2);
        };

        auto p = make();
        p->setAddedToSpeaker(true);
        uint16_t seq = 4000;
        uint32_t ts = 70000;
        for (int16_t v = 1; v <= 8; ++v, ++seq, ts += 160) {
            ASSERT_EQ(feed(*p, datagram(99, seq, ts, audio(v), extension(0, 4))), InboundRtpProcessor::kResultOk);
            expect(v);
            clock.ms += 20;
        }
        if (row.trailer) {
            ASSERT_EQ(feed(*p, datagram(99, seq, ts, {}, extension(RtpHeaderExtension::kFlagEnd, 4))),
                      InboundRtpProcessor::kResultNoPayload);
        }
        ASSERT_TRUE(p->isReleased());
        std::vector<int16_t> heard;
        pollMs(*p, 60, &heard);
        ASSERT_EQ(heard.size(), 480u);
        clock.ms += 300;

        seq = static_cast<uint16_t>(seq - 1 + row.seqStep);
        ts = ts - 160 + static_cast<uint32_t>(row.tsStep);
        for (int16_t v = 11; v <= 15; ++v, ++seq, ts += 160) {
            ASSERT_EQ(feed(*p, datagram(99, seq, ts, audio(v), extension(0, 4), row.marker && v == 11)),
                      InboundRtpProcessor::kResultOk);
            expect(v);
            clock.ms += 20;
        }
        EXPECT_EQ(p->stats().talkSpurts, 1u);
        for (int polls = 0; polls < 200 && heard.size() < expected.size(); ++polls) {
            pollMs(*p, 10, &heard);
        }
        EXPECT_EQ(frameRuns(heard, row.channels), frameRuns(expected, row.channels));
        // Every sample received was played once.
        EXPECT_EQ(p->samplesInQueue(), 0u);
        EXPECT_EQ(p->stats().samplesTrimmed, 0u);
        EXPECT_EQ(p->stats().packetsReceived, 13u);
        EXPECT_EQ(p->stats().packetsDiscarded, 0u);
        EXPECT_EQ(p->stats().packetsLost, 0u);
        p.reset();
        EXPECT_EQ(pool.active(), 0u);
    }
}

TEST_F(InboundRtpProcessorTest, ATrimInAStereoEngineKeepsLeftAndRightApart)
{
    // 16 kHz stereo PCM, left 100 and right -100 throughout.  The queue grows
    // past the midpoint of its targets and a tenth of that midpoint (363.6
    // samples) is trimmed: taken as 363 it would play every later left
    // sample as right.
    RtpPayloadManager stereo{nullptr};
    stereo.setAudioFormat(16000, 2);
    stereo.loadMap(RtpPayloadManager::builtInRtpMap());
    context.codecs = &stereo;
    profile.jitterMinMs = 101;
    auto p = make();
    const auto frames = [](size_t count) {
        std::vector<int16_t> s;
        for (size_t i = 0; i < count; ++i) {
            s.push_back(100);
            s.push_back(-100);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
        return Bytes(bytes, bytes + s.size() * 2);
    };
    pollMs(*p, 20);
    clock.ms += 80;
    ASSERT_EQ(feed(*p, datagram(99, 7, 1000, frames(800))), InboundRtpProcessor::kResultOk);
    clock.ms += 200;
    ASSERT_EQ(feed(*p, datagram(99, 8, 2600, frames(800))), InboundRtpProcessor::kResultOk);
    clock.ms += 200;
    ASSERT_EQ(feed(*p, datagram(99, 9, 4200, frames(400))), InboundRtpProcessor::kResultOk);
    ASSERT_NE(p->stats().samplesTrimmed, 0u);
    EXPECT_EQ(p->stats().samplesTrimmed % 2, 0u);
    std::vector<int16_t> heard;
    pollMs(*p, 300, &heard);
    ASSERT_GT(heard.size(), 1000u);
    size_t swapped = 0;
    for (size_t i = 0; i + 1 < heard.size(); i += 2) {
        swapped += heard[i] != 100 || heard[i + 1] != -100 ? 1 : 0;
    }
    EXPECT_EQ(swapped, 0u);
}

TEST_F(InboundRtpProcessorTest, InactivityAndExpiry)
{
    auto plain = make(1);
    auto signalled = make(2);
    feed(*plain, datagram(99, 1, 160, pcm(1), {}, false, 1));
    feed(*signalled, datagram(99, 1, 160, pcm(1), extension(0, 1), false, 2));
    const uint64_t last = clock.ms;
    EXPECT_FALSE(plain->isInactive(last + 500, 1));
    EXPECT_TRUE(plain->isInactive(last + 501, 1));
    EXPECT_FALSE(signalled->isInactive(last + 2000, 1));
    EXPECT_TRUE(signalled->isInactive(last + 2001, 1));

    // Never added to a speaker: expired as soon as inactive.
    EXPECT_TRUE(plain->hasExpired(last + 501));
    // On the speaker with audio held in a released queue: only after 5 times
    // the limit.
    signalled->setAddedToSpeaker(true);
    for (uint16_t seq = 2; seq <= 4; ++seq) {
        clock.ms += 20;
        feed(*signalled, datagram(99, seq, 160u * seq, pcm(1), extension(0, 1), false, 2));
    }
    ASSERT_TRUE(signalled->isReleased());
    const uint64_t latest = clock.ms;
    EXPECT_FALSE(signalled->hasExpired(latest + 2001));
    EXPECT_FALSE(signalled->hasExpired(latest + 10000));
    EXPECT_TRUE(signalled->hasExpired(latest + 10001));
}

TEST_F(InboundRtpProcessorTest, ReleaseOnTxEndPlaysOutAHeldQueueBeforeExpiring)
{
    profile.mode = Profile::jmReleaseOnTxEnd;
    profile.jitterMinMs = 1000;
    auto p = make();
    p->setAddedToSpeaker(true);
    feed(*p, datagram(99, 1, 160, pcm(1)));
    ASSERT_FALSE(p->isReleased());
    EXPECT_FALSE(p->hasExpired(clock.ms + 501));
    EXPECT_TRUE(p->isReleased());
    EXPECT_EQ(pollMs(*p, 20), 160u);
}

TEST_F(InboundRtpProcessorTest, ForwardsExtensionsAndPolledAudioToABridgingGroup)
{
    auto p = make();
    p->setForwardToGroup(true);
    const Bytes ext = extension(0, 9, "Bridge");
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        feed(*p, datagram(99, seq, 160u * seq, pcm(1), ext));
        clock.ms += 20;
    }
    ASSERT_EQ(group.extensions.size(), 3u);
    EXPECT_EQ(group.extensions[0].size(), 20u);  // the padded body
    EXPECT_TRUE(std::equal(ext.begin(), ext.end(), group.extensions[0].begin()));
    pollMs(*p, 60);
    EXPECT_EQ(group.polledForwarded, 480u);

    bool muted = false;
    int32_t left = 0;
    EXPECT_TRUE(p->getSettings(&muted, &left, nullptr, nullptr));
    EXPECT_TRUE(muted);
    EXPECT_EQ(left, 40);
}

TEST_F(InboundRtpProcessorTest, WithoutQueueingPacketsAreDecodedRecordedAndCounted)
{
    group.keepsTimeline = true;
    RecordingEvent::audio = 0;
    auto p = make();
    p->setQueueingEnabled(false);
    for (uint16_t i = 0; i < 5; ++i) {
        EXPECT_EQ(feed(*p, datagram(99, static_cast<uint16_t>(i + 1), 160u * i, pcm(1))), 0);
    }
    EXPECT_EQ(p->samplesInQueue(), 0u);
    EXPECT_EQ(p->stats().packetsReceived, 5u);
    EXPECT_EQ(RecordingEvent::audio, 800u);
    EXPECT_EQ(pool.active(), 0u);
}

TEST_F(InboundRtpProcessorTest, CsvTraceOfEveryPacket)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("trace.csv");
    ::setenv("CORVEL_RTP_CSV_LOG_BASE_NAME", path.c_str(), 1);
    {
        auto p = make();
        feed(*p, datagram(99, 1, 160, pcm(1), {}, true));
        clock.ms += 20;
        feed(*p, datagram(99, 2, 320, pcm(1)));
    }
    ::unsetenv("CORVEL_RTP_CSV_LOG_BASE_NAME");
    EXPECT_EQ(TestSupport::readFile(path),
              "wallclock,wallclock_delta,jitter,marker,seq,ts\n"
              "1000000,0,0.000000,1,1,160\n"
              "1000020,20,0.000000,0,2,320\n");
}

} // namespace

namespace
{

class Counted : public Attachable
{
public:
    explicit Counted(int& alive) : _alive(alive) { ++_alive; }
    ~Counted() override { --_alive; }

private:
    int& _alive;
};

TEST_F(InboundRtpProcessorTest, OwnsWhatIsAttachedToIt)
{
    int alive = 0;
    {
        auto p = make();
        auto* a = new Counted(alive);
        auto* b = new Counted(alive);
        p->attach(a);
        p->attach(a);  // listed once
        p->attach(b);
        EXPECT_EQ(p->getAttached().size(), 2u);
        p->detach(a);
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(p->getAttached().size(), 1u);
        Counted stranger(alive);
        p->detach(&stranger);  // not listed: left alone
        EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0);  // the processor deleted b
}

// A processor given a watermark reader hands it every packet that decoded,
// after decoding and before queueing, and only logs what it finds.
TEST_F(InboundRtpProcessorTest, HandsDecodedAudioToAWatermarkReader)
{
    CapturingLogger log;
    WatermarkConfig config;
    config.sampleRate = 8000;
    config.chipRate = 258;  // 31 samples per chip: a code of 3937 samples
    WatermarkExtractor reader(config);
    context.watermarkExtractor = &reader;
    auto p = make();

    // Half a second whose last 3937 samples carry the code of ID 9.
    std::vector<int16_t> audio(4000, 0);
    int8_t chips[WatermarkExtractor::kChips];
    WatermarkExtractor::generateCode(9, chips);
    for (size_t i = 0; i < 3937; ++i) {
        audio[63 + i] = static_cast<int16_t>(chips[i / 31] * 2000);
    }
    for (uint16_t i = 0; i < 25; ++i) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(audio.data() + i * 160);
        ASSERT_EQ(InboundRtpProcessor::kResultOk,
                  feed(*p, datagram(99, static_cast<uint16_t>(100 + i), 160u * i, Bytes(bytes, bytes + 320))));
    }
    // Nothing decodes from an unknown payload type: nothing is handed over.
    EXPECT_NE(InboundRtpProcessor::kResultOk, feed(*p, datagram(100, 200, 8000, pcm(1))));

    size_t handed = 0;
    size_t reported = 0;
    for (const auto& line : log.lines()) {
        handed += line.text == "extracting enterprise ID from watermark" ? 1 : 0;
        reported += line.text == "extracted enterprise ID: 9 with confidence: 1.000" ? 1 : 0;
    }
    EXPECT_EQ(25u, handed);
    EXPECT_EQ(1u, reported);  // the 25th packet completes half a second
    EXPECT_EQ(4000u, reader.fill());
}

} // namespace

// An 8 kHz codec heard in a 16 kHz engine: the talker's decoder converts
// each payload's audio to 16 kHz, and its converter keeps the reach of its
// filter (some 18 ms) until more input pushes it through.  What the talker
// said must come out whole at the end of its spurt, and a spurt that
// follows must not open with what the converter kept of the last one.
struct TailRow
{
    const char* name;
    int32_t corvelType;
    uint8_t payloadType;
    int32_t channels;  // the engine's, at 16000 Hz
};

const TailRow kTailRows[] = {
    {"pcmu_mono", RtpPayloadManager::ctG711ulaw, 0, 1},
    {"pcmu_stereo", RtpPayloadManager::ctG711ulaw, 0, 2},
    {"amrnb_mono", RtpPayloadManager::ctAmrNb12200, 122, 1},
    {"amrnb_stereo", RtpPayloadManager::ctAmrNb12200, 122, 2},
    {"speex_mono", RtpPayloadManager::ctSpxNb15000, 97, 1},
    {"speex_stereo", RtpPayloadManager::ctSpxNb15000, 97, 2},
};

class DecoderTailTest : public InboundRtpProcessorTest
{
protected:
    // The talker's processors from here on work in a 16 kHz engine of that
    // many channels, as groups make them (jmReleaseOnTxEnd).
    RtpPayloadManager& wideEngine(int32_t channels)
    {
        _wide = std::make_unique<RtpPayloadManager>(nullptr);
        _wide->setAudioFormat(16000, channels);
        _wide->loadMap(RtpPayloadManager::builtInRtpMap());
        context.codecs = _wide.get();
        profile.mode = Profile::jmReleaseOnTxEnd;
        return *_wide;
    }

    // A 200 ms tone burst at 8 kHz that stops at full level, coded 20 ms a
    // payload.
    static std::vector<Bytes> burst(int32_t corvelType, double hz)
    {
        RtpPayloadManager narrow{nullptr};
        narrow.setAudioFormat(8000, 1);
        narrow.loadMap(RtpPayloadManager::builtInRtpMap());
        std::vector<int16_t> tone(1600);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000));
        }
        return encode20Ms(narrow, corvelType, tone);
    }

    // What each spurt must sound like: every payload decoded in turn by one
    // 8 kHz decoder (its state runs on from spurt to spurt, as the talker's
    // does), then each spurt's audio converted to the engine's format in one
    // pass and let out to its end.
    static std::vector<std::vector<int16_t>> reference(uint8_t payloadType, int32_t channels,
                                                       const std::vector<std::vector<Bytes>>& spurts)
    {
        RtpPayloadManager narrow{nullptr};
        narrow.setAudioFormat(8000, 1);
        narrow.loadMap(RtpPayloadManager::builtInRtpMap());
        std::unique_ptr<IDecoder> decoder(narrow.createDecoderForPayloadType(payloadType));
        EXPECT_NE(decoder, nullptr);
        std::vector<std::vector<int16_t>> out;
        if (decoder == nullptr) {
            return out;
        }
        EXPECT_TRUE(decoder->start());
        for (const auto& payloads : spurts) {
            std::vector<CodecTestSupport::Frame> frames;
            for (const Bytes& payload : payloads) {
                frames.push_back(CodecTestSupport::Frame{payload, 0});
            }
            const std::vector<int16_t> narrowAudio = CodecTestSupport::decodeAll(*decoder, frames);
            AudioUtils::Resampler converter(8000, 1, 16000, channels);
            std::vector<int16_t> wide(narrowAudio.size() * 2 * static_cast<size_t>(channels) + 4096);
            size_t n = converter.process(narrowAudio.data(), narrowAudio.size(), wide.data(), wide.size());
            EXPECT_TRUE(converter.flush());
            n += converter.take(wide.data() + n, converter.pending());
            wide.resize(n);
            out.push_back(std::move(wide));
        }
        return out;
    }

    // Feeds one spurt from seq/ts on (20 ms a packet), the first packet
    // marked when asked, and an end-of-transmission trailer after it when
    // asked.
    void talk(InboundRtpProcessor& p, uint8_t payloadType, const std::vector<Bytes>& payloads, uint16_t& seq,
              uint32_t& ts, bool marker, bool trailer)
    {
        for (size_t i = 0; i < payloads.size(); ++i, ++seq, ts += 160) {
            ASSERT_EQ(feed(p, datagram(payloadType, seq, ts, payloads[i], extension(0, 4), marker && i == 0)),
                      InboundRtpProcessor::kResultOk)
                << i;
            clock.ms += 20;
        }
        if (trailer) {
            ASSERT_EQ(feed(p, datagram(payloadType, seq++, ts, {}, extension(RtpHeaderExtension::kFlagEnd, 4))),
                      InboundRtpProcessor::kResultNoPayload);
        }
    }

    // Polls 10 ms blocks of the engine's format for ms.
    std::vector<int16_t> listen(InboundRtpProcessor& p, int32_t channels, uint64_t ms)
    {
        std::vector<int16_t> heard;
        std::vector<int16_t> block(160 * static_cast<size_t>(channels));
        for (uint64_t t = 0; t < ms; t += 10) {
            const size_t n = p.pollSourceAudio(block.data(), block.size(), false);
            heard.insert(heard.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
            clock.ms += 10;
        }
        return heard;
    }

    // Largest difference of two runs of samples over the shorter one.
    static int maxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t count)
    {
        int most = 0;
        for (size_t i = 0; i < std::min({a.size(), b.size(), count}); ++i) {
            most = std::max(most, std::abs(a[i] - b[i]));
        }
        return most;
    }

    static double rms(const std::vector<int16_t>& s, size_t from, size_t count)
    {
        double sum = 0;
        for (size_t i = from; i < from + count && i < s.size(); ++i) {
            sum += static_cast<double>(s[i]) * s[i];
        }
        return count != 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    }

private:
    std::unique_ptr<RtpPayloadManager> _wide;
};

// Two transmissions of one talker, each ended by its trailer and played out
// before the next begins: each is heard whole, its last 18 ms included, and
// the second opens with its own audio.
TEST_F(DecoderTailTest, EachTransmissionIsHeardWholeAndTheNextStartsClean)
{
    for (const TailRow& row : kTailRows) {
        SCOPED_TRACE(row.name);
        wideEngine(row.channels);
        group.keepsTimeline = true;
        group.drained.clear();
        RecordingEvent::audio = 0;

        const std::vector<Bytes> first = burst(row.corvelType, 1000);
        const std::vector<Bytes> second = burst(row.corvelType, 600);
        ASSERT_EQ(first.size(), 10u);
        const auto expected = reference(row.payloadType, row.channels, {first, second});
        ASSERT_EQ(expected.size(), 2u);
        // The converter's reach at 16 kHz: the last 18 ms of the burst.
        const size_t reach = 288 * static_cast<size_t>(row.channels);
        ASSERT_GT(expected[0].size(), reach);
        EXPECT_GT(rms(expected[0], expected[0].size() - reach, reach / 2), 1000.0)
            << "the burst's last samples carry the tone";

        auto p = make();
        p->setAddedToSpeaker(true);
        uint16_t seq = 3000;
        uint32_t ts = 64000;
        talk(*p, row.payloadType, first, seq, ts, true, true);
        const std::vector<int16_t> heardFirst = listen(*p, row.channels, 400);
        EXPECT_EQ(heardFirst.size(), expected[0].size());
        EXPECT_LE(maxDifference(heardFirst, expected[0], SIZE_MAX), 1);
        EXPECT_EQ(group.drained, std::vector<uint32_t>{0x1A2B});
        // The recording has all of it too.
        EXPECT_EQ(RecordingEvent::audio, expected[0].size());

        clock.ms += 300;
        ts += 2400;
        talk(*p, row.payloadType, second, seq, ts, true, true);
        const std::vector<int16_t> heardSecond = listen(*p, row.channels, 400);
        EXPECT_EQ(heardSecond.size(), expected[1].size());
        EXPECT_LE(maxDifference(heardSecond, expected[1], reach), 1) << "the second opens with its own audio";
        EXPECT_LE(maxDifference(heardSecond, expected[1], SIZE_MAX), 1);
        EXPECT_EQ(p->stats().packetsReceived, 20u);
        EXPECT_EQ(p->stats().packetsLost, 0u);
        EXPECT_EQ(p->stats().packetsDiscarded, 0u);
        p.reset();
        EXPECT_EQ(pool.active(), 0u);
    }
}

struct SpurtBoundaryRow
{
    const char* name;
    bool playedOut;  // the first spurt was heard to its last packet before the second began
};

// Talk spurts told apart only by the marker of the next one (no end of
// transmission between them).  With the first spurt still queued, its last
// 18 ms play after its last packet; with it heard already, they are dropped
// rather than played at the second's start.  Either way the second spurt
// opens with its own audio and is heard whole once its trailer comes.
TEST_F(DecoderTailTest, ASpurtThatStartsByItsMarkerOpensWithItsOwnAudio)
{
    const SpurtBoundaryRow boundaries[] = {{"first_still_queued", false}, {"first_played_out", true}};
    for (const TailRow& row : kTailRows) {
        for (const SpurtBoundaryRow& boundary : boundaries) {
            SCOPED_TRACE(std::string(row.name) + " " + boundary.name);
            wideEngine(row.channels);

            const std::vector<Bytes> first = burst(row.corvelType, 1000);
            const std::vector<Bytes> second = burst(row.corvelType, 600);
            const auto expected = reference(row.payloadType, row.channels, {first, second});
            ASSERT_EQ(expected.size(), 2u);
            const size_t reach = 288 * static_cast<size_t>(row.channels);

            auto p = make();
            p->setAddedToSpeaker(true);
            uint16_t seq = 100;
            uint32_t ts = 16000;
            talk(*p, row.payloadType, first, seq, ts, true, false);
            std::vector<int16_t> heard;
            size_t secondAt = 0;
            if (boundary.playedOut) {
                heard = listen(*p, row.channels, 400);
                // Without an end, its converter's reach still ends it where
                // it plays out.
                EXPECT_EQ(heard.size(), expected[0].size());
                EXPECT_LE(maxDifference(heard, expected[0], SIZE_MAX), 1);
                secondAt = heard.size();
            } else {
                secondAt = expected[0].size();
            }
            clock.ms += 300;
            ts += 2400;
            seq = static_cast<uint16_t>(seq + 3);
            talk(*p, row.payloadType, second, seq, ts, true, true);
            EXPECT_EQ(p->stats().talkSpurts, 2u);  // each opened by its marker
            const std::vector<int16_t> rest = listen(*p, row.channels, 800);
            heard.insert(heard.end(), rest.begin(), rest.end());

            EXPECT_EQ(heard.size(), secondAt + expected[1].size());
            if (heard.size() < secondAt) {
                continue;
            }
            const std::vector<int16_t> heardFirst(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(secondAt));
            const std::vector<int16_t> heardSecond(heard.begin() + static_cast<std::ptrdiff_t>(secondAt), heard.end());
            EXPECT_LE(maxDifference(heardFirst, expected[0], SIZE_MAX), 1);
            EXPECT_LE(maxDifference(heardSecond, expected[1], reach), 1) << "the second opens with its own audio";
            EXPECT_LE(maxDifference(heardSecond, expected[1], SIZE_MAX), 1);
            p.reset();
            EXPECT_EQ(pool.active(), 0u);
        }
    }
}

// The ends of a talker that sent no end of transmission: one fallen silent
// with its last words still buffering is released by the expiry check and
// heard to the end of them; one retired after its audio played and heard
// again later (no marker) opens with its new audio, not the converter's
// reach of the old.
TEST_F(DecoderTailTest, ATalkerFallenSilentOrHeardAgainIsHeardWholeAndClean)
{
    for (const TailRow& row : kTailRows) {
        SCOPED_TRACE(row.name);
        wideEngine(row.channels);
        const std::vector<Bytes> first = burst(row.corvelType, 1000);
        const std::vector<Bytes> second = burst(row.corvelType, 600);
        const auto expected = reference(row.payloadType, row.channels, {first, second});
        ASSERT_EQ(expected.size(), 2u);
        const size_t reach = 288 * static_cast<size_t>(row.channels);

        {
            SCOPED_TRACE("fallen silent");
            profile.jitterMinMs = 1000;  // the burst alone is not released
            auto p = make();
            p->setAddedToSpeaker(true);
            uint16_t seq = 700;
            uint32_t ts = 800;
            talk(*p, row.payloadType, first, seq, ts, true, false);
            ASSERT_FALSE(p->isReleased());
            clock.ms += 2 * static_cast<uint64_t>(profile.signalledInboundProcessorInactivityMs);
            EXPECT_FALSE(p->hasExpired(clock.ms));
            ASSERT_TRUE(p->isReleased());
            const std::vector<int16_t> heard = listen(*p, row.channels, 400);
            EXPECT_EQ(heard.size(), expected[0].size());
            EXPECT_LE(maxDifference(heard, expected[0], SIZE_MAX), 1);
            profile.jitterMinMs = 20;
        }
        {
            SCOPED_TRACE("heard again");
            auto p = make();
            p->setAddedToSpeaker(true);
            uint16_t seq = 700;
            uint32_t ts = 800;
            talk(*p, row.payloadType, first, seq, ts, true, false);
            const std::vector<int16_t> heardFirst = listen(*p, row.channels, 400);
            EXPECT_EQ(heardFirst.size(), expected[0].size());
            EXPECT_LE(maxDifference(heardFirst, expected[0], SIZE_MAX), 1);
            p->onTransitionedToZombieState();
            p->resurrect();
            talk(*p, row.payloadType, second, seq, ts, false, true);
            const std::vector<int16_t> heardSecond = listen(*p, row.channels, 400);
            EXPECT_EQ(heardSecond.size(), expected[1].size());
            EXPECT_LE(maxDifference(heardSecond, expected[1], reach), 1) << "it opens with its own audio";
            EXPECT_LE(maxDifference(heardSecond, expected[1], SIZE_MAX), 1);
        }
        EXPECT_EQ(pool.active(), 0u);
    }
}

struct EndRow
{
    const char* name;
    bool overtaken;  // the trailer comes before the burst's last packet (which carries no extension)
};

// The end of a transmission flagged on the last audio packet itself, or a
// trailer that overtook that packet on the way: the last packet's audio,
// decoded after the end was seen, still comes out to its end before the
// talker is reported drained.  With the trailer first, the converter was
// let out at the trailer already, so the last packet is converted as a
// stream of its own.
TEST_F(DecoderTailTest, AudioAfterTheEndIsHeardToItsEnd)
{
    const EndRow ends[] = {{"end_on_the_last_packet", false}, {"trailer_overtook_it", true}};
    for (const TailRow& row : kTailRows) {
        for (const EndRow& end : ends) {
            SCOPED_TRACE(std::string(row.name) + " " + end.name);
            wideEngine(row.channels);
            group.drained.clear();

            const std::vector<Bytes> burstPayloads = burst(row.corvelType, 1000);
            ASSERT_EQ(burstPayloads.size(), 10u);
            const std::vector<Bytes> leading(burstPayloads.begin(), burstPayloads.end() - 1);
            const auto expected =
                end.overtaken ? reference(row.payloadType, row.channels, {leading, {burstPayloads.back()}})
                              : reference(row.payloadType, row.channels, {burstPayloads});
            std::vector<int16_t> whole;
            for (const auto& part : expected) {
                whole.insert(whole.end(), part.begin(), part.end());
            }

            auto p = make();
            p->setAddedToSpeaker(true);
            uint16_t seq = 40;
            uint32_t ts = 3200;
            talk(*p, row.payloadType, leading, seq, ts, true, false);
            const Bytes endFlag = extension(RtpHeaderExtension::kFlagEnd, 4);
            if (end.overtaken) {
                ASSERT_EQ(feed(*p, datagram(row.payloadType, static_cast<uint16_t>(seq + 1), ts, {}, endFlag)),
                          InboundRtpProcessor::kResultNoPayload);
                ASSERT_EQ(feed(*p, datagram(row.payloadType, seq, ts, burstPayloads.back())),
                          InboundRtpProcessor::kResultOk);
            } else {
                ASSERT_EQ(feed(*p, datagram(row.payloadType, seq, ts, burstPayloads.back(), endFlag)),
                          InboundRtpProcessor::kResultOk);
            }
            ASSERT_TRUE(p->txEnded());
            const std::vector<int16_t> heard = listen(*p, row.channels, 400);
            EXPECT_EQ(heard.size(), whole.size());
            EXPECT_LE(maxDifference(heard, whole, SIZE_MAX), 1);
            EXPECT_EQ(group.drained, std::vector<uint32_t>{0x1A2B});
            p.reset();
            EXPECT_EQ(pool.active(), 0u);
        }
    }
}

// A talker that just stops: no end of transmission, no marker after, nobody
// after it, and the group does not retire it yet.  Where its queue plays out,
// what its decoder's converter still holds of its last words (some 18 ms at
// 16 kHz) plays and is recorded too, so the talker is heard and recorded as
// its whole stream decoded and let out to its end: whether the speaker's
// last poll ends inside the last packet's audio or exactly with it (the tail
// then plays on its own at the next poll).
TEST_F(DecoderTailTest, ATalkerThatJustStopsIsHeardAndRecordedToItsEnd)
{
    for (const TailRow& row : kTailRows) {
        SCOPED_TRACE(row.name);
        RtpPayloadManager& engineCodecs = wideEngine(row.channels);
        group.keepsTimeline = true;
        const auto channels = static_cast<size_t>(row.channels);

        const std::vector<Bytes> payloads = burst(row.corvelType, 1000);
        ASSERT_EQ(payloads.size(), 10u);
        // The talker's decoder, as the processor drives it: every payload,
        // then what its converter lets out at the end.
        std::unique_ptr<IDecoder> decoder(engineCodecs.createDecoderForPayloadType(row.payloadType));
        ASSERT_NE(decoder, nullptr);
        ASSERT_TRUE(decoder->start());
        std::vector<CodecTestSupport::Frame> frames;
        for (const Bytes& payload : payloads) {
            frames.push_back(CodecTestSupport::Frame{payload, 0});
        }
        std::vector<int16_t> whole = CodecTestSupport::decodeAll(*decoder, frames);
        const size_t decodedFrames = whole.size() / channels;
        std::vector<int16_t> tail(InboundRtpProcessor::kMaxTailSamples);
        tail.resize(decoder->drainResampler(tail.data(), tail.size()));
        ASSERT_GE(tail.size(), 256u * channels) << "the converter keeps its reach";
        whole.insert(whole.end(), tail.begin(), tail.end());
        // Poll sizes (frames) that end exactly with the decoded audio, and
        // inside it.
        size_t exact = 0;
        for (size_t f = 300; f >= 100 && exact == 0; --f) {
            exact = decodedFrames % f == 0 ? f : 0;
        }
        ASSERT_NE(exact, 0u);
        ASSERT_NE(decodedFrames % (exact + 1), 0u);

        for (const size_t pollFrames : {exact, exact + 1}) {
            SCOPED_TRACE("polls of " + std::to_string(pollFrames) + " frames");
            RecordingEvent::recorded.clear();
            auto p = make();
            p->setAddedToSpeaker(true);
            uint16_t seq = 9000;
            uint32_t ts = 72000;
            talk(*p, row.payloadType, payloads, seq, ts, true, false);
            std::vector<int16_t> heard;
            std::vector<int16_t> block(pollFrames * channels);
            for (int poll = 0; poll < 40; ++poll) {
                const size_t n = p->pollSourceAudio(block.data(), block.size(), false);
                heard.insert(heard.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
                clock.ms += pollFrames / 16;
            }
            EXPECT_EQ(heard.size(), whole.size());
            EXPECT_LE(maxDifference(heard, whole, SIZE_MAX), 0);
            EXPECT_EQ(RecordingEvent::recorded.size(), whole.size());
            EXPECT_LE(maxDifference(RecordingEvent::recorded, whole, SIZE_MAX), 0);
            EXPECT_FALSE(p->txEnded());
            EXPECT_EQ(p->stats().packetsDiscarded, 0u);
            p.reset();
            EXPECT_EQ(pool.active(), 0u);
        }
    }
}
