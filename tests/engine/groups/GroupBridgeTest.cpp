// Bridging transmitters on the target group: what it sends for bridged
// talkers, per talker (multistream) or mixed into one stream, with the
// header extensions, the ends and the removal of stale transmitters; and the
// source group's side (its talkers' audio reaching the target, clearing the
// targets).  PCM codec, so what goes out compares with what came in sample
// for sample.  The clock and the ticks are the test's own.
#include "engine/media/RtpHeaderExtension.hpp"
#include "tests/engine/groups/BridgeTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace GroupTest;
using WireBytes::Bytes;

namespace
{

constexpr uint64_t kStart = 10'000'000;  // ms on the test clock

std::vector<int16_t> tone(size_t samples, size_t offset, double hz, double amplitude, int rate = 8000)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i + offset) / rate));
    return out;
}

std::vector<int16_t> payloadSamples(const Sent& s)
{
    std::vector<int16_t> out(s.payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(s.payload[2 * i] | (s.payload[2 * i + 1] << 8));
    return out;
}

Bytes extensionBody(uint16_t flags, uint8_t priority)
{
    Bytes b;
    WireBytes::put16(b, flags);
    b.push_back(priority);
    b.push_back(0);
    return b;
}

class GroupBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override { engine.clockMs = kStart; }

    void pcm(Group& group, uint32_t ssrc, const std::vector<int16_t>& samples)
    {
        engine.onQueue([&] { group.queueToTransmitter(ssrc, nullptr, 0, samples.data(), samples.size()); });
    }
    void extension(Group& group, uint32_t ssrc, const Bytes& body)
    {
        engine.onQueue([&] { group.queueToTransmitter(ssrc, body.data(), body.size(), nullptr, 0); });
    }
    // Advances the clock by one tick and runs the targets' tick.
    std::vector<Sent> tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            engine.clockMs += 20;
            engine.tickPeriod(kTickNs);
        }
        return parseSent(engine.takeSent());
    }
    // count frames of 20 ms from ssrc, one per tick.
    std::vector<Sent> talk(Group& group, uint32_t ssrc, int count, size_t& offset)
    {
        std::vector<Sent> out;
        for (int i = 0; i < count; ++i) {
            pcm(group, ssrc, tone(160, offset, 440, 8000));
            offset += 160;
            auto sent = tick();
            out.insert(out.end(), sent.begin(), sent.end());
        }
        return out;
    }

    BridgeEngine engine;
};

} // namespace

TEST_F(GroupBridgeTest, MultistreamStartsAfterThreeFramesWithItsOwnStreamAndAStartBurst)
{
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(b);
    size_t offset = 0;
    auto sent = talk(*b.get(), 0x1111, 2, offset);
    EXPECT_TRUE(sent.empty()) << "two frames buffered";
    EXPECT_EQ(engine.registrations(kTickNs), 1u) << "the transmitter holds the transmit tick";
    sent = talk(*b.get(), 0x1111, 48, offset);
    ASSERT_EQ(sent.size(), 48u) << "one frame per tick once three were buffered";

    std::set<uint32_t> ssrcs;
    std::vector<int16_t> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sent[i].isRtp);
        ssrcs.insert(sent[i].rtp.ssrc);
        EXPECT_EQ(sent[i].rtp.payloadType, 99);
        EXPECT_EQ(sent[i].rtp.marker, i == 0);
        EXPECT_EQ(sent[i].rtp.sequence, uint16_t(sent[0].rtp.sequence + i));
        EXPECT_EQ(sent[i].rtp.timestamp, uint32_t(sent[0].rtp.timestamp + 160 * i));
        if (i < 5) {
            // The default initialHeaderBurst of synthetic start bodies.
            EXPECT_EQ(sent[i].extension, (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00}));
        } else {
            EXPECT_TRUE(sent[i].extension.empty());
        }
        auto samples = payloadSamples(sent[i]);
        got.insert(got.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(ssrcs.size(), 1u);
    EXPECT_NE(*ssrcs.begin(), 0x1111u);
    EXPECT_EQ(got, tone(48 * 160, 0, 440, 8000)) << "the source's samples, in order, from the first";
}

