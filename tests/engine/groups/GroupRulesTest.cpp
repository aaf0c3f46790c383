// The host's receive audio rules, the PCM power trackers and the host's own
// timeline events, on a group with no sockets: talkers are inbound
// processors fed datagrams with the talker extension, as the receive path
// hands them over.
#include "engine/media/G711.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/utils/Guid.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/groups/TimelineTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

using namespace GroupTest;

namespace
{

using WireBytes::Bytes;
using WireBytes::put16;
using WireBytes::put32;

// Checks how a group applies the host's audio rules, meters PCM power, plays talkers after a
// speaker arrives and records host timeline events. talkerDatagram builds the RTP packets. The
// rule tests feed one to a processor made by talkerOf and look up its rule, while the playback and
// metering tests push packets through onPacketReceived, drain the queue and read the group's
// speaker. Rules, settings and reconfigurations are applied in tasks on the engine's queue. A
// processor made by talkerOf points at its group, so it has to go before the group does.
constexpr const char* kNodeA = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
constexpr const char* kNodeB = "{11111111-2222-3333-4444-555555555555}";

// A group whose transmit state a test may set directly.
class RulesGroup : public Group
{
public:
    // Sets the flag and starts no transmission, so a caller has to clear it again itself, as the
    // rules table does within the same task.
    void setTransmitting(bool on) { _transmitting = on; }
};

// What the processors need of the engine's pools.
class PacketAllocator : public IPooledPacket::IAllocator
{
public:
    // Keeps a reference to the engine, which must outlive this allocator.
    explicit PacketAllocator(TestEngine& engine) : _engine(engine) {}
    IPooledPacket* allocatePacket(int type) override { return _engine.allocateGroupPacket(type); }

private:
    TestEngine& _engine;
};

// The strings are borrowed pointers and must outlive the Talker; the tests use literals and
// constants.
struct Talker
{
    const char* alias;   // null: none
    const char* nodeId;  // null: none
    uint32_t ssrc;
};

// 20 ms of PCMU with the talker extension naming alias and node id.
Bytes talkerDatagram(const Talker& talker, uint16_t seq, uint8_t ulawByte = 0x80)
{
    // With neither alias nor node id the flags stay 0, but the extension header is still written,
    // because the first byte of the packet always announces one.
    uint8_t extensionFlags = 0;
    uint8_t aliasField[16] = {};
    uint8_t nodeId[16] = {};
    if (talker.alias != nullptr) {
        extensionFlags |= RtpHeaderExtension::kExtAlias;
        RtpHeaderExtension::prepareAliasField(talker.alias, false, 0, aliasField);
    }
    if (talker.nodeId != nullptr) {
        extensionFlags |= RtpHeaderExtension::kExtNodeId;
        // The check guards the test's own data: a node id that did not parse would send a packet
        // that matches no node id rule for the wrong reason.
        EXPECT_TRUE(Utils::parseGuid(talker.nodeId, nodeId));
    }
    std::array<uint8_t, RtpHeaderExtension::kMaxBodySize> body{};
    const size_t length =
        RtpHeaderExtension::write(0, 1, extensionFlags, body, aliasField, nodeId, 0, 0);
    // 0x90 is RTP version 2 with the extension bit set. The second byte, 0, is payload type 0,
    // PCMU, with the marker clear.
    Bytes b{0x90, 0};
    put16(b, seq);
    // The timestamp moves 160 samples per packet, which is 20 ms at 8000 Hz, so it keeps step with
    // the sequence number: packet 2 carries 320.
    put32(b, 160u * seq);
    put32(b, talker.ssrc);
    put16(b, RtpHeaderExtension::kProfile);
    // RTP gives the extension's length in 32-bit words and leaves out its own 4-byte header, so it
    // must agree with the padding below or the payload would be taken from the wrong offset.
    put16(b, RtpHeaderExtension::lengthWords(extensionFlags));
    b.insert(b.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    // The body starts at byte 16, after 12 bytes of RTP header and 4 of extension header. It is
    // padded to a multiple of 4: a body of 17 bytes would get 3 zeros.
    while ((b.size() - 16) % 4 != 0) {
        b.push_back(0);
    }
    // PCMU uses one byte per sample, so 160 bytes make 20 ms, and repeating one byte gives a
    // payload of constant level.
    b.insert(b.end(), 160, ulawByte);
    return b;
}

class GroupRulesTest : public ::testing::Test
{
protected:
    // Talker 0x1234 speaks packets more datagrams, numbered on from seq.
    void hearTalker(Group& group, uint16_t& seq, int packets)
    {
        // seq is the caller's variable, so a later call carries on the same stream: starting at 1,
        // 5 packets use 1 to 5 and the next 25 use 6 to 30.
        for (int i = 0; i < packets; ++i, ++seq) {
            const Bytes datagram = talkerDatagram(Talker{nullptr, nullptr, 0x1234}, seq, 0x9F);
            group.onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
        }
        engine.drain();
    }
    // The group's application speaker read for 40 blocks: its samples that
    // are not silence.
    size_t loudSamplesPlayed(Group& group)
    {
        // The cast is unchecked and the pointer is used at once, so the group must have an
        // application speaker; callers assert first that it is not null.
        auto* speaker = static_cast<ApplicationSpeaker*>(group.speaker());
        std::vector<int16_t> block(80);
        size_t loud = 0;
        for (int i = 0; i < 40; ++i) {
            const int n = speaker->readBuffer(block.data(), block.size());
            // Clamping n at 0 gives an empty range when nothing is read, where a negative n would
            // put the end before the beginning. The 40 reads take at most 3200 samples.
            loud += static_cast<size_t>(std::count_if(block.begin(), block.begin() + std::max(0, n),
                                                      [](int16_t s) { return s != 0; }));
        }
        return loud;
    }
    bool reconfigureOnQueue(Group& group, const ConfigurationObjects::Group& config)
    {
        // The result is read as soon as onQueue returns, which relies on the task having run by
        // then.
        bool reconfigured = false;
        engine.onQueue([&] {
            int32_t status = 0;
            reconfigured = group.reconfigure(config, status);
        });
        return reconfigured;
    }

    // Builds the group by hand because the tests need a RulesGroup, whose transmit flag they can
    // set. The engine, executor and id are in place before configure runs on the queue. A failed
    // configure is recorded as a test failure, but the group is still returned.
    HeldReference<RulesGroup> makeGroup(TestEngine& owner, ConfigurationObjects::Group config)
    {
        auto group = HeldReference<RulesGroup>::hold(new RulesGroup());
        group->setEngine(&owner, &owner);
        group->setTaskExecutor(&owner.queue);
        group->setId(config.id);
        bool ok = false;
        int32_t error = 0;
        owner.onQueue([&] { ok = group->configure(config, error); });
        EXPECT_TRUE(ok) << error;
        return group;
    }

    // A processor of the group that has heard one packet of the talker.
    std::unique_ptr<InboundRtpProcessor> talkerOf(Group& group, const Talker& talker)
    {
        // The context borrows the group, the allocator and the codecs. The processor is handed
        // straight to the test, which passes it to the rule lookup or asks it for its settings.
        InboundRtpProcessor::Context context;
        context.owner = &group;
        context.allocator = &allocator;
        context.codecs = &engine.codecs;
        auto processor = std::make_unique<InboundRtpProcessor>(context, talker.ssrc, ConfigurationObjects::RtpProfile{});
        const Bytes datagram = talkerDatagram(talker, 1);
        // The processor is created with just an ssrc. It learns the alias and node id from the
        // packet's extension, so without this packet rules keyed on those could not match.
        engine.onQueue([&] {
            InboundRtpProcessor::ProcessFlags flags;
            EXPECT_EQ(InboundRtpProcessor::kResultOk, processor->process(datagram.data(), datagram.size(), flags));
        });
        return processor;
    }

    TestEngine engine;
    // Declared after the engine because it is initialised from it; members are destroyed in
    // reverse order, so the engine also outlives it.
    PacketAllocator allocator{engine};
};

TEST_F(GroupRulesTest, RulesTable)
{
    // The rules name ssrcs in decimal: 0x1001 is 4097, 0x2002 is 8194, 0x3003 is 12291, 0x4004 is
    // 16388 and 0x5005 is 20485.
    const Talker alpha{"ALPHA", kNodeA, 0x1001};
    const Talker bravo{"BRAVO", nullptr, 0x2002};
    const Talker anonymous{nullptr, nullptr, 0x3003};
    const Talker byNode{nullptr, kNodeB, 0x4004};
    // 16 characters fill the alias field completely, leaving no room for a terminator. The rule
    // meant for this talker has a longer alias that agrees in those 16.
    const Talker longAlias{"ABCDEFGHIJKLMNOP", nullptr, 0x5005};
    // Set before every row: a rule for every talker, which the row's own
    // document must replace.
    const std::string primer =
        R"({"rxAudio":[{"ssrc":4097,"leftPerc":77},{"ssrc":8194,"leftPerc":77},{"ssrc":12291,"leftPerc":77},)"
        R"({"ssrc":16388,"leftPerc":77},{"ssrc":20485,"leftPerc":77}]})";
    // The values after hit are compared just for rows that expect a hit, so the zeros in the other
    // rows are fillers. A key left out of a rule comes back as 100 for left and right, 0 for gain
    // and false for muted.
    struct Row
    {
        const char* name;
        std::string rules;
        Talker talker;
        bool transmitting;
        bool fdx;
        bool hit;
        // The value the lookup reports, which may differ from the document: while transmitting
        // half duplex, a rule with muted false still comes back as muted.
        bool muted;
        // Levels are whole numbers, converted by truncation: 12.9 becomes 12 and true becomes 1.
        int32_t left;
        int32_t right;
        int32_t gain;
    } rows[] = {
        {"an alias rule mutes its talker although another entry names its ssrc",
         R"({"rxAudio":[{"ssrc":4097,"leftPerc":30},{"alias":"ALPHA","muted":true}]})", alpha, false, false, true,
         true, 100, 100, 0},
        {"alias and ssrc in one entry: not stored under the ssrc",
         R"({"rxAudio":[{"alias":"BRAVO","ssrc":12291,"leftPerc":20}]})", anonymous, false, false, false, false, 0, 0,
         0},
        {"alias and ssrc in one entry: stored under the alias",
         R"({"rxAudio":[{"alias":"BRAVO","ssrc":12291,"leftPerc":20}]})", bravo, false, false, true, false, 20, 100,
         0},
        {"an empty object clears every rule", "{}", anonymous, false, false, false, false, 0, 0, 0},
        {"text that is not JSON clears every rule", "rxAudio: none", anonymous, false, false, false, false, 0, 0, 0},
        {"a document without rxAudio clears every rule", R"({"txAudio":[]})", anonymous, false, false, false, false,
         0, 0, 0},
        {"entries before a leftPerc string stay",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":40},{"ssrc":8194,"leftPerc":"50"},{"ssrc":16388,"leftPerc":60}]})",
         anonymous, false, false, true, false, 40, 100, 0},
        {"the entry with a leftPerc string is not stored",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":40},{"ssrc":8194,"leftPerc":"50"},{"ssrc":16388,"leftPerc":60}]})",
         bravo, false, false, false, false, 0, 0, 0},
        {"entries after a leftPerc string are not read",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":40},{"ssrc":8194,"leftPerc":"50"},{"ssrc":16388,"leftPerc":60}]})",
         byNode, false, false, false, false, 0, 0, 0},
        {"a node id that does not parse stores nothing, not even its ssrc",
         R"({"rxAudio":[{"nodeId":"not-a-guid","ssrc":16388,"leftPerc":10}]})", byNode, false, false, false, false,
         0, 0, 0},
        {"a node id rule", std::string(R"({"rxAudio":[{"nodeId":")") + kNodeB + R"(","rightPerc":15}]})", byNode,
         false, false, true, false, 100, 15, 0},
        {"transmitting half duplex mutes every talker with a rule",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":40,"muted":false}]})", anonymous, true, false, true, true, 40, 100,
         0},
        {"transmitting full duplex keeps the rule", R"({"rxAudio":[{"ssrc":12291,"leftPerc":40}]})", anonymous, true,
         true, true, false, 40, 100, 0},
        {"lookup order: the alias first",
         std::string(R"({"rxAudio":[{"ssrc":4097,"leftPerc":30},{"nodeId":")") + kNodeA +
             R"(","leftPerc":20},{"alias":"ALPHA","leftPerc":10}]})",
         alpha, false, false, true, false, 10, 100, 0},
        {"lookup order: the node id before the ssrc",
         std::string(R"({"rxAudio":[{"ssrc":4097,"leftPerc":30},{"nodeId":")") + kNodeA + R"(","leftPerc":20}]})",
         alpha, false, false, true, false, 20, 100, 0},
        {"lookup order: the ssrc last", R"({"rxAudio":[{"alias":"OTHER","leftPerc":5},{"ssrc":4097,"leftPerc":30}]})",
         alpha, false, false, true, false, 30, 100, 0},
        {"a later entry for the same key replaces the earlier",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":40},{"ssrc":12291,"leftPerc":45}]})", anonymous, false, false, true,
         false, 45, 100, 0},
        {"int keys take any number or boolean",
         R"({"rxAudio":[{"ssrc":12291,"leftPerc":12.9,"rightPerc":true,"gainPerc":-5}]})", anonymous, false, false,
         true, false, 12, 1, -5},
        {"an alias keys on its first 16 bytes", R"({"rxAudio":[{"alias":"ABCDEFGHIJKLMNOPQRS","gainPerc":25}]})",
         longAlias, false, false, true, false, 100, 100, 25},
    };
    // Each row gets a group and a processor of its own, so no rule or transmit state carries over.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto config = TestEngine::audioGroup(5200);
        config.txAudio.fdx = row.fdx;
        auto group = makeGroup(engine, config);
        ASSERT_TRUE(group);
        auto processor = talkerOf(*group.get(), row.talker);
        bool hit = false;
        bool muted = false;
        int32_t left = 0;
        int32_t right = 0;
        int32_t gain = 0;
        engine.onQueue([&] {
            // The primer gives all five talkers a leftPerc of 77, a value no row uses. A rule that
            // survived the second setRules would turn an expected miss into a hit.
            group->setRules(primer);
            group->setRules(row.rules);
            group->setTransmitting(row.transmitting);
            // The group finds the rule from what the processor has learnt, trying alias, then node
            // id, then ssrc.
            hit = group->findRxAudioRule(*processor, &muted, &left, &right, &gain);
            group->setTransmitting(false);
        });
        EXPECT_EQ(row.hit, hit);
        if (row.hit) {
            EXPECT_EQ(row.muted, muted);
            EXPECT_EQ(row.left, left);
            EXPECT_EQ(row.right, right);
            EXPECT_EQ(row.gain, gain);
        }
        // The processor holds a plain pointer to the group, so it is destroyed while the group
        // still exists.
        processor.reset();
    }
}

