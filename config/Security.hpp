#pragma once

// Security records shared by several documents: a certificate with its key,
// the engine policy's "security" section, TLS peer checking with its
// restriction lists, and the FIPS mode settings of the service configuration.

#include "config/ConfigurationObjectBase.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects
{

// A certificate and its private key: PEM text, or a certificate-store
// reference beginning "@certstore://" that its user resolves.  The engine's
// identity, the timeline signing identity and two discovery identities.
class SecurityCertificate : public ConfigurationObjectBase
{
public:
    std::string certificate;
    std::string key;

    bool operator==(const SecurityCertificate&) const = default;
};

// The engine policy's "security": its identity and the CAs it trusts.
class EnginePolicySecurity : public ConfigurationObjectBase
{
public:
    SecurityCertificate certificate;
    std::vector<std::string> caCertificates;

    bool operator==(const EnginePolicySecurity&) const = default;
};

// A kind, an element kind and a list of strings matched against a peer
// certificate's subject or issuer.  The numbers are stored and written back as
// read; these records give them no meaning.
class StringRestrictionList : public ConfigurationObjectBase
{
public:
    enum Type_t : uint32_t
    {
    };
    enum ElementsType_t : uint32_t
    {
    };

    Type_t type = Type_t(0);
    ElementsType_t elementsType = ElementsType_t(0);
    std::vector<std::string> elements;

    bool operator==(const StringRestrictionList&) const = default;
};

// How a TLS client checks its peer.
class Tls : public ConfigurationObjectBase
{
public:
    // Verify the peer's certificate: on unless switched off on purpose.
    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions;
    StringRestrictionList issuerRestrictions;
    std::vector<std::string> crlSerials;

    // Back to the defaults above, the restriction lists' kinds included, so a
    // record read twice never carries kinds over from the first document.
    void clear();

    bool operator==(const Tls&) const = default;
};

// Whether and how the process switches the TLS library to its FIPS provider.
// Read only; there is no writer.
class FipsCryptoSettings : public ConfigurationObjectBase
{
public:
    // The other keys are acted on only when this is true.
    bool enabled = false;
    // Directory holding the FIPS provider module.
    std::string path;
    // Handed to the FIPS set-up, which does not use it.
    bool debug = false;
    // TLS groups, colon-separated; empty selects the FIPS set-up's own list.
    std::string curves;
    // TLS 1.3 cipher suites, colon-separated; empty: the set-up's own list.
    std::string ciphers;

    // Resets all five members to their defaults; does not mark an example.
    void initForExample() override;

    bool operator==(const FipsCryptoSettings&) const = default;
};

// Readers: each resets its record and reads its keys from j; a j that is not
// an object leaves the defaults.  None throws.
void from_json(const nlohmann::json& j, SecurityCertificate& p);
void from_json(const nlohmann::json& j, EnginePolicySecurity& p);
void from_json(const nlohmann::json& j, StringRestrictionList& p);
void from_json(const nlohmann::json& j, Tls& p);
void from_json(const nlohmann::json& j, FipsCryptoSettings& p);

// The "tls" member of doc, when doc holds it.  Returns whether it did.
bool readOptional(Tls& record, const nlohmann::json& doc) noexcept;

// Writers: replace j with the record's object, every key always present.
void to_json(nlohmann::json& j, const SecurityCertificate& p);
void to_json(nlohmann::json& j, const EnginePolicySecurity& p);
void to_json(nlohmann::json& j, const StringRestrictionList& p);
void to_json(nlohmann::json& j, const Tls& p);

} // namespace ConfigurationObjects