TEST_F(GroupBridgeTest, SourceEndDrainsTheRingThenSendsTheEndBodiesAlone)
{
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(b);
    const Bytes start = extensionBody(RtpHeaderExtension::kFlagStart, 5);
    const Bytes end = extensionBody(RtpHeaderExtension::kFlagEnd, 5);
    extension(*b.get(), 0x2222, start);
    size_t offset = 0;
    auto sent = talk(*b.get(), 0x2222, 10, offset);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0].extension, start) << "the source's own start body, no synthetic burst";
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i].extension.empty()) << i;

    // The source's trailer: three end bodies.  The two buffered frames go out
    // without them, then the bodies, each alone.
    for (int i = 0; i < 3; ++i)
        extension(*b.get(), 0x2222, end);
    sent = tick(3);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].payload.size(), 320u);
        EXPECT_TRUE(sent[i].extension.empty());
    }
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_TRUE(sent[i].payload.empty());
        EXPECT_EQ(sent[i].extension, end);
        EXPECT_EQ(sent[i].rtp.timestamp, sent[1].rtp.timestamp + 160) << "no audio, no timestamp step";
    }
    // Audio after the end without a new start is not taken.
    pcm(*b.get(), 0x2222, tone(160, 0, 440, 8000));
    pcm(*b.get(), 0x2222, tone(160, 0, 440, 8000));
    pcm(*b.get(), 0x2222, tone(160, 0, 440, 8000));
    EXPECT_TRUE(tick(5).empty());
    // A new start restarts the stream.
    extension(*b.get(), 0x2222, start);
    sent = talk(*b.get(), 0x2222, 4, offset);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].extension, start);
}

TEST_F(GroupBridgeTest, SourceThatFallsSilentIsEndedWithATrailingBurst)
{
    auto b = engine.target("{b}", 1, kPcmCodec, 20, [](auto& c) { c.txAudio.trailingHeaderBurst = 3; });
    ASSERT_TRUE(b);
    size_t offset = 0;
    talk(*b.get(), 0x3333, 10, offset);
    const uint64_t lastAudio = engine.clockMs - 20;
    // Silence: the two buffered frames still go out, then nothing until
    // max(500, 3 x 20) ms after the last audio.
    std::vector<Sent> sent;
    uint64_t endedAt = 0;
    while (engine.clockMs < lastAudio + 1000) {
        auto more = tick();
        for (const auto& s : more) {
            if (s.payload.empty() && endedAt == 0)
                endedAt = engine.clockMs;
        }
        sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(endedAt, lastAudio + 500);
    ASSERT_EQ(sent.size(), 5u) << "two frames, then the burst";
    EXPECT_EQ(sent[0].payload.size(), 320u);
    EXPECT_EQ(sent[1].payload.size(), 320u);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_TRUE(sent[i].payload.empty());
        EXPECT_EQ(sent[i].extension, (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x00}));
    }
}

TEST_F(GroupBridgeTest, StaleTransmittersAreRemovedAndGiveBackTheTick)
{
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(b);
    size_t offset = 0;
    talk(*b.get(), 0x4444, 5, offset);
    extension(*b.get(), 0x4444, extensionBody(RtpHeaderExtension::kFlagEnd, 0));
    tick(4);
    const uint64_t ended = engine.clockMs - 80;  // the end's arrival
    // A second talker that stops without ever ending, and whose last audio
    // is too short to start.
    pcm(*b.get(), 0x5555, tone(160, 0, 440, 8000));
    const uint64_t idleSince = engine.clockMs;
    ASSERT_EQ(b->bridgingTransmitterCount(), 2u);

    engine.onQueue([&] { b->removeStaleTransmitter(ended + 1999); });
    EXPECT_EQ(b->bridgingTransmitterCount(), 2u);
    engine.onQueue([&] { b->removeStaleTransmitter(ended + 2000); });
    EXPECT_EQ(b->bridgingTransmitterCount(), 1u);
    EXPECT_EQ(engine.registrations(kTickNs), 1u);
    // The housekeeping call removes the idle one after 30 s.
    engine.clockMs = idleSince + 29999;
    engine.onQueue([&] { b->performHousekeeping(); });
    EXPECT_EQ(b->bridgingTransmitterCount(), 1u);
    engine.clockMs = idleSince + 30000;
    engine.onQueue([&] { b->performHousekeeping(); });
    EXPECT_EQ(b->bridgingTransmitterCount(), 0u);
    EXPECT_EQ(engine.registrations(kTickNs), 0u) << "the last transmitter gave back the tick";
}

