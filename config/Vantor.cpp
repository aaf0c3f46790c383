/*
 * Converts relay entries, lists of them and clusters to and from JSON. A cluster reads its list
 * through the entry reader, whose only mandatory key is the host, and writes it through the entry
 * writer. Values are stored without being judged or merged with the cluster's, so an entry written
 * out still shows what was its own.
 */
#include "config/Vantor.hpp"

#include "config/GroupJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, TcpNetworkTxOptions& p)
{
    resetToDefaults(p);
    readTxPriority(p.priority, j);
    // The fallback must match the -1 set by the constructor, or a missing "ttl" would undo the
    // value the reset has just given.
    readOptional("ttl", p.ttl, j, -1);
}

void from_json(const nlohmann::json& j, Vantor& p)
{
    // Resetting before the host is read means a refused entry is left without its previous
    // settings.
    resetToDefaults(p);
    // The one strict key: an entry without a server is refused rather than
    // turned into a link to nowhere.  at() throws the library's type error
    // for a value that is not an object and its out-of-range error for a
    // missing key.
    from_json(j.at("host"), p.host);
    readOptional("certificate", p.certificate, j);
    readOptional("certificateKey", p.certificateKey, j);
    readOptional("verifyPeer", p.verifyPeer, j, true);
    readOptional("allowSelfSignedCertificate", p.allowSelfSignedCertificate, j, false);
    readOptional("caCertificates", p.caCertificates, j);
    // 0 stands for "not given here": with a default cluster the engine later uses 10000 ms for
    // this and 5 seconds for the connection timeout.
    readOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, 0);
    readOptional("disableMessageSigning", p.disableMessageSigning, j, false);
    readOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, 0);
    readOptional("tcpTxOptions", p.tcpTxOptions, j);
    readOptional("sni", p.sni, j);
    // An integer key like the timeouts: a boolean gives 0 or 1, text gives 0.
    readOptional("protocol", p.protocol, j, static_cast<int32_t>(Vantor::vpTlsTcp));
    readOptional("path", p.path, j);
    readOptional("additionalProtocols", p.additionalProtocols, j);
}

void from_json(const nlohmann::json& j, std::vector<Vantor>& out)
{
    // If the second of three entries lacks a host, the whole list is refused and out keeps its old
    // entries, not just the first new one.
    readList(j, out);
}

void from_json(const nlohmann::json& j, VantorCluster& p)
{
    resetToDefaults(p);
    GroupJson::readNumber("connectionStrategy", p.connectionStrategy, j, 0u);
    // A bad entry costs the cluster its list but not its timing values, which are still read
    // below.
    readOptional("vantors", p.vantors, j);
    readOptional("rolloverSecs", p.rolloverSecs, j, 10);
    readOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, 5);
    readOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, 10000);
}

void to_json(nlohmann::json& j, const Vantor& p)
{
    // The cast picks the base class's writer for the socket options; nothing is lost, since the
    // derived type adds no fields, only another ttl default. "protocol" goes out as a plain
    // number, so an unknown one such as 7 survives being read and written.
    j = nlohmann::json{
        {"host", p.host},
        {"certificate", p.certificate},
        {"certificateKey", p.certificateKey},
        {"verifyPeer", p.verifyPeer},
        {"allowSelfSignedCertificate", p.allowSelfSignedCertificate},
        {"caCertificates", p.caCertificates},
        {"transactionTimeoutMs", p.transactionTimeoutMs},
        {"disableMessageSigning", p.disableMessageSigning},
        {"connectionTimeoutSecs", p.connectionTimeoutSecs},
        {"tcpTxOptions", static_cast<const NetworkTxOptions&>(p.tcpTxOptions)},
        {"sni", p.sni},
        {"protocol", p.protocol},
        {"path", p.path},
        {"additionalProtocols", p.additionalProtocols},
    };
}

nlohmann::json vantorVectorToJson(const std::vector<Vantor>& vantors)
{
    return GroupJson::arrayOf(vantors, [](const Vantor& vantor) { return nlohmann::json(vantor); });
}

void to_json(nlohmann::json& j, const VantorCluster& p)
{
    j = nlohmann::json{
        {"connectionStrategy", p.connectionStrategy},
        {"vantors", vantorVectorToJson(p.vantors)},
        {"rolloverSecs", p.rolloverSecs},
        {"connectionTimeoutSecs", p.connectionTimeoutSecs},
        {"transactionTimeoutMs", p.transactionTimeoutMs},
    };
}

} // namespace ConfigurationObjects
