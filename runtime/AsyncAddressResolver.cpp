#include "runtime/AsyncAddressResolver.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
std::atomic<int64_t> g_liveResolvers{0};
std::atomic<uint64_t> g_createdResolvers{0};

// The caller reads the state this many times, sleeping kPollIntervalMs
// between reads: about 2.5 s in all, long enough for a name server that
// answers at all, short enough that a dead one cannot stall a transport's
// start-up.
constexpr int kMaxPolls = 251;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

socklen_t addressLengthOf(int family)
{
    switch (family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}
} // namespace

AsyncAddressResolver::AsyncAddressResolver(std::string name, std::vector<int32_t> families)
    : _name(std::move(name)), _families(std::move(families))
{
    g_liveResolvers.fetch_add(1, std::memory_order_relaxed);
    g_createdResolvers.fetch_add(1, std::memory_order_relaxed);
}

AsyncAddressResolver::~AsyncAddressResolver()
{
    g_liveResolvers.fetch_sub(1, std::memory_order_relaxed);
}

AsyncAddressResolver* AsyncAddressResolver::create(std::string name, std::vector<int32_t> families)
{
    auto* job = new AsyncAddressResolver(std::move(name), std::move(families));
    job->addRef();
    return job;
}

bool AsyncAddressResolver::start()
{
    addRef();
    std::thread lookupThread;
    if (startThread(lookupThread, "addrResolver", [this] { lookup(); })) {
        lookupThread.detach();
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _state = State::failed;
    }
    release();
    return false;
}

AsyncAddressResolver::State AsyncAddressResolver::snapshot(std::vector<sockaddr_storage>* results) const
{
    std::lock_guard<std::mutex> hold(_mutex);
    if (results != nullptr && _state == State::resolved) {
        *results = _results;
    }
    return _state;
}

std::vector<sockaddr_storage> AsyncAddressResolver::collect(const addrinfo* list, const std::vector<int32_t>& families)
{
    std::vector<sockaddr_storage> results;
    for (const int32_t family : families) {
        const socklen_t length = addressLengthOf(family);
        if (length == 0) {
            continue;
        }
        for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != family || entry->ai_addr == nullptr || entry->ai_addrlen < length) {
                continue;
            }
            sockaddr_storage record;
            std::memset(&record, 0, sizeof(record));
            std::memcpy(&record, entry->ai_addr, length);
            results.push_back(record);
        }
    }
    return results;
}

void AsyncAddressResolver::lookup()
{
    PlatformSetThreadName("addrResolver");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, so that every address comes back once rather than
    // once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    std::vector<sockaddr_storage> found;
    if (::getaddrinfo(_name.c_str(), nullptr, &hints, &list) == 0) {
        found = collect(list, _families);
        ::freeaddrinfo(list);
    }

    {
        std::lock_guard<std::mutex> hold(_mutex);
        _results = std::move(found);
        _state = _results.empty() ? State::failed : State::resolved;
    }
    // When the requester has given up already, this frees the job.
    release();
}

int64_t AsyncAddressResolver::liveCount()
{
    return g_liveResolvers.load(std::memory_order_relaxed);
}

uint64_t AsyncAddressResolver::createdCount()
{
    return g_createdResolvers.load(std::memory_order_relaxed);
}

namespace Utils
{

namespace
{
int failResolution(const char* text)
{
    LOGE("IP", "failed to resolve address '%s'", text != nullptr ? text : "");
    return -1;
}

// Writes the address of record (port replaced) to out; its length.
int writeAddress(const sockaddr_storage& record, int port, sockaddr_storage* out)
{
    if (record.ss_family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, &record, sizeof(address));
        address.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(out, &address, sizeof(address));
        return sizeof(sockaddr_in);
    }
    sockaddr_in6 address;
    std::memcpy(&address, &record, sizeof(address));
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_flowinfo = 0;
    std::memcpy(out, &address, sizeof(address));
    return sizeof(sockaddr_in6);
}

// Waits for the job's answer within the polling bound; true with the results
// copied when it resolved in time.
bool waitForAnswer(AsyncAddressResolver& job, std::vector<sockaddr_storage>& results)
{
    for (int poll = 1;; ++poll) {
        const AsyncAddressResolver::State state = job.snapshot(&results);
        if (state == AsyncAddressResolver::State::resolved) {
            return true;
        }
        if (state == AsyncAddressResolver::State::failed || poll >= kMaxPolls) {
            return false;
        }
        // sleep_for resumes after a signal for the rest of the interval.
        std::this_thread::sleep_for(kPollInterval);
    }
}
} // namespace

int sockAddrFromText(const char* text, int port, sockaddr_storage* out, int wantFamily)
{
    if (out == nullptr || port < 0 || port > 65535) {
        return failResolution(text);
    }

    sockaddr_storage record;
    std::memset(&record, 0, sizeof(record));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&record);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&record);
    if (text != nullptr && ::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return writeAddress(record, port, out);
    }
    if (text != nullptr && ::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return writeAddress(record, port, out);
    }

    if (text == nullptr || text[0] == 0 || std::strlen(text) > AsyncAddressResolver::kMaxNameLength) {
        return failResolution(text);
    }
    std::vector<int32_t> families;
    if (wantFamily == 0) {
        families = {AF_INET, AF_INET6};
    } else if (wantFamily == AF_INET || wantFamily == AF_INET6) {
        families = {wantFamily};
    } else {
        return failResolution(text);
    }

    AsyncAddressResolver* job = AsyncAddressResolver::create(text, std::move(families));
    std::vector<sockaddr_storage> results;
    const bool answered = job->start() && waitForAnswer(*job, results);
    // From here on the job may be gone: only the copy is read.
    job->release();
    if (!answered || results.empty()) {
        return failResolution(text);
    }
    // Results come grouped by family in order of preference.
    return writeAddress(results.front(), port, out);
}

} // namespace Utils