TEST_F(GroupBridgeTest, MixedStreamSendsTheSaturatedSumWithItsExtensionOnSchedule)
{
    auto b = engine.target("{b}", 2, kPcmCodec, 20, [](auto& c) {
        c.txAudio.extensionSendInterval = 3;
        c.bridgeTargetOutputDetail.mixedStreamTxParams.alias = "mixer";
        c.bridgeTargetOutputDetail.mixedStreamTxParams.priority = 4;
    });
    ASSERT_TRUE(b);
    std::vector<int16_t> expected;
    std::vector<Sent> sent;
    for (int i = 0; i < 12; ++i) {
        const auto a = tone(160, 160 * i, 300, 20000);
        const auto c = tone(160, 160 * i, 700, 20000);
        pcm(*b.get(), 0xA, a);
        pcm(*b.get(), 0xC, c);
        if (i < 10) {
            for (size_t k = 0; k < 160; ++k)
                expected.push_back(static_cast<int16_t>(std::clamp(a[k] + c[k], -32768, 32767)));
        }
        auto more = tick();
        sent.insert(sent.end(), more.begin(), more.end());
    }
    ASSERT_EQ(sent.size(), 10u);
    std::vector<int16_t> got;
    std::set<uint32_t> ssrcs;
    for (size_t i = 0; i < sent.size(); ++i) {
        auto s = payloadSamples(sent[i]);
        got.insert(got.end(), s.begin(), s.end());
        ssrcs.insert(sent[i].rtp.ssrc);
        const bool carries = i % 4 == 0;
        EXPECT_EQ(!sent[i].extension.empty(), carries) << i;
        if (carries) {
            RtpHeaderExtension ext;
            ASSERT_EQ(RtpHeaderExtension::read(sent[i].extension, ext), RtpHeaderExtensionResult::ok);
            EXPECT_EQ(ext.priority, 4);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ext.alias.data()), ext.aliasTextLength), "mixer");
        }
    }
    EXPECT_EQ(ssrcs.size(), 1u);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](int16_t v) { return v == 32767; })) << "the sum saturates";
}

TEST_F(GroupBridgeTest, MixedStreamDropsInputWhileAHigherPriorityTalkerIsActive)
{
    auto b = engine.target("{b}", 2, kPcmCodec, 20, [](auto& c) { c.defaultAudioPriority.tx = 2; });
    ASSERT_TRUE(b);
    // A remote talker of priority 3 on the target itself.
    Bytes datagram{0x90, 0};
    WireBytes::put16(datagram, 1);
    WireBytes::put32(datagram, 160);
    WireBytes::put32(datagram, 0x7777);
    WireBytes::put16(datagram, RtpHeaderExtension::kProfile);
    WireBytes::put16(datagram, 1);
    const Bytes body = extensionBody(0, 3);
    datagram.insert(datagram.end(), body.begin(), body.end());
    datagram.insert(datagram.end(), 160, 0xFF);
    b->onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    engine.drain();
    ASSERT_TRUE(b->isRxActive());

    for (int i = 0; i < 5; ++i)
        pcm(*b.get(), 0xA, tone(160, 0, 300, 1000));
    EXPECT_EQ(b->bridgingTransmitterCount(), 0u);
    EXPECT_TRUE(tick(5).empty());
}

