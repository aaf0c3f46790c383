#pragma once

// What the datagram connection tests share: a private network namespace per
// test, a receiver that records what a connection reports, a pooled packet
// that records its return, and plain C-library sockets as peers (nothing
// from the code under test).

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/IPacketReceiver.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "tests/support/TestSupport.hpp"

namespace NetTest
{

// Moves the calling thread, and every thread and process it starts from now
// on, into a fresh network namespace: lo up with multicast and a 224.0.0.0/4
// route (the host's lo has no multicast flag), a default route over lo so
// IPv4 broadcast has a way out, and a veth pair v0 (fd00::1) / v1 (fd00::2)
// for IPv6 multicast, which lo does not loop back.  Needs root; why says
// what failed.
inline bool enterPrivateNetwork(std::string& why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    const char* commands[] = {
        "ip link set lo up multicast on",
        "ip route add 224.0.0.0/4 dev lo",
        "ip route add default dev lo",
        "ip link add v0 type veth peer name v1",
        "ip link set v0 up multicast on",
        "ip link set v1 up multicast on",
        "ip -6 addr add fd00::1/64 dev v0 nodad",
        "ip -6 addr add fd00::2/64 dev v1 nodad",
    };
    for (const char* command : commands) {
        if (std::system((std::string(command) + " 2>&1").c_str()) != 0) {
            why = std::string("failed: ") + command;
            return false;
        }
    }
    // The pair carries traffic once both ends report the link running.
    // (sysfs shows the namespace it was mounted in, so ask a socket.)
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 500; ++i) {
        ifreq request{};
        std::strncpy(request.ifr_name, "v0", IFNAMSIZ - 1);
        if (::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0) {
            ::close(probe);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(probe);
    why = "veth pair did not come up";
    return false;
}

// Waits up to 20 s for the predicate (the machine is shared and slow at
// times; a passing test never waits that long).
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Records every report in order, with each datagram's bytes and sender.
class RecordingReceiver final : public IPacketReceiver
{
public:
    enum class Event
    {
        connected,
        connectFailed,
        disconnected,
        packet,
    };
    struct Datagram
    {
        std::string bytes;
        sockaddr_storage source{};
        intptr_t context = 0;
    };

    RecordingReceiver()
    {
        _pool.setMaxPooledBytes(1 << 24);
        _pool.setMaxPooledObjects(4096);
        _pool.setMaxActiveObjects(100000);
    }

    void onPacketReceiverConnected(intptr_t) override { add(Event::connected); }
    void onPacketReceiverConnectFailed(intptr_t) override { add(Event::connectFailed); }
    void onPacketReceiverDisconnected(intptr_t) override { add(Event::disconnected); }
    void onPacketReceived(intptr_t context, ReferencedBuffer* buffer) override
    {
        Datagram datagram;
        datagram.bytes.assign(reinterpret_cast<const char*>(buffer->bytes()), buffer->size());
        datagram.context = context;
        if (buffer->metadata().length() >= sizeof(sockaddr_storage)) {
            std::memcpy(&datagram.source, buffer->metadata().data(), sizeof(sockaddr_storage));
        }
        metadataLength = buffer->metadata().length();
        buffer->release();
        std::lock_guard<std::mutex> hold(_mutex);
        _datagrams.push_back(datagram);
        _events.push_back(Event::packet);
    }
    ReferencedBuffer* allocateReceiveBuffer(intptr_t, const uint8_t* data, size_t length) override
    {
        if (refuseBuffers) {
            return nullptr;
        }
        return _pool.allocate(data, length);
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _events;
    }
    size_t count(Event event)
    {
        size_t n = 0;
        for (Event e : events()) {
            n += e == event ? 1 : 0;
        }
        return n;
    }
    std::vector<Datagram> datagrams()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _datagrams;
    }
    bool waitForDatagrams(size_t n)
    {
        return eventually([&] { return datagrams().size() >= n; });
    }
    bool waitFor(Event event, size_t n = 1)
    {
        return eventually([&] { return count(event) >= n; });
    }

    std::atomic<bool> refuseBuffers{false};
    std::atomic<uint64_t> metadataLength{0};

private:
    void add(Event event)
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _events.push_back(event);
    }

