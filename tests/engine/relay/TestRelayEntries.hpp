#pragma once

// Relay entries of a group definition that point at the test relay
// (tools/test-relay) with the certificates of make_certs.sh: the link
// checks the relay's certificate and name and shows a client certificate,
// as a deployed node does.

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/engine/net/TestRelay.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace RelayTest
{

// protocol 0 is "tcp", 1 "wss".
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

// The test relay with the entries given ("name:kind:0"), serving the
// certificates of make_certs.sh; null when it did not come up.
inline std::unique_ptr<TestRelay::Relay> startTestRelay(const std::vector<std::string>& entries)
{
    // As the daemon's platform set-up does: a relay that goes away must cost
    // a write error, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    NetTest::Certificates& certs = NetTest::Certificates::get();
    if (!certs.ok()) {
        return nullptr;
    }
    auto relay = std::make_unique<TestRelay::Relay>(entries, certs.path("server.pem"), certs.path("server.key"),
                                                    certs.path("ca.pem"));
    return relay->ok() ? std::move(relay) : nullptr;
}

} // namespace RelayTest
