#pragma once

// Helpers of the certificate store tests: store images as bytes, the
// independent python3 reader and writer, identities made in the test, and
// the store's error lines.

#include "crypto/CertStore.hpp"
#include "crypto/Digests.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace CertStoreTest
{

using TestSupport::readBytes;
using TestSupport::writeBytes;

// Puts a correct digest into an image (after a test changed it on purpose).
inline void redigest(std::vector<uint8_t>& image)
{
    Crypto::Digester digester;
    digester.initialize();
    digester.update(image.data(), CertStore::kDigestOffset);
    if (image.size() > CertStore::kHeaderBytes) {
        digester.update(image.data() + CertStore::kHeaderBytes, image.size() - CertStore::kHeaderBytes);
    }
    digester.finalize();
    std::memcpy(image.data() + CertStore::kDigestOffset, digester.getDigest(), CertStore::kDigestBytes);
}

// A header-only store image: magic, version 1, correct digest.
inline std::vector<uint8_t> headerOnlyImage()
{
    std::vector<uint8_t> image(CertStore::kHeaderBytes, 0);
    std::memcpy(image.data(), "Corvel CertStore", CertStore::kMagicBytes);
    image[CertStore::kVersionOffset] = 1;
    redigest(image);
    return image;
}

inline std::string toolPath()
{
    return TestSupport::sourceDir() + "/tests/crypto/certstore_tool.py";
}

// Runs the python3 store tool with the arguments; its exit status, and its
// standard output and standard error in output.  storeKeyHex, when not
// empty, is the tool's CORVEL_CERTSTORE_KEY.
inline int runTool(const std::string& arguments, std::string* output, const std::string& storeKeyHex = "")
{
    if (output != nullptr) {
        output->clear();
    }
    std::string environment = storeKeyHex.empty() ? "env -u CORVEL_CERTSTORE_KEY "
                                                   : "env CORVEL_CERTSTORE_KEY=" + storeKeyHex + " ";
    return TestSupport::runCommand(
        environment + TestSupport::python3() + " '" + toolPath() + "' " + arguments + " 2>&1", output);
}

struct Identity
{
    std::string certificatePem;
    std::string privateKeyPem;
};

// A self-signed identity; index picks one of several distinct ones.
inline Identity makeIdentity(int index, const std::string& commonName)
{
    CryptoTest::CertificateSpec spec;
    spec.subject = {{"CN", commonName}};
    spec.key = CryptoTest::testKey(CryptoTest::KeyKind::ecP256, index);
    spec.serial = 0x2000 + static_cast<uint64_t>(index);
    X509* certificate = CryptoTest::makeCertificate(spec);
    Identity identity{CryptoTest::certificatePem(certificate), CryptoTest::privateKeyPem(spec.key)};
    X509_free(certificate);
    return identity;
}

// Error-level lines logged under "CertStore", in order.
inline std::vector<std::string> storeErrors(CryptoTest::CapturingLogger& logger)
{
    return logger.texts(ILogger::Level::error, "CertStore");
}

} // namespace CertStoreTest
