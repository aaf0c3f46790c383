// Policy intake: every correction of the validation table, with its line.

#include "tests/engine/core/EngineTestSupport.hpp"

#include "engine/media/RtpPayloadManager.hpp"

#include "engine/LogConfigArgs.hpp"

#include "crypto/CertStore.hpp"

#include "runtime/TaskExecutor.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <functional>

namespace
{

using EngineTest::basePolicy;

// Hands policy and identity JSON to an engine and checks the result: corrected values read back
// through policy(), log lines, the codec table, the certificates chosen, the node id and the
// database path. The fixture initializes the engine but no test here starts it. One
// CapturingLogger serves a whole test and its lines pile up, so a check either remembers where the
// log stood before a step or expects the total since the test began. The type below holds a class
// filter for argument logging as long as it is in scope.
struct LogConfigArgsFilter
{
    // The filter is set through LogConfigArgs, not through an engine, so it is tied to a scope:
    // the destructor also runs when an ASSERT returns early from the test.
    explicit LogConfigArgsFilter(const char* filter) { LogConfigArgs::setClassFilter(filter); }
    ~LogConfigArgsFilter() { LogConfigArgs::setClassFilter(""); }
};

// Each test gets its own engine, logger and directory, so counts of log lines start afresh and no
// policy carries over from another test.
class EnginePolicyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        // Made before any policy, because a policy with no certificate and key is refused unless a
        // certificate store supplies them.
        _identity = EngineTest::makeIdentity(_dir);
        _engine = std::make_unique<Engine>();
        _engine->performInitialization();
    }

    void TearDown() override
    {
        // Called on an engine that was initialized but not started, and before performCleanup().
        _engine->stop();
        _engine->performCleanup();
    }

    // Members are destroyed in reverse order, so the logger and the directory, declared before
    // _engine, outlive it and are still there for whatever its destructor does.
    CapturingLogger _log;
    TestSupport::TempDir _dir;
    EngineTest::Identity _identity;
    std::unique_ptr<Engine> _engine;
};

// One row per correction: the policy fragment, the value read back from
// the corrected policy, what it must be, and the line (level, text) it logs
// (empty text: none).
struct Row
{
    const char* name;
    nlohmann::json fragment;
    // Returns int64_t so that one row type and one comparison serve all the numeric settings,
    // whatever integer type each has.
    std::function<int64_t(const ConfigurationObjects::EnginePolicy&)> read;
    int64_t expected;
    // Takes part only in the search for the log line; in a row with an empty line it has no effect
    // on the outcome.
    ILogger::Level level;
    std::string line;
};

