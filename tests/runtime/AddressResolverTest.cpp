// Address texts to socket addresses: literals without a lookup thread, the
// lookup's family grouping as a pure function, and real lookups through the
// C library inside a private mount (and network) namespace whose
// /etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf the test writes:
// a hosts entry, a long name, a name server that never answers and one
// that refuses.
#include "runtime/AsyncAddressResolver.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/runtime/Sandbox.hpp"
#include "tests/runtime/SocketTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using SocketTestSupport::addressText;

uint16_t portOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
}

struct LiteralRow
{
    const char* text;
    int port;
    int wantFamily;
    int length;
    const char* address;
};

TEST(SockAddrFromText, LiteralsConvertWithoutALookup)
{
    const std::vector<LiteralRow> rows = {
        {"239.1.2.3", 5000, 0, 16, "239.1.2.3"},
        {"10.0.0.1", 0, AF_INET6, 16, "10.0.0.1"},  // the wanted family filters lookups only
        {"::1", 5000, AF_INET, 28, "::1"},
        {"2001:db8::1", 65535, 0, 28, "2001:db8::1"},
        {"ff02::1", 1, AF_INET6, 28, "ff02::1"},
    };
    const uint64_t jobsBefore = AsyncAddressResolver::createdCount();
    for (const LiteralRow& row : rows) {
        sockaddr_storage out;
        std::memset(&out, 0xAB, sizeof(out));
        ASSERT_EQ(Utils::sockAddrFromText(row.text, row.port, &out, row.wantFamily), row.length) << row.text;
        EXPECT_EQ(out.ss_family, row.length == 16 ? AF_INET : AF_INET6) << row.text;
        EXPECT_EQ(addressText(out), row.address);
        EXPECT_EQ(portOf(out), htons(static_cast<uint16_t>(row.port))) << row.text;
        if (row.length == 28) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&out);
            EXPECT_EQ(v6->sin6_flowinfo, 0u);
            EXPECT_EQ(v6->sin6_scope_id, 0u);
        } else {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&out);
            for (uint8_t byte : v4->sin_zero) {
                EXPECT_EQ(byte, 0) << row.text;
            }
        }
        // Nothing is written past the address's own length.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
        for (size_t i = static_cast<size_t>(row.length); i < sizeof(out); ++i) {
            ASSERT_EQ(bytes[i], 0xAB) << row.text << " byte " << i;
        }
    }
    EXPECT_EQ(AsyncAddressResolver::createdCount(), jobsBefore);
}

TEST(SockAddrFromText, RefusedWithoutALookup)
{
    CapturingLogger log;
    const uint64_t jobsBefore = AsyncAddressResolver::createdCount();
    sockaddr_storage out;
    std::memset(&out, 0xAB, sizeof(out));
    const sockaddr_storage untouched = out;
    const std::string tooLong(254, 'a');

    EXPECT_EQ(Utils::sockAddrFromText("", 80, &out, 0), -1);
    EXPECT_EQ(Utils::sockAddrFromText(nullptr, 80, &out, 0), -1);
    EXPECT_EQ(Utils::sockAddrFromText(tooLong.c_str(), 80, &out, 0), -1);
    EXPECT_EQ(Utils::sockAddrFromText("host.example", 80, &out, AF_UNIX), -1);
    EXPECT_EQ(Utils::sockAddrFromText("192.0.2.1", 70000, &out, 0), -1);
    EXPECT_EQ(Utils::sockAddrFromText("192.0.2.1", -1, &out, 0), -1);
    EXPECT_EQ(Utils::sockAddrFromText("192.0.2.1", 80, nullptr, 0), -1);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);
    EXPECT_EQ(AsyncAddressResolver::createdCount(), jobsBefore);

    EXPECT_EQ(log.texts(ILogger::Level::error, "IP"),
              (std::vector<std::string>{"failed to resolve address ''", "failed to resolve address ''",
                                        "failed to resolve address '" + tooLong + "'",
                                        "failed to resolve address 'host.example'",
                                        "failed to resolve address '192.0.2.1'",
                                        "failed to resolve address '192.0.2.1'",
                                        "failed to resolve address '192.0.2.1'"}));
}

