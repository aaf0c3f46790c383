// The discovery manager's side of SAP/SDP adverts on an injected clock and
// without sockets: registering our groups and their schedule, the
// advertising pass, the reader's warnings, discovered groups from discovery
// to ageing out, adverts refused whole, our own adverts ignored, back-off,
// and the advert constant setting.
#include "tests/engine/discovery/SapTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/discovery/ManagerFixture.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;
using Level = ILogger::Level;
using DiscoveryTest::Calls;
using SapTest::advert;

using DiscoveryTest::RecordingListener;

class SapManagerTest : public DiscoveryTest::ManagerFixture
{
protected:
    SapManagerTest() : ManagerFixture(RecordingListener::groupKinds()) {}

    void SetUp() override
    {
        ManagerFixture::SetUp();
        manager->setNodeId("{our-node}");
        configuration.sap.enabled = true;
        configuration.sap.interfaceName = "lo";
        configuration.sap.advertising.enabled = true;
        configuration.sap.advertising.intervalMs = 20000;
        configure();
    }

    void configure() { ASSERT_TRUE(manager->configure(&configuration)); }

    // Hands a datagram to the manager as the SAP/SDP socket's reader would.
    void receive(const std::vector<uint8_t>& bytes)
    {
        deliver(DiscoveryManager::kSapContext, bytes.data(), bytes.size(), nullptr);
    }

    ConfigurationObjects::DiscoveryConfiguration configuration;
};

TEST_F(SapManagerTest, GroupsRegisterOnceWithTheScheduleOfTheirConfiguration)
{
    configuration.ssdp.enabled = true;
    configuration.ssdp.interfaceName = "lo";
    configuration.ssdp.advertising.enabled = true;
    configuration.ssdp.advertising.intervalMs = 6000;
    configure();
    manager->advertiseGroup("{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    clockMs += 5000;
    manager->advertiseGroup("{g-1}", 2, "239.9.9.9", 9000, "239.9.9.8", 9001);
    manager->advertiseGroup(nullptr, 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    manager->advertiseGroup("{g-2}", 3, nullptr, 0, nullptr, 0);

    auto groups = manager->advertisedGroups();
    ASSERT_EQ(groups.size(), 2u);
    const AdvertisedGroupEntry& first = groups["{g-1}"];
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(first.rxAddress, "239.1.1.1");
    EXPECT_EQ(first.txPort, 5000);
    EXPECT_EQ(first.sapIntervalMs, 20000u);
    EXPECT_GE(first.nextSapAdvertAt, 1000000u + 10000u);
    EXPECT_LE(first.nextSapAdvertAt, 1000000u + 19999u);
    EXPECT_EQ(first.ssdpIntervalMs, 6000u);
    EXPECT_GE(first.nextSsdpAdvertAt, 1000000u + 3000u);
    EXPECT_LE(first.nextSsdpAdvertAt, 1000000u + 5999u);
    EXPECT_EQ(groups["{g-2}"].rxAddress, "");
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "advertiseGroup adding {g-1}"), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "advertiseGroup {g-1}"), 2u);

    // What the policy says decides per protocol: off, or an interval of 1
    // (whose half is 0 and must not divide by zero).
    struct Case
    {
        const char* name;
        bool sapOn;
        bool sapAdvertising;
        int32_t sapInterval;
        uint64_t wantSapInterval;
        uint64_t wantNextSap;  // offset from now; 0 with no interval
    };
    const Case cases[] = {
        {"interval 1", true, true, 1, 1, 1},
        {"interval 2", true, true, 2, 2, 1},
        {"interval 0", true, true, 0, 0, 0},
        {"advertising off", true, false, 20000, 0, 0},
        {"sap off", false, true, 20000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configuration.sap.enabled = c.sapOn;
        configuration.sap.advertising.enabled = c.sapAdvertising;
        configuration.sap.advertising.intervalMs = c.sapInterval;
        configure();
        // Named after the case; an id travels without blanks.
        std::string id = c.name;
        std::replace(id.begin(), id.end(), ' ', '-');
        manager->advertiseGroup(id.c_str(), 1, "a", 1, "a", 1);
        const AdvertisedGroupEntry entry = manager->advertisedGroups()[id];
        EXPECT_EQ(entry.sapIntervalMs, c.wantSapInterval);
        EXPECT_EQ(entry.nextSapAdvertAt, c.wantNextSap == 0 ? 0u : clockMs.load() + c.wantNextSap);
    }

    manager->unadvertiseGroup("{G-1}");
    manager->unadvertiseGroup(nullptr);
    EXPECT_EQ(manager->advertisedGroupCount(), 7u);
    manager->unadvertiseGroup("{g-1}");
    EXPECT_EQ(manager->advertisedGroups().count("{g-1}"), 0u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "unadvertiseGroup removed {g-1}"), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "unadvertiseGroup {G-1}"), 1u);

    // Stop forgets them without a word to the listener.
    manager->stop();
    EXPECT_EQ(manager->advertisedGroupCount(), 0u);
    EXPECT_TRUE(listener.calls().empty());
}

