// The discovery manager's two recurring costs, each beside the floor any
// implementation pays, measured in the same run:
//
// 1. NOTIFYs per second over loopback, one device refreshing itself (the
//    steady state of a site: every device repeats its announcement):
//      manager:  its SSDP socket's reader, a pooled copy and a task per
//                datagram, and the handler on the task queue (parse, lock,
//                find, refresh);
//      recvfrom: a bare recvfrom loop on a socket bound to the same address
//                and port.
//    A sender on a core of its own keeps the socket full, so both read flat
//    out; the figures are datagrams handled per wall second and per CPU
//    second of the receiving side (reader and queue threads for the manager).
//
// 2. One housekeeping pass over 10^4 entries (2500 services, 5000 assets,
//    2500 discovered groups, none due) against a bare walk of the same maps
//    that makes the same expiry test, per entry.
//
// Usage: bench_discovery [seconds-per-run (default 1)] [runs (default 3)]

#include "bench/common/PinnedTiming.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "runtime/TaskExecutor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Fills the maps that only later readers write, past the cap that guards
// them in use: the walk's cost per entry is what is measured.
struct DiscoveryManagerTestPeer
{
    static void fill(DiscoveryManager& m, int services, int assets, int groups, uint64_t expiresAt)
    {
        std::lock_guard<std::recursive_mutex> hold(DiscoveryManager::discoveryLock());
        for (int i = 0; i < services; ++i) {
            m._services["device-" + std::to_string(i)].expiresAt = expiresAt;
        }
        for (int i = 0; i < assets; ++i) {
            DiscoveredAssetEntry& entry = m._assets["asset-" + std::to_string(i)];
            entry.expiresAt = expiresAt;
            entry.hostingServiceId = "device-" + std::to_string(i / 2);
        }
        for (int i = 0; i < groups; ++i) {
            m._discoveredGroups["GROUP-" + std::to_string(i)].expiresAt = expiresAt;
        }
    }
    // The floor: every entry of the three maps visited and tested.
    static size_t bareWalk(DiscoveryManager& m, int64_t now)
    {
        std::lock_guard<std::recursive_mutex> hold(DiscoveryManager::discoveryLock());
        size_t due = 0;
        auto test = [&](uint64_t expiresAt) {
            due += expiresAt != DiscoveryManager::kNeverExpires && static_cast<int64_t>(expiresAt) <= now ? 1 : 0;
        };
        for (const auto& item : m._services) {
            test(item.second.expiresAt);
        }
        for (const auto& item : m._assets) {
            test(item.second.expiresAt);
        }
        for (const auto& item : m._discoveredGroups) {
            test(item.second.expiresAt);
        }
        return due;
    }
};

namespace
{

using PinnedTiming::Figures;

constexpr int kPort = 41900;
const std::string kNotify =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: http://127.0.0.1:9/core.json\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
    "SERVER: Linux/6.1 UPnP/1.0 device/1.0\r\nX-KESTRIN-ID: bench-device\r\nX-KESTRIN-CV: 3\r\n\r\n";

double threadCpuNs(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) {
        return 0;
    }
    return PinnedTiming::nowNs(clock);
}

