// Stream messages through the relay link's UDP path against its TLS path,
// the same two links and the same relay in the same run.  Two links to the
// test relay (tools/test-relay) register one stream; the sender's messages
// carry the steady-clock time they were handed to the link, and the
// receiver's owner takes the one-way latency of each.  A burst keeps at most
// a window of messages in flight, so the figures are the path's, not a
// queue's.  Per path: messages per second (best of interleaved runs, wall
// and the sender thread's CPU time per message) and the p99 one-way latency
// of that run; lost messages (UDP may drop) are counted.
// Usage: bench_relay_udp_path [messages per run (default 2000)]
// Needs python3 with python3-cryptography and Debian's openssl (scripts/setup);
// CORVEL_SOURCE_DIR names the source tree when not run from build/test/bench/engine/relay.

#include "bench/common/PinnedTiming.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include "tests/engine/net/TestRelay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Json = nlohmann::json;
constexpr size_t kPayloadBytes = 200;
constexpr uint64_t kWindow = 16;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_relay_udp_path: %s\n", what);
    std::exit(1);
}

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Quiet : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*, const Json*) override {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, const Json*) override {}
    void onLeafConnected(Leaf*, void*, const Json*) override {}
    void onLeafDisconnected(Leaf*, void*, const Json*) override {}
    void onLeafRoundtripReport(Leaf*, void*, const Json*) override {}
};

// Takes the latency of every message that arrives.
class Receiver : public IStreamNotifications
{
public:
    void onStreamConnected(Leaf*, uint16_t) override { connected.store(true); }
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
    void onStreamDataReceived(Leaf*, uint16_t, const uint8_t* data, size_t length) override
    {
        if (length < sizeof(int64_t)) {
            return;
        }
        int64_t sent = 0;
        std::memcpy(&sent, data, sizeof(sent));
        std::lock_guard<std::mutex> hold(lock);
        latenciesNs.push_back(nowNs() - sent);
        received.fetch_add(1);
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        latenciesNs.clear();
        received.store(0);
    }
    double p99Ms()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (latenciesNs.empty()) {
            return 0;
        }
        std::vector<int64_t> sorted = latenciesNs;
        std::sort(sorted.begin(), sorted.end());
        return static_cast<double>(sorted[std::min(sorted.size() - 1, (sorted.size() * 99) / 100)]) / 1e6;
    }

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> received{0};
    std::mutex lock;
    std::vector<int64_t> latenciesNs;
};

bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    return TestRelay::waitUntil(done, ms);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t messages = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 2000;
    ::signal(SIGPIPE, SIG_IGN);
    NetTest::Certificates& certs = NetTest::Certificates::get();
    if (!certs.ok()) {
        fail("cannot make certificates (openssl, CORVEL_SOURCE_DIR)");
    }
    TestRelay::Relay relay({"a:tcp:0"}, certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem"));
    if (!relay.ok()) {
        fail("the test relay did not start (python3, python3-cryptography, CORVEL_SOURCE_DIR)");
    }
    ConfigurationObjects::Vantor entry;
    entry.host.address = "127.0.0.1";
    entry.host.port = relay.port("a");
    entry.certificate = certs.pem("client.pem");
    entry.certificateKey = certs.pem("client.key");
    entry.verifyPeer = true;
    entry.caCertificates = {certs.pem("ca.pem")};
    entry.transactionTimeoutMs = 600000;
    ConfigurationObjects::VantorCluster cluster;
    cluster.vantors = {entry};
    ConfigurationObjects::EngineNetworkingVnUdpStreaming udp;
    udp.enabled = true;

    Quiet quiet;
    Leaf sender(&quiet, nullptr, "bench-sender", "node");
    Leaf receiverLink(&quiet, nullptr, "bench-receiver", "node");
    Receiver silentOwner;
    Receiver receiver;
    for (Leaf* leaf : {&sender, &receiverLink}) {
        leaf->setClusterConfiguration(cluster);
        leaf->setUdpStreamingSettings(udp);
    }
    const uint16_t token = sender.registerStream(&silentOwner, "bench", "s", nullptr, 0, nullptr, 0, false, 0);
    receiverLink.registerStream(&receiver, "bench", "s", nullptr, 0, nullptr, 0, false, 0);
    sender.start();
    receiverLink.start();
    if (!waitFor([&] { return silentOwner.connected.load() && receiver.connected.load(); })) {
        fail("the links did not register");
    }
    for (const Json& link : relay.find("tls")) {
        relay.control({{"cmd", "media_info"}, {"conn", link["conn"]}});
    }
    if (!waitFor([&] { return sender.uploadViaUdp() && receiverLink.uploadViaUdp(); })) {
        fail("the UDP path did not come up");
    }

    BufferPool pool;
    std::vector<uint8_t> payload(kPayloadBytes, 0x5A);
    double p99[2] = {0, 0};
    uint64_t lost[2] = {0, 0};
    auto burst = [&](bool viaUdp) {
        receiver.reset();
        for (size_t i = 0; i < messages; ++i) {
            // A lost datagram never arrives: a window stalled for 50 ms
            // moves on without it.
            int64_t stalledSince = 0;
            while (i - std::min<uint64_t>(i, receiver.received.load()) >= kWindow) {
                if (stalledSince == 0) {
                    stalledSince = nowNs();
                } else if (nowNs() - stalledSince > 50000000) {
                    break;
                }
                std::this_thread::yield();
            }
            const int64_t sent = nowNs();
            std::memcpy(payload.data(), &sent, sizeof(sent));
            ReferencedBuffer* blob = pool.allocate(payload.data(), payload.size());
            sender.sendStreamBlob(token, blob, viaUdp);
            blob->release();
        }
        waitFor([&] { return receiver.received.load() >= messages; }, 2000);
    };
    PinnedTiming::pinAndReport();
    const int rounds = PinnedTiming::runs(5);
    std::printf("relay link stream path, %zu messages of %zu bytes per run, window %llu, best of %d:\n", messages,
                kPayloadBytes + 2, static_cast<unsigned long long>(kWindow), rounds);
    std::vector<std::function<PinnedTiming::Figures()>> candidates;
    for (int path = 0; path < 2; ++path) {
        candidates.push_back([&, path] {
            PinnedTiming::Figures figures = PinnedTiming::timeOnce([&] { burst(path == 0); });
            const double runP99 = receiver.p99Ms();
            const uint64_t runLost = messages - std::min<uint64_t>(messages, receiver.received.load());
            if (p99[path] == 0 || runP99 < p99[path]) {
                p99[path] = runP99;
                lost[path] = runLost;
            }
            return figures;
        });
    }
    std::vector<PinnedTiming::Figures> best = PinnedTiming::bestOfInterleaved(rounds, candidates);
    for (PinnedTiming::Figures& figures : best) {
        figures.wallNs /= static_cast<double>(messages);
        figures.cpuNs /= static_cast<double>(messages);
    }
    PinnedTiming::printRatio("UDP path vs TLS path, per message", best[0], best[1]);
    std::printf("  %-10s %8.0f messages/s  p99 one-way %.3f ms  lost %llu\n", "UDP", 1e9 / best[0].wallNs, p99[0],
                static_cast<unsigned long long>(lost[0]));
    std::printf("  %-10s %8.0f messages/s  p99 one-way %.3f ms  lost %llu\n", "TLS", 1e9 / best[1].wallNs, p99[1],
                static_cast<unsigned long long>(lost[1]));
    PinnedTiming::printLoadAverage("after");
    sender.stop();
    receiverLink.stop();
    return 0;
}