// All rows run in order on one engine. Each builds its JSON from basePolicy and its own fragment,
// so no row's input contains what an earlier row set.
TEST_F(EnginePolicyTest, ValidationTableCorrectsAndLogsEachRow)
{
    using P = ConfigurationObjects::EnginePolicy;
    const auto E = ILogger::Level::error;
    const auto D = ILogger::Level::debug;
    const auto W = ILogger::Level::warning;
    // Wraps one setting in its section: rtp("jitterMinMs", 19) gives
    // {"networking":{"rtpProfile":{"jitterMinMs":19}}}. The next two helpers do the same for their
    // sections.
    auto rtp = [](const char* key, int value) { return nlohmann::json{{"networking", {{"rtpProfile", {{key, value}}}}}}; };
    auto tuning = [](const char* key, int value) { return nlohmann::json{{"internals", {{"tuning", {{key, value}}}}}}; };
    // Streaming is switched on as well, because these corrections depend on it: with enabled true
    // a ttl of 0 becomes 64, while the last row, with enabled false, keeps its 0.
    auto udp = [](const char* key, int value) {
        return nlohmann::json{{"networking", {{"vnUdpStreaming", {{"enabled", true}, {key, value}}}}}};
    };
    // Many rows sit just beyond a limit: jitterMinMs 19 becomes 20 and multicastRejoinSecs 4
    // becomes 5. The replacement is not always the limit itself: a jitterTrimPercentage of -1
    // becomes 10. For latePacketTimestampRangeMs, 20 stays 20 but is logged, and 21 stays with no
    // line expected. The pooled object counts go to 0 from positive values such as 50, whereas a
    // pool size of 5000 MB is kept.
    const std::vector<Row> rows{
        {"pooled rtp mb", tuning("maxPooledRtpMb", 0), [](const P& p) { return p.internals.tuning.maxPooledRtpMb; }, 4, D, "assigning default 4 to maxPooledRtpMb"},
        {"pooled rtp objects", tuning("maxPooledRtpObjects", 50), [](const P& p) { return p.internals.tuning.maxPooledRtpObjects; }, 0, D, "assigning default 0 to maxPooledRtpObjects"},
        {"active rtp", tuning("maxActiveRtpObjects", 0), [](const P& p) { return p.internals.tuning.maxActiveRtpObjects; }, 4096, D, "assigning default 4096 to maxActiveRtpObjects"},
        {"pooled blob mb", tuning("maxPooledBlobMb", 0), [](const P& p) { return p.internals.tuning.maxPooledBlobMb; }, 4, D, "assigning default 4 to maxPooledBlobMb"},
        {"pooled blob objects", tuning("maxPooledBlobObjects", 9), [](const P& p) { return p.internals.tuning.maxPooledBlobObjects; }, 0, D, "assigning default 0 to maxPooledBlobObjects"},
        {"active blob", tuning("maxActiveBlobObjects", 0), [](const P& p) { return p.internals.tuning.maxActiveBlobObjects; }, 4096, D, "assigning default 4096 to maxActiveBlobObjects"},
        {"pooled buffer mb", tuning("maxPooledBufferMb", 0), [](const P& p) { return p.internals.tuning.maxPooledBufferMb; }, 4, D, "assigning default 4 to maxPooledBufferMb"},
        {"pooled buffer objects", tuning("maxPooledBufferObjects", 3), [](const P& p) { return p.internals.tuning.maxPooledBufferObjects; }, 0, D, "assigning default 0 to maxPooledBufferObjects"},
        {"active buffer", tuning("maxActiveBufferObjects", 0), [](const P& p) { return p.internals.tuning.maxActiveBufferObjects; }, 4096, D, "assigning default 4096 to maxActiveBufferObjects"},
        {"large pool mb kept", tuning("maxPooledRtpMb", 5000), [](const P& p) { return p.internals.tuning.maxPooledRtpMb; }, 5000, D, ""},
        {"vn connection", {{"internals", {{"vnConnectionTimeoutSecs", 0}}}}, [](const P& p) { return p.internals.vnConnectionTimeoutSecs; }, 5, D, "assigning default vnConnectionTimeoutSecs to 5 seconds"},
        {"vn transaction", {{"internals", {{"vnTransactionTimeoutMs", -3}}}}, [](const P& p) { return p.internals.vnTransactionTimeoutMs; }, 10000, D, "assigning default vnTransactionTimeoutMs to 10000 ms"},
        {"sticky tid", {{"internals", {{"stickyTidHangSecs", 0}}}}, [](const P& p) { return p.internals.stickyTidHangSecs; }, 10, D, "assigning default stickyTidHangSecs to 10 seconds"},
        {"housekeeper zero", {{"internals", {{"housekeeperIntervalMs", 0}}}}, [](const P& p) { return p.internals.housekeeperIntervalMs; }, 100, E, "housekeeperIntervalMs 0 cannot be less than 100 - using 100"},
        {"housekeeper negative", {{"internals", {{"housekeeperIntervalMs", -5}}}}, [](const P& p) { return p.internals.housekeeperIntervalMs; }, 100, E, "housekeeperIntervalMs -5 cannot be less than 100 - using 100"},
        {"housekeeper kept", {{"internals", {{"housekeeperIntervalMs", 2000}}}}, [](const P& p) { return p.internals.housekeeperIntervalMs; }, 2000, E, ""},
        {"event age", {{"timelines", {{"maxEventAgeSecs", 0}}}}, [](const P& p) { return p.timelines.maxEventAgeSecs; }, 2592000, D, "assigning default timeline event age to 30 days"},
        {"max events", {{"timelines", {{"maxEvents", 0}}}}, [](const P& p) { return p.timelines.maxEvents; }, 1000, D, ""},
        {"grooming", {{"timelines", {{"groomingIntervalSecs", -1}}}}, [](const P& p) { return p.timelines.groomingIntervalSecs; }, 1800, D, "assigning default timeline grooming interval to 30 minutes"},
        {"jitter min", rtp("jitterMinMs", 19), [](const P& p) { return p.networking.rtpProfile.jitterMinMs; }, 20, E, "rtpJitterMinMs cannot be less than 20"},
        {"jitter factor", rtp("jitterMaxFactor", 0), [](const P& p) { return p.networking.rtpProfile.jitterMaxFactor; }, 1, E, "rtpJitterMaxFactor cannot be less than 1"},
        {"jitter trim", rtp("jitterTrimPercentage", -1), [](const P& p) { return p.networking.rtpProfile.jitterTrimPercentage; }, 10, E, "rtpJitterTrimPercentage cannot be less than 0"},
        {"underrun threshold", rtp("jitterUnderrunReductionThresholdMs", 1499), [](const P& p) { return p.networking.rtpProfile.jitterUnderrunReductionThresholdMs; }, 1500, E, "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500"},
        {"underrun ager", rtp("jitterUnderrunReductionAger", 0), [](const P& p) { return p.networking.rtpProfile.jitterUnderrunReductionAger; }, 1, E, "rtpJitterUnderrunReductionAger cannot be less than 1"},
        {"late sequence", rtp("latePacketSequenceRange", 0), [](const P& p) { return p.networking.rtpProfile.latePacketSequenceRange; }, 5, E, "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0"},
        {"late ts 20", rtp("latePacketTimestampRangeMs", 20), [](const P& p) { return p.networking.rtpProfile.latePacketTimestampRangeMs; }, 20, E, "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"},
        {"late ts 21", rtp("latePacketTimestampRangeMs", 21), [](const P& p) { return p.networking.rtpProfile.latePacketTimestampRangeMs; }, 21, E, ""},
        {"inactivity", rtp("inboundProcessorInactivityMs", 249), [](const P& p) { return p.networking.rtpProfile.inboundProcessorInactivityMs; }, 250, E, "rtpProfile.inboundProcessorInactivityMs cannot be less than 250"},
        {"rejoin", {{"networking", {{"multicastRejoinSecs", 4}}}}, [](const P& p) { return p.networking.multicastRejoinSecs; }, 5, E, "multicastRejoinSecs cannot be less than 5"},
        {"rt test", {{"networking", {{"vantorRtTestIntervalMs", 4999}}}}, [](const P& p) { return p.networking.vantorRtTestIntervalMs; }, 5000, E, "vantorRtTestIntervalMs cannot be less than 5000"},
        {"rate", {{"audio", {{"internalRate", 48000}}}}, [](const P& p) { return p.audio.internalRate; }, 16000, ILogger::Level::info, "all audio set to rate of 16Khz stereo"},
        {"channels", {{"audio", {{"internalRate", 8000}, {"internalChannels", 3}}}}, [](const P& p) { return p.audio.internalChannels; }, 2, ILogger::Level::info, "all audio set to rate of 8Khz stereo"},
        {"mono", {{"audio", {{"internalChannels", 1}}}}, [](const P& p) { return p.audio.internalChannels; }, 1, ILogger::Level::info, "all audio set to rate of 16Khz mono"},
        {"udp port", udp("port", -2), [](const P& p) { return p.networking.vnUdpStreaming.port; }, 0, W, "invalid port for UDP streaming, defaulted to 0"},
        {"udp keepalive", udp("keepaliveIntervalSecs", 61), [](const P& p) { return p.networking.vnUdpStreaming.keepaliveIntervalSecs; }, 10, W, "invalid kepalive time for UDP streaming, defaulted to 10"},
        {"udp ttl", udp("ttl", 0), [](const P& p) { return p.networking.vnUdpStreaming.ttl; }, 64, W, "invalid TTL for UDP streaming, defaulted to 64"},
        {"udp off keeps ttl", {{"networking", {{"vnUdpStreaming", {{"enabled", false}, {"ttl", 0}}}}}}, [](const P& p) { return p.networking.vnUdpStreaming.ttl; }, 0, W, ""},
    };
    for (const Row& row : rows) {
        // The same line can come from several rows, as the 16Khz stereo one may, so only lines
        // added after this point count for the row.
        auto before = _log.lines().size();
        // A refused policy ends the test, since the values read next would belong to an earlier
        // row; a wrong value or line only fails its row and the loop goes on.
        ASSERT_TRUE(_engine->setPolicy(basePolicy(_dir, _identity, row.fragment).dump().c_str())) << row.name;
        EXPECT_EQ(row.expected, row.read(_engine->policy())) << row.name;
        auto lines = _log.lines();
        size_t found = 0;
        for (size_t i = before; i < lines.size(); ++i) {
            // The whole text must be equal, spelling included, under the same tag and level. Other
            // lines logged by the same call are passed over.
            found += (lines[i].tag == "Engine" && lines[i].level == row.level && lines[i].text == row.line) ? 1 : 0;
        }
        // For a row with no text only the value is checked. Otherwise the line must come exactly
        // once, so a correction logged twice fails too.
        if (!row.line.empty()) {
            EXPECT_EQ(1u, found) << row.name << ": " << row.line;
        }
    }
}

