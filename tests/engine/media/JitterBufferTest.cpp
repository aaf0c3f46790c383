// The jitter buffer's arithmetic and rules, case by case: targets, release
// threshold, trims, clipping, underrun decay, losses found at playout, the
// talk-spurt and late rules at the sequence and timestamp wraps, and how a
// poll hands audio out.  Time is given to every call; nothing sleeps.
#include "engine/media/JitterBuffer.hpp"
#include "engine/media/RtpPacket.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Profile = ConfigurationObjects::RtpProfile;
using Placement = JitterBuffer::Placement;

RtpPacket* makePacket(uint16_t sequence, uint32_t timestamp, size_t samples, int16_t value = 100)
{
    auto* packet = new RtpPacket();
    packet->setPayload(0, nullptr, 0);
    packet->buildHeader(0, false, 0xC0FFEE, sequence, timestamp, nullptr, 0, 0);
    std::vector<int16_t> pcm(samples, value);
    packet->setPcm(pcm.data(), pcm.size());
    return packet;
}

// Puts a packet as the inbound processor does: settle after an accepted
// packet, release what the buffer did not take.
JitterBuffer::PutResult put(JitterBuffer& jb, uint16_t sequence, uint32_t timestamp, size_t samples, uint64_t nowMs,
                            bool marker = false, std::vector<RtpPacket*> concealment = {}, int16_t value = 100)
{
    RtpPacket* packet = makePacket(sequence, timestamp, samples, value);
    const JitterBuffer::PutResult result = jb.put(packet, sequence, timestamp, marker, nowMs, concealment, true);
    if (!result.queued) {
        packet->releaseToPool();
    }
    if (result.accepted()) {
        jb.settle(nowMs);
    }
    return result;
}

size_t poll(JitterBuffer& jb, size_t n, uint64_t nowMs, std::vector<int16_t>* out = nullptr)
{
    std::vector<int16_t> buffer(n, 0);
    const size_t produced = jb.poll(buffer.data(), n, false, nowMs, JitterBuffer::PlayoutControl{});
    if (out != nullptr) {
        *out = buffer;
    }
    return produced;
}

Profile profileWith(int jitterMinMs, Profile::JitterMode_t mode = Profile::jmStandard)
{
    Profile profile;
    profile.jitterMinMs = jitterMinMs;
    profile.mode = mode;
    return profile;
}

TEST(JitterBufferTest, TargetsWithTheRecordDefaults)
{
    JitterBuffer jb(Profile{}, "t", 1, false, false);
    EXPECT_EQ(jb.trimTarget(), 4800u);
    EXPECT_EQ(jb.minTarget(), 4800u);  // max(min(4800, 53333), 800)
    EXPECT_EQ(jb.maxTarget(), 38400u);
    EXPECT_EQ(jb.releaseThreshold(), 800u);  // min(4800, 8 x max(100, min(6666.7, 60)))

    Profile forced;
    forced.jitterForceTrimAtMs = 300;
    JitterBuffer jf(forced, "t", 1, false, false);
    EXPECT_EQ(jf.trimTarget(), 2400u);
}

TEST(JitterBufferTest, TargetsFollowTenMillisecondPolls)
{
    JitterBuffer jb(profileWith(20), "t", 1, false, false);
    poll(jb, 80, 1000);
    poll(jb, 80, 1010);
    jb.recalculateBounds();
    EXPECT_DOUBLE_EQ(jb.pollIntervalEwmaMs(), 10.0);
    EXPECT_EQ(jb.trimTarget(), 160u);
    EXPECT_EQ(jb.minTarget(), 160u);
    EXPECT_EQ(jb.maxTarget(), 1280u);
    EXPECT_EQ(jb.releaseThreshold(), 160u);  // min(160, 8 x max(20, min(6666.7, 60)))
}

// Two underruns: a released queue runs dry twice, polled 160 samples at a
// time.  Each packet arrives exactly when its timestamp says, so the jitter
// estimate stays 0.
void runDryTwice(JitterBuffer& jb, uint16_t& seq, uint32_t& ts, uint64_t& now)
{
    for (int round = 0; round < 2; ++round) {
        put(jb, seq++, ts, 960, now);
        ts += 960;
        while (poll(jb, 160, now) == 160) {
            now += 20;
        }
    }
}

TEST(JitterBufferTest, UnderrunsRaiseTheTargetsAndDecayWhileAudioFlows)
{
    Profile profile = profileWith(20);
    JitterBuffer jb(profile, "t", 1, false, false);
    uint64_t now = 0;
    uint16_t seq = 500;
    uint32_t ts = 0;
    runDryTwice(jb, seq, ts, now);
    ASSERT_EQ(jb.stats().underruns, 2u);
    ASSERT_EQ(jb.jitterMs(), 0.0);
    // Trim target 160 x (2 + 1) x 2 = 960, doubled by the two underruns.
    EXPECT_EQ(jb.trimTarget(), 960u);
    EXPECT_EQ(jb.minTarget(), 1920u);
    EXPECT_EQ(jb.maxTarget(), 15360u);
    {
        Profile capped = profile;
        capped.jitterMaxMs = 300;  // cap 8 x 300 x 2/3 = 1600
        JitterBuffer jc(capped, "t", 1, false, false);
        uint64_t t = 0;
        uint16_t cseq = 0;
        uint32_t cts = 0;
        runDryTwice(jc, cseq, cts, t);
        ASSERT_EQ(jc.stats().underruns, 2u);
        EXPECT_EQ(jc.minTarget(), 1600u);
    }

    // Feed one 160-sample packet per 20 ms poll: every poll takes a packet
    // from the queue.  1500 ms of audio first, then every 100 polls one
    // underrun less.
    const uint64_t ager = static_cast<uint64_t>(profile.jitterUnderrunReductionAger);
    uint64_t polls = 0;
    uint64_t firstDecayAt = 0;
    uint64_t secondDecayAt = 0;
    for (int i = 0; i < 3; ++i) {
        put(jb, seq++, ts, 160, now);
        ts += 160;
    }
    while (secondDecayAt == 0 && polls < 1000) {
        put(jb, seq++, ts, 160, now);
        ts += 160;
        const uint64_t before = jb.stats().underruns;
        ASSERT_EQ(poll(jb, 160, now), 160u) << "poll " << polls;
        ++polls;
        now += 20;
        if (jb.stats().underruns < before) {
            (firstDecayAt == 0 ? firstDecayAt : secondDecayAt) = polls;
        }
    }
    // 1500 ms = 75 polls of 20 ms reach the threshold; the countdown set at
    // the last underrun then runs 100 polls.
    EXPECT_EQ(firstDecayAt, 75 + ager - 1);
    EXPECT_EQ(secondDecayAt, firstDecayAt + ager);
    EXPECT_EQ(jb.stats().underruns, 0u);
    EXPECT_EQ(jb.stats().underrunsTotal, 2u);
}