TEST_F(GroupRulesTest, SettingsFallBackToTheGroupsLevelsWithoutARuleAndNullPointersAreAllowed)
{
    auto config = TestEngine::audioGroup(5202);
    // The two sides differ, so levels that were swapped would be noticed.
    config.audio.outputLevelLeft = 70;
    config.audio.outputLevelRight = 80;
    auto group = makeGroup(engine, config);
    auto processor = talkerOf(*group.get(), Talker{"ALPHA", nullptr, 0x1001});
    // Starts as the opposite of what is expected, so the first call has to write it to pass.
    bool muted = true;
    int32_t left = 0;
    int32_t right = 0;
    engine.onQueue([&] {
        group->setRules(R"({"rxAudio":[{"alias":"BRAVO","leftPerc":5}]})");
        // The one rule names BRAVO and the talker is ALPHA, so the settings come from the group:
        // not muted, 70 and 80. The call returns true even without a rule.
        EXPECT_TRUE(processor->getSettings(&muted, &left, &right, nullptr));
        EXPECT_FALSE(muted);
        EXPECT_EQ(70, left);
        EXPECT_EQ(80, right);
        group->setRules(R"({"rxAudio":[{"alias":"ALPHA","leftPerc":5,"muted":true}]})");
        EXPECT_TRUE(processor->getSettings(&muted, &left, nullptr, nullptr));
        EXPECT_TRUE(muted);
        EXPECT_EQ(5, left);
        // With no outputs at all, the return value still tells whether a rule matched.
        EXPECT_TRUE(group->findRxAudioRule(*processor, nullptr, nullptr, nullptr, nullptr));
    });
    processor.reset();
}