// Refusals come first, on an engine that has not yet accepted a policy; the codec table is then
// read after two accepted ones.
TEST_F(EnginePolicyTest, RefusalsAndTheCodecTable)
{
    EXPECT_FALSE(_engine->setPolicy(nullptr));
    EXPECT_FALSE(_engine->setPolicy("{nope"));
    // Null and broken JSON end in the same fatal line, hence two of them.
    EXPECT_EQ(2u, _log.count(ILogger::Level::fatal, "Engine", "setPolicy failed to deserialize!"));
    // An empty object does parse, so it gets past the first refusal and fails on the missing
    // identity, with a line of its own.
    EXPECT_FALSE(_engine->setPolicy("{}"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::fatal, "Engine", "no default identity certificate and/or key provided"));

    ASSERT_TRUE(_engine->setPolicy(basePolicy(_dir, _identity).dump().c_str()));
    const auto& map = _engine->getRtpPayloadManager()->codecs();
    // No rtpMap fragment is given here, and the table still has 43 entries.
    ASSERT_EQ(43u, map.size());
    // Checking the first and last entries in key order, together with the size, catches a table
    // cut short at either end.
    EXPECT_EQ("ctG711ulaw", map.begin()->second.name);
    EXPECT_EQ(60, map.rbegin()->second.corvelType);
    EXPECT_EQ(98, map.rbegin()->second.rtpPayloadType);
    // The policy itself reports the same 43 entries, so a reader of policy() sees the codecs in
    // use.
    EXPECT_EQ(43u, _engine->policy().rtpMap.size());

    // A policy that brings its own rtpMap replaces the table instead of adding to it: 43 entries
    // become 1.
    ASSERT_TRUE(_engine->setPolicy(
        basePolicy(_dir, _identity, {{"rtpMap", {{{"name", "x"}, {"corvelType", 7}, {"rtpPayloadType", 96}}}}}).dump().c_str()));
    // Fetched again instead of read through map, so the check does not depend on that reference
    // surviving the second setPolicy.
    ASSERT_EQ(1u, _engine->getRtpPayloadManager()->codecs().size());
    EXPECT_EQ(7, _engine->getRtpPayloadManager()->codecs().begin()->second.corvelType);
}