TEST(JitterBufferTest, OverflowTrimsTheExcessUnlessLossesOrUnderrunsExplainIt)
{
    CapturingLogger log;
    // Release-on-TX-end: no normal trimming, so only the overflow acts.
    Profile profile = profileWith(20, Profile::jmReleaseOnTxEnd);
    {
        JitterBuffer jb(profile, "ovf", 1, false, false);
        uint16_t seq = 1;
        for (int i = 0; i < 79; ++i) {
            put(jb, seq++, i * 1000u, 1000, i * 125u);
        }
        ASSERT_EQ(jb.samplesInQueue(), 79000u);
        put(jb, seq++, 79000, 2000, 79 * 125);
        EXPECT_EQ(jb.samplesInQueue(), 80000u);
        EXPECT_EQ(jb.stats().samplesTrimmed, 1000u);
        EXPECT_TRUE(jb.isReleased());
        EXPECT_EQ(log.count(ILogger::Level::warning, "ovf", "jitter buffer overflow detected - forcing trim & release"),
                  1u);
    }
    {
        // 15 concealed packets among 65 received: 23 % lost.
        JitterBuffer jb(profile, "loss", 1, false, false);
        uint16_t seq = 1;
        uint32_t ts = 0;
        for (int i = 0; i < 64; ++i) {
            std::vector<RtpPacket*> concealment;
            if (i % 4 == 1 && jb.stats().concealedPackets < 15) {
                concealment.push_back(makePacket(seq, ts, 1000));
                ++seq;
                ts += 1000;
            }
            put(jb, seq++, ts, 1000, i * 125u, false, concealment);
            ts += 1000;
        }
        ASSERT_EQ(jb.stats().packetsLost, 15u);
        ASSERT_EQ(jb.samplesInQueue(), 79000u);
        put(jb, seq++, ts, 2000, 64 * 125);
        EXPECT_EQ(jb.samplesInQueue(), 81000u);
        EXPECT_EQ(jb.stats().samplesTrimmed, 0u);
        EXPECT_TRUE(jb.isReleased());
        EXPECT_EQ(log.count(ILogger::Level::warning, "loss",
                            "jitter buffer overflow detected - releasing queue only (no trim, underruns=0 loss=23.1%)"),
                  1u);
    }
}

TEST(JitterBufferTest, ReleaseOnTxEndNeverTrimsBelowTheOverflowLimit)
{
    Profile profile = profileWith(20, Profile::jmReleaseOnTxEnd);
    JitterBuffer jb(profile, "t", 1, false, false);
    poll(jb, 80, 0);
    poll(jb, 80, 10);
    for (int i = 0; i < 125; ++i) {
        put(jb, static_cast<uint16_t>(65500 + i), 4294967000u + i * 160u, 160, 20 + i * 20u);
    }
    EXPECT_EQ(jb.samplesInQueue(), 20000u);
    EXPECT_EQ(jb.stats().samplesTrimmed, 0u);
}

TEST(JitterBufferTest, StandardModeTrimsATenthOfTheMidpoint)
{
    // minTarget 800, maxTarget 6400, trim target 160, 10 %.
    JitterBuffer jb(profileWith(100), "t", 1, false, false);
    poll(jb, 80, 0);
    poll(jb, 80, 10);
    put(jb, 7, 1000, 1600, 100);
    put(jb, 8, 2600, 1600, 300);
    ASSERT_EQ(jb.minTarget(), 800u);
    ASSERT_EQ(jb.maxTarget(), 6400u);
    ASSERT_EQ(jb.samplesInQueue(), 3200u);
    put(jb, 9, 4200, 800, 500);
    EXPECT_EQ(jb.stats().samplesTrimmed, 360u);
    EXPECT_EQ(jb.samplesInQueue(), 3640u);
}

TEST(JitterBufferTest, TrimsOfStereoAudioRemoveWholeFrames)
{
    // A stereo engine queues interleaved frames.  A trim that took an odd
    // sample count would leave every later sample one place out of step,
    // left playing as right for the rest of the talk.  Cases: a normal trim
    // of a tenth of the midpoint (363.6 samples), and, in the mode groups
    // use, a clip to the midpoint of targets whose cap is odd (1000 ms gives
    // 5333 samples).
    const auto stereoPacket = [](uint16_t sequence, uint32_t timestamp, size_t frames) {
        auto* packet = makePacket(sequence, timestamp, 0);
        std::vector<int16_t> pcm;
        for (size_t i = 0; i < frames; ++i) {
            pcm.push_back(100);   // left
            pcm.push_back(-100);  // right
        }
        packet->setPcm(pcm.data(), pcm.size());
        return packet;
    };
    const auto putStereo = [&](JitterBuffer& jb, uint16_t sequence, uint32_t timestamp, size_t frames,
                               uint64_t nowMs) {
        RtpPacket* packet = stereoPacket(sequence, timestamp, frames);
        const auto result = jb.put(packet, sequence, timestamp, false, nowMs, {}, true);
        ASSERT_TRUE(result.queued);
        jb.settle(nowMs);
    };
    const auto leftStaysLeft = [](JitterBuffer& jb, uint64_t nowMs) {
        jb.release("test");
        std::vector<int16_t> out(2 * jb.samplesInQueue() + 2, 0);
        const size_t produced = jb.poll(out.data(), out.size(), false, nowMs, JitterBuffer::PlayoutControl{});
        size_t swapped = 0;
        for (size_t i = 0; i + 1 < produced; i += 2) {
            swapped += out[i] != 100 || out[i + 1] != -100 ? 1 : 0;
        }
        return swapped;
    };
    {
        SCOPED_TRACE("normal trim");
        Profile profile = profileWith(101);
        JitterBuffer jb(profile, "t", 1, false, false, 2);
        poll(jb, 80, 0);
        poll(jb, 80, 10);
        putStereo(jb, 7, 1000, 800, 100);
        putStereo(jb, 8, 2600, 800, 300);
        ASSERT_EQ(jb.maxTarget() - jb.minTarget(), 5656u);  // midpoint 3636
        putStereo(jb, 9, 4200, 400, 500);
        EXPECT_NE(jb.stats().samplesTrimmed, 0u);
        EXPECT_EQ(jb.stats().samplesTrimmed % 2, 0u);
        EXPECT_EQ(leftStaysLeft(jb, 600), 0u);
    }
    {
        SCOPED_TRACE("clip");
        Profile profile = profileWith(20, Profile::jmReleaseOnTxEnd);
        profile.jitterMaxMs = 1000;
        profile.jitterMaxFactor = 1;
        profile.jitterMaxTrimMs = 0;
        profile.jitterForceTrimAtMs = 700;  // the targets meet the cap
        JitterBuffer jb(profile, "t", 1, false, false, 2);
        ASSERT_EQ(jb.minTarget(), 5333u);
        // Only an overflow (8000 samples) trims in this mode; once the queue
        // has stood above 110 % of the targets for 1500 ms the trim cuts to
        // their midpoint, 5333.
        uint64_t now = 0;
        for (uint16_t seq = 1; seq <= 7; ++seq, now += 1000) {
            putStereo(jb, seq, seq * 8000u, 800, now);
        }
        EXPECT_NE(jb.stats().samplesTrimmed, 0u);
        EXPECT_EQ(jb.stats().samplesTrimmed % 2, 0u);
        EXPECT_EQ(leftStaysLeft(jb, now), 0u);
    }
}