TEST_F(SapManagerTest, GroupsTheLineFormatCannotCarryAreNotAdvertised)
{
    // A line break would split the group's line: every reader would find the
    // packet's digest wrong and drop the adverts of the groups beside it.
    manager->advertiseGroup("{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    const Sap::AdvertTrailer trailer{"{their-node}", "t", "239.255.255.255", Sap::kDefaultAdvertConstant};
    std::vector<std::string> lines = {Sap::groupLine({"{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000})};
    Crypto::Digester writer;
    Crypto::Digester reader;
    Sap::Advert read;
    ASSERT_EQ(Sap::readBody(Sap::buildAdvert(lines, trailer, &writer), Sap::kDefaultAdvertConstant, &reader, read),
              Sap::BodyVerdict::accepted);
    lines.push_back(Sap::groupLine({"x\r\na=corvelgroup:y", 1, "239.1.1.2", 5000, "239.1.1.2", 5000}));
    ASSERT_EQ(Sap::readBody(Sap::buildAdvert(lines, trailer, &writer), Sap::kDefaultAdvertConstant, &reader, read),
              Sap::BodyVerdict::badDigest);

    struct Case
    {
        const char* name;
        const char* id;
        const char* rx;
        const char* tx;
    };
    const Case cases[] = {
        {"line break in the id", "x\r\na=corvelgroup:y", "239.1.1.2", "239.1.1.2"},
        {"line feed in the receive address", "{g-2}", "239.1.1.2\n", "239.1.1.2"},
        {"carriage return in the transmit address", "{g-3}", "239.1.1.3", "239.1.1.3\r"},
        {"blank in the id", "{g 4}", "239.1.1.4", "239.1.1.4"},
        {"blank in an address", "{g-5}", "239.1.1.5 6000", "239.1.1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        manager->advertiseGroup(c.id, 1, c.rx, 5000, c.tx, 5000);
        EXPECT_EQ(manager->advertisedGroupCount(), 1u);
        EXPECT_EQ(log.countContaining(kTag, "a blank or line break in its id or addresses; not advertised"), 1u);
    }
}

// An advert goes out however long its one group line, and every reader
// drops a datagram over 4096 bytes: a group past the id and address limits
// would be announced for ever and discovered by nobody.  At the limits the
// advert still fits.
TEST_F(SapManagerTest, GroupsTooLongForAReadableAdvertAreNotAdvertised)
{
    const std::string id(Sap::kMaxGroupIdBytes, 'i');
    const std::string rx(Sap::kMaxAddressBytes, 'r');
    const std::string tx(Sap::kMaxAddressBytes, 't');
    Crypto::Digester digester;
    const std::vector<std::string> lines = {Sap::groupLine({id, 1, rx, 65535, tx, 65535})};
    EXPECT_LE(Sap::buildAdvert(lines,
                               {"{0d1c2b3a-4e5f-6071-8293-a4b5c6d7e8f9}", "Corvel Engine 10.10.10",
                                "224.2.127.254", Sap::kDefaultAdvertConstant},
                               &digester)
                  .size(),
              Sap::kMaxReadableAdvertBytes / 2);
    struct Case
    {
        const char* name;
        std::string id;
        std::string rx;
        std::string tx;
        bool advertised;
    };
    const Case cases[] = {
        {"at the limits", id, rx, tx, true},
        {"id one longer", id + "i", "239.1.1.1", "239.1.1.1", false},
        {"receive address one longer", "{g-2}", rx + "r", "239.1.1.1", false},
        {"transmit address one longer", "{g-3}", "239.1.1.1", tx + "t", false},
        {"id of a readable advert's size", std::string(Sap::kMaxReadableAdvertBytes, 'x'), "a", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const size_t before = manager->advertisedGroupCount();
        manager->advertiseGroup(c.id.c_str(), 1, c.rx.c_str(), 65535, c.tx.c_str(), 65535);
        EXPECT_EQ(manager->advertisedGroupCount(), before + (c.advertised ? 1 : 0));
        EXPECT_EQ(log.countContaining(kTag, "too long for an advert; not advertised"), c.advertised ? 0u : 1u);
    }
}

TEST_F(SapManagerTest, TheAdvertisingPassReschedulesWhatIsDueAndSsdpSlotsOnlyLog)
{
    configuration.sap.advertising.enabled = false;
    configuration.ssdp.enabled = true;
    configuration.ssdp.interfaceName = "lo";
    configuration.ssdp.advertising.enabled = true;
    configuration.ssdp.advertising.intervalMs = 20000;
    configure();
    manager->advertiseGroup("{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    const uint64_t due = manager->advertisedGroups()["{g-1}"].nextSsdpAdvertAt;

    clockMs = static_cast<int64_t>(due) - 1;
    manager->performHouseKeeping();
    EXPECT_EQ(log.count(Level::debug, kTag, "advertising group {g-1} on ssdp"), 0u);
    clockMs = static_cast<int64_t>(due);
    manager->performHouseKeeping();
    EXPECT_EQ(log.count(Level::debug, kTag, "advertising group {g-1} on ssdp"), 1u);
    const AdvertisedGroupEntry after = manager->advertisedGroups()["{g-1}"];
    EXPECT_GE(after.nextSsdpAdvertAt, due + 10000);
    EXPECT_LE(after.nextSsdpAdvertAt, due + 19999);
    EXPECT_EQ(after.nextSapAdvertAt, 0u);
    EXPECT_EQ(manager->sapAdvertsSent(), 0u);
    EXPECT_EQ(log.countContaining(kTag, "sending sap/sdp advert"), 0u);
}

TEST_F(SapManagerTest, DueAdvertsWithoutTheSocketAreDroppedAndComeAgainAnIntervalLater)
{
    manager->advertiseGroup("{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    const uint64_t due = manager->advertisedGroups()["{g-1}"].nextSapAdvertAt;
    clockMs = static_cast<int64_t>(due);
    manager->performHouseKeeping();
    EXPECT_EQ(manager->sapAdvertsSent(), 0u);
    const uint64_t next = manager->advertisedGroups()["{g-1}"].nextSapAdvertAt;
    EXPECT_GE(next, due + 10000);
    EXPECT_LE(next, due + 19999);
    EXPECT_EQ(log.countContaining(kTag, "sending sap/sdp advert"), 0u);
}

TEST_F(SapManagerTest, NewGroupsBeyondTheCapAreDroppedAndCounted)
{
    const size_t cap = DiscoveryManager::kMaxEntriesPerMap;
    std::vector<std::string> lines;
    for (size_t i = 0; i < cap + 6; ++i) {
        lines.push_back("a=corvelgroup:g" + std::to_string(i) + " 1 239.1.1.1 5000");
    }
    receive(advert(lines, "{their-node}"));
    EXPECT_EQ(manager->discoveredGroupCount(), cap);
    EXPECT_EQ(manager->statistics().groupsDropped, 6u);
    EXPECT_EQ(listener.calls().size(), cap);
    EXPECT_EQ(log.countContaining(kTag, "group table is full"), 1u);
    // Known groups still refresh while the table is full.
    listener.clear();
    receive(advert({lines[0]}, "{their-node}"));
    EXPECT_EQ(listener.calls(), (Calls{{"rediscovered", "G0", manager->discoveredGroups()["G0"].reportJson}}));
}

TEST_F(SapManagerTest, HeaderFaultsAreWarnedAndRegisterNothing)
{
    const std::vector<uint8_t> valid = advert({"a=corvelgroup:g 1 239.1.1.1 5000"});
    for (const SapTest::HeaderCase& c : SapTest::headerCases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = valid;
        c.edit(packet);
        const size_t before = log.count(Level::warning, kTag, me() + c.warning);
        receive(packet);
        EXPECT_EQ(log.count(Level::warning, kTag, me() + c.warning), before + 1);
    }
    EXPECT_EQ(log.texts(Level::warning, kTag).size(), SapTest::headerCases().size());
    EXPECT_EQ(manager->discoveredGroupCount(), 0u);
    EXPECT_TRUE(listener.calls().empty());
}

TEST_F(SapManagerTest, GroupsAreDiscoveredRediscoveredAndAgeOut)
{
    configuration.sap.ageTimeoutMs = 30000;
    configure();
    const std::vector<uint8_t> packet =
        advert({"a=corvelgroup:{ab-12} 2, 239.1.1.1 5000 239.1.1.2 5002", "a=corvelgroup:{0c-34} 1 239.1.1.3 6000"},
               "{their-node}");
    const std::string ab = R"({"id":"{AB-12}","rx":{"address":"239.1.1.1","port":5000},)"
                           R"("tx":{"address":"239.1.1.2","port":5002},"type":2})";
    const std::string oc = R"({"id":"{0C-34}","rx":{"address":"239.1.1.3","port":6000},)"
                           R"("tx":{"address":"239.1.1.3","port":6000},"type":1})";
    receive(packet);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "{AB-12}", ab}, {"discovered", "{0C-34}", oc}}));
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "discovered group [{AB-12}]"), 1u);

    clockMs += 20000;
    receive(packet);
    EXPECT_EQ(listener.calls().size(), 4u);
    EXPECT_EQ(listener.calls()[2], (std::vector<std::string>{"rediscovered", "{AB-12}", ab}));
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "rediscovered group [{0C-34}]"), 1u);
    auto groups = manager->discoveredGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups["{AB-12}"].expiresAt, 1020000u + 30000u);
    EXPECT_EQ(groups["{AB-12}"].group.tx.port, 5002);
    EXPECT_EQ(groups["{0C-34}"].reportJson, oc);

    // Only the second group is named again; the first ages out on time.
    clockMs += 10000;
    receive(advert({"a=corvelgroup:{0c-34} 1 239.1.1.3 6000"}, "{their-node}"));
    listener.clear();
    clockMs = 1050000 - 1;
    manager->performHouseKeeping();
    EXPECT_TRUE(listener.calls().empty());
    clockMs = 1050000;
    manager->performHouseKeeping();
    EXPECT_EQ(listener.calls(), (Calls{{"undiscovered", "{AB-12}", ab}}));
    EXPECT_EQ(log.count(Level::warning, kTag, "group '{AB-12}' has disappeared (diff=0)"), 1u);
    EXPECT_EQ(manager->discoveredGroups().count("{0C-34}"), 1u);
}