TEST_F(GroupBridgeTest, RawAndUntakingTargetsRefuseBridgedInput)
{
    CapturingLogger log;
    auto raw = engine.target("{raw}", 0);
    auto none = engine.target("{none}", 3);
    ASSERT_TRUE(raw && none);
    for (int i = 0; i < 3; ++i) {
        pcm(*raw.get(), 0xA, tone(160, 0, 300, 1000));
        extension(*raw.get(), 0xA, extensionBody(RtpHeaderExtension::kFlagStart, 0));
        pcm(*none.get(), 0xA, tone(160, 0, 300, 1000));
    }
    EXPECT_EQ(log.count(ILogger::Level::error, "Group", "queueToTransmitter '{raw}': not allowed if in bomRaw mode"),
              6u);
    EXPECT_EQ(raw->bridgingTransmitterCount(), 0u);
    EXPECT_EQ(none->bridgingTransmitterCount(), 0u);
}

TEST_F(GroupBridgeTest, ExtensionQueueIsCappedAndCountsWhatItDrops)
{
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(b);
    // Extensions, never any audio that decodes.
    for (int i = 0; i < 100; ++i)
        extension(*b.get(), 0x8888, extensionBody(0, 1));
    EXPECT_EQ(b->bridgedExtensionsDropped(), 36u);
}

// Every bridged talker costs the target an encoder and a second of audio:
// a source group flooded with made-up SSRCs must not make the target keep
// one per SSRC.  The target keeps as many as it keeps talkers; a stale one
// makes room, and a talker it already carries goes on.
TEST_F(GroupBridgeTest, BridgedTalkersAreCappedAtTheTargetsTalkerLimit)
{
    CapturingLogger logger;
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(b);
    b->setMaxTalkers(3);
    for (uint32_t ssrc = 1; ssrc <= 10; ++ssrc)
        pcm(*b.get(), ssrc, tone(160, 0, 440, 8000));
    EXPECT_EQ(b->bridgingTransmitterCount(), 3u);
    EXPECT_EQ(b->bridgedTalkersRefused(), 7u);
    EXPECT_EQ(logger.countContaining("Group", "bridged talker limit of 3 reached"), 1u);
    EXPECT_EQ(engine.registrations(kTickNs), 1u);

    // The three carried keep going; the refused never reach the wire.
    size_t offset = 160;
    std::set<uint32_t> streams;
    for (int i = 0; i < 5; ++i) {
        for (uint32_t ssrc = 1; ssrc <= 4; ++ssrc)
            pcm(*b.get(), ssrc, tone(160, offset, 440, 8000));
        offset += 160;
        for (const Sent& s : tick())
            streams.insert(s.rtp.ssrc);
    }
    EXPECT_EQ(streams.size(), 3u);
    EXPECT_EQ(b->bridgedTalkersRefused(), 12u);

    // Idle past its lifetime, a transmitter makes room for a new talker.
    engine.clockMs += 30'000;
    pcm(*b.get(), 11, tone(160, 0, 440, 8000));
    EXPECT_EQ(b->bridgingTransmitterCount(), 1u);
    EXPECT_EQ(b->bridgedTalkersRefused(), 12u);
}

TEST_F(GroupBridgeTest, LongFramingIsEncodedWithoutOverrunningItsBuffers)
{
    // 300 ms of PCM is 2400 samples and 4800 bytes a frame.
    auto b = engine.target("{b}", 1, kPcmCodec, 300);
    ASSERT_TRUE(b);
    auto m = engine.target("{m}", 2, kPcmCodec, 300);
    ASSERT_TRUE(m);
    std::vector<Sent> sent;
    for (int i = 0; i < 4; ++i) {
        pcm(*b.get(), 0x1, tone(2400, 2400 * i, 440, 8000));
        pcm(*m.get(), 0x1, tone(2400, 2400 * i, 440, 8000));
        engine.clockMs += 300;
        engine.tickPeriod(300'000'000);
        auto more = parseSent(engine.takeSent());
        sent.insert(sent.end(), more.begin(), more.end());
    }
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& s : sent)
        EXPECT_EQ(s.payload.size(), 4800u);
}