TEST(JitterBufferTest, AQueueLongAboveTheMaximumIsClippedTowardsTheMidpoint)
{
    CapturingLogger log;
    Profile profile = profileWith(20);
    profile.jitterTrimPercentage = 0;  // only the clip acts
    JitterBuffer jb(profile, "clip", 1, false, false);
    poll(jb, 80, 0);
    poll(jb, 80, 10);
    uint64_t now = 20;
    uint16_t seq = 65530;
    uint32_t ts = 0;
    uint64_t clipStart = 0;
    while (jb.stats().samplesTrimmed == 0 && now < 5000) {
        put(jb, seq++, ts, 160, now);
        if (clipStart == 0 && jb.samplesInQueue() * 100 >= jb.maxTarget() * 110) {
            clipStart = now;
        }
        ts += 160;
        now += 20;
    }
    ASSERT_NE(clipStart, 0u);
    EXPECT_EQ(now - 20 - clipStart, static_cast<uint64_t>(profile.jitterMaxExceededClipHangMs));
    // Cut to the midpoint, at most jitterMaxTrimMs (2000 samples) at a time.
    EXPECT_EQ(jb.stats().samplesTrimmed, 2000u);
    EXPECT_EQ(log.countContaining("clip", "significantly exceeds max of 1280"), 1u);
}

struct PlayoutGapRow
{
    uint16_t played;
    uint16_t next;
    uint64_t missing;
};

TEST(JitterBufferTest, GapsFoundAtPlayoutCountAsLostAcrossTheWrap)
{
    const PlayoutGapRow rows[] = {{10, 13, 2}, {65534, 1, 2}, {65535, 0, 0}, {100, 101, 0}, {65000, 65011, 10}};
    for (const PlayoutGapRow& row : rows) {
        CapturingLogger log;
        JitterBuffer jb(profileWith(20), "gap", 0xAB, true, false);
        put(jb, row.played, 1000, 480, 0);
        ASSERT_EQ(poll(jb, 480, 0), 480u);
        put(jb, row.next, 1000 + 480 + 160 * static_cast<uint32_t>(row.missing), 80, 20);
        put(jb, static_cast<uint16_t>(row.next + 1), 1000 + 560 + 160 * static_cast<uint32_t>(row.missing), 80, 30);
        EXPECT_EQ(poll(jb, 160, 40), 160u);
        EXPECT_EQ(jb.stats().packetsLost, row.missing) << row.played << " -> " << row.next;
        char line[128];
        std::snprintf(line, sizeof(line), "#JB# missing_packets ssrc=0x000000AB last_seq=%u current_seq=%u missing=%u",
                      row.played, row.next, static_cast<unsigned>(row.missing));
        EXPECT_EQ(log.count(ILogger::Level::warning, "gap", line), row.missing != 0 ? 1u : 0u);
    }
}

struct OrderRow
{
    const char* name;
    uint16_t seq;     // relative to the last played packet's
    uint32_t ts;      // relative to the last played packet's
    bool marker;
    Placement placement;
    bool newSpurt;
};

// After a packet at (S, T) has been played: what happens to the next one.
// Each row runs at three places: far from any wrap, just before the 16- and
// 32-bit wraps (so the row's packet lies across them), and just after.
TEST(JitterBufferTest, LateAndNewSpurtRulesAcrossTheWraps)
{
    const OrderRow rows[] = {
        {"next", 1, 160, false, Placement::first, false},
        {"behind_within_range", static_cast<uint16_t>(-1), static_cast<uint32_t>(-160), false, Placement::late, false},
        {"behind_seq_range", static_cast<uint16_t>(-10), static_cast<uint32_t>(-1600), false, Placement::first, true},
        {"behind_ts_range", static_cast<uint16_t>(-2), static_cast<uint32_t>(-16000), false, Placement::first, true},
        {"same_ts_other_seq", 3, 0, false, Placement::first, true},
        {"same_seq_other_ts", 0, 480, false, Placement::first, true},
        {"copy_of_played", 0, 0, false, Placement::duplicate, false},
        {"marker", 1, 160, true, Placement::first, true},
        {"far_ahead", 1000, 160000, false, Placement::first, false},
        {"half_seq_space", 0x8000, 160, false, Placement::first, true},
        {"half_ts_space", 1, 0x80000000u, false, Placement::first, true},
    };
    const struct
    {
        uint16_t seq;
        uint32_t ts;
    } places[] = {{200, 32000}, {65535, 4294967200u}, {0, 0}, {3, 80}};
    for (const auto& place : places) {
        for (const OrderRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " at seq " + std::to_string(place.seq));
            JitterBuffer jb(profileWith(20), "t", 1, false, false);
            put(jb, static_cast<uint16_t>(place.seq - 1), place.ts - 160, 160, 0, true);
            put(jb, place.seq, place.ts, 160, 20);
            jb.release("test");
            ASSERT_EQ(poll(jb, 320, 20), 320u);
            const uint64_t spurtsBefore = jb.stats().talkSpurts;
            const auto result = put(jb, static_cast<uint16_t>(place.seq + row.seq), place.ts + row.ts, 160, 40,
                                    row.marker);
            EXPECT_EQ(JitterBuffer::placementText(result.placement), JitterBuffer::placementText(row.placement));
            EXPECT_EQ(result.newTalkSpurt, row.newSpurt);
            EXPECT_EQ(jb.stats().talkSpurts - spurtsBefore, row.newSpurt ? 1u : 0u);
            if (row.placement == Placement::late) {
                EXPECT_EQ(jb.stats().underruns, 1u);
                EXPECT_EQ(jb.stats().packetsDiscarded, 1u);
            }
        }
    }
}

TEST(JitterBufferTest, FifthMarkerInARowIsJudgedByTheRangeRule)
{
    JitterBuffer jb(profileWith(20), "t", 1, false, false);
    for (uint16_t i = 0; i < 5; ++i) {
        const auto result = put(jb, static_cast<uint16_t>(65533 + i), 160u * i, 160, 20u * i, true);
        EXPECT_EQ(result.newTalkSpurt, i < 4) << i;
    }
    EXPECT_EQ(jb.stats().talkSpurts, 4u);
    // Each restart keeps the audio queued before it: none of it was heard.
    EXPECT_EQ(jb.queueLength(), 5u);
}

