#pragma once

// Relay entries of a group definition that point at the test relay
// (tools/test-relay) with the certificates of make_certs.sh: the link
// checks the relay's certificate and name and shows a client certificate,
// as a deployed node does.

#include "config/Vantor.hpp"

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/engine/net/TestRelay.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace RelayTest
{

// protocol 0 is "tcp", 1 "wss", 2 "quic".
inline nlohmann::json testRelayEntry(TestRelay::Relay& relay, const std::string& entry, int protocol)
{
    NetTest::Certificates& certs = NetTest::Certificates::get();
    return {{"host", {{"address", "127.0.0.1"}, {"port", relay.port(entry)}}},
            {"protocol", protocol},
            {"certificate", certs.pem("client.pem")},
            {"certificateKey", certs.pem("client.key")},
            {"verifyPeer", true},
            {"caCertificates", {certs.pem("ca.pem")}},
            {"connectionTimeoutSecs", 2},
            {"transactionTimeoutMs", 5000}};
}

// The same entry as the link's own record, for tests that drive a Leaf
// directly.
inline ConfigurationObjects::Vantor testRelayVantor(TestRelay::Relay& relay, const std::string& entry, int protocol,
                                                    int32_t transactionTimeoutMs)
{
    NetTest::Certificates& certs = NetTest::Certificates::get();
    ConfigurationObjects::Vantor vantor;
    vantor.host.address = "127.0.0.1";
    vantor.host.port = relay.port(entry);
    vantor.protocol = protocol;
    vantor.certificate = certs.pem("client.pem");
    vantor.certificateKey = certs.pem("client.key");
    vantor.verifyPeer = true;
    vantor.caCertificates = {certs.pem("ca.pem")};
    vantor.connectionTimeoutSecs = 2;
    vantor.transactionTimeoutMs = transactionTimeoutMs;
    return vantor;
}

// The test relay's QUIC front from this build (or TEST_RELAY_QUIC_FRONT);
// empty when there is none.
inline std::string testRelayQuicFront()
{
    const char* given = std::getenv("TEST_RELAY_QUIC_FRONT");
    if (given != nullptr && ::access(given, X_OK) == 0) {
        return given;
    }
    const std::string built = "../../../tools/test-relay-quic-front";
    return ::access(built.c_str(), X_OK) == 0 ? built : std::string();
}

// The test relay with the entries given ("name:kind:0"), serving the
// certificates of make_certs.sh; null when it did not come up.  extra:
// further command-line arguments (the QUIC front).
inline std::unique_ptr<TestRelay::Relay> startTestRelay(const std::vector<std::string>& entries,
                                                        const std::vector<std::string>& extra = {})
{
    // As the daemon's platform set-up does: a relay that goes away must cost
    // a write error, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    NetTest::Certificates& certs = NetTest::Certificates::get();
    if (!certs.ok()) {
        return nullptr;
    }
    auto relay = std::make_unique<TestRelay::Relay>(entries, certs.path("server.pem"), certs.path("server.key"),
                                                    certs.path("ca.pem"), extra);
    return relay->ok() ? std::move(relay) : nullptr;
}

} // namespace RelayTest
