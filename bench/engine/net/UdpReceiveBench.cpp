// The UDP connection's receive path against the two loops any reader could
// write instead, measured in the same run over loopback with 172-byte
// datagrams (a 20 ms G.711 RTP packet):
//
//   connection: UdpSocketConnection's reader (poll, recvmmsg batches, the
//               delivery rule, a buffer from a BufferPool per datagram,
//               onPacketReceived), with a receiver that releases each buffer;
//   recvmmsg:   a bare blocking recvmmsg loop, 32 datagrams per call;
//   recvfrom:   a bare recvfrom loop, one datagram per call.
// All three sockets get the connection's receive buffer size.
//
// Two senders on their own cores keep the socket full, so every reader runs
// flat out; the figure is datagrams per CPU-second of the reading thread
// (per core), best of several runs, with wall-clock rate beside it.  Heap
// allocations per delivered datagram are counted for the connection.
//
// Then a paced sender offers 100k datagrams/s to each reader for a few
// seconds and the socket's own drop counter (/proc/net/udp) is read.
//
// Usage: bench_udp_receive [seconds-per-run (default 1)] [runs (default 3)]

#include "bench/common/CountingAllocator.hpp"
#include "engine/net/UdpSocketConnection.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kDatagramBytes = 172;
constexpr unsigned kBatch = 32;

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU clock of any thread of this process, by its kernel id (the
// encoding clock_getcpuclockid uses for threads).
clockid_t threadCpuClock(pid_t tid)
{
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

void pin(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof(set), &set);
}

// A free UDP port on 127.0.0.1 (the kernel's choice, then released).
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Every message of the array sends segment to target.
void aimMessages(mmsghdr* messages, size_t count, sockaddr_in& target, iovec& segment)
{
    std::memset(messages, 0, count * sizeof(mmsghdr));
    for (size_t i = 0; i < count; ++i) {
        messages[i].msg_hdr.msg_name = &target;
        messages[i].msg_hdr.msg_namelen = sizeof(target);
        messages[i].msg_hdr.msg_iov = &segment;
        messages[i].msg_hdr.msg_iovlen = 1;
    }
}

// Senders that keep the target socket full until stopped.
class Flood
{
public:
    Flood(int port, const std::vector<int>& cpus)
    {
        for (int cpu : cpus) {
            _threads.emplace_back([this, port, cpu] { run(port, cpu); });
        }
    }
    ~Flood()
    {
        _stop = true;
        for (auto& thread : _threads) {
            thread.join();
        }
    }

private:
    void run(int port, int cpu)
    {
        pin(0, cpu);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in target = loopback(port);
        uint8_t payload[kDatagramBytes];
        std::memset(payload, 0x55, sizeof(payload));
        payload[0] = 0x80;
        iovec segment{payload, sizeof(payload)};
        mmsghdr messages[kBatch];
        aimMessages(messages, kBatch, target, segment);
        while (!_stop) {
            ::sendmmsg(fd, messages, kBatch, 0);
        }
        ::close(fd);
    }

    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

struct Figures
{
    double perCpuSecond = 0;  // datagrams per CPU-second of the reader
    double perSecond = 0;     // datagrams per wall-clock second
    double cpuShare = 0;      // reader CPU time / wall time
    double allocationsPerDatagram = 0;
};

// Measures a reader that runs on its own thread: count() is its running
// total, tid its kernel thread id.
Figures measure(const std::function<uint64_t()>& count, pid_t tid, double runSeconds)
{
    // Let the flood and the reader settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const clockid_t cpu = threadCpuClock(tid);
    const uint64_t count0 = count();
    const uint64_t allocations0 = CountingAllocator::count();
    const double wall0 = seconds(CLOCK_MONOTONIC);
    const double cpu0 = seconds(cpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(runSeconds * 1000)));
    const uint64_t count1 = count();
    const uint64_t allocations1 = CountingAllocator::count();
    const double wall1 = seconds(CLOCK_MONOTONIC);
    const double cpu1 = seconds(cpu);
    Figures figures;
    const double n = static_cast<double>(count1 - count0);
    figures.perCpuSecond = cpu1 > cpu0 ? n / (cpu1 - cpu0) : 0;
    figures.perSecond = n / (wall1 - wall0);
    figures.cpuShare = (cpu1 - cpu0) / (wall1 - wall0);
    figures.allocationsPerDatagram = n > 0 ? static_cast<double>(allocations1 - allocations0) / n : 0;
    return figures;
}

// The receiver the connection delivers to: one pooled buffer per datagram,
// released at once, as a group that posts and drops it would.
class CountingReceiver final : public IPacketReceiver
{
public:
    CountingReceiver()
    {
        _pool.setMaxPooledObjects(1024);
        _pool.setMaxPooledBytes(1 << 22);
        _pool.setMaxActiveObjects(100000);
    }
    void onPacketReceiverConnected(intptr_t) override { connected = true; }
    void onPacketReceiverConnectFailed(intptr_t) override {}
    void onPacketReceiverDisconnected(intptr_t) override {}
    void onPacketReceived(intptr_t, ReferencedBuffer* buffer) override
    {
        delivered.fetch_add(1, std::memory_order_relaxed);
        buffer->release();
    }
    ReferencedBuffer* allocateReceiveBuffer(intptr_t, const uint8_t* data, size_t length) override
    {
        return _pool.allocate(data, length);
    }

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> delivered{0};

private:
    BufferPool _pool;
};

// The kernel id of this process's thread with the given name, or 0.
pid_t findThread(const char* name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            found = static_cast<pid_t>(std::atoi(entry->d_name));
        }
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return found;
}