// Drains the buffer in blocks of block samples until a poll comes back short
// and empty; the samples heard, in order.
std::vector<int16_t> drain(JitterBuffer& jb, size_t block, uint64_t& nowMs)
{
    std::vector<int16_t> heard;
    for (int polls = 0; polls < 1000; ++polls) {
        std::vector<int16_t> out;
        const size_t n = poll(jb, block, nowMs, &out);
        nowMs += 10;
        heard.insert(heard.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0) {
            break;
        }
    }
    return heard;
}

// The samples of packets first .. first + count - 1, each of samples samples
// of its own value.
std::vector<int16_t> valuesOf(int16_t first, int count, size_t samples = 160)
{
    std::vector<int16_t> values;
    for (int i = 0; i < count; ++i) {
        values.insert(values.end(), samples, static_cast<int16_t>(first + i));
    }
    return values;
}

// Samples as runs of equal values, "1003x40 1004x160": a failure shows where
// the audio went wrong.
std::string runs(const std::vector<int16_t>& samples)
{
    std::string text;
    for (size_t i = 0; i < samples.size();) {
        size_t j = i;
        while (j < samples.size() && samples[j] == samples[i]) {
            ++j;
        }
        text += (text.empty() ? "" : " ") + std::to_string(samples[i]) + "x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

struct SpurtRow
{
    const char* name;
    size_t heardBefore;  // samples of spurt A played before spurt B begins
    int32_t seqStep;     // B's first sequence number after A's last one
    int32_t tsStep;      // B's first timestamp after A's last one
    bool marker;
};

// Spurt A (ten packets, values 1000 onward) is partly played when spurt B
// (five packets, values 2000 onward) begins: whatever of A was not heard
// plays out first, sample for sample, then B.  A talker that keys up again
// (marker, sequence + 6, timestamp advanced by the 400 ms idle), a sender
// that started afresh far behind (the range rule), one whose new stream
// repeats a played timestamp, one whose only unheard audio is the rest of the
// packet being played (B's numbers across both wraps), and a spurt that ends
// before its queue was released.
TEST(JitterBufferTest, ANewSpurtPlaysTheUnheardEndOfTheLastOneFirst)
{
    const SpurtRow rows[] = {
        {"rekey_marker", 600, 6, 160 + 3200, true},
        {"new_base_far_behind", 600, -400, -64000, false},
        {"same_ts_other_seq", 640, 50, -6 * 160, false},
        {"last_packet_half_played", 1500, 65425, -17760, true},
        {"unreleased", 0, 6, 3360, true},
    };
    for (const SpurtRow& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        uint64_t now = 0;
        const size_t aPackets = row.heardBefore == 0 ? 2 : 10;  // two stay below the release threshold
        for (int i = 0; i < static_cast<int>(aPackets); ++i, now += 20) {
            put(jb, static_cast<uint16_t>(100 + i), 16000u + 160u * i, 160, now, false, {},
                static_cast<int16_t>(1000 + i));
        }
        std::vector<int16_t> heard;
        if (row.heardBefore != 0) {
            ASSERT_TRUE(jb.isReleased());
            ASSERT_EQ(poll(jb, row.heardBefore, now, &heard), row.heardBefore);
        } else {
            ASSERT_FALSE(jb.isReleased());
        }

        const auto bSeq = static_cast<uint16_t>(100 + aPackets - 1 + row.seqStep);
        const uint32_t bTs = 16000u + 160u * static_cast<uint32_t>(aPackets - 1) + static_cast<uint32_t>(row.tsStep);
        for (int i = 0; i < 5; ++i, now += 20) {
            const auto result = put(jb, static_cast<uint16_t>(bSeq + i), bTs + 160u * i, 160, now,
                                    row.marker && i == 0, {}, static_cast<int16_t>(2000 + i));
            EXPECT_EQ(result.newTalkSpurt, i == 0) << i;
            EXPECT_TRUE(result.accepted()) << i;
        }
        EXPECT_EQ(jb.stats().talkSpurts, 1u);
        const std::vector<int16_t> rest = drain(jb, 100, now);
        heard.insert(heard.end(), rest.begin(), rest.end());

        std::vector<int16_t> expected = valuesOf(1000, static_cast<int>(aPackets));
        const std::vector<int16_t> b = valuesOf(2000, 5);
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(runs(heard), runs(expected));
        // Every sample received was played once; nothing counted lost or
        // discarded for the change of numbering.
        EXPECT_EQ(jb.samplesInQueue(), 0u);
        EXPECT_EQ(jb.stats().samplesTrimmed, 0u);
        EXPECT_EQ(jb.stats().packetsReceived, aPackets + 5);
        EXPECT_EQ(jb.stats().packetsLost, 0u);
        EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
    }
}

// The new spurt starts its numbers afresh although the last one's audio is
// still queued: its packets are placed among themselves only, a packet behind
// the one it played is late, and a copy of one it played is a duplicate,
// whatever the ended spurt's numbers were.
TEST(JitterBufferTest, AnEndedSpurtsQueuedAudioIsNeverJudgedWithTheNewSpurt)
{
    JitterBuffer jb(profileWith(20), "t", 1, false, false);
    uint64_t now = 0;
    for (int i = 0; i < 4; ++i, now += 20) {
        put(jb, static_cast<uint16_t>(500 + i), 80000u + 160u * i, 160, now, false, {}, static_cast<int16_t>(10 + i));
    }
    ASSERT_TRUE(jb.isReleased());
    ASSERT_EQ(poll(jb, 160, now), 160u);  // 500 played, 501 to 503 wait
    // B's numbers lie among A's queued ones: a restarted sender.
    EXPECT_TRUE(put(jb, 502, 400, 160, now, true, {}, 21).newTalkSpurt);
    EXPECT_STREQ(JitterBuffer::placementText(put(jb, 501, 240, 160, now, false, {}, 20).placement),
              JitterBuffer::placementText(Placement::outOfOrder));
    EXPECT_STREQ(JitterBuffer::placementText(put(jb, 502, 400, 160, now, false, {}, 99).placement),
              JitterBuffer::placementText(Placement::duplicate));
    EXPECT_STREQ(JitterBuffer::placementText(put(jb, 503, 560, 160, now, false, {}, 22).placement),
              JitterBuffer::placementText(Placement::inOrder));
    EXPECT_EQ(jb.queueLength(), 6u);
    EXPECT_EQ(jb.samplesInQueue(), 960u);

    // A's three, then B's three; B's 500 (behind its played 501) is late.
    std::vector<int16_t> out;
    ASSERT_EQ(poll(jb, 640, now, &out), 640u);
    std::vector<int16_t> expected = valuesOf(11, 3);
    expected.insert(expected.end(), 160, 20);
    EXPECT_EQ(runs(out), runs(expected));
    EXPECT_STREQ(JitterBuffer::placementText(put(jb, 500, 80, 160, now, false, {}, 19).placement),
              JitterBuffer::placementText(Placement::late));
    EXPECT_EQ(jb.stats().talkSpurts, 1u);
    EXPECT_EQ(jb.stats().packetsLost, 0u);
    EXPECT_EQ(jb.stats().packetsDiscarded, 2u);  // the duplicate and the late packet
}

struct KeptGapRow
{
    const char* name;
    std::vector<std::vector<uint16_t>> spurts;  // sequence numbers put, spurt by spurt
    size_t heardOfFirst;                        // samples of the first spurt played before the second begins
    uint64_t lost;
};

// Gaps in the audio an ended spurt left behind are losses like any other when
// it plays: between what the spurt had played and what it left, and inside
// what it left, whether it had been released or not.  Two ended spurts kept
// one behind the other are two streams: the step from one's numbers to the
// next one's is no gap.
TEST(JitterBufferTest, GapsInAnEndedSpurtsKeptAudioCountAsLost)
{
    const KeptGapRow rows[] = {
        {"between_played_and_kept", {{100, 101, 104, 105}, {500, 501, 502}}, 320, 2},
        {"inside_kept", {{100, 101, 102, 105, 106}, {500, 501, 502}}, 160, 2},
        {"kept_before_its_release", {{100, 103}, {500, 501, 502}}, 0, 2},
        {"across_the_wrap", {{65533, 65534, 1, 2}, {500, 501, 502}}, 160, 2},
        {"two_ended_spurts_kept", {{100, 101}, {500, 502}, {900, 901}}, 0, 1},
    };
    for (const KeptGapRow& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        uint64_t now = 0;
        int16_t value = 1000;
        int packets = 0;
        std::vector<int16_t> heard;
        for (size_t s = 0; s < row.spurts.size(); ++s) {
            const std::vector<uint16_t>& spurt = row.spurts[s];
            const uint64_t start = now;
            const uint32_t base = 40000u * static_cast<uint32_t>(s + 1);
            for (size_t i = 0; i < spurt.size(); ++i) {
                // Time and timestamps run on through the missing packets, so
                // no jitter moves the release.
                const auto slot = static_cast<uint16_t>(spurt[i] - spurt[0]);
                now = start + 20u * slot;
                const auto result =
                    put(jb, spurt[i], base + 160u * slot, 160, now, s != 0 && i == 0, {}, value++);
                ASSERT_TRUE(result.accepted()) << spurt[i];
                ASSERT_EQ(result.newTalkSpurt, s != 0 && i == 0) << spurt[i];
                ++packets;
            }
            now += 20;
            if (s == 0 && row.heardOfFirst != 0) {
                ASSERT_TRUE(jb.isReleased());
                ASSERT_EQ(poll(jb, row.heardOfFirst, now, &heard), row.heardOfFirst);
            }
        }
        const std::vector<int16_t> rest = drain(jb, 80, now);
        heard.insert(heard.end(), rest.begin(), rest.end());

        EXPECT_EQ(runs(heard), runs(valuesOf(1000, packets)));
        EXPECT_EQ(jb.stats().packetsLost, row.lost);
        EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
    }
}

// A talker retired with audio still queued and then heard again starts
// buffering afresh: what it left (its own queue, or an ended spurt's kept
// audio that was playing) waits for the release with the new spurt's first
// packets, counts towards it, and then plays out whole ahead of them.
TEST(JitterBufferTest, AResurrectedTalkersQueuedAudioWaitsForTheReleaseAndIsAllHeard)
{
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept from an ended spurt" : "the talker's own queue");
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        uint64_t now = 0;
        for (int i = 0; i < 3; ++i, now += 20) {
            put(jb, static_cast<uint16_t>(300 + i), 5000u + 160u * i, 160, now, false, {},
                static_cast<int16_t>(1 + i));
        }
        ASSERT_TRUE(jb.isReleased());
        std::vector<int16_t> heard;
        const size_t heardBefore = kept ? 320 : 160;
        ASSERT_EQ(poll(jb, heardBefore, now, &heard), heardBefore);
        if (kept) {
            ASSERT_TRUE(put(jb, 700, 90000, 160, now, true, {}, 50).newTalkSpurt);
        }
        jb.resurrect();
        ASSERT_FALSE(jb.isReleased());

        // Below the release threshold the audio waits: a poll gets nothing
        // and takes nothing away.
        const uint64_t waiting = jb.samplesInQueue();
        ASSERT_LT(waiting, jb.releaseThreshold());
        now += 1000;
        EXPECT_EQ(poll(jb, 80, now), 0u);
        EXPECT_EQ(jb.samplesInQueue(), waiting);

        const int first = kept ? 51 : 4;
        const auto seq = static_cast<uint16_t>(kept ? 701 : 303);
        const uint32_t ts = kept ? 90160u : 5480u;
        for (int i = 0; i < 4; ++i, now += 20) {
            put(jb, static_cast<uint16_t>(seq + i), ts + 160u * i, 160, now, false, {},
                static_cast<int16_t>(first + i));
        }
        const std::vector<int16_t> rest = drain(jb, 80, now);
        heard.insert(heard.end(), rest.begin(), rest.end());

        std::vector<int16_t> expected = valuesOf(1, 3);
        const std::vector<int16_t> after = kept ? valuesOf(50, 5) : valuesOf(4, 4);
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(runs(heard), runs(expected));
        EXPECT_EQ(jb.stats().samplesTrimmed, 0u);
        EXPECT_EQ(jb.stats().packetsLost, 0u);
        EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
    }
}

// What an ended spurt left is bounded like any queued audio: an overflow
// takes it from the front, and the samples add up (played plus trimmed is
// what was received).
TEST(JitterBufferTest, AnOverflowTrimsAnEndedSpurtsAudioFromTheFront)
{
    Profile profile = profileWith(20, Profile::jmReleaseOnTxEnd);
    profile.jitterMaxMs = 100;  // overflow at 800 samples
    JitterBuffer jb(profile, "t", 1, false, false);
    uint64_t now = 0;
    for (int i = 0; i < 4; ++i, now += 20) {
        put(jb, static_cast<uint16_t>(7 + i), 1000u + 160u * i, 160, now, false, {}, static_cast<int16_t>(1 + i));
    }
    put(jb, 20, 9000, 160, now, true, {}, 11);
    ASSERT_EQ(jb.stats().samplesTrimmed, 0u);  // at the limit, nothing to take
    now += 20;
    put(jb, 21, 9160, 160, now, false, {}, 12);
    EXPECT_EQ(jb.stats().samplesTrimmed, 160u);  // A's first packet
    EXPECT_EQ(jb.samplesInQueue(), 800u);
    EXPECT_STREQ(JitterBuffer::placementText(put(jb, 22, 9320, 160, now, false, {}, 13).placement),
              JitterBuffer::placementText(Placement::inOrder));
    EXPECT_EQ(jb.stats().samplesTrimmed, 320u);

    const std::vector<int16_t> heard = drain(jb, 80, now);
    std::vector<int16_t> expected = valuesOf(3, 2);
    const std::vector<int16_t> b = valuesOf(11, 3);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(runs(heard), runs(expected));
    EXPECT_EQ(heard.size() + jb.stats().samplesTrimmed, 7u * 160u);
    EXPECT_EQ(jb.samplesInQueue(), 0u);
}

// A trim drops audio that did arrive: it counts in samplesTrimmed only.
// Counted as lost, it showed network loss on a link that delivered every
// packet.  What never arrived still counts, also where it lay among the
// packets a trim dropped, and in what an ended spurt left queued.
struct TrimLossRow
{
    const char* name;
    std::vector<uint16_t> sequences;  // put after packet 10 was played; 500 opens a new spurt
    uint64_t lost;
    uint64_t trimmed;
};

TEST(JitterBufferTest, TrimmedPacketsAreNotCountedAsLost)
{
    const TrimLossRow rows[] = {
        {"trim only", {11, 12, 13, 14, 15, 16}, 0, 160},
        {"loss only", {11, 12, 14, 15}, 1, 0},
        {"trim, then the loss", {11, 12, 14, 15, 16, 17, 18}, 1, 320},
        {"loss among the trimmed", {11, 13, 14, 15, 16, 17, 18}, 1, 320},
        {"trim of an ended spurt", {11, 12, 13, 500, 501, 502, 503}, 0, 320},
    };
    // Each row also with its numbers moved across the sequence wrap (10
    // becomes 65532, 14 becomes 0).
    for (const uint16_t shift : {uint16_t{0}, uint16_t{65522}}) {
        for (const TrimLossRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " shifted by " + std::to_string(shift));
            // Overflow at 800 samples, five packets: each one more trims one.
            Profile profile = profileWith(20, Profile::jmReleaseOnTxEnd);
            profile.jitterMaxMs = 100;
            JitterBuffer jb(profile, "t", 1, false, false);
            uint64_t now = 0;
            put(jb, static_cast<uint16_t>(10 + shift), 1000, 480, now);
            ASSERT_EQ(poll(jb, 480, now), 480u);
            for (const uint16_t seq : row.sequences) {
                now += 20;
                const bool spurt = seq >= 500;
                const uint32_t ts = spurt ? 90000u + 160u * (seq - 500u) : 1000u + 480u + 160u * (seq - 11u);
                put(jb, static_cast<uint16_t>(seq + shift), ts, 160, now, seq == 500);
            }
            const std::vector<int16_t> heard = drain(jb, 80, now);
            EXPECT_EQ(jb.stats().packetsLost, row.lost);
            EXPECT_EQ(jb.stats().samplesTrimmed, row.trimmed);
            EXPECT_EQ(heard.size() + row.trimmed, 160u * row.sequences.size());
        }
    }
}

