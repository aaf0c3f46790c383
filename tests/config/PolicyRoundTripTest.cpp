// The policy crosses three hops at start (daemon, engine interface, engine),
// each a read and a write with the same code.  What the last hop reads must be
// what the first one held, except "maxStorageMb", which is never written.

#include "tests/config/ConfigTestSupport.hpp"

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

TEST(EnginePolicyRoundTrip, ThreeHopsAreStable)
{
    const EnginePolicy daemon = readPolicy(loadFixture("policy_full_input.json"));
    ASSERT_EQ(daemon.timelines.maxStorageMb, 300);

    const std::string first = serializeEnginePolicy(daemon);
    const EnginePolicy engineInterface = readPolicy(json::parse(first));
    const std::string second = serializeEnginePolicy(engineInterface);
    const EnginePolicy engine = readPolicy(json::parse(second));
    const std::string third = serializeEnginePolicy(engine);

    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
    EXPECT_EQ(engineInterface, engine);

    // The sizes that "maxStorageMb" gave arrive; "maxStorageMb" itself is the
    // engine's own default.
    EXPECT_EQ(engine.timelines.maxStorageMb, 1024);
    EXPECT_EQ(engine.timelines.maxMemMb, 100);
    EXPECT_EQ(engine.timelines.maxAudioEventMemMb, 100);
    EXPECT_EQ(engine.timelines.maxDiskMb, 300);
    // So does an empty codec module configuration, which is not written and
    // so reads back as null.
    EnginePolicy expected = daemon;
    expected.timelines.maxStorageMb = 1024;
    ASSERT_FALSE(expected.externalCodecs[0].configuration.isNull());
    expected.externalCodecs[0].configuration.reset();
    EXPECT_EQ(engine, expected);
}

TEST(EnginePolicyRoundTrip, ExtremeValuesSurvive)
{
    EnginePolicy policy;
    policy.audio.android.sessionId = -2147483647 - 1;
    policy.audio.denoiser.mix = 3.4028234663852886e38f;
    policy.audio.denoiser.vadGate = 1.17549435e-38f;
    policy.timelines.maxEventAgeSecs = INT64_MIN;
    policy.timelines.groomingIntervalSecs = INT64_MAX;
    policy.internals.tuning.maxActiveRtpObjects = UINT32_MAX;
    policy.internals.apiCallPacing.configuration.maxQueueDepth = 0;
    policy.networking.addressResolutionPolicy = EnginePolicyNetworking::AddressResolutionPolicy_t(4000000000u);
    policy.networking.rtpProfile.mode = RtpProfile::JitterMode_t(UINT32_MAX);
    policy.database.type = EnginePolicyDatabase::DatabaseType_t(9);
    policy.externalCodecs.resize(1);
    policy.externalCodecs[0].configuration = json::parse(R"({"nested": {"deep": [1, "two", null, 3.5]}})");
    policy.rtpMap.resize(2);
    policy.rtpMap[1].corvelType = 0;
    policy.namedAudioDevices.outputs.resize(3);
    policy.namedAudioDevices.outputs[2].serialNumber = "SN\xe2\x82\xac";

    const EnginePolicy back = readPolicy(json::parse(serializeEnginePolicy(policy)));
    // A policy that never read a discovery section has no SSDP or SAP address;
    // every written policy carries both methods, so the next reader gives
    // them their well-known addresses.
    EXPECT_EQ(policy.discovery.ssdp.address.address, "");
    EXPECT_EQ(back.discovery.ssdp.address.address, "255.255.255.255");
    EXPECT_EQ(back.discovery.ssdp.address.port, 1900);
    EXPECT_EQ(back.discovery.sap.address.address, "224.2.127.254");
    EXPECT_EQ(back.discovery.sap.address.port, 9875);
    policy.discovery.ssdp.address = back.discovery.ssdp.address;
    policy.discovery.sap.address = back.discovery.sap.address;
    EXPECT_EQ(back, policy);
}