    BufferPool _pool;
    std::mutex _mutex;
    std::vector<Event> _events;
    std::vector<Datagram> _datagrams;
};

// A pooled packet that notes when it goes back to its pool (by its id).
class TestPacket final : public IPooledPacket
{
public:
    TestPacket(int id, std::string bytes, std::vector<int>* returned, std::mutex* lock)
        : _id(id), _bytes(std::move(bytes)), _returned(returned), _lock(lock)
    {
    }
    uint8_t* data() override { return reinterpret_cast<uint8_t*>(_bytes.data()); }
    uint64_t size() override { return _bytes.size(); }
    void assign(const void* src, uint64_t length) override
    {
        _bytes.assign(static_cast<const char*>(src), length);
    }
    bool transform(Crypto::Transformer*, SmartBuffer<unsigned char>&) override { return false; }
    void reset() override {}
    uint64_t footprint() override { return _bytes.capacity(); }
    void setPool(IObjectPool*) override {}
    void releaseToPool() override
    {
        {
            std::lock_guard<std::mutex> hold(*_lock);
            _returned->push_back(_id);
        }
        delete this;
    }

private:
    int _id;
    std::string _bytes;
    std::vector<int>* _returned;
    std::mutex* _lock;
};

// Makes packets and keeps the ids of those returned, in order.
class PacketFactory
{
public:
    IPooledPacket* make(std::string bytes) { return new TestPacket(_next++, std::move(bytes), &_returned, &_lock); }
    std::vector<int> returned()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _returned;
    }

private:
    int _next = 0;
    std::mutex _lock;
    std::vector<int> _returned;
};

// A plain UDP socket peer.
class Peer
{
public:
    explicit Peer(int family = AF_INET) : _family(family) { _fd = ::socket(family, SOCK_DGRAM, 0); }
    ~Peer()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return _fd; }

    bool bind(const char* address, int port)
    {
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage where = make(address, port);
        return ::bind(_fd, reinterpret_cast<sockaddr*>(&where), length()) == 0;
    }
    void enableBroadcast()
    {
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    void joinV4(const char* group, const char* interfaceAddress)
    {
        ip_mreq request{};
        ::inet_pton(AF_INET, group, &request.imr_multiaddr);
        ::inet_pton(AF_INET, interfaceAddress, &request.imr_interface);
        ::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
    }
    void multicastInterfaceV4(const char* interfaceAddress)
    {
        in_addr address{};
        ::inet_pton(AF_INET, interfaceAddress, &address);
        ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address));
    }
    void multicastInterfaceV6(unsigned index)
    {
        const int value = static_cast<int>(index);
        ::setsockopt(_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof(value));
    }
    ssize_t sendTo(const char* address, int port, const std::string& bytes)
    {
        sockaddr_storage where = make(address, port);
        return ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&where), length());
    }
    // One datagram, or nothing within timeoutMs.
    bool receive(std::string& out, int timeoutMs = 20000, sockaddr_storage* source = nullptr)
    {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[70000];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return false;
        }
        out.assign(buffer, static_cast<size_t>(n));
        if (source != nullptr) {
            *source = from;
        }
        return true;
    }
    uint16_t localPort()
    {
        sockaddr_storage local{};
        socklen_t n = sizeof(local);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &n);
        return _family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }

private:
    sockaddr_storage make(const char* address, int port) const
    {
        sockaddr_storage where{};
        if (_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &v4->sin_addr);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        }
        return where;
    }
    socklen_t length() const { return _family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    int _family;
    int _fd = -1;
};

// Inside a private network: v0 passes one datagram and then next to
// nothing, and a fixed neighbour sends all that is meant for 10.77.0.9 out
// through it (10.77.0.1 is v0's address).  Returns the command that could
// not be run, or "" once the link is shaped.
inline std::string stallLinkTowards10_77_0_9()
{
    for (const char* command : {"ip addr add 10.77.0.1/24 dev v0",
                                "ip neigh replace 10.77.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent",
                                "tc qdisc add dev v0 root tbf rate 8bit burst 1600 limit 100000000"}) {
        if (TestSupport::runCommand(std::string(command) + " 2>&1") != 0) {
            return command;
        }
    }
    return "";
}

