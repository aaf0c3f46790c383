#pragma once

// Small documents that cross the engine interface: the host's network
// interfaces, a detached signature and the descriptor of a signed RIFF/WAVE
// recording.  (The user identity handed to the engine's initialisation is the
// presence descriptor's Identity record.)

#include "config/CertificateDescriptor.hpp"
#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// One network interface entry as the platform layer enumerates it.
class NetworkInterfaceDevice : public ConfigurationObjectBase
{
public:
    // The operating system's interface name.
    std::string name;
    std::string friendlyName;
    std::string description;
    // Socket address family of `address` as the operating system numbers it;
    // -1 when not known.
    int32_t family = -1;
    std::string address;
    // The interface is up.
    bool available = false;
    bool isLoopback = false;
    bool supportsMulticast = false;
    // Upper-case hex pairs joined by ":"; empty when the interface has none.
    std::string hardwareAddress;

    // Resets the record, then stores sample values ("en0", "Wi-Fi", ...).
    // Does not mark the record as an example.
    void initForExample() override;
    // Back to the defaults above.
    void clear();

    bool operator==(const NetworkInterfaceDevice&) const = default;
};

class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase
{
public:
    // In the order the platform layer enumerates them.
    std::vector<NetworkInterfaceDevice> list;

    bool operator==(const ListOfNetworkInterfaceDevice&) const = default;
};

// A detached signature and the certificate that checks it.
class SecureSignature : public ConfigurationObjectBase
{
public:
    // The signer's certificate as PEM text, line ends "\n".
    std::string certificate;
    // The signature bytes as upper-case hex, no separators.
    std::string signature;

    bool operator==(const SecureSignature&) const = default;
};

// What a signed RIFF/WAVE recording holds and whether its signature checks.
class RiffDescriptor : public ConfigurationObjectBase
{
public:
    // The path that was described.
    std::string file;
    // The file was read and its signature verifies against the certificate
    // it carries.
    bool verified = false;
    int32_t channels = 0;
    // 16-bit samples in the data chunk.
    int32_t sampleCount = 0;
    // The recording's JSON text as the RIFF reader returns it.
    std::string meta;
    // The file's certificate chunk as text.
    std::string certPem;
    // Its parsed fields; all empty when it does not parse.
    CertificateDescriptor certDescriptor;
    // The signature chunk (hex).
    std::string signature;

    bool operator==(const RiffDescriptor&) const = default;
};

// Reader of a detached signature: "certificate" and "signature" as strings,
// empty unless they are strings.  Never throws.
void from_json(const nlohmann::json& j, SecureSignature& p);

// Writers: every key always.
void to_json(nlohmann::json& j, const NetworkInterfaceDevice& p);
void to_json(nlohmann::json& j, const ListOfNetworkInterfaceDevice& p);
void to_json(nlohmann::json& j, const SecureSignature& p);
void to_json(nlohmann::json& j, const RiffDescriptor& p);

} // namespace ConfigurationObjects
