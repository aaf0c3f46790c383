// The small documents of the engine interface: network interfaces, detached
// signatures and recording descriptors.

#include "config/CertStoreRecords.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/InterfaceDocuments.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

TEST(InterfaceDocuments, NetworkInterfacesWithTheirSampleValues)
{
    NetworkInterfaceDevice device;
    EXPECT_EQ(device.family, -1);
    device.initForExample();
    EXPECT_FALSE(device.isExample());
    EXPECT_EQ(serialize(device, -1),
              "{\"address\":\"127.0.0.1\",\"available\":true,\"description\":\"A wi-fi adapter\",\"family\":1,"
              "\"friendlyName\":\"Wi-Fi\",\"hardwareAddress\":\"DE:AD:BE:EF:01:02:03\",\"isLoopback\":true,"
              "\"name\":\"en0\",\"supportsMulticast\":false}");
    device.clear();
    EXPECT_EQ(device, NetworkInterfaceDevice());

    ListOfNetworkInterfaceDevice list;
    EXPECT_EQ(serialize(list, -1), R"({"list":[]})");
    NetworkInterfaceDevice loopback;
    loopback.name = "lo";
    loopback.family = 2;
    loopback.address = "127.0.0.1";
    loopback.available = true;
    loopback.isLoopback = true;
    list.list = {loopback, NetworkInterfaceDevice()};
    const json written = json::parse(serialize(list, -1));
    ASSERT_EQ(written["list"].size(), 2u);
    EXPECT_EQ(written["list"][0]["isLoopback"], true);
    EXPECT_EQ(written["list"][0]["hardwareAddress"], "");
    EXPECT_EQ(written["list"][1]["family"], -1);
    EXPECT_EQ(written["list"][1].size(), 9u);
}

TEST(InterfaceDocuments, SignatureReadsStringsOnly)
{
    SecureSignature signature;
    from_json(json::parse(R"({"certificate":"PEM","signature":"A0B1"})"), signature);
    EXPECT_EQ(signature.certificate, "PEM");
    EXPECT_EQ(signature.signature, "A0B1");
    EXPECT_EQ(serialize(signature, -1), R"({"certificate":"PEM","signature":"A0B1"})");
    for (const char* text : {R"({"certificate":1,"signature":["A0"]})", "[]", "null", R"({"other":"x"})"}) {
        from_json(json::parse(text), signature);
        EXPECT_EQ(signature, SecureSignature()) << text;
    }
}

TEST(InterfaceDocuments, RecordingDescriptorCarriesTheCertificateDescriptor)
{
    RiffDescriptor descriptor;
    descriptor.file = "/rec/a.wav";
    descriptor.verified = true;
    descriptor.channels = 1;
    descriptor.sampleCount = 8000;
    descriptor.meta = R"({"id":"x"})";
    descriptor.certPem = "PEM";
    descriptor.certDescriptor.subject = "/CN=signer";
    descriptor.signature = "00FF";
    const json written = json::parse(serialize(descriptor, -1));
    EXPECT_EQ(written.size(), 8u);
    EXPECT_EQ(written["sampleCount"], 8000);
    EXPECT_EQ(written["channels"], 1);
    EXPECT_EQ(written["verified"], true);
    EXPECT_EQ(written["meta"], R"({"id":"x"})");
    ASSERT_TRUE(written["certDescriptor"].is_object());
    EXPECT_EQ(written["certDescriptor"].size(), 12u);
    EXPECT_EQ(written["certDescriptor"]["subject"], "/CN=signer");
    // An unparsable certificate leaves every descriptor field empty.
    EXPECT_EQ(json::parse(serialize(RiffDescriptor(), -1))["certDescriptor"]["fingerprint"], "");
}