// ---- PCM power ---------------------------------------------------------------

TEST(PcmPowerTrackerTest, BlockRmsInSampleUnits)
{
    // 400 Hz at 8000 samples a second is 20 samples a period, so 800 samples hold 40 whole periods
    // and the RMS is 8000 / sqrt(2), about 5656.9, rounded to 5657.
    std::vector<int16_t> sine(800);
    for (size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 400.0 * i / 8000.0)));
    }
    // The RMS of this block is 32768, one more than a 16-bit sample can hold, which is why the
    // expected value is the clamped 32767.
    const std::vector<int16_t> fullScale(160, -32768);
    const std::vector<int16_t> constant(160, -1000);
    // The plain mean of these is 0, while the RMS is 3, so signs must not cancel out.
    const std::vector<int16_t> alternating{3, -3, 3, -3};
    struct Row
    {
        const char* name;
        const int16_t* samples;
        // Either a count of 0 or a null pointer gives an RMS of 0. The null row has a count of 10,
        // so the pointer must be tested before any sample is read.
        size_t count;
        uint16_t rms;
    } rows[] = {
        {"no samples", constant.data(), 0, 0},
        {"null samples", nullptr, 10, 0},
        {"a constant block", constant.data(), constant.size(), 1000},
        {"alternating signs", alternating.data(), alternating.size(), 3},
        {"full scale negative clamps to 32767", fullScale.data(), fullScale.size(), 32767},
        {"a sine of amplitude 8000 over whole periods", sine.data(), sine.size(), 5657},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.rms, PcmPowerTracker::blockRms(row.samples, row.count));
    }
}