// A network's copy of a spurt's marked first packet, arriving while the
// original waits in the queue or after it was played, is a duplicate: as a
// new spurt it would play the spurt's opening a second time.
TEST(JitterBufferTest, ACopyOfAMarkedFirstPacketIsADuplicateNotANewSpurt)
{
    for (const bool originalPlayed : {false, true}) {
        SCOPED_TRACE(originalPlayed ? "original played" : "original queued");
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        uint64_t now = 0;
        for (int i = 0; i < 3; ++i, now += 20) {
            put(jb, static_cast<uint16_t>(40 + i), 100u + 160u * i, 160, now, false, {}, static_cast<int16_t>(5 + i));
        }
        ASSERT_TRUE(put(jb, 48, 9000, 160, now, true, {}, 10).newTalkSpurt);
        std::vector<int16_t> heard;
        if (originalPlayed) {
            ASSERT_EQ(poll(jb, 640, now, &heard), 640u);
        }
        const auto copy = put(jb, 48, 9000, 160, now, true, {}, 10);
        EXPECT_FALSE(copy.newTalkSpurt);
        EXPECT_STREQ(JitterBuffer::placementText(copy.placement), JitterBuffer::placementText(Placement::duplicate));
        put(jb, 49, 9160, 160, now + 20, false, {}, 11);
        const std::vector<int16_t> rest = drain(jb, 100, now);
        heard.insert(heard.end(), rest.begin(), rest.end());

        std::vector<int16_t> expected = valuesOf(5, 3);
        const std::vector<int16_t> b = valuesOf(10, 2);
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(runs(heard), runs(expected));
        EXPECT_EQ(jb.stats().talkSpurts, 1u);
        EXPECT_EQ(jb.stats().packetsDiscarded, 1u);
    }
}