// A hand-made lookup answer: IPv6 a, IPv4 b, IPv6 c, IPv4 d, one entry of
// another family and one IPv4 entry whose address is cut short.
class CollectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        add(AF_INET6, "2001:db8::a");
        add(AF_INET, "192.0.2.11");
        add(AF_INET6, "2001:db8::c");
        add(AF_INET, "192.0.2.13");
        add(AF_UNIX, "");
        add(AF_INET, "192.0.2.99");
        _entries.back().ai_addrlen = sizeof(sockaddr_in) - 1;
        for (size_t i = 0; i + 1 < _entries.size(); ++i) {
            _entries[i].ai_next = &_entries[i + 1];
        }
    }

    void add(int family, const char* text)
    {
        sockaddr_storage& address = _addresses[_entries.size()];
        std::memset(&address, 0, sizeof(address));
        address.ss_family = static_cast<sa_family_t>(family);
        addrinfo entry{};
        entry.ai_family = family;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
        if (family == AF_INET) {
            ::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
            entry.ai_addrlen = sizeof(sockaddr_in);
        } else if (family == AF_INET6) {
            ::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
            entry.ai_addrlen = sizeof(sockaddr_in6);
        } else {
            entry.ai_addrlen = sizeof(sa_family_t);
        }
        _entries.push_back(entry);
    }

    std::vector<std::string> collected(const std::vector<int32_t>& families)
    {
        std::vector<std::string> texts;
        for (const sockaddr_storage& record : AsyncAddressResolver::collect(&_entries[0], families)) {
            texts.push_back(addressText(record));
        }
        return texts;
    }

    sockaddr_storage _addresses[8];
    std::vector<addrinfo> _entries;
};