TEST(PcmPowerTrackerTest, LevelIsTheMeanOfTheLast500Values)
{
    PcmPowerTracker tracker;
    EXPECT_EQ(0.0, tracker.level()) << "a tracker just created";
    // Storing a 0 for an empty block would pull the mean down, so the count has to stay at 0.
    tracker.addBlock(nullptr, 0);
    EXPECT_EQ(0u, tracker.count()) << "an empty block adds nothing";
    for (int i = 0; i < 500; ++i) {
        tracker.addValue(100);
    }
    EXPECT_EQ(100.0, tracker.level());
    // The window now holds 250 values of 100 and 250 of 300, so the mean is 100000 / 500 = 200. A
    // mean over all 750 values would be about 166.7.
    for (int i = 0; i < 250; ++i) {
        tracker.addValue(300);
    }
    EXPECT_EQ(500u, tracker.count());
    EXPECT_EQ(200.0, tracker.level()) << "the oldest 250 left the window";
    // Twice the window's length, so every older value is pushed out. The sum of 500 such values is
    // 16383500, far beyond 16 bits, and the mean must still be exact.
    for (int i = 0; i < 1000; ++i) {
        tracker.addValue(32767);
    }
    EXPECT_EQ(32767.0, tracker.level());
}

TEST_F(GroupRulesTest, TrackersFollowTrackingAndInCountsEveryBlockPlayedEvenWhenMuted)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5204));
    engine.onQueue([&] {
        EXPECT_FALSE(group->isPcmPowerTrackingIn());
        // Without a tracker the level reads as 0.
        EXPECT_EQ(0.0, group->getPcmPowerLevelIn());
        group->setPcmPowerTrackingIn(true);
        group->setPcmPowerTrackingOut(true);
        EXPECT_TRUE(group->isPcmPowerTrackingIn());
        EXPECT_TRUE(group->isPcmPowerTrackingOut());
        EXPECT_EQ(0.0, group->getPcmPowerLevelIn()) << "just created";
        EXPECT_EQ(0.0, group->getPcmPowerLevelOut()) << "just created";
        // A rule that mutes the talker: its blocks still reach the mix, and
        // the meter, which measures what was received.
        group->setRules(R"({"rxAudio":[{"ssrc":4660,"muted":true}]})");
    });
    // A steady level: every sample of the payload decodes to one value.
    const uint8_t code = 0x9F;
    // An RMS has no sign, hence the absolute value. In G.711 mu-law 0x9F stands for 8316.
    const int16_t level = static_cast<int16_t>(std::abs(G711::ulawToLinear(code)));
    for (uint16_t seq = 1; seq <= 25; ++seq) {
        // The ssrc 0x1234 is the 4660 named by the muting rule. 25 packets carry 4000 samples,
        // while the reads below ask for at most 3200.
        const Bytes datagram = talkerDatagram(Talker{nullptr, nullptr, 0x1234}, seq, code);
        group->onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    }
    engine.drain();
    auto* speaker = static_cast<ApplicationSpeaker*>(group->speaker());
    std::vector<int16_t> block(80);
    std::vector<int16_t> heard;
    for (int i = 0; i < 40; ++i) {
        const int n = speaker->readBuffer(block.data(), block.size());
        // The read may return fewer samples than asked for, or none, so just the part that was
        // filled is kept.
        heard.insert(heard.end(), block.begin(), block.begin() + std::max(0, n));
    }
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t s) { return s == 0; })) << "the rule muted it";
    double in = 0;
    double out = 0;
    engine.onQueue([&] {
        in = group->getPcmPowerLevelIn();
        // Not transmitting: a captured block is not accepted, nor measured.
        std::vector<int16_t> captured(160, 9000);
        EXPECT_FALSE(group->onAudioCapturePreEncode(captured.data(), captured.size(), 0));
        out = group->getPcmPowerLevelOut();
    });
    // A constant block has an RMS equal to its sample value, so the mean matches exactly only if
    // no silent block was measured; one block of zeros would lower it.
    EXPECT_EQ(static_cast<double>(level), in);
    EXPECT_EQ(0.0, out);
    engine.onQueue([&] {
        // Switching tracking off drops the collected values, so the level falls to 0 at once and
        // the old mean does not return when tracking is switched on again.
        group->setPcmPowerTrackingIn(false);
        EXPECT_FALSE(group->isPcmPowerTrackingIn());
        EXPECT_EQ(0.0, group->getPcmPowerLevelIn());
        group->setPcmPowerTrackingIn(true);
        EXPECT_EQ(0.0, group->getPcmPowerLevelIn()) << "a new tracker starts empty";
    });
}

