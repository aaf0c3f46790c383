// The records other documents embed (addresses, impairment, TLS, certificates,
// watchdog and tuning, FIPS settings) read on their own, their example hooks
// and text forms, and the codec list readers the engine uses directly.

#include "tests/config/ConfigTestSupport.hpp"

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

// Runs small JSON texts through readOptional, from_json and to_json and compares the records that
// come out. The records are often given non-default values first, so a reset can be told from a
// value left alone. A missing key leaves a record untouched, while a present key resets it before
// its readable members are taken. The later tests cover the example hooks, the text forms and the
// list readers that work on a bare JSON array.
TEST(SharedRecords, NetworkAddressAndImpairmentAsEmbeddedMembers)
{
    NetworkAddress address;
    address.address = "10.0.0.1";
    address.port = 5000;

    // Absent: untouched.  Present: reset, then what can be read.
    EXPECT_FALSE(readOptional("rx", address, json::parse(R"({"tx": {"port": 1}})")));
    EXPECT_EQ(address.port, 5000);
    readOptional("rx", address, json::parse(R"({"rx": {"address": "239.1.1.1"}})"));
    EXPECT_EQ(address.address, "239.1.1.1");
    EXPECT_EQ(address.port, 0);
    // A string where an object belongs still counts as present, so both the address and the port
    // fall back to their defaults.
    readOptional("rx", address, json::parse(R"({"rx": "239.1.1.1:5000"})"));
    EXPECT_EQ(address, NetworkAddress());
    // One mistyped member does not spoil the rest: "h" is taken, while the text "80" is not
    // converted to a number and leaves port at 0.
    readOptional("rx", address, json::parse(R"({"rx": {"address": "h", "port": "80"}})"));
    EXPECT_EQ(address.address, "h");
    EXPECT_EQ(address.port, 0);

    // Read directly, as inside a relay entry.
    from_json(json::parse(R"({"address": "relay.example", "port": 8443.7})"), address);
    EXPECT_EQ(address.address, "relay.example");
    // A fractional number is cut, not rounded: 8443.7 gives 8443.
    EXPECT_EQ(address.port, 8443);
    json out;
    to_json(out, address);
    EXPECT_EQ(out.dump(), R"({"address":"relay.example","port":8443})");

    TransportImpairment impairment;
    impairment.jitterMs = 9;
    readOptional("txImpairment", impairment, json::parse(R"({"txImpairment": {"lossPercentage": 25}})"));
    EXPECT_EQ(impairment.jitterMs, 0);
    EXPECT_EQ(impairment.lossPercentage, 25);
    EXPECT_EQ(impairment.errorPercentage, 0);
    // The same json value still holds the address written above, so the exact text below also
    // shows that to_json replaces the whole value and leaves no "address" or "port" behind.
    to_json(out, impairment);
    EXPECT_EQ(out.dump(), R"({"errorPercentage":0,"jitterMs":0,"lossPercentage":25})");
}

TEST(SharedRecords, TlsReadsUnderItsFixedKeyAndClearsFully)
{
    Tls tls;
    // Keys are matched with their case, so "TLS" counts as absent and verifyPeers keeps its
    // default of true.
    EXPECT_FALSE(readOptional(tls, json::parse(R"({"TLS": {"verifyPeers": false}})")));
    EXPECT_TRUE(tls.verifyPeers);

    readOptional(tls, json::parse(R"({"tls": {"verifyPeers": false, "caCertificates": ["ca"],
        "subjectRestrictions": {"type": 2, "elementsType": 1, "elements": ["CN=x"]}}})"));
    EXPECT_FALSE(tls.verifyPeers);
    EXPECT_EQ(tls.subjectRestrictions.type, 2u);
    EXPECT_EQ(tls.subjectRestrictions.elements, std::vector<std::string>{"CN=x"});

    // The restriction kinds do not outlive a clear, so reading a second
    // document never inherits them from the first.
    tls.clear();
    EXPECT_EQ(tls, Tls());
    readOptional(tls, json::parse(R"({"tls": {"subjectRestrictions": {"type": 2}}})"));
    // An empty object is enough to reset the section, so the type 2 from the previous read is
    // gone.
    readOptional(tls, json::parse(R"({"tls": {}})"));
    EXPECT_EQ(tls, Tls());

    StringRestrictionList list;
    from_json(json::parse(R"({"type": 4294967296, "elementsType": -1, "elements": []})"), list);
    // The value is narrowed to 32 bits without a range check: 4294967296 is 2^32 and wraps to 0,
    // and -1 becomes 4294967295.
    EXPECT_EQ(list.type, 0u);
    EXPECT_EQ(list.elementsType, 4294967295u);
    json out;
    to_json(out, list);
    EXPECT_EQ(out.dump(), R"({"elements":[],"elementsType":4294967295,"type":0})");
}

TEST(SharedRecords, FipsSettingsTakeOnlyTheirOwnKinds)
{
    FipsCryptoSettings fips;
    // The key passed in is compared letter for letter. The text holds "fipsCrypto", so for
    // "fipsCrypo" the section is absent and nothing is read.
    readOptional("fipsCrypo", fips, json::parse(R"({"fipsCrypto": {"enabled": true}})"));
    EXPECT_FALSE(fips.enabled);

    readOptional("fipsCrypo", fips, json::parse(R"({"fipsCrypo": {"enabled": true, "path": "/usr/lib/ossl-modules",
        "debug": 1, "curves": "P-256:P-384", "ciphers": 5}})"));
    EXPECT_TRUE(fips.enabled);
    EXPECT_EQ(fips.path, "/usr/lib/ossl-modules");
    // The number 1 is not accepted as a boolean, so debug stays false. In the same way the number
    // 5 leaves ciphers empty.
    EXPECT_FALSE(fips.debug);
    EXPECT_EQ(fips.curves, "P-256:P-384");
    EXPECT_EQ(fips.ciphers, "");

    // The hook resets rather than marking an example.
    fips.initForExample();
    EXPECT_EQ(fips, FipsCryptoSettings());
    EXPECT_FALSE(fips.isExample());
}