TEST_F(CollectTest, ResultsAreGroupedByFamilyInPreferenceOrder)
{
    using Texts = std::vector<std::string>;
    // Policy 46: IPv4 first, whatever order the lookup answered in.
    EXPECT_EQ(collected({AF_INET, AF_INET6}), (Texts{"192.0.2.11", "192.0.2.13", "2001:db8::a", "2001:db8::c"}));
    // Policy 64: IPv6 first.
    EXPECT_EQ(collected({AF_INET6, AF_INET}), (Texts{"2001:db8::a", "2001:db8::c", "192.0.2.11", "192.0.2.13"}));
    EXPECT_EQ(collected({AF_INET6}), (Texts{"2001:db8::a", "2001:db8::c"}));
    EXPECT_EQ(collected({AF_UNIX}), Texts{});
    EXPECT_EQ(collected({}), Texts{});
    EXPECT_TRUE(AsyncAddressResolver::collect(nullptr, {AF_INET}).empty());

    // Each record is zeroed past the address it holds.
    const std::vector<sockaddr_storage> records = AsyncAddressResolver::collect(&_entries[0], {AF_INET});
    ASSERT_EQ(records.size(), 2u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&records[0]);
    for (size_t i = sizeof(sockaddr_in); i < sizeof(sockaddr_storage); ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
}

// ---------------------------------------------------------------------------

// Waits (in a sandbox child) until every job of the child is freed.
bool allJobsFreed(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (AsyncAddressResolver::liveCount() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string resolveLine(const std::string& key, const std::string& name, int wantFamily)
{
    sockaddr_storage out{};
    const int length = Utils::sockAddrFromText(name.c_str(), 7443, &out, wantFamily);
    std::string line = key + "=" + std::to_string(length);
    if (length > 0) {
        line += " " + addressText(out) + " " + std::to_string(ntohs(portOf(out)));
    }
    return line;
}

// A job driven the way the relay link drives it: its own families list.
std::string jobLine(const std::string& key, const std::string& name, std::vector<int32_t> families)
{
    AsyncAddressResolver* job = AsyncAddressResolver::create(name, std::move(families));
    std::vector<sockaddr_storage> results;
    AsyncAddressResolver::State state = AsyncAddressResolver::State::failed;
    if (job->start()) {
        for (int i = 0; i < 500; ++i) {
            state = job->snapshot(&results);
            if (state != AsyncAddressResolver::State::pending) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    job->release();
    std::string line = key + "=" + std::to_string(static_cast<int>(state));
    for (const sockaddr_storage& record : results) {
        line += " " + addressText(record);
    }
    return line;
}

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest DNS name.
std::string longName(char last)
{
    const std::string label(63, 'l');
    return label + "." + label + "." + label + "." + std::string(60, 'z') + last;
}

TEST(AddressResolution, NamesFromHostsEntries)
{
    CORVEL_REQUIRE_SANDBOX();
    const std::string longA = longName('a');
    const std::string longB = longName('b');
    ASSERT_EQ(longA.size(), 253u);
    Sandbox::Options options;
    options.isolation = Sandbox::kMount;
    options.files = {
        {"hosts: files\n", "/etc/nsswitch.conf"},
        {"127.0.0.1 localhost\n"
         "::1 localhost\n"
         "2001:db8::20 both.corvel.test\n"
         "192.0.2.20 both.corvel.test\n"
         "2001:db8::30 v6only.corvel.test\n"
         "192.0.2.40 " + longA + "\n"
         "192.0.2.41 " + longB + "\n"
         // What a lookup of only the first 45 characters would find.
         "192.0.2.99 " + longA.substr(0, 45) + "\n",
         "/etc/hosts"},
    };
    const Sandbox::Outcome outcome = Sandbox::run(options, [&] {
        CapturingLogger log;
        std::vector<std::string> out = {
            resolveLine("both", "both.corvel.test", 0),
            resolveLine("both6", "both.corvel.test", AF_INET6),
            resolveLine("both4", "both.corvel.test", AF_INET),
            resolveLine("v6only", "v6only.corvel.test", 0),
            resolveLine("v6onlyAs4", "v6only.corvel.test", AF_INET),
            resolveLine("localhost4", "localhost", AF_INET),
            resolveLine("longA", longA, 0),
            resolveLine("longB", longB, 0),
            resolveLine("missing", "missing.corvel.test", 0),
            jobLine("job46", "both.corvel.test", {AF_INET, AF_INET6}),
            jobLine("job64", "both.corvel.test", {AF_INET6, AF_INET}),
            jobLine("jobMissing", "missing.corvel.test", {AF_INET, AF_INET6}),
        };
        for (const std::string& text : log.texts(ILogger::Level::error, "IP")) {
            out.push_back("log." + std::to_string(out.size()) + "=" + text);
        }
        out.push_back("freed=" + std::to_string(allJobsFreed(std::chrono::seconds(30))));
        return out;
    });
    ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << outcome.raw;
    const auto& v = outcome.values;
    // IPv4 is preferred when any family will do, though the hosts file (and
    // so the lookup) names the IPv6 address first.
    EXPECT_EQ(v.at("both"), "16 192.0.2.20 7443");
    EXPECT_EQ(v.at("both6"), "28 2001:db8::20 7443");
    EXPECT_EQ(v.at("both4"), "16 192.0.2.20 7443");
    EXPECT_EQ(v.at("v6only"), "28 2001:db8::30 7443");
    EXPECT_EQ(v.at("v6onlyAs4"), "-1");
    EXPECT_EQ(v.at("localhost4"), "16 127.0.0.1 7443");
    // The whole 253-character name is looked up, not a prefix of it.
    EXPECT_EQ(v.at("longA"), "16 192.0.2.40 7443");
    EXPECT_EQ(v.at("longB"), "16 192.0.2.41 7443");
    EXPECT_EQ(v.at("missing"), "-1");
    EXPECT_EQ(v.at("job46"), "1 192.0.2.20 2001:db8::20");
    EXPECT_EQ(v.at("job64"), "1 2001:db8::20 192.0.2.20");
    EXPECT_EQ(v.at("jobMissing"), "2");
    EXPECT_EQ(v.at("log.12"), "failed to resolve address 'v6only.corvel.test'");
    EXPECT_EQ(v.at("log.13"), "failed to resolve address 'missing.corvel.test'");
    EXPECT_EQ(v.count("log.14"), 0u) << outcome.raw;
    EXPECT_EQ(v.at("freed"), "1");
}

// A namespace whose only name server is on its own loopback (nothing in its
// hosts file but localhost): the tests decide whether it answers.
Sandbox::Options loopbackNameServer()
{
    Sandbox::Options options;
    options.isolation = Sandbox::kNetwork | Sandbox::kMount;
    options.setupCommands = {"ip link set lo up"};
    options.files = {
        {"hosts: files dns\n", "/etc/nsswitch.conf"},
        {"127.0.0.1 localhost\n", "/etc/hosts"},
        {"nameserver 127.0.0.1\noptions timeout:5 attempts:1\n", "/etc/resolv.conf"},
    };
    return options;
}

// A name server on the namespace's loopback that reads queries and never
// answers: the caller gives up after its polling bound while the lookup is
// still running, and the lookup frees the job when it ends on its own.
TEST(AddressResolution, HangingLookupIsAbandonedAndFreedLater)
{
    CORVEL_REQUIRE_SANDBOX();
    CORVEL_REQUIRE_PROGRAM("ip");
    const Sandbox::Options options = loopbackNameServer();
    const Sandbox::Outcome outcome = Sandbox::run(options, [] {
        CapturingLogger log;
        std::vector<std::string> out;
        const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return std::vector<std::string>{"error=cannot bind the silent name server"};
        }
        const auto start = std::chrono::steady_clock::now();
        out.push_back(resolveLine("result", "hang.corvel.test", 0));
        const auto waited = std::chrono::steady_clock::now() - start;
        out.push_back("waitedMs=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        // The lookup is still waiting for its answer.
        out.push_back("liveAtReturn=" + std::to_string(AsyncAddressResolver::liveCount()));
        pollfd entry{server, POLLIN, 0};
        out.push_back("queried=" + std::to_string(::poll(&entry, 1, 0) == 1));
        out.push_back("freed=" + std::to_string(allJobsFreed(std::chrono::seconds(60))));
        for (const std::string& text : log.texts(ILogger::Level::error, "IP")) {
            out.push_back("log=" + text);
        }
        ::close(server);
        return out;
    });
    ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << outcome.raw;
    const auto& v = outcome.values;
    EXPECT_EQ(v.count("error"), 0u) << outcome.raw;
    EXPECT_EQ(v.at("result"), "-1");
    EXPECT_EQ(v.at("queried"), "1");
    EXPECT_EQ(v.at("liveAtReturn"), "1");
    // 250 pauses of 10 ms at the least.
    EXPECT_GE(std::stol(v.at("waitedMs")), 2400);
    EXPECT_EQ(v.at("freed"), "1");
    EXPECT_EQ(v.at("log"), "failed to resolve address 'hang.corvel.test'");
}

// A name server that refuses (nothing listens on its port): the lookup
// fails at once, and so does the caller, well inside its polling bound.
TEST(AddressResolution, FailedLookupReturnsAtOnce)
{
    CORVEL_REQUIRE_SANDBOX();
    CORVEL_REQUIRE_PROGRAM("ip");
    const Sandbox::Options options = loopbackNameServer();
    const Sandbox::Outcome outcome = Sandbox::run(options, [] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> out = {resolveLine("result", "nowhere.corvel.test", 0)};
        const auto waited = std::chrono::steady_clock::now() - start;
        out.push_back("waitedMs=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        out.push_back("freed=" + std::to_string(allJobsFreed(std::chrono::seconds(30))));
        return out;
    });
    ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << outcome.raw;
    EXPECT_EQ(outcome.values.at("result"), "-1");
    // Far below the 2.5 s a hanging lookup costs.
    EXPECT_LT(std::stol(outcome.values.at("waitedMs")), 2000);
    EXPECT_EQ(outcome.values.at("freed"), "1");
}

} // namespace