// A group that had no speaker keeps no audio of its talkers: nothing would
// play it.  Given one by a reconfiguration, it must play the talkers that
// are already talking, not leave them silent until they retire.
TEST_F(GroupRulesTest, ASpeakerGivenByReconfigurationPlaysTheTalkersAlreadyHeard)
{
    auto config = TestEngine::audioGroup(5206, "{speaker-later}");
    // With an output id of -1 the group gets no speaker, as the assertion after the join confirms.
    config.audio.outputId = -1;
    auto group = joinBlackholeGroup(engine, config);
    ASSERT_EQ(group->speaker(), nullptr);
    uint16_t seq = 1;
    auto hear = [&](int packets) { hearTalker(*group.get(), seq, packets); };
    hear(5);
    // The talker must exist before the speaker does. Otherwise its processor would be created with
    // a speaker present and the case under test would not arise.
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    config.audio.outputId = 0;
    // Just the output id differs from the running configuration, and the group is reconfigured
    // while joined, so its talker stays in place.
    ASSERT_TRUE(reconfigureOnQueue(*group.get(), config));
    ASSERT_NE(group->speaker(), nullptr);
    // The same ssrc with sequence numbers 6 to 30 continues the stream, so the packets belong to
    // the talker already known.
    hear(25);
    EXPECT_GT(loudSamplesPlayed(*group.get()), 0u) << "the talker heard before the speaker came is played";
}

