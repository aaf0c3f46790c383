/*
 * Describes the certificates of a text as compact JSON: pemBundleToCertificates parses them into a
 * collection that a unique_ptr releases on every return, getCertificateDescriptor fills a record
 * from each, and serialize turns the record into text.
 */
#include "crypto/CertificateDocuments.hpp"

#include "config/CertStoreRecords.hpp"
#include "config/ConfigurationJson.hpp"

#include <memory>

namespace Crypto
{

namespace
{

struct CollectionDeleter
{
    void operator()(CertificateCollection* collection) const { deleteCertificateCollection(collection); }
};

} // namespace

std::string certificateDescriptorText(const std::string& text, References references)
{
    std::unique_ptr<CertificateCollection, CollectionDeleter> certificates(
        pemBundleToCertificates(text, references));
    ConfigurationObjects::CertificateDescriptor descriptor;
    // No parsable block gives a null collection, not an empty one, so null is tested before size()
    // and at(0).
    if (certificates == nullptr || certificates->size() == 0
        || !getCertificateDescriptor(certificates->at(0), descriptor)) {
        return {};
    }
    return ConfigurationObjects::serialize(descriptor, -1);
}

std::string certificateDescriptorArrayText(const std::string& text, References references)
{
    std::unique_ptr<CertificateCollection, CollectionDeleter> certificates(
        pemBundleToCertificates(text, references));
    std::string array;
    if (certificates == nullptr) {
        return array;
    }
    for (X509* certificate : certificates->certificates()) {
        ConfigurationObjects::CertificateDescriptor descriptor;
        if (!getCertificateDescriptor(certificate, descriptor)) {
            continue;
        }
        // The bracket waits for the first certificate described, so a skipped one leaves no stray
        // comma: two give [a,b].
        array += array.empty() ? "[" : ",";
        array += ConfigurationObjects::serialize(descriptor, -1);
    }
    if (!array.empty()) {
        array += "]";
    }
    return array;
}

} // namespace Crypto