struct OvertakenRow
{
    const char* name;
    uint16_t firstSeq;  // the new transmission's marked first packet
    uint32_t firstTs;
    uint64_t talkSpurts;
    uint64_t lost;
};

// A transmission's marked first packet overtaken by the one after it (the
// network reordered the pair): the later packet opened the transmission, so
// the marked one is this spurt's own, not yet played, and takes its place
// ahead of it.  As a new spurt it left its successor behind as an ended
// spurt's audio: the successor played first, and with its gap concealed the
// listener heard the concealment, the successor, then the first packet.
// Rows: a re-key whose numbers go on (the gap concealed at arrival), a
// sender restarting far behind (the successor starts the spurt by the range
// rule), a new base far ahead (the successor continues the last spurt, as
// any jump forward does, and the numbers it skipped count as missing).
TEST(JitterBufferTest, AMarkedFirstPacketOvertakenByTheNextPlaysAheadOfIt)
{
    const OvertakenRow rows[] = {
        {"rekey_numbers_go_on", 45, 100u + 160u * 5 + 3200u, 0, 0},
        {"restart_far_behind", 10, 50, 1, 0},
        {"new_base_far_ahead", 9000, 900000, 0, 9000 - 45},
    };
    for (const OvertakenRow& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        uint64_t now = 0;
        for (int i = 0; i < 5; ++i, now += 20) {
            put(jb, static_cast<uint16_t>(40 + i), 100u + 160u * i, 160, now, false, {}, static_cast<int16_t>(5 + i));
        }
        ASSERT_TRUE(jb.isReleased());
        std::vector<int16_t> heard;
        ASSERT_EQ(poll(jb, 320, now, &heard), 320u);

        // The successor first, with the concealment the processor makes for
        // the gap it opens (when it is one the buffer conceals).
        const auto second = static_cast<uint16_t>(row.firstSeq + 1);
        std::vector<RtpPacket*> concealment;
        JitterBuffer::Gap gap;
        if (jb.concealmentGap(second, row.firstTs + 160, gap)) {
            for (uint32_t i = 0; i < gap.count; ++i) {
                concealment.push_back(makePacket(static_cast<uint16_t>(gap.firstSequence + i),
                                                 gap.firstTimestamp + static_cast<uint32_t>(gap.timestampStep) * i,
                                                 160, -1));
            }
        }
        EXPECT_TRUE(put(jb, second, row.firstTs + 160, 160, now, false, concealment, 21).accepted());
        const auto first = put(jb, row.firstSeq, row.firstTs, 160, now + 1, true, {}, 20);
        EXPECT_TRUE(first.accepted());
        EXPECT_FALSE(first.newTalkSpurt);
        for (int i = 2; i < 4; ++i) {
            now += 20;
            put(jb, static_cast<uint16_t>(row.firstSeq + i), row.firstTs + 160u * i, 160, now, false, {},
                static_cast<int16_t>(20 + i));
        }
        const std::vector<int16_t> rest = drain(jb, 80, now);
        heard.insert(heard.end(), rest.begin(), rest.end());

        std::vector<int16_t> expected = valuesOf(5, 5);
        const std::vector<int16_t> b = valuesOf(20, 4);
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(runs(heard), runs(expected));
        EXPECT_EQ(jb.stats().talkSpurts, row.talkSpurts);
        EXPECT_EQ(jb.stats().packetsLost, row.lost);
        EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
    }
}