// Runs `stop` on a thread of its own and says whether it ended within 20 s
// on the link stallLinkTowards10_77_0_9 shaped.  When it did not, the link
// is unshaped so that the stop can end and the case with it; the failure
// stands.
inline bool stopEndsOnTheStalledLink(const std::function<void()>& stop)
{
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread([&stop, &stopped] {
        stop();
        stopped.set_value();
    }).detach();
    const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        TestSupport::runCommand("tc qdisc del dev v0 root 2>&1");
        done.wait();
    }
    return ended;
}

// A test that runs in a private network namespace (see
// enterPrivateNetwork), skipped where none can be made.
class PrivateNetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
    }
};

inline uint16_t sourcePort(const sockaddr_storage& source)
{
    return source.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&source)->sin_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in6*>(&source)->sin6_port);
}

// The certificates of make_certs.sh (a test CA, server certificates for
// localhost and 127.0.0.1, a client certificate, ...).  ctest runs every
// case in a process of its own, and the script's twenty openssl runs cost
// more than most cases, so one set is made per day and kept in the build
// folder: named after the script's text and the day (the certificates it
// makes are valid for thirty days), made under a name of its own and renamed
// into place whole, so a process beside this one sees no folder or a
// finished one.  Sets two days old or more are removed.
class Certificates
{
public:
    static Certificates& get()
    {
        static Certificates instance;
        return instance;
    }
    std::string path(const std::string& name) const { return _folder + "/" + name; }
    std::string pem(const std::string& name) const { return TestSupport::readFile(path(name)); }
    bool ok() const { return _ok; }

private:
    Certificates()
    {
        namespace fs = std::filesystem;
        const std::string script = TestSupport::sourceDir() + "/tests/engine/net/make_certs.sh";
        const fs::path store = fs::path(TestSupport::binaryDir()) / "test-certificates";
        const long day = static_cast<long>(std::time(nullptr) / 86400);
        const std::string prefix = std::to_string(std::hash<std::string>{}(TestSupport::readFile(script))) + "-";
        _folder = (store / (prefix + std::to_string(day))).string();
        std::error_code error;
        fs::create_directories(store, error);
        for (const fs::directory_entry& entry : fs::directory_iterator(store, error)) {
            // "<hash>-<day>", or "<hash>-<day>.making-<random>" left by a
            // process that was killed while it made its set.
            const std::string name = entry.path().filename().string();
            const std::string made = name.substr(0, name.find(".making"));
            const size_t dash = made.rfind('-');
            if (dash != std::string::npos && std::atol(made.c_str() + dash + 1) < day - 1) {
                fs::remove_all(entry.path(), error);
            }
        }
        if (fs::exists(path("withroot.pem"), error)) {
            _ok = true;
            return;
        }
        std::string making = _folder + ".making-XXXXXX";
        if (::mkdtemp(making.data()) == nullptr) {
            return;
        }
        if (TestSupport::runCommand("sh '" + script + "' '" + making + "'") != 0) {
            fs::remove_all(making, error);
            return;
        }
        fs::rename(making, _folder, error);
        if (error) {
            // Another process put its set in place first; both are equal.
            fs::remove_all(making, error);
        }
        _ok = fs::exists(path("withroot.pem"), error);
    }
    std::string _folder;
    bool _ok = false;
};

// Runs action with the descriptor limit just above the descriptors in use,
// so nothing can make a new one.  Nothing in action may need a descriptor,
// the sanitizers' checks included: assertions wait until it returns.  False
// when the limit could not be set or lifted again.
template <class Action>
bool withNoDescriptorToSpare(Action&& action)
{
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        return false;
    }
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree <= 0) {
        return false;
    }
    ::close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &exhausted) != 0) {
        return false;
    }
    action();
    return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

} // namespace NetTest