// With a certificate store set, a policy may leave out its certificates: the engine picks them by
// the tags of the store's entries. The second half follows how the database settings turn into a
// path.
TEST_F(EnginePolicyTest, CertificateStoreIdentityAndDatabasePaths)
{
    CertStore store;
    ASSERT_TRUE(store.create(_dir.file("store.cs").c_str(), "0011223344556677"));
    ASSERT_TRUE(store.setCertificatePem("engine-id", _identity.certificate.c_str(), _identity.key.c_str(), "-enginedefault"));
    // Stored before root-a, yet expected after it in the list below, so the list does not follow
    // the order of insertion. The two roots differ in both tag and name.
    ASSERT_TRUE(store.setCertificatePem("root-b", _identity.certificate.c_str(), "", "-ca"));
    ASSERT_TRUE(store.setCertificatePem("root-a", _identity.certificate.c_str(), "", "-cadefault"));
    _engine->setCertStore(&store);

    // Written by hand, not taken from basePolicy, so that it names no certificate and the identity
    // has to come from the store.
    nlohmann::json policy = {{"dataDirectory", _dir.path()}, {"networking", {{"defaultNic", "lo"}}},
                             {"timelines", {{"enabled", false}}}, {"database", {{"type", 2}, {"fixedFileName", "x.db"}}}};
    ASSERT_TRUE(_engine->setPolicy(policy.dump().c_str()));
    const ConfigurationObjects::EnginePolicy& p = _engine->policy();
    // The policy receives references to the store's entry, not PEM text; certificate and key share
    // one reference because one entry holds both.
    EXPECT_EQ("@certstore://engine-id", p.security.certificate.certificate);
    EXPECT_EQ("@certstore://engine-id", p.security.certificate.key);
    EXPECT_EQ((std::vector<std::string>{"@certstore://root-a", "@certstore://root-b"}), p.security.caCertificates);
    // The timelines take over the engine's certificate even though this policy disables them.
    EXPECT_EQ(p.security.certificate.certificate, p.timelines.security.certificate);
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", "using certstore identity with tag '-enginedefault' : 'engine-id'"));
    // A relative file name is placed under dataDirectory.
    EXPECT_EQ(_dir.path() + "/x.db", _engine->databasePath());

    struct PathRow
    {
        nlohmann::json database;
        std::string path;
    };
    // Types 1 and 7 give names that are not files. For type 2 an absolute fixedFileName is used as
    // it stands, and without one a default name under dataDirectory is taken.
    for (const PathRow& row : std::vector<PathRow>{{{{"type", 1}}, ":pagedmemory:"},
                                                   {{{"type", 7}}, ":memory:"},
                                                   {{{"type", 2}, {"fixedFileName", "/tmp/abs.db"}}, "/tmp/abs.db"},
                                                   {{{"type", 2}}, _dir.path() + "/corvel-engine.sqlite"}}) {
        // Only the database section changes between rows, so a different path can come from
        // nothing else.
        policy["database"] = row.database;
        ASSERT_TRUE(_engine->setPolicy(policy.dump().c_str()));
        EXPECT_EQ(row.path, _engine->databasePath());
    }
}

