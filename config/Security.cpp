/*
 * Moves the security records between JSON and memory. A reader first puts its record back to
 * defaults and then takes its keys one at a time, so nothing from an earlier read survives. Nested
 * records go through their own functions: the policy section uses the certificate's reader and
 * writer, and Tls those of the restriction lists.
 */
#include "config/Security.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void Tls::clear()
{
    resetToDefaults(*this);
}

void FipsCryptoSettings::initForExample()
{
    resetToDefaults(*this);
}

void from_json(const nlohmann::json& j, SecurityCertificate& p)
{
    resetToDefaults(p);
    readOptional("certificate", p.certificate, j, "");
    readOptional("key", p.key, j, "");
}

void from_json(const nlohmann::json& j, EnginePolicySecurity& p)
{
    resetToDefaults(p);
    readOptional("certificate", p.certificate, j);
    readOptional("caCertificates", p.caCertificates, j);
}

void from_json(const nlohmann::json& j, StringRestrictionList& p)
{
    resetToDefaults(p);
    // The enums name no values, so the zero fallback has to be a cast. Their fixed 32-bit base
    // makes a number such as 7 a valid value to hold.
    readOptional("type", p.type, j, StringRestrictionList::Type_t(0));
    readOptional("elementsType", p.elementsType, j, StringRestrictionList::ElementsType_t(0));
    readOptional("elements", p.elements, j);
}

void from_json(const nlohmann::json& j, Tls& p)
{
    p.clear();
    // The fallbacks repeat the member initialisers of the class; if only one side changes, a Tls
    // built in code differs from one read from an empty object.
    readOptional("verifyPeers", p.verifyPeers, j, true);
    readOptional("allowSelfSignedCertificates", p.allowSelfSignedCertificates, j, false);
    readOptional("caCertificates", p.caCertificates, j);
    readOptional("subjectRestrictions", p.subjectRestrictions, j);
    readOptional("issuerRestrictions", p.issuerRestrictions, j);
    readOptional("crlSerials", p.crlSerials, j);
}

void from_json(const nlohmann::json& j, FipsCryptoSettings& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("path", p.path, j, "");
    readOptional("debug", p.debug, j, false);
    readOptional("curves", p.curves, j, "");
    readOptional("ciphers", p.ciphers, j, "");
}

bool readOptional(Tls& record, const nlohmann::json& doc) noexcept
{
    // An exception leaving this call would end the process, because the function is noexcept.
    return readOptional("tls", record, doc);
}

void to_json(nlohmann::json& j, const SecurityCertificate& p)
{
    j = nlohmann::json{
        {"certificate", p.certificate},
        {"key", p.key},
    };
}

void to_json(nlohmann::json& j, const EnginePolicySecurity& p)
{
    j = nlohmann::json{
        {"certificate", p.certificate},
        {"caCertificates", p.caCertificates},
    };
}

void to_json(nlohmann::json& j, const StringRestrictionList& p)
{
    j = nlohmann::json{
        {"type", enumToJson(p.type)},
        {"elementsType", enumToJson(p.elementsType)},
        {"elements", p.elements},
    };
}

void to_json(nlohmann::json& j, const Tls& p)
{
    // Pairs that start with a string make the library build an object; empty lists come out as [].
    j = nlohmann::json{
        {"verifyPeers", p.verifyPeers},
        {"allowSelfSignedCertificates", p.allowSelfSignedCertificates},
        {"caCertificates", p.caCertificates},
        {"subjectRestrictions", p.subjectRestrictions},
        {"issuerRestrictions", p.issuerRestrictions},
        {"crlSerials", p.crlSerials},
    };
}

} // namespace ConfigurationObjects
