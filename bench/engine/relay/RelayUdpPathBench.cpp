// Stream messages through the relay link's UDP path against its TLS path,
// the same two links and the same relay in the same run.  Two links to the
// test relay (tools/test-relay) register one stream; the sender's messages
// carry the steady-clock time they were handed to the link, and the
// receiver's owner takes the one-way latency of each.  A burst keeps at most
// a window of messages in flight, so the figures are the path's, not a
// queue's.  Per path: messages per second (best of interleaved runs, wall
// and the sender thread's CPU time per message) and the p99 one-way latency
// of that run; lost messages (UDP may drop) are counted.
// Then talk spurts: after a pause a notice and packets 20 ms apart, each
// packet also sent at the same moment as a plain datagram to a local socket
// (its multicast twin).  Per path, over TLS, over WebSocket and over the UDP
// path: how much later than its twin the first packet of a spurt arrives
// (median and worst of the spurts), and the same for the packets after it.
// Usage: bench_relay_udp_path [messages per run (default 2000)] [spurts (default 14)]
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Messages whose byte 8 is this are notices: counted, never timed.
    static constexpr uint8_t kNotice = 0xEE;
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
        if (length <= sizeof(int64_t) || data[sizeof(int64_t)] != kNotice) {
            latenciesNs.push_back(nowNs() - sent);
        }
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

// The multicast twin of each packet: a datagram over loopback, stamped like
// the relayed message, its one-way latency taken on arrival.
class Twin
{
public:
    Twin()
    {
        _in = ::socket(AF_INET, SOCK_DGRAM, 0);
        _out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_in, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t size = sizeof(_to);
        ::getsockname(_in, reinterpret_cast<sockaddr*>(&_to), &size);
        _reader = std::thread([this] {
            uint8_t buffer[512];
            for (;;) {
                const ssize_t n = ::recv(_in, buffer, sizeof(buffer), 0);
                if (n < static_cast<ssize_t>(sizeof(int64_t)) || _stopping.load()) {
                    return;
                }
                int64_t sent = 0;
                std::memcpy(&sent, buffer, sizeof(sent));
                std::lock_guard<std::mutex> hold(lock);
                latenciesNs.push_back(nowNs() - sent);
            }
        });
    }
    ~Twin()
    {
        _stopping.store(true);
        ::shutdown(_in, SHUT_RDWR);
        _reader.join();
        ::close(_in);
        ::close(_out);
    }
    void send(const std::vector<uint8_t>& bytes)
    {
        ::sendto(_out, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&_to), sizeof(_to));
    }

    std::mutex lock;
    std::vector<int64_t> latenciesNs;

private:
    int _in = -1;
    int _out = -1;
    sockaddr_in _to{};
    std::atomic<bool> _stopping{false};
    std::thread _reader;
};

