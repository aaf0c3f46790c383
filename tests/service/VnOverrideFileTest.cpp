// The relay override file: one relay entry that must at least name its host.

#include "service/VnOverrideFile.hpp"

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

using ConfigurationObjects::Vantor;

namespace
{

class VnOverrideFile : public ::testing::Test
{
protected:
    bool load(const std::string& text)
    {
        TestSupport::writeFile(path(), text);
        return loadVnOverrideFile(path(), entry);
    }
    std::string path() const { return dir.file("vn.json"); }

    CapturingLogger log;
    TestSupport::TempDir dir;
    std::unique_ptr<Vantor> entry;
};

} // namespace

TEST_F(VnOverrideFile, HostAloneGivesAnEntryWithEveryDefault)
{
    ASSERT_TRUE(load(R"({"host":{"address":"relay.example.net","port":443}})"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->host.address, "relay.example.net");
    EXPECT_EQ(entry->host.port, 443);
    EXPECT_TRUE(entry->verifyPeer);
    EXPECT_FALSE(entry->allowSelfSignedCertificate);
    EXPECT_EQ(entry->tcpTxOptions.ttl, -1);
    EXPECT_EQ(entry->tcpTxOptions.priority, ConfigurationObjects::priVoice);
    EXPECT_EQ(entry->protocol, 0);
    EXPECT_EQ(entry->transactionTimeoutMs, 0);
    EXPECT_TRUE(entry->caCertificates.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VnOverrideFile, EveryKeyIsRead)
{
    ASSERT_TRUE(load(R"({"host":{"address":"10.1.1.1","port":8443.9},"certificate":"C","certificateKey":"K",
        "verifyPeer":false,"allowSelfSignedCertificate":true,"caCertificates":["ca1","ca2"],
        "transactionTimeoutMs":2500,"disableMessageSigning":true,"connectionTimeoutSecs":7,
        "tcpTxOptions":{"priority":1,"ttl":9},"sni":"relay","protocol":1,"path":"/ws","additionalProtocols":"x"})"));
    EXPECT_EQ(entry->host.port, 8443) << "truncated toward zero";
    EXPECT_EQ(entry->certificate, "C");
    EXPECT_EQ(entry->certificateKey, "K");
    EXPECT_FALSE(entry->verifyPeer);
    EXPECT_TRUE(entry->allowSelfSignedCertificate);
    EXPECT_EQ(entry->caCertificates, (std::vector<std::string>{"ca1", "ca2"}));
    EXPECT_EQ(entry->transactionTimeoutMs, 2500);
    EXPECT_TRUE(entry->disableMessageSigning);
    EXPECT_EQ(entry->connectionTimeoutSecs, 7);
    EXPECT_EQ(entry->tcpTxOptions.priority, ConfigurationObjects::priSignaling);
    EXPECT_EQ(entry->tcpTxOptions.ttl, 9);
    EXPECT_EQ(entry->sni, "relay");
    EXPECT_EQ(entry->protocol, 1);
    EXPECT_EQ(entry->path, "/ws");
    EXPECT_EQ(entry->additionalProtocols, "x");
}

TEST_F(VnOverrideFile, OddlyTypedValuesFallBackAndTheLoadGoesOn)
{
    struct Case
    {
        const char* text;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {R"({"host":{"address":"a","port":"443"}})", "a", 0},
        {R"({"host":"relay:443"})", "", 0},
        {R"({"host":{"address":7,"port":true}})", "", 1},
        {R"({"host":null,"verifyPeer":"no","transactionTimeoutMs":"5"})", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(load(c.text));
        EXPECT_EQ(entry->host.address, c.address);
        EXPECT_EQ(entry->host.port, c.port);
        EXPECT_TRUE(entry->verifyPeer);
        EXPECT_EQ(entry->transactionTimeoutMs, 0);
    }
}

TEST_F(VnOverrideFile, UnreadableFilesAreRefusedWithTheReason)
{
    struct Case
    {
        const char* text;  // null: no file
        const char* reason;
    };
    const Case cases[] = {
        {nullptr, "No such file or directory (errno 2)"},
        {"", "the file is empty"},
        {R"({"host":{"address":"a","port":70000}})", "'host.port' must be a port number from 0 to 65535, not 70000"},
        {R"({"host":{"address":"a","port":-1}})", "'host.port' must be a port number from 0 to 65535, not -1"},
        {"{}", "required key 'host' not found"},
        {R"({"Host":{"address":"a"}})", "required key 'host' not found"},
        {R"([{"host":{"address":"a"}}])", "must be an object, but is array"},
        {R"({"host":{"address":"a"},})", "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(no file)");
        log.clear();
        std::remove(path().c_str());
        entry = std::make_unique<Vantor>();
        if (c.text != nullptr) {
            TestSupport::writeFile(path(), c.text);
        }
        EXPECT_FALSE(loadVnOverrideFile(path(), entry));
        EXPECT_EQ(entry, nullptr) << "no entry remains after a failed load";
        const auto errors = log.texts(ILogger::Level::error, "main");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("cannot load VN override file '" + path() + "': ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

TEST_F(VnOverrideFile, AParseErrorInsideThePrivateKeyDoesNotLogIt)
{
    EXPECT_FALSE(load(R"({"host":{"address":"a","port":1},"certificateKey":"-----BEGIN PRIVATE KEY-----MIIEvQIBADANBg)"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("MIIEvQ"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
    }
    EXPECT_EQ(log.lines().size(), 1u);
}