// A node id exists before the host gives an identity, and only a well-formed GUID replaces it.
TEST_F(EnginePolicyTest, IdentityKeepsAGeneratedNodeIdUnlessGivenAGuid)
{
    const std::string generated = _engine->identity().nodeId;
    // A GUID of 36 characters with its two braces makes 38.
    ASSERT_EQ(38u, generated.size());
    // The bad nodeId is dropped on its own: the userId from the same JSON is still taken.
    _engine->setUserIdentity("{\"nodeId\":\"abc\",\"userId\":\"u\"}");
    EXPECT_EQ(generated, _engine->identity().nodeId);
    EXPECT_EQ("u", _engine->identity().userId);
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine",
                             "invalid user identity nodeId - not a GUID - resetting to '" + generated + "'"));
    _engine->setUserIdentity(nullptr);
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine", "invalid user identity json configuration"));
    // Given in braces, the same form as the generated id, and kept unchanged.
    _engine->setUserIdentity("{\"nodeId\":\"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\"}");
    EXPECT_EQ("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", _engine->identity().nodeId);
}

TEST_F(EnginePolicyTest, ArgumentLoggingMasksPrivateKeysAndPasswords)
{
    // The filter is the interface's; set it the way its initialiser does.
    LogConfigArgsFilter filter("[*]");
    // The password is put into the policy so that there is a known value to look for in the logged
    // text.
    ASSERT_TRUE(_engine->setPolicy(basePolicy(_dir, _identity, {{"internals", {{"cryptoPassword", "hunter2"}}}}).dump().c_str()));
    auto lines = _log.texts(ILogger::Level::debug, "LogArg");
    // Counts from the start of the test; the engine was initialized before the filter was set, and
    // this one setPolicy call accounts for the single line.
    ASSERT_EQ(1u, lines.size());
    // A find result of 0 means the line begins with this text. The configuration after it is not
    // compared as a whole, since it holds paths that differ from run to run.
    EXPECT_EQ(0u, lines[0].find("func[bool Engine::setPolicy(const char*)], cls[EnginePolicy], cfg["));
    // These words stand in the header of a PEM private key, so their absence shows that the key
    // text was not printed.
    EXPECT_EQ(std::string::npos, lines[0].find("PRIVATE KEY"));
    EXPECT_EQ(std::string::npos, lines[0].find("hunter2"));
}

} // namespace