double medianMs(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const size_t messages = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 2000;
    const int spurts = argc > 2 ? std::atoi(argv[2]) : 14;
    ::signal(SIGPIPE, SIG_IGN);
    NetTest::Certificates& certs = NetTest::Certificates::get();
    if (!certs.ok()) {
        fail("cannot make certificates (openssl, CORVEL_SOURCE_DIR)");
    }
    TestRelay::Relay relay({"a:tcp:0", "w:wss:0"}, certs.path("server.pem"), certs.path("server.key"),
                           certs.path("ca.pem"));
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

    ConfigurationObjects::Vantor wssEntry = entry;
    wssEntry.host.port = relay.port("w");
    wssEntry.protocol = 1;
    ConfigurationObjects::VantorCluster wssCluster;
    wssCluster.vantors = {wssEntry};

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

    // Talk spurts over TLS, WebSocket and the UDP path.  The WebSocket pair
    // has a stream of its own, so its messages reach only its receiver.
    Leaf wssSender(&quiet, nullptr, "bench-wss-sender", "node");
    Leaf wssReceiverLink(&quiet, nullptr, "bench-wss-receiver", "node");
    Receiver wssSilentOwner;
    Receiver wssReceiver;
    wssSender.setClusterConfiguration(wssCluster);
    wssReceiverLink.setClusterConfiguration(wssCluster);
    const uint16_t wssToken = wssSender.registerStream(&wssSilentOwner, "bench", "w", nullptr, 0, nullptr, 0, false, 0);
    wssReceiverLink.registerStream(&wssReceiver, "bench", "w", nullptr, 0, nullptr, 0, false, 0);
    wssSender.start();
    wssReceiverLink.start();
    if (!waitFor([&] { return wssSilentOwner.connected.load() && wssReceiver.connected.load(); })) {
        fail("the WebSocket links did not register");
    }
    constexpr size_t kSpurtPackets = 10;
    constexpr int kPacketGapMs = 20;
    constexpr int kPauseMs = 400;
    struct SpurtPath
    {
        const char* name;
        Leaf* link;
        uint16_t token;
        bool viaUdp;
        Receiver* receiver;
        std::vector<double> firstMs;  // first packet: relayed minus twin
        std::vector<double> laterMs;  // the packets after it
    } paths[] = {
        {"TLS", &sender, token, false, &receiver, {}, {}},
        {"WebSocket", &wssSender, wssToken, false, &wssReceiver, {}, {}},
        {"UDP path", &sender, token, true, &receiver, {}, {}},
    };
    Twin twin;
    for (int spurt = 0; spurt < spurts; ++spurt) {
        // Interleaved, so that each path sees the same machine.
        for (SpurtPath& path : paths) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
            path.receiver->reset();
            {
                std::lock_guard<std::mutex> hold(twin.lock);
                twin.latenciesNs.clear();
            }
            auto send = [&](bool notice) {
                const int64_t sent = nowNs();
                std::memcpy(payload.data(), &sent, sizeof(sent));
                payload[sizeof(int64_t)] = notice ? Receiver::kNotice : 0;
                ReferencedBuffer* blob = pool.allocate(payload.data(), payload.size());
                path.link->sendStreamBlob(path.token, blob, path.viaUdp && !notice);
                blob->release();
                if (!notice) {
                    twin.send(payload);
                }
            };
            // A spurt opens with a notice on the link, as a group's does.
            send(true);
            auto next = std::chrono::steady_clock::now();
            for (size_t i = 0; i < kSpurtPackets; ++i) {
                send(false);
                next += std::chrono::milliseconds(kPacketGapMs);
                std::this_thread::sleep_until(next);
            }
            waitFor([&] { return path.receiver->received.load() >= kSpurtPackets + 1; }, 2000);
            std::lock_guard<std::mutex> holdTwin(twin.lock);
            std::lock_guard<std::mutex> holdPath(path.receiver->lock);
            const std::vector<int64_t>& relayed = path.receiver->latenciesNs;
            for (size_t i = 0; i < std::min(relayed.size(), twin.latenciesNs.size()); ++i) {
                const double gapMs = static_cast<double>(relayed[i] - twin.latenciesNs[i]) / 1e6;
                (i == 0 ? path.firstMs : path.laterMs).push_back(gapMs);
            }
        }
    }
    std::printf("talk spurts: %d per path, a notice and %zu packets %d ms apart after %d ms idle; how much later than "
                "its multicast twin a packet arrives (median, worst):\n",
                spurts, kSpurtPackets, kPacketGapMs, kPauseMs);
    for (const SpurtPath& path : paths) {
        std::printf("  %-10s first packet %7.3f ms (worst %7.3f)   later packets %7.3f ms (worst %7.3f)\n", path.name,
                    medianMs(path.firstMs),
                    path.firstMs.empty() ? 0 : *std::max_element(path.firstMs.begin(), path.firstMs.end()),
                    medianMs(path.laterMs),
                    path.laterMs.empty() ? 0 : *std::max_element(path.laterMs.begin(), path.laterMs.end()));
    }
    const double udpFirst = std::max(medianMs(paths[2].firstMs), 0.001);
    std::printf("  first-packet delay vs the UDP path: TLS %.1fx, WebSocket %.1fx\n", medianMs(paths[0].firstMs) / udpFirst,
                medianMs(paths[1].firstMs) / udpFirst);
    PinnedTiming::printLoadAverage("after");
    wssSender.stop();
    wssReceiverLink.stop();
    sender.stop();
    receiverLink.stop();
    return 0;
}