TEST(SharedRecords, WatchdogAndTuningUnderTheirFixedKeys)
{
    WatchdogSettings watchdog;
    // Differs from the default, so the check after the absent key would notice an unwanted reset.
    watchdog.intervalMs = 1;
    EXPECT_FALSE(readOptional(watchdog, json::parse(R"({"tuning": {}})")));
    EXPECT_EQ(watchdog.intervalMs, 1);
    readOptional(watchdog, json::parse(R"({"watchdog": {"abortOnHang": false, "intervalMs": 2500.5}})"));
    EXPECT_EQ(watchdog.intervalMs, 2500);
    EXPECT_FALSE(watchdog.abortOnHang);
    // "enabled" is not in the text and keeps its default of true, although its neighbours were
    // changed by the same read.
    EXPECT_TRUE(watchdog.enabled);

    TuningSettings tuning;
    readOptional(tuning, json::parse(R"({"tuning": {"maxPooledBufferObjects": 64, "maxPooledRtpMb": "8"}})"));
    EXPECT_EQ(tuning.maxPooledBufferObjects, 64u);
    // The text "8" is not parsed as a number, so this limit stays 0 while the numeric member
    // beside it is read as 64.
    EXPECT_EQ(tuning.maxPooledRtpMb, 0u);
}

TEST(SharedRecords, ExampleHooks)
{
    WatchdogSettings watchdog;
    watchdog.enabled = false;
    watchdog.initForExample();
    EXPECT_EQ(watchdog, WatchdogSettings());
    EXPECT_FALSE(watchdog.isExample());

    TuningSettings tuning;
    tuning.maxActiveRtpProcessors = 9;
    tuning.initForExample();
    EXPECT_EQ(tuning, TuningSettings());
    EXPECT_FALSE(tuning.isExample());

    ApiCallPacingSettings pacing;
    // Both nested sections are changed, so the equality below holds only if the hook resets each
    // of them.
    pacing.transmission.intervalMs = 20;
    pacing.configuration.maxQueueDepth = 1;
    pacing.initForExample();
    EXPECT_EQ(pacing, ApiCallPacingSettings());
    EXPECT_FALSE(pacing.isExample());

    // The UDP streaming hook does nothing at all.
    EngineNetworkingVnUdpStreaming streaming;
    streaming.port = 7;
    streaming.initForExample();
    EXPECT_EQ(streaming.port, 7);
    EXPECT_FALSE(streaming.isExample());

    // Records without their own hook keep the base's: marked, unchanged.
    RtpProfile profile;
    profile.jitterMinMs = 60;
    profile.initForExample();
    EXPECT_TRUE(profile.isExample());
    EXPECT_EQ(profile.jitterMinMs, 60);
}

TEST(SharedRecords, RegistryDeviceTextForm)
{
    AudioRegistryDevice device;
    device.hardwareId = "hw:1,0";
    device.isDefault = true;
    device.name = "USB Audio";
    device.type = "usb";
    // The boolean is printed as 1, and empty members still appear with nothing after the equals
    // sign, so the order and number of items stay fixed.
    EXPECT_EQ(device.toString(), "hardwareId=hw:1,0, isDefault=1, name=USB Audio, manufacturer=, model=, "
                                 "serialNumber=, type=usb, extra=");

    device.extra = std::string(4000, 'x');
    // Long text is cut, not grown: extra alone has 4000 characters, yet the whole result stops at
    // 2047.
    EXPECT_EQ(device.toString().size(), 2047u);
    EXPECT_EQ(AudioRegistry().toString(), "");
    EXPECT_EQ(EnginePolicy().toString(), "");
}

TEST(SharedRecords, CodecListReadersThrowOnlyForANonArray)
{
    // Starts with two entries so that the check after the throw can show the old list is still
    // there.
    std::vector<RtpMapEntry> map(2);
    EXPECT_THROW(from_json(json::parse(R"({"a": 1})"), map), nlohmann::json::type_error);
    EXPECT_EQ(map.size(), 2u);

    from_json(json::parse(R"([{"corvelType": 1, "rtpPayloadType": 0, "name": "ctG711ulaw"}, "x", {"name": 5}])"),
              map);
    // Each array element yields one entry, readable or not. The string "x" and the entry with a
    // numeric name become default entries, which keeps the positions of the others.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].corvelType, 1);
    EXPECT_EQ(map[1], RtpMapEntry());
    EXPECT_EQ(map[2], RtpMapEntry());

    std::vector<ExternalModule> modules;
    EXPECT_THROW(from_json(json("x"), modules), nlohmann::json::type_error);
    from_json(json::parse(R"([{"name": "m", "configuration": {"keep": {"all": [1, "of", null]}}}])"), modules);
    ASSERT_EQ(modules.size(), 1u);
    // The configuration is kept as free-form JSON, so nested objects, mixed arrays and null come
    // back unchanged.
    EXPECT_EQ(modules[0].configuration.get().dump(), R"({"keep":{"all":[1,"of",null]}})");
}
