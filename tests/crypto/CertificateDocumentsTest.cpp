// Certificate descriptors as JSON text, field by field against what
// `openssl x509` prints for the same certificate.

#include "crypto/CertificateDocuments.hpp"
#include "crypto/CryptoSetup.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/x509.h>

#include <string>

namespace
{

using CryptoTest::CertificateSpec;
using CryptoTest::KeyKind;

std::string pemOf(const CertificateSpec& spec)
{
    X509* certificate = CryptoTest::makeCertificate(spec);
    std::string pem = CryptoTest::certificatePem(certificate);
    X509_free(certificate);
    return pem;
}

// One line of `openssl x509 -noout <option>` for the PEM file, without the
// "label=" before the value and the line feed after it.
std::string openssl(const std::string& file, const std::string& option)
{
    std::string output;
    TestSupport::runCommand("openssl x509 -in '" + file + "' -noout " + option + " 2>/dev/null", &output);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

std::string afterEquals(const std::string& line)
{
    size_t equals = line.find('=');
    return equals == std::string::npos ? "" : line.substr(equals + 1);
}

class CertificateDocumentsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }
    TestSupport::TempDir dir;
};

TEST_F(CertificateDocumentsTest, DescriptorMatchesOpensslX509)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    CertificateSpec rootSpec;
    rootSpec.subject = {{"C", "CH"}, {"O", "Corvel Root"}, {"CN", "root"}};
    rootSpec.key = CryptoTest::testKey(KeyKind::rsa2048, 0);
    rootSpec.ca = true;
    rootSpec.serial = 1;
    X509* root = CryptoTest::makeCertificate(rootSpec);
    CertificateSpec leafSpec;
    leafSpec.subject = {{"O", "Field Unit"}, {"OU", "a=b=c"}, {"CN", "unit-7"}};
    leafSpec.key = CryptoTest::testKey(KeyKind::ecP256, 0);
    leafSpec.issuer = root;
    leafSpec.issuerKey = rootSpec.key;
    leafSpec.serial = 0x0123456789ABCDEFull;
    const std::string leafPem = pemOf(leafSpec);
    const std::string rootPem = CryptoTest::certificatePem(root);
    X509_free(root);

    struct Expect
    {
        const char* name;
        std::string pem;
        bool selfSigned;
        const char* serial;
    };
    for (const Expect& e : {Expect{"leaf", leafPem, false, "01:23:45:67:89:AB:CD:EF"},
                            Expect{"root", rootPem, true, "01"}}) {
        SCOPED_TRACE(e.name);
        const std::string file = dir.file(std::string(e.name) + ".pem");
        CryptoTest::writeFile(file, e.pem);
        const std::string text = Crypto::certificateDescriptorText(e.pem, Crypto::References::literal);
        ASSERT_FALSE(text.empty());
        const nlohmann::json descriptor = nlohmann::json::parse(text);
        EXPECT_EQ(text, descriptor.dump()) << "not compact with keys in order";
        EXPECT_EQ(descriptor.size(), 12u);

        EXPECT_EQ(descriptor["subject"], afterEquals(openssl(file, "-subject -nameopt compat")));
        EXPECT_EQ(descriptor["issuer"], afterEquals(openssl(file, "-issuer -nameopt compat")));
        EXPECT_EQ(descriptor["notBefore"], afterEquals(openssl(file, "-startdate")));
        EXPECT_EQ(descriptor["notAfter"], afterEquals(openssl(file, "-enddate")));
        EXPECT_EQ(descriptor["fingerprint"], afterEquals(openssl(file, "-fingerprint -sha1")));
        std::string serial = descriptor["serial"];
        EXPECT_EQ(serial, e.serial);
        std::erase(serial, ':');
        EXPECT_EQ(serial, afterEquals(openssl(file, "-serial")));
        EXPECT_EQ(descriptor["publicKeyPem"].get<std::string>(), openssl(file, "-pubkey") + "\n");
        EXPECT_EQ(descriptor["certificatePem"], e.pem);
        EXPECT_EQ(descriptor["selfSigned"], e.selfSigned);
        EXPECT_EQ(descriptor["version"], 3);
        EXPECT_NE(openssl(file, "-text").find("Version: 3 (0x2)"), std::string::npos);
        // Elements: the subject's parts in order, split at the first "=".
        std::string joined;
        for (const auto& element : descriptor["subjectElements"]) {
            EXPECT_EQ(element.size(), 2u);
            joined += "/" + element["name"].get<std::string>() + "=" + element["value"].get<std::string>();
        }
        EXPECT_EQ(joined, descriptor["subject"]);
    }
    const nlohmann::json leaf = nlohmann::json::parse(Crypto::certificateDescriptorText(leafPem, Crypto::References::literal));
    EXPECT_EQ(leaf["subjectElements"][1], (nlohmann::json{{"name", "OU"}, {"value", "a=b=c"}}));
    EXPECT_EQ(leaf["issuerElements"][0], (nlohmann::json{{"name", "C"}, {"value", "CH"}}));
}

TEST_F(CertificateDocumentsTest, ArrayHoldsEveryCertificateOfTheText)
{
    CertificateSpec first;
    first.subject = {{"CN", "first"}};
    CertificateSpec second;
    second.subject = {{"CN", "second"}};
    second.key = CryptoTest::testKey(KeyKind::ecP256, 1);
    const std::string bundle = pemOf(first) + pemOf(second);

    const nlohmann::json one = nlohmann::json::parse(Crypto::certificateDescriptorText(bundle, Crypto::References::literal));
    EXPECT_EQ(one["subject"], "/CN=first");
    const std::string arrayText = Crypto::certificateDescriptorArrayText(bundle, Crypto::References::literal);
    const nlohmann::json array = nlohmann::json::parse(arrayText);
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0], one);
    EXPECT_EQ(array[1]["subject"], "/CN=second");
    EXPECT_EQ(arrayText, array.dump());

    // No certificate: empty text from both, not "{}" or "[]".
    for (const std::string& none : {std::string(), std::string("no pem here"), std::string("@certstore://x")}) {
        EXPECT_EQ(Crypto::certificateDescriptorText(none, Crypto::References::literal), "");
        EXPECT_EQ(Crypto::certificateDescriptorArrayText(none, Crypto::References::literal), "");
    }
    // A reference resolves only when the caller says the text is its own
    // configuration.
    CryptoTest::writeFile(dir.file("bundle.pem"), bundle);
    const std::string reference = "@file://" + dir.file("bundle.pem");
    EXPECT_EQ(Crypto::certificateDescriptorText(reference, Crypto::References::literal), "");
    EXPECT_EQ(Crypto::certificateDescriptorArrayText(reference, Crypto::References::resolve), arrayText);
}

} // namespace