// The drops column of the socket bound to 127.0.0.1:port in /proc/net/udp.
long socketDrops(int port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local == wanted) {
            std::string last;
            std::string field;
            while (fields >> field) {
                last = field;
            }
            return std::atol(last.c_str());
        }
    }
    return -1;
}

UdpSocketConnection* startConnection(CountingReceiver& receiver, int port)
{
    auto* connection = new UdpSocketConnection("bench", 0, &receiver, 0);
    connection->setNicName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setRxPort(port);
    connection->start();
    while (!receiver.connected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return connection;
}

// What a measurement sees of a reader: the port it reads, its thread, and
// its running total of datagrams.
using ReaderBody = std::function<void(int port, pid_t tid, const std::function<uint64_t()>& count)>;

// Runs body beside a started connection whose reader is pinned to cpu.
void withConnection(int cpu, const ReaderBody& body)
{
    const int port = freePort();
    CountingReceiver receiver;
    UdpSocketConnection* connection = startConnection(receiver, port);
    const pid_t reader = findThread("udpSocketReader");
    pin(reader, cpu);
    body(port, reader, [&] { return receiver.delivered.load(std::memory_order_relaxed); });
    connection->stop();
    delete connection;
}

// Runs body beside a bare reader loop on its own thread pinned to cpu;
// readOnce returns how many datagrams one call took (0 on time-out).
void withBareReader(int cpu, const std::function<int(int fd)>& readOnce, const ReaderBody& body)
{
    const int port = freePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The connection's receive buffer, so the loops differ only in how they read.
    const int receiveBytes = UdpSocketConnection::kReceiveSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes));

    std::atomic<uint64_t> received{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        pin(0, cpu);
        tid = currentTid();
        while (!stop) {
            const int n = readOnce(fd);
            if (n > 0) {
                received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    body(port, tid, [&] { return received.load(std::memory_order_relaxed); });
    stop = true;
    reader.join();
    ::close(fd);
}

int recvmmsgOnce(int fd)
{
    static thread_local uint8_t data[kBatch][4096];
    static thread_local sockaddr_storage sources[kBatch];
    mmsghdr messages[kBatch];
    iovec segments[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        segments[i] = iovec{data[i], sizeof(data[i])};
        std::memset(&messages[i], 0, sizeof(messages[i]));
        messages[i].msg_hdr.msg_iov = &segments[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
    }
    return ::recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
}

int recvfromOnce(int fd)
{
    uint8_t data[4096];
    sockaddr_storage source;
    socklen_t length = sizeof(source);
    return ::recvfrom(fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&source), &length) > 0 ? 1 : 0;
}

// 100k datagrams/s for the given seconds, in bursts of 100 every ms.
void offerPaced(int port, int cpu, double runSeconds, uint64_t& offered)
{
    pin(0, cpu);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target = loopback(port);
    uint8_t payload[kDatagramBytes];
    std::memset(payload, 0x55, sizeof(payload));
    iovec segment{payload, sizeof(payload)};
    constexpr unsigned kBurst = 100;
    mmsghdr messages[kBurst];
    aimMessages(messages, kBurst, target, segment);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int ticks = static_cast<int>(runSeconds * 1000);
    offered = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        unsigned sent = 0;
        while (sent < kBurst) {
            const int n = ::sendmmsg(fd, messages + sent, kBurst - sent, 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<unsigned>(n);
        }
        offered += sent;
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const double runSeconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 3) {
        std::printf("needs 3 CPUs, has %zu\n", cpus.size());
        return 1;
    }
    const int readerCpu = cpus[0];
    const std::vector<int> senderCpus{cpus[1], cpus[2]};
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("UDP receive path, %zu-byte datagrams over loopback; reader on CPU %d, senders on CPUs %d and %d\n",
                kDatagramBytes, readerCpu, senderCpus[0], senderCpus[1]);
    std::printf("load average %.2f %.2f %.2f; best of %d runs of %.1f s\n\n", load[0], load[1], load[2], runs,
                runSeconds);

    struct Variant
    {
        const char* name;
        std::function<void(const ReaderBody&)> with;
        Figures best;
    };
    Variant variants[] = {
        {"connection (poll + recvmmsg + deliver)",
         [&](const ReaderBody& body) { withConnection(readerCpu, body); }, Figures{}},
        {"bare recvmmsg loop", [&](const ReaderBody& body) { withBareReader(readerCpu, recvmmsgOnce, body); },
         Figures{}},
        {"bare recvfrom loop", [&](const ReaderBody& body) { withBareReader(readerCpu, recvfromOnce, body); },
         Figures{}},
    };
    // Interleave the variants so that a burst of load on the machine hits
    // them alike.
    for (int run = 0; run < runs; ++run) {
        for (Variant& variant : variants) {
            Figures figures;
            variant.with([&](int port, pid_t tid, const std::function<uint64_t()>& count) {
                Flood flood(port, senderCpus);
                figures = measure(count, tid, runSeconds);
            });
            if (figures.perCpuSecond > variant.best.perCpuSecond) {
                variant.best = figures;
            }
        }
    }
    std::printf("%-40s %16s %14s %10s %12s\n", "reader", "dgrams/CPU-s", "dgrams/s", "CPU share", "allocs/dgram");
    for (const Variant& variant : variants) {
        std::printf("%-40s %16.0f %14.0f %10.2f %12.3f\n", variant.name, variant.best.perCpuSecond,
                    variant.best.perSecond, variant.best.cpuShare, variant.best.allocationsPerDatagram);
    }
    const double ours = variants[0].best.perCpuSecond;
    std::printf("\nCPU cost per datagram, connection / reference (target for recvmmsg: 1.5 or below):\n");
    std::printf("  vs bare recvmmsg: %.2f\n", ours > 0 ? variants[1].best.perCpuSecond / ours : 0.0);
    std::printf("  vs bare recvfrom: %.2f\n", ours > 0 ? variants[2].best.perCpuSecond / ours : 0.0);

    // Paced: 100k datagrams/s offered to each reader in turn.
    const double pacedSeconds = std::max(3.0, runSeconds * 3);
    std::printf("\n100k datagrams/s offered for %.1f s, in bursts of 100 every ms:\n", pacedSeconds);
    std::printf("%-40s %10s %10s %12s %10s\n", "reader", "offered", "delivered", "socket drops", "CPU share");
    for (Variant& variant : variants) {
        variant.with([&](int port, pid_t tid, const std::function<uint64_t()>& count) {
            const long drops0 = socketDrops(port);
            const uint64_t count0 = count();
            const double cpu0 = seconds(threadCpuClock(tid));
            uint64_t offered = 0;
            std::thread sender([&] { offerPaced(port, senderCpus[0], pacedSeconds, offered); });
            sender.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double cpu1 = seconds(threadCpuClock(tid));
            std::printf("%-40s %10llu %10llu %12ld %10.2f\n", variant.name, static_cast<unsigned long long>(offered),
                        static_cast<unsigned long long>(count() - count0), socketDrops(port) - drops0,
                        (cpu1 - cpu0) / (pacedSeconds + 0.2));
        });
    }
    return 0;
}