TEST_F(GroupBridgeTest, SixteenKilohertzStereoEngineKeepsRealTimePace)
{
    BridgeEngine wide;
    wide.clockMs = kStart;
    wide.policy.audio.internalRate = 16000;
    wide.policy.audio.internalChannels = 2;
    wide.codecs.setAudioFormat(16000, 2);
    auto b = wide.target("{b}", 1);
    ASSERT_TRUE(b);
    // 2 s of 16 kHz stereo in 20 ms blocks, a tick each.
    size_t packets = 0;
    std::vector<int16_t> got;
    for (int i = 0; i < 100; ++i) {
        const auto mono = tone(320, 320 * i, 440, 8000, 16000);
        std::vector<int16_t> stereo;
        for (int16_t v : mono) {
            stereo.push_back(v);
            stereo.push_back(v);
        }
        wide.onQueue([&] { b->queueToTransmitter(0x9, nullptr, 0, stereo.data(), stereo.size()); });
        wide.clockMs += 20;
        wide.tickPeriod(kTickNs);
        for (const auto& s : parseSent(wide.takeSent())) {
            ++packets;
            EXPECT_EQ(s.payload.size(), 320u) << "160 samples at 8 kHz mono";
            auto samples = payloadSamples(s);
            got.insert(got.end(), samples.begin(), samples.end());
        }
    }
    // Three frames are held back before the first goes out, and the
    // resampler holds back a few samples of its own.
    EXPECT_GE(packets, 96u);
    EXPECT_LE(packets, 98u);
    // The 440 Hz tone survives the conversion.
    EXPECT_GT(toneEnergy(got, 440, 8000), 100 * toneEnergy(got, 1000, 8000));
}

TEST_F(GroupBridgeTest, SourceTalkersReachTheTargetAndClearingReportsReceptionEnded)
{
    engine.clockMs = 0;  // the talkers' jitter buffers run on the steady clock
    auto a = engine.target("{a}", 1);
    auto b = engine.target("{b}", 1);
    ASSERT_TRUE(a && b);
    engine.onQueue([&] { a->addBridgeTarget(b.get()); });
    EXPECT_EQ(engine.registrations(kBridgingNs), 1u);

    // A talker of PCMU with a start extension on A.
    for (uint16_t seq = 1; seq <= 30; ++seq) {
        Bytes datagram{0x90, 0};
        WireBytes::put16(datagram, seq);
        WireBytes::put32(datagram, 160u * seq);
        WireBytes::put32(datagram, 0xABCD);
        WireBytes::put16(datagram, RtpHeaderExtension::kProfile);
        WireBytes::put16(datagram, 1);
        const Bytes body = extensionBody(RtpHeaderExtension::kFlagStart, 1);
        datagram.insert(datagram.end(), body.begin(), body.end());
        for (int i = 0; i < 160; ++i)
            datagram.push_back(static_cast<uint8_t>(0x80 + (i % 16)));
        a->onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    }
    engine.drain();
    ASSERT_TRUE(a->isRxActive());
    for (int i = 0; i < 10; ++i) {
        engine.tickPeriod(kBridgingNs);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    engine.drain();
    EXPECT_EQ(b->bridgingTransmitterCount(), 1u) << "the talker reached the target";
    EXPECT_EQ(engine.registrations(kTickNs), 1u) << "with audio: its transmitter made an encoder and took the tick";

    const size_t rxEnded = engine.count("onGroupRxEnded");
    engine.onQueue([&] { a->clearBridgeTargets(); });
    EXPECT_TRUE(a->bridgeTargets().empty());
    EXPECT_EQ(a->activeTalkerCount(), 0u);
    EXPECT_FALSE(a->isRxActive());
    EXPECT_EQ(engine.count("onGroupRxEnded"), rxEnded + 1);
    // The talker was reported, then the empty list (no detail).
    const auto speakers = engine.payloads("onGroupRxSpeakersChanged");
    ASSERT_GE(speakers.size(), 2u);
    EXPECT_FALSE(speakers[speakers.size() - 2].empty());
    EXPECT_TRUE(speakers.back().empty());
    EXPECT_EQ(engine.registrations(kBridgingNs), 0u);
}