// The same for a talker retired before the speaker came and back within
// its zombie lifetime: its old processor, which kept no audio, is
// resurrected, and must keep audio now that something plays it.
TEST_F(GroupRulesTest, ASpeakerGivenByReconfigurationPlaysARetiredTalkerThatReturns)
{
    auto config = TestEngine::audioGroup(5207, "{speaker-later-return}");
    config.audio.outputId = -1;
    auto group = joinBlackholeGroup(engine, config);
    ASSERT_EQ(group->speaker(), nullptr);
    uint16_t seq = 1;
    auto hear = [&](int packets) { hearTalker(*group.get(), seq, packets); };
    hear(5);
    // Reports the talker's processor as drained, which retires it at once without waiting for
    // silence. The counts below show it moving from the active talkers to the zombies.
    engine.onQueue([&] { group->notifyInboundRtpProcessorDrained(0x1234); });
    ASSERT_EQ(group->activeTalkerCount(), 0u);
    ASSERT_EQ(group->zombieTalkerCount(), 1u);
    config.audio.outputId = 0;
    ASSERT_TRUE(reconfigureOnQueue(*group.get(), config));
    ASSERT_NE(group->speaker(), nullptr);
    hear(25);
    // One active talker and no zombie show that the returning packets brought the talker back and
    // left no second entry behind.
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    ASSERT_EQ(group->zombieTalkerCount(), 0u);
    EXPECT_GT(loudSamplesPlayed(*group.get()), 0u) << "the returning talker is played";
}