// Sends the NOTIFY to 127.0.0.1:kPort as fast as the socket takes it.
class Sender
{
public:
    explicit Sender(int cpu)
    {
        _thread = std::thread([this, cpu] {
            PinnedTiming::pinThreadToCpu(cpu);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (!_stop.load(std::memory_order_relaxed)) {
                ::sendto(fd, kNotify.data(), kNotify.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            ::close(fd);
        });
    }
    ~Sender()
    {
        _stop = true;
        _thread.join();
    }
    pthread_t handle() { return _thread.native_handle(); }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Counts handled datagrams over a window of the given length while a sender
// runs; cpuNs reads the receiving side's CPU time (given the sender's thread,
// for a figure taken from the whole process).
Figures window(double seconds, const std::function<uint64_t()>& handled,
               const std::function<double(pthread_t sender)>& cpuNs, int senderCpu)
{
    Sender sender(senderCpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t count0 = handled();
    const double cpu0 = cpuNs(sender.handle());
    const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t count1 = handled();
    const double cpu1 = cpuNs(sender.handle());
    const double wall1 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    Figures figures;
    const double n = static_cast<double>(count1 > count0 ? count1 - count0 : 1);
    figures.wallNs = (wall1 - wall0) / n;
    figures.cpuNs = (cpu1 - cpu0) / n;
    figures.counted = count1 - count0;
    return figures;
}

Figures managerRun(double seconds, int senderCpu)
{
    TaskExecutor queue("engineMainQ");
    queue.start();
    auto* manager = new DiscoveryManager();
    manager->addRef();
    manager->setTaskExecutor(&queue);
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.ssdp.enabled = true;
    configuration.ssdp.interfaceName = "lo";
    configuration.ssdp.address.address = "127.0.0.1";
    configuration.ssdp.address.port = kPort;
    Figures figures;
    if (manager->configure(&configuration) && manager->start()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Every thread but the sender and this one (asleep) receives.
        const pthread_t self = pthread_self();
        figures = window(
            seconds, [&] { return queue.getStatistics().opsExecuted; },
            [&](pthread_t sender) {
                return PinnedTiming::nowNs(CLOCK_PROCESS_CPUTIME_ID) - threadCpuNs(self) - threadCpuNs(sender);
            },
            senderCpu);
    }
    manager->stop();
    manager->release();
    queue.stop();
    return figures;
}

Figures bareRun(double seconds, int readerCpu, int senderCpu)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const int bytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    timeval wait{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        PinnedTiming::pinThreadToCpu(readerCpu);
        char buffer[4096];
        sockaddr_storage from{};
        while (!stop.load(std::memory_order_relaxed)) {
            socklen_t length = sizeof(from);
            if (::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
                received.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    const pthread_t handle = reader.native_handle();
    const Figures figures = window(
        seconds, [&] { return received.load(); }, [&](pthread_t) { return threadCpuNs(handle); }, senderCpu);
    stop = true;
    reader.join();
    ::close(fd);
    return figures;
}

void printRate(const char* name, const Figures& f, const Figures& reference)
{
    std::printf("  %-40s %10.0f /s wall  %10.0f /CPU-s   %7.0f ns wall  %7.0f ns CPU per datagram  "
                "(%.2fx, %.2fx CPU of recvfrom)\n",
                name, 1e9 / f.wallNs, 1e9 / f.cpuNs, f.wallNs, f.cpuNs, f.wallNs / reference.wallNs,
                f.cpuNs / reference.cpuNs);
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int receiveCpu = PinnedTiming::coreFor(0);
    const int senderCpu = PinnedTiming::coreFor(1);
    PinnedTiming::pinThreadToCpu(receiveCpu);
    PinnedTiming::printLoadAverage("before");
    std::printf("NOTIFY datagrams (%zu bytes) over loopback, receivers from CPU %d, sender on CPU %d; "
                "best of %d runs of %.1f s\n",
                kNotify.size(), receiveCpu, senderCpu, runs, seconds);
    const std::vector<Figures> rates = PinnedTiming::bestOfInterleaved(
        runs, {[&] { return managerRun(seconds, senderCpu); },
               [&] { return bareRun(seconds, receiveCpu, senderCpu); }});
    printRate("manager (reader, task, handler)", rates[0], rates[1]);
    printRate("bare recvfrom loop", rates[1], rates[1]);

    auto* manager = new DiscoveryManager();
    manager->addRef();
    const int64_t now = 1000000;
    manager->setClock([now] { return now; });
    DiscoveryManagerTestPeer::fill(*manager, 2500, 5000, 2500, now + 3600000);
    constexpr int kPasses = 50;
    constexpr double kEntries = 10000;
    const std::vector<Figures> walks = PinnedTiming::bestOfInterleaved(
        runs * 3, {[&] {
                       return PinnedTiming::timeRun(
                           [&] {
                               for (int i = 0; i < kPasses; ++i) {
                                   manager->performHouseKeeping();
                               }
                           },
                           kPasses * kEntries);
                   },
                   [&] {
                       size_t due = 0;
                       Figures f = PinnedTiming::timeRun(
                           [&] {
                               for (int i = 0; i < kPasses; ++i) {
                                   due += DiscoveryManagerTestPeer::bareWalk(*manager, now);
                               }
                           },
                           kPasses * kEntries);
                       f.counted = due;
                       return f;
                   }});
    std::printf("housekeeping over 10^4 entries, none due; best of %d runs of %d passes\n", runs * 3, kPasses);
    std::printf("  %-40s %7.2f ns wall  %7.2f ns CPU per entry  (%.2fx, %.2fx CPU of the bare walk)\n",
                "performHouseKeeping", walks[0].wallNs, walks[0].cpuNs, walks[0].wallNs / walks[1].wallNs,
                walks[0].cpuNs / walks[1].cpuNs);
    std::printf("  %-40s %7.2f ns wall  %7.2f ns CPU per entry\n", "bare walk of the same maps", walks[1].wallNs,
                walks[1].cpuNs);
    manager->stop();
    manager->release();
    PinnedTiming::printLoadAverage("after");
    return 0;
}