TEST(JitterBufferTest, PlacesPacketsInSequenceOrderAcrossTheWrap)
{
    JitterBuffer jb(profileWith(1000), "t", 1, false, false);  // holds everything
    const uint16_t order[] = {65534, 1, 65535, 0, 2, 1};
    const Placement expected[] = {Placement::first, Placement::inOrder, Placement::outOfOrder,
                                  Placement::outOfOrder, Placement::inOrder, Placement::duplicate};
    for (size_t i = 0; i < 6; ++i) {
        const uint16_t seq = order[i];
        const auto result =
            put(jb, seq, static_cast<uint32_t>(static_cast<uint16_t>(seq - 65534)) * 160u, 160, i * 5, false, {},
                static_cast<int16_t>(seq == 65534 ? -2 : seq == 65535 ? -1 : seq));
        EXPECT_EQ(JitterBuffer::placementText(result.placement), JitterBuffer::placementText(expected[i])) << i;
    }
    EXPECT_EQ(jb.stats().packetsDiscarded, 1u);
    jb.release("test");
    std::vector<int16_t> out;
    ASSERT_EQ(poll(jb, 800, 100, &out), 800u);
    const int16_t heard[] = {-2, -1, 0, 1, 2};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i * 160], heard[i]) << i;
    }
}

TEST(JitterBufferTest, AReorderedOldPacketTakesItsConcealmentsPlaceAndReopensNoGap)
{
    // 10, then 12 with 11 concealed, then the real 11 (heard instead of its
    // concealment), then 13: nothing more to conceal.
    JitterBuffer jb(profileWith(1000), "t", 1, false, false);
    put(jb, 10, 1600, 160, 0);
    JitterBuffer::Gap gap;
    ASSERT_TRUE(jb.concealmentGap(12, 1920, gap));
    EXPECT_EQ(gap.firstSequence, 11);
    EXPECT_EQ(gap.count, 1u);
    EXPECT_EQ(gap.timestampStep, 160);
    EXPECT_EQ(gap.firstTimestamp, 1760u);
    put(jb, 12, 1920, 160, 40, false, {makePacket(11, 1760, 160, -11)});
    EXPECT_EQ(jb.stats().packetsLost, 1u);
    EXPECT_EQ(put(jb, 11, 1760, 160, 45, false, {}, 11).placement, Placement::replacedConcealment);
    EXPECT_EQ(jb.stats().packetsLost, 0u);
    EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
    EXPECT_EQ(put(jb, 11, 1760, 160, 46).placement, Placement::duplicate);  // a second copy is not
    EXPECT_FALSE(jb.concealmentGap(13, 2080, gap));
    EXPECT_EQ(put(jb, 13, 2080, 160, 60).placement, Placement::inOrder);
    EXPECT_EQ(jb.queueLength(), 4u);
    EXPECT_EQ(jb.samplesInQueue(), 640u);
    EXPECT_EQ(jb.stats().concealedPackets, 1u);
    jb.release("test");
    std::vector<int16_t> out;
    ASSERT_EQ(poll(jb, 640, 100, &out), 640u);
    EXPECT_EQ(out[160], 11);  // the real audio, not the concealment
}

TEST(JitterBufferTest, APacketWhoseConcealmentWasPlayedIsDiscardedAndKeepsTheQueue)
{
    // 10, then 12 after a silence (its timestamp jumps), so the concealment
    // made for the lost 11 carries an estimated timestamp, not 11's own.
    // The real 11 comes once its concealment has been played: whether its
    // timestamp lies before or after the estimate, it is a copy of a slot
    // already heard, never a new talk spurt that throws the queue away.
    // Rows: 12's timestamp, the concealment's estimate, the original's
    // timestamp (before the estimate, after it, and so far before it that
    // the distance alone would pass for a restart).
    const struct
    {
        uint32_t ts12;
        uint32_t estimate;
        uint32_t realTs;
    } rows[] = {{5000, 3300, 1760}, {5000, 3300, 4000}, {40000, 20800, 1760}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.ts12) + "/" + std::to_string(row.realTs));
        JitterBuffer jb(profileWith(1000), "t", 1, false, false);
        put(jb, 10, 1600, 160, 0);
        JitterBuffer::Gap gap;
        ASSERT_TRUE(jb.concealmentGap(12, row.ts12, gap));
        ASSERT_EQ(gap.firstTimestamp, row.estimate);
        put(jb, 12, row.ts12, 160, 20, false, {makePacket(11, gap.firstTimestamp, 160, -11)});
        put(jb, 13, row.ts12 + 160, 160, 40);
        put(jb, 14, row.ts12 + 320, 160, 60);
        jb.release("test");
        ASSERT_EQ(poll(jb, 320, 80), 320u);  // 10 and the concealment of 11
        ASSERT_EQ(jb.samplesInQueue(), 480u);

        EXPECT_EQ(put(jb, 11, row.realTs, 160, 85).placement, Placement::duplicate);
        EXPECT_EQ(jb.stats().underrunsTotal, 0u);
        // A late copy of 10 is late, however far the estimate ran ahead.
        EXPECT_EQ(put(jb, 10, 1600, 160, 90).placement, Placement::late);
        EXPECT_EQ(jb.stats().talkSpurts, 0u);
        EXPECT_EQ(jb.stats().packetsDiscarded, 2u);
        EXPECT_EQ(jb.samplesInQueue(), 480u);
        EXPECT_EQ(poll(jb, 480, 100), 480u);
    }
}

