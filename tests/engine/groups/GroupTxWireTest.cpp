// The transmit side's pure rules: which packets carry the talker extension,
// how far the timestamp moves per frame, and blob carriage read back by the
// receive path's own reader.
#include "engine/groups/GroupTxWire.hpp"
#include "engine/groups/GroupWire.hpp"
#include "engine/media/RtpPacket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace
{

struct ScheduleCase
{
    const char* name;
    int burst;
    uint32_t interval;
    uint8_t extensionFlags;
    bool subTag;
    std::vector<int> carrying;  // 1-based packet numbers among the first 40
};

TEST(GroupTxWire, ExtensionScheduleTable)
{
    const ScheduleCase cases[] = {
        {"defaults", 5, 10, 0x01, false, {1, 2, 3, 4, 5, 15, 25, 35}},
        {"no burst", 0, 10, 0x01, false, {1, 11, 21, 31}},
        {"interval 0", 5, 0, 0x01, false, {}},  // every packet, checked below
        {"sub-channel tag", 0, 10, 0x04, true, {}},
        {"no extension flags", 5, 10, 0x00, false, {}},
        {"burst longer than interval", 12, 10, 0x01, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22, 32}},
    };
    for (const auto& c : cases) {
        GroupTxWire::ExtensionSchedule schedule;
        schedule.begin(c.burst, c.interval, c.extensionFlags, c.subTag);
        std::vector<int> got;
        for (int packet = 1; packet <= 40; ++packet) {
            if (schedule.next())
                got.push_back(packet);
        }
        std::vector<int> want = c.carrying;
        if (c.extensionFlags != 0 && (c.interval == 0 || c.subTag)) {
            for (int packet = 1; packet <= 40; ++packet)
                want.push_back(packet);
        }
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(GroupTxWire, TimestampStepTable)
{
    struct Case
    {
        uint64_t samples;
        uint16_t multiplier;
        uint32_t rate;
        uint32_t channels;
        uint32_t step;
    } cases[] = {
        {160, 8, 8000, 1, 160},     // G.711 at 8 kHz: 160 samples, 160 units
        {960, 8, 48000, 2, 960},    // multiplier 8 counts the reported samples as they are
        {1920, 48, 48000, 2, 960},  // Opus 20 ms stereo at 48 kHz
        {960, 16, 16000, 1, 960},   // 60 ms wide-band mono
        {180, 8, 8000, 1, 180},     // MELPe 2400: 22.5 ms, not a whole millisecond
        {540, 8, 8000, 1, 540},     // MELPe 1200: 67.5 ms
        {180, 8, 16000, 1, 180},    // MELPe reports 8 kHz samples in any engine
        {7, 48, 48000, 1, 6},       // one 8 kHz sample's worth
        {5, 48, 48000, 1, 0},       // shorter than one 8 kHz sample
        {960, 48, 4000, 1, 0},      // degenerate engine rate
        {960, 48, 48000, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupTxWire::timestampStep(c.samples, c.multiplier, c.rate, c.channels), c.step)
            << c.samples << " samples, x" << c.multiplier;
    }
}

// A 100-byte blob on an audio group is 12 + 4 + 36 + 100 bytes and reads back
// with its payload type, both node ids and body; without a target the target
// is 16 zero bytes.
TEST(GroupTxWire, RtpBlobReadsBackThroughTheReceiveReader)
{
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> target{};
    for (uint8_t i = 0; i < 16; ++i) {
        source[i] = static_cast<uint8_t>(0xA0 + i);
        target[i] = static_cast<uint8_t>(0x10 + i);
    }
    std::vector<uint8_t> body(100);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);

    for (const uint8_t* targetId : {static_cast<const uint8_t*>(target.data()), static_cast<const uint8_t*>(nullptr)}) {
        std::array<uint8_t, 35> header{};
        GroupTxWire::writeBlobHeader(77, source.data(), targetId, header);
        RtpPacket packet;
        ASSERT_TRUE(packet.setPayload(header.size(), body.data(), body.size()));
        ASSERT_TRUE(packet.buildHeader(66, true, 0x01020304, 9, 1000, header.data(), header.size(),
                                       GroupWire::kBlobProfile));
        ASSERT_EQ(packet.size(), 152u);

        std::span<const uint8_t> datagram(packet.data(), packet.size());
        RtpHeader rtp;
        ASSERT_TRUE(GroupWire::readGroupRtp(datagram, rtp));
        GroupWire::BlobView view;
        ASSERT_EQ(GroupWire::readBlob(GroupWire::kGroupAudio, datagram, &rtp, view), GroupWire::BlobParse::blob);
        EXPECT_EQ(view.payloadType, 77);
        EXPECT_EQ(view.source, source);
        if (targetId != nullptr)
            EXPECT_EQ(view.target, target);
        else
            EXPECT_TRUE(GroupWire::isNullNodeId(view.target));
        EXPECT_EQ(std::vector<uint8_t>(view.body.begin(), view.body.end()), body);
    }
}

// The largest blob that fits is accepted and one byte more is refused, for
// each carriage with and without encryption.
TEST(GroupTxWire, BlobSizeLimitAtTheEdge)
{
    for (bool audio : {true, false}) {
        for (bool encrypted : {false, true}) {
            const size_t overhead = (audio ? 52u : 35u) + (encrypted ? 32u : 0u);
            const size_t largest = GroupTxWire::kMaxDatagramBytes - overhead;
            EXPECT_TRUE(GroupTxWire::blobFits(audio, 0, encrypted));
            EXPECT_TRUE(GroupTxWire::blobFits(audio, largest, encrypted)) << audio << encrypted;
            EXPECT_FALSE(GroupTxWire::blobFits(audio, largest + 1, encrypted)) << audio << encrypted;
            EXPECT_FALSE(GroupTxWire::blobFits(audio, SIZE_MAX, encrypted));
        }
    }
}

} // namespace
