/*
 * Writes interface listings, detached signatures and RIFF descriptions as JSON, and reads a
 * detached signature back. The signature is the one record with a reader here; the others are only
 * written. Writers nest: the interface list hands its elements to the single-interface writer.
 */
#include "config/InterfaceDocuments.hpp"

#include "config/CertStoreRecords.hpp"
#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void NetworkInterfaceDevice::clear()
{
    resetToDefaults(*this);
}

void NetworkInterfaceDevice::initForExample()
{
    clear();
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    family = 1;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

void from_json(const nlohmann::json& j, SecureSignature& p)
{
    // The reset comes first so that nothing from an earlier use of p survives the read.
    resetToDefaults(p);
    readOptional("certificate", p.certificate, j, "");
    readOptional("signature", p.signature, j, "");
}

void to_json(nlohmann::json& j, const NetworkInterfaceDevice& p)
{
    // Starting from an empty object drops whatever j held; indexing an array or a string by key
    // would throw.
    j = nlohmann::json::object();
    j["name"] = p.name;
    j["friendlyName"] = p.friendlyName;
    j["description"] = p.description;
    j["family"] = p.family;
    j["address"] = p.address;
    j["available"] = p.available;
    j["isLoopback"] = p.isLoopback;
    j["supportsMulticast"] = p.supportsMulticast;
    j["hardwareAddress"] = p.hardwareAddress;
}

void to_json(nlohmann::json& j, const ListOfNetworkInterfaceDevice& p)
{
    j = nlohmann::json::object();
    // An empty list is written as [], not null, so the value stays an array.
    j["list"] = p.list;
}

void to_json(nlohmann::json& j, const SecureSignature& p)
{
    j = nlohmann::json::object();
    j["certificate"] = p.certificate;
    j["signature"] = p.signature;
}

void to_json(nlohmann::json& j, const RiffDescriptor& p)
{
    j = nlohmann::json::object();
    j["file"] = p.file;
    j["verified"] = p.verified;
    j["channels"] = p.channels;
    j["sampleCount"] = p.sampleCount;
    j["meta"] = p.meta;
    j["certPem"] = p.certPem;
    j["certDescriptor"] = p.certDescriptor;
    j["signature"] = p.signature;
}

} // namespace ConfigurationObjects