TEST(JitterBufferTest, APacketBehindAPlayedConcealmentsEstimateButAfterItInSequenceIsHeard)
{
    // 10, then 13 after a silence (its timestamp jumps), so 11 and 12 are
    // concealed with estimates far ahead of their own timestamps.  Once the
    // concealment of 11 has played, the real 12 comes: it lies after what was
    // played, and its concealment still waits in the queue, so its audio is
    // heard instead, whether its timestamp lies before the played estimate or
    // not.  Only a packet behind the played position in sequence is late.
    const uint32_t realTs12[] = {1920, 2700, 3700};
    for (const uint32_t realTs : realTs12) {
        SCOPED_TRACE(realTs);
        JitterBuffer jb(profileWith(1000), "t", 1, false, false);
        put(jb, 10, 1600, 160, 0);
        JitterBuffer::Gap gap;
        ASSERT_TRUE(jb.concealmentGap(13, 4600, gap));
        ASSERT_EQ(gap.count, 2u);
        ASSERT_EQ(gap.firstTimestamp, 2600u);
        put(jb, 13, 4600, 160, 20, false, {makePacket(11, 2600, 160, -11), makePacket(12, 3600, 160, -12)});
        put(jb, 14, 4760, 160, 40);
        jb.release("test");
        ASSERT_EQ(poll(jb, 320, 60), 320u);  // 10 and the concealment of 11
        ASSERT_EQ(jb.stats().packetsLost, 2u);

        EXPECT_STREQ(JitterBuffer::placementText(put(jb, 12, realTs, 160, 65, false, {}, 12).placement),
                     JitterBuffer::placementText(Placement::replacedConcealment));
        EXPECT_EQ(jb.stats().underrunsTotal, 0u);
        EXPECT_EQ(jb.stats().packetsDiscarded, 0u);
        EXPECT_EQ(jb.stats().packetsLost, 1u);
        EXPECT_EQ(put(jb, 10, 1600, 160, 70).placement, Placement::late);
        std::vector<int16_t> out;
        ASSERT_EQ(poll(jb, 480, 80, &out), 480u);
        EXPECT_EQ(out[0], 12);  // the real audio, not the concealment
    }
}

TEST(JitterBufferTest, ConcealmentGapsAreTwoToElevenAcrossTheWrap)
{
    const struct
    {
        uint16_t last;
        uint16_t next;
        uint32_t count;
    } rows[] = {{100, 101, 0}, {100, 102, 1}, {100, 111, 10}, {100, 112, 0}, {65530, 5, 10}, {65535, 1, 1}};
    for (const auto& row : rows) {
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        JitterBuffer::Gap gap;
        EXPECT_FALSE(jb.concealmentGap(row.next, 0, gap));  // nothing received yet
        put(jb, row.last, 4294967000u, 160, 0);
        const uint32_t distance = static_cast<uint16_t>(row.next - row.last);
        EXPECT_EQ(jb.concealmentGap(row.next, 4294967000u + distance * 160u, gap), row.count != 0);
        if (row.count != 0) {
            EXPECT_EQ(gap.count, row.count);
            EXPECT_EQ(gap.firstSequence, static_cast<uint16_t>(row.last + 1));
            EXPECT_EQ(gap.timestampStep, 160);
            EXPECT_EQ(gap.firstTimestamp, 4294967160u);
        }
    }
}

class CountingSink : public IPolledAudioSink
{
public:
    void onAudioPolled(const int16_t* samples, size_t count) override
    {
        seen.insert(seen.end(), samples, samples + count);
    }
    std::vector<int16_t> seen;
};

TEST(JitterBufferTest, PollWritesMixesMutesOrSilences)
{
    struct Row
    {
        const char* name;
        bool mix;
        bool silenced;
        bool mute;
        size_t result;
        int16_t first;  // output[0], the buffer starting at 30000
    };
    const Row rows[] = {
        {"copy", false, false, false, 160, 5000},   {"mix_saturates", true, false, false, 160, 32767},
        {"mute_copies_zeros", false, false, true, 160, 0}, {"mute_mix_leaves", true, false, true, 160, 30000},
        {"silenced", false, true, false, 0, 30000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(profileWith(20), "t", 1, false, false);
        put(jb, 1, 0, 160, 0, false, {}, 5000);
        jb.release("test");
        CountingSink sink;
        JitterBuffer::PlayoutControl control;
        control.silenced = row.silenced;
        control.localRxMute = row.mute;
        control.forward = &sink;
        std::vector<int16_t> buffer(160, 30000);
        EXPECT_EQ(jb.poll(buffer.data(), 160, row.mix, 0, control), row.result);
        EXPECT_EQ(buffer[0], row.first);
        EXPECT_EQ(sink.seen.size(), 160u);  // forwarded whatever the output
        EXPECT_EQ(jb.samplesInQueue(), 0u);
    }
}

TEST(JitterBufferTest, EmptyRequestIsRefusedAtFatalLevel)
{
    CapturingLogger log;
    JitterBuffer jb(profileWith(20), "zero", 1, false, false);
    put(jb, 1, 0, 160, 0);
    int16_t sample = 0;
    EXPECT_EQ(jb.poll(&sample, 0, false, 0, JitterBuffer::PlayoutControl{}), 0u);
    EXPECT_EQ(log.count(ILogger::Level::fatal, "zero", "maxSamples == 0"), 1u);
    EXPECT_EQ(jb.samplesInQueue(), 160u);
}

TEST(JitterBufferTest, ResetAndResurrectKeepTheRightState)
{
    JitterBuffer jb(profileWith(20), "t", 1, false, false);
    put(jb, 1, 0, 160, 0);
    put(jb, 2, 160, 160, 20);
    jb.release("test");
    poll(jb, 160, 20);
    poll(jb, 400, 30);  // runs dry: one underrun
    ASSERT_EQ(jb.stats().underruns, 1u);
    put(jb, 3, 320, 160, 40);
    jb.resurrect();
    EXPECT_EQ(jb.stats().underruns, 0u);
    EXPECT_FALSE(jb.isReleased());
    EXPECT_EQ(jb.samplesInQueue(), 160u);  // the queue stays
    EXPECT_EQ(jb.stats().packetsReceived, 3u);
    jb.reset();
    EXPECT_EQ(jb.samplesInQueue(), 0u);
    EXPECT_EQ(jb.queueLength(), 0u);
    EXPECT_EQ(jb.stats().packetsReceived, 3u);  // statistics are kept
    // Nothing received since the reset: nothing to conceal from.
    JitterBuffer::Gap gap;
    EXPECT_FALSE(jb.concealmentGap(6, 800, gap));
}

TEST(JitterBufferTest, DetailedLinesUseTheOwnersTag)
{
    CapturingLogger log;
    {
        JitterBuffer jb(profileWith(20), "IRP:tag", 0x1234, true, true);
        put(jb, 9, 0, 160, 0);
        jb.logStats();
        jb.statusLine("process -");
    }
    EXPECT_EQ(log.countContaining("IRP:tag", "#JB# settings start ssrc=0x00001234 mode=jmStandard jitterMinMs=20"), 1u);
    EXPECT_EQ(log.countContaining("IRP:tag", "#JB# pkt ssrc=0x00001234 seq=9 ts=0 order=first marker=0 siq=160"), 1u);
    EXPECT_EQ(log.countContaining("IRP:tag", "#JB# add 160 jit=0.000 ms siq=160"), 1u);
    EXPECT_EQ(log.countContaining("IRP:tag", "logStats: pktsRx=1, pktsLost=0 (0.0000%)"), 1u);
    EXPECT_EQ(log.countContaining("IRP:tag", "#JBSI#: process -"), 1u);
}

} // namespace