// The engine stops discovery on its main queue, where the socket readers'
// datagrams wait behind the stop: an advert queued then belongs to the run
// that ended and registers nothing; one that comes after is handled.
TEST_F(SapManagerTest, AdvertsQueuedBehindStopRegisterNothing)
{
    const std::vector<uint8_t> packet = advert({"a=corvelgroup:g1 1 239.1.1.1 5000"}, "{their-node}");
    mainQ.submitAndWait("stop with an advert queued", [&] {
        ReferencedBuffer* buffer =
            manager->allocateReceiveBuffer(DiscoveryManager::kSapContext, packet.data(), packet.size());
        ASSERT_NE(buffer, nullptr);
        manager->onPacketReceived(DiscoveryManager::kSapContext, buffer);
        manager->stop();
    });
    drain();
    EXPECT_EQ(manager->discoveredGroupCount(), 0u);
    EXPECT_TRUE(listener.calls().empty());

    receive(packet);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "G1", manager->discoveredGroups().at("G1").reportJson}}));
}

// A group line without an id names nothing the host could join: it is
// warned about as not understood and the advert's other groups still count.
TEST_F(SapManagerTest, GroupLinesWithoutAnIdRegisterNothing)
{
    receive(advert({"a=corvelgroup:", "a=corvelgroup: 1 239.1.1.1 5000", "a=corvelgroup:g1 1 239.1.1.1 5000"},
                   "{their-node}"));
    EXPECT_EQ(log.texts(Level::warning, kTag),
              (std::vector<std::string>{me() + "cannot understand sap/sdp [a=corvelgroup:]",
                                        me() + "cannot understand sap/sdp [a=corvelgroup: 1 239.1.1.1 5000]"}));
    const auto groups = manager->discoveredGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.count("G1"), 1u);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "G1", groups.at("G1").reportJson}}));
}