// ---- Timeline events -----------------------------------------------------------

using TimelineEngine = WithTimeline<TestEngine>;

TEST(GroupTimelineEventsTest, HostEventsTable)
{
    // Attached bytes come back as two upper-case hex digits each, so these three read 01ABFF.
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    struct Row
    {
        const char* name;
        bool timelineEnabled;
        std::string json;
        const uint8_t* bytes;
        // The count decides whether there is a blob: one row passes a valid pointer with a count
        // of 0 and expects no attachment.
        size_t count;
        size_t events;
        const char* blobAttachment;  // null: absent
        // Rows give nullptr for an absent attachment, which becomes a JSON null. The nested braces
        // in the note row build the object {"note":"x"}.
        nlohmann::json jsonAttachment;  // null: absent
    } rows[] = {
        {"text that is not JSON, with 3 bytes", true, "not json {", bytes, 3, 1, "01ABFF", nullptr},
        {"a byte count of 0", true, R"({"note":"x"})", bytes, 0, 1, nullptr, {{"note", "x"}}},
        {"a JSON attachment comes back unchanged", true, R"({"b":[1,2.5,"\u00e9"],"a":{"z":null}})", nullptr, 0, 1,
         nullptr, nlohmann::json::parse(R"({"b":[1,2.5,"\u00e9"],"a":{"z":null}})")},
        {"the timeline disabled", false, R"({"note":"x"})", bytes, 3, 0, nullptr, nullptr},
        // Written out with the event, and writing recurses once per level.
        {"JSON nested too deep is left off", true, std::string(100000, '[') + std::string(100000, ']'), bytes, 3, 1,
         "01ABFF", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new engine for each row starts the event lists and the obtained counter afresh.
        TimelineEngine engine;
        auto config = TestEngine::audioGroup(5206);
        config.timeline.enabled = row.timelineEnabled;
        auto group = engine.makeGroup(config);
        ASSERT_TRUE(group);
        // A group whose configuration disables the timeline does not obtain one from the engine,
        // and its events are dropped without a notice.
        EXPECT_EQ(row.timelineEnabled ? 1 : 0, engine.obtained);
        engine.onQueue([&] { group->addTimelineEvent(row.json, row.bytes, row.count); });
        const auto ended = engine.payloads("onGroupTimelineEventEnded");
        ASSERT_EQ(row.events, ended.size());
        // A host event is complete when it is added, so it is announced as ended without a started
        // notice first.
        EXPECT_EQ(0u, engine.count("onGroupTimelineEventStarted"));
        EXPECT_EQ(0u, engine.timeline->openEventCount()) << "an ended event leaves the open events";
        // Nothing was recorded for this row, and ended[0] below would read past the end of an
        // empty list.
        if (row.events == 0) {
            continue;
        }
        const auto event = nlohmann::json::parse(ended[0]);
        EXPECT_EQ(3, event.at("type"));
        EXPECT_EQ(0, event.at("direction"));
        EXPECT_EQ("{group-under-test}", event.at("groupId"));
        EXPECT_EQ("test group", event.at("groupName"));
        EXPECT_FALSE(event.contains("inProgress"));
        // Equal times are allowed, since the event may begin and end within the same millisecond.
        EXPECT_GE(event.at("ended").get<uint64_t>(), event.at("started").get<uint64_t>());
        EXPECT_EQ(".json", event.at("uri").get<std::string>().substr(event.at("uri").get<std::string>().size() - 5));
        // dump() without arguments writes no white space and nlohmann::json keeps keys sorted, so
        // the text matches its own re-dump just when it was written that way.
        EXPECT_EQ(ended[0], event.dump()) << "compact, keys in name order";
        if (row.blobAttachment != nullptr) {
            EXPECT_EQ(row.blobAttachment, event.at("blobAttachment"));
        } else {
            EXPECT_FALSE(event.contains("blobAttachment"));
        }
        // A null here means the key must be missing altogether, not present with a null value;
        // text that is not JSON and nesting that is too deep both end this way.
        if (row.jsonAttachment.is_null()) {
            EXPECT_FALSE(event.contains("jsonAttachment"));
        } else {
            // Compared as parsed values, so the nested null, the 2.5 and the accented character
            // must all survive being written and read back.
            EXPECT_EQ(row.jsonAttachment, event.at("jsonAttachment"));
        }
    }
}

} // namespace