TEST_F(SapManagerTest, AdvertsAreTakenWholeOrNotAtAll)
{
    const std::string group = "a=corvelgroup:g1 1 239.1.1.1 5000";
    std::vector<uint8_t> noDigest = advert({group}, "{their-node}");
    // The digest line cut off (the hash is never compared with the body).
    noDigest.resize(noDigest.size() - (15 + 64 + 2));
    struct Case
    {
        const char* name;
        std::vector<uint8_t> packet;
        const char* warning;  // after "{%p} "; null: none
    };
    const Case cases[] = {
        {"no digest line", noDigest, "digest does not check out"},
        {"another constant", advert({group}, "{their-node}", "t", "{99999999-8888-7777-6666-555555555555}"),
         "digest does not check out"},
        {"no node line", advert({group}, ""), nullptr},
        {"our own node, in another case", advert({group}, "{OUR-NODE}"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        receive(c.packet);
        EXPECT_EQ(log.texts(Level::warning, kTag),
                  c.warning == nullptr ? std::vector<std::string>{} : std::vector<std::string>{me() + c.warning});
        EXPECT_EQ(manager->discoveredGroupCount(), 0u);
    }
    EXPECT_TRUE(listener.calls().empty());

    // Lines we do not know and tokens beyond the sixth are warned about and
    // the rest of the advert still counts; a node line in lower case is fine.
    log.clear();
    receive(advert({"x=unknown", "a=corvelgroup:g2 1 a 1 b 2 c"}, "their-node"));
    EXPECT_EQ(log.texts(Level::warning, kTag),
              (std::vector<std::string>{me() + "cannot understand sap/sdp [x=unknown]",
                                        me() + "sap group advert extended beyond understood tokens "
                                               "[a=corvelgroup:g2 1 a 1 b 2 c]"}));
    EXPECT_EQ(listener.calls().size(), 1u);
    EXPECT_EQ(manager->discoveredGroups().count("G2"), 1u);

    // A line of many surplus tokens is warned about once, and a flood of
    // lines as far as the first few and a count of the rest.
    log.clear();
    std::vector<std::string> flood = {"a=corvelgroup:g3 1 a 1 b 2 c d e f g h i j k l"};
    for (int i = 0; i < 20; ++i) {
        flood.push_back("x=" + std::to_string(i));
    }
    receive(advert(flood, "their-node"));
    const std::vector<std::string> warned = log.texts(Level::warning, kTag);
    ASSERT_EQ(warned.size(), Sap::kMaxNotices + 1);
    EXPECT_EQ(warned[0], me() + "sap group advert extended beyond understood tokens [" + flood[0] + "]");
    EXPECT_EQ(warned[1], me() + "cannot understand sap/sdp [x=0]");
    EXPECT_EQ(warned.back(), me() + std::to_string(21 - Sap::kMaxNotices) + " more sap/sdp lines not understood");
    EXPECT_EQ(manager->discoveredGroups().count("G3"), 1u);
}

TEST_F(SapManagerTest, AnotherNodesAdvertPushesBackOursUnlessAlwaysAdvertising)
{
    struct Case
    {
        const char* name;
        bool alwaysAdvertise;
        const char* ourId;
        const char* theirId;
        bool pushedBack;
    };
    const Case cases[] = {
        {"same case", false, "{AA-1}", "{AA-1}", true},
        {"our id in lower case", false, "{aa-2}", "{aa-2}", true},
        {"their id in lower case", false, "{AA-3}", "{aa-3}", true},
        {"mixed case on both sides", false, "{aA-4}", "{Aa-4}", true},
        {"another group", false, "{aa-5}", "{aa-50}", false},
        {"always advertising", true, "{aa-6}", "{aa-6}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configuration.sap.advertising.alwaysAdvertise = c.alwaysAdvertise;
        configure();
        clockMs = 1000000;
        manager->advertiseGroup(c.ourId, 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        const uint64_t before = manager->advertisedGroups()[c.ourId].nextSapAdvertAt;
        // Far enough on that a push lands beyond any first schedule.
        clockMs = 1000000 + 100000;
        receive(advert({std::string("a=corvelgroup:") + c.theirId + " 1 239.1.1.1 5000"}, "{their-node}"));
        const uint64_t after = manager->advertisedGroups()[c.ourId].nextSapAdvertAt;
        if (c.pushedBack) {
            EXPECT_GE(after, 1100000u + 10000u);
            EXPECT_LE(after, 1100000u + 19999u);
            EXPECT_EQ(log.count(Level::debug, kTag,
                                me() + "advertised group " + Sap::upperCase(c.theirId) +
                                    " is advertised by another - optimizing our own advertisement"),
                      1u);
        } else {
            EXPECT_EQ(after, before);
        }
        manager->unadvertiseGroup(c.ourId);
    }

    // A group we announce only on SSDP has no SAP slot to push.
    configuration.sap.advertising.alwaysAdvertise = false;
    configuration.sap.advertising.enabled = false;
    configure();
    manager->advertiseGroup("{bb-1}", 1, "a", 1, "a", 1);
    receive(advert({"a=corvelgroup:{bb-1} 1 a 1"}, "{their-node}"));
    EXPECT_EQ(manager->advertisedGroups()["{bb-1}"].nextSapAdvertAt, 0u);
}

// SDP as a media tool writes it (ffmpeg, two streams on an IPv6 group, CR LF
// line ends), announced the ways a SAP sender may: under its own media type,
// with none (the body then starts at byte 8), from an IPv6 origin, or
// withdrawn.  None is our advert format and each is refused at the header.
// The same lines inside an advert of ours, with bare LF line ends beside an
// IPv6 group, are noted as not understood while the group counts.
TEST_F(SapManagerTest, AMediaToolsSdpIsRefusedAndItsLinesInOurAdvertAreNoted)
{
    const std::vector<std::string> sdp = {
        "v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=No Name", "t=0 0", "a=tool:libavformat LIBAVFORMAT_VERSION",
        "m=audio 5004 RTP/AVP 0", "c=IN IP6 ff15::9", "b=AS:64", "m=audio 5006 RTP/AVP 97", "c=IN IP6 ff15::9",
        "b=AS:64", "a=rtpmap:97 opus/48000/2"};
    std::string sdpText;
    for (const std::string& line : sdp) {
        sdpText += line + "\r\n";
    }
    auto sapPacket = [&](uint8_t flags, size_t originBytes, const std::string& mediaType) {
        std::vector<uint8_t> packet = {flags, 0, 0x29, 0xc7};
        packet.resize(4 + originBytes, 0x7f);
        packet.insert(packet.end(), mediaType.begin(), mediaType.end());
        if (!mediaType.empty()) {
            packet.push_back(0);
        }
        packet.insert(packet.end(), sdpText.begin(), sdpText.end());
        return packet;
    };
    struct Case
    {
        const char* name;
        std::vector<uint8_t> packet;
        const char* warning;  // after "{%p} "
    };
    const Case cases[] = {
        {"under application/sdp", sapPacket(0x20, 4, "application/sdp"),
         "inbound sap packet has an invalid or unsupported payload mime type"},
        {"without a media type", sapPacket(0x20, 4, ""),
         "inbound sap packet has an invalid or unsupported payload mime type"},
        {"from an IPv6 origin", sapPacket(0x30, 16, "application/sdp"),
         "inbound sap packet has an invalid or unsupported address type"},
        {"withdrawn", sapPacket(0x24, 4, "application/sdp"),
         "inbound sap packet has an invalid or unsupported 'messageType' field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        receive(c.packet);
        EXPECT_EQ(log.texts(Level::warning, kTag), std::vector<std::string>{me() + c.warning});
    }
    EXPECT_EQ(manager->discoveredGroupCount(), 0u);
    EXPECT_TRUE(listener.calls().empty());

    std::vector<std::string> lines = sdp;
    lines.push_back("a=corvelgroup:{v6-1} 1, ff15::9 5004 ff15::9 5006");
    lines.push_back("a=corvelnode:{their-node}");
    Crypto::Digester digester;
    ASSERT_TRUE(digester.initialize());
    digester.update(Sap::kDefaultAdvertConstant.data(), Sap::kDefaultAdvertConstant.size());
    std::string body;
    for (const std::string& line : lines) {
        digester.update(line.data(), line.size());
        body += line + "\n";
    }
    ASSERT_TRUE(digester.finalize());
    body += std::string(Sap::kDigestPrefix) + digester.getHexDigest() + "\n";
    std::vector<uint8_t> ours = advert({"a=corvelgroup:x 1 a 1"});
    ours.resize(Sap::kBodyOffset);
    ours.insert(ours.end(), body.begin(), body.end());
    log.clear();
    receive(ours);
    // Every SDP line but "t=" and "a=tool:", the first few in order, then a count.
    std::vector<std::string> expected;
    for (const char* line : {"v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=No Name", "m=audio 5004 RTP/AVP 0",
                             "c=IN IP6 ff15::9", "b=AS:64", "m=audio 5006 RTP/AVP 97", "c=IN IP6 ff15::9"}) {
        expected.push_back(me() + "cannot understand sap/sdp [" + line + "]");
    }
    expected.push_back(me() + "2 more sap/sdp lines not understood");
    EXPECT_EQ(log.texts(Level::warning, kTag), expected);
    const auto groups = manager->discoveredGroups();
    ASSERT_EQ(groups.count("{V6-1}"), 1u);
    EXPECT_EQ(groups.at("{V6-1}").group.rx.address, "ff15::9");
    EXPECT_EQ(groups.at("{V6-1}").group.rx.port, 5004);
    EXPECT_EQ(groups.at("{V6-1}").group.tx.port, 5006);
    EXPECT_EQ(listener.calls().size(), 1u);
}

// 224.2.127.254 is every SAP announcer's address: a media tool's adverts
// (ffmpeg's, as it writes them) and a site whose engines use another
// constant arrive there for as long as they run, and anyone can send more.
// Each refused datagram warned once, or up to ten times for its lines, so
// the log grew with the sender's rate; now the manager's SAP/SDP warnings
// keep to a budget per minute, and the next minute counts what was left out.
TEST_F(SapManagerTest, WarningsOfRefusedAdvertsKeepToABudgetPerMinute)
{
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 239.9.9.9/1\r\nt=0 0\r\n"
                            "a=tool:libavformat 59.27.100\r\nm=audio 5004 RTP/AVP 0\r\nb=AS:64\r\n";
    std::vector<uint8_t> mediaTool = {0x20, 0, 0x29, 0xc7, 0, 0, 0, 0};
    const std::string mediaType = "application/sdp";
    mediaTool.insert(mediaTool.end(), mediaType.begin(), mediaType.end());
    mediaTool.push_back(0);
    mediaTool.insert(mediaTool.end(), sdp.begin(), sdp.end());
    std::vector<uint8_t> withdrawal = mediaTool;
    withdrawal[0] = 0x24;
    std::vector<std::string> unknownLines;
    for (int i = 0; i < 10; ++i) {
        unknownLines.push_back("x=" + std::to_string(i));
    }
    struct Flood
    {
        const char* name;
        std::vector<uint8_t> packet;
        size_t linesEach;  // warnings one datagram gives on its own
    };
    const Flood floods[] = {
        {"a media tool's advert", mediaTool, 1},
        {"its withdrawal", withdrawal, 1},
        {"an engine under another constant",
         advert({"a=corvelgroup:g 1 239.1.1.1 5000"}, "{their-node}", "t", "{99999999-8888-7777-6666-555555555555}"),
         1},
        {"unknown lines, digested wrongly", advert(unknownLines, "{their-node}", "t", "{99999999-8888-7777-6666-555555555555}"),
         Sap::kMaxNotices + 2},
    };
    constexpr size_t kEach = 100;
    size_t wouldWarn = 0;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        for (size_t i = 0; i < kEach; ++i) {
            receive(flood.packet);
        }
        wouldWarn += kEach * flood.linesEach;
    }
    const size_t budget = DiscoveryManager::kSapWarningsPerMinute;
    EXPECT_EQ(log.texts(Level::warning, kTag).size(), budget);
    EXPECT_EQ(manager->discoveredGroupCount(), 0u);
    EXPECT_TRUE(listener.calls().empty());

    // Housekeeping within the minute says nothing; the first one after it
    // counts what was left out, once.
    log.clear();
    clockMs += 59999;
    manager->performHouseKeeping();
    EXPECT_TRUE(log.texts(Level::warning, kTag).empty());
    clockMs += 1;
    manager->performHouseKeeping();
    manager->performHouseKeeping();
    EXPECT_EQ(log.texts(Level::warning, kTag),
              std::vector<std::string>{me() + std::to_string(wouldWarn - budget) +
                                       " sap/sdp warnings were left out in the last minute"});

    // A new minute warns again.
    log.clear();
    receive(withdrawal);
    EXPECT_EQ(log.texts(Level::warning, kTag),
              std::vector<std::string>{me() + "inbound sap packet has an invalid or unsupported 'messageType' field"});
}

// The setting is read once per process, so each value gets a process of its
// own: the test binary again, running only the probe below.
int probeWithSetting(const char* value, std::string* output)
{
    std::string command = "CORVEL_SAP_PROBE=1 ";
    if (value != nullptr) {
        command += std::string("CORVEL_SAP_ADVERT_CONSTANT='") + value + "' ";
    }
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    command += "'" + std::string(self, length > 0 ? static_cast<size_t>(length) : 0) +
               "' --gtest_filter=SapManagerTest.SettingProbe 2>&1";
    return TestSupport::runCommand(command, output);
}

TEST_F(SapManagerTest, SettingProbe)
{
    if (std::getenv("CORVEL_SAP_PROBE") == nullptr) {
        GTEST_SKIP() << "run by AdvertConstantIsASettingReadOnce in a process of its own";
    }
    // Reads the setting twice and opens SAP as configured: the outcome goes
    // to standard output for the parent.
    const std::string& first = DiscoveryManager::advertConstantSetting();
    const std::string& second = DiscoveryManager::advertConstantSetting();
    EXPECT_EQ(&first, &second);
    manager->start();
    std::printf("constant=[%s] manager=[%s] errors=%zu sockets=%zu disabled=%zu\n", first.c_str(),
                manager->advertConstant().c_str(), log.texts(Level::error, kTag).size(),
                manager->openSocketNames().size(), log.count(Level::info, kTag, "sap discovery has been disabled"));
    for (const std::string& error : log.texts(Level::error, kTag)) {
        std::printf("error=[%s]\n", error.c_str());
    }
}

TEST_F(SapManagerTest, AdvertConstantIsASettingReadOnce)
{
    struct Case
    {
        const char* value;  // null: unset
        std::vector<std::string> lines;
    };
    const std::string builtIn(Sap::kDefaultAdvertConstant);
    const std::string refused =
        "error=[CORVEL_SAP_ADVERT_CONSTANT must be a GUID in braces (38 characters); sap/sdp adverts are off]";
    const Case cases[] = {
        {nullptr, {"constant=[" + builtIn + "] manager=[" + builtIn + "]"}},
        {"", {"constant=[" + builtIn + "] manager=[" + builtIn + "]"}},
        {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}",
         {"constant=[{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}] manager=[{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}]"}},
        {"not-a-guid", {"constant=[] manager=[] errors=1 sockets=0 disabled=1", refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        std::string output;
        probeWithSetting(c.value, &output);
        for (const std::string& line : c.lines) {
            EXPECT_NE(output.find(line), std::string::npos) << output;
        }
    }
}

} // namespace
