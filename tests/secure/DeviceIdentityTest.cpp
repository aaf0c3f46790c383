#include "secure/DeviceIdentity.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using DeviceIdentity::InterfaceAddress;

// md5sum of exactly these bytes, upper case: the independent answer.
std::string md5sumUpper(const std::string& text)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("in"), text);
    std::string output;
    EXPECT_EQ(TestSupport::runCommand("md5sum '" + dir.file("in") + "' | cut -c1-32 | tr a-f A-F", &output), 0);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// Sources with nothing in them unless a test fills them in.
DeviceIdentity::Sources emptySources(const TestSupport::TempDir& dir, int* interfaceCalls = nullptr)
{
    DeviceIdentity::Sources sources;
    sources.variable = "CORVEL_TEST_MACHINE_ID";
    sources.machineIdPath = dir.file("machine-id");
    sources.interfaces = [interfaceCalls] {
        if (interfaceCalls != nullptr) {
            ++*interfaceCalls;
        }
        return std::vector<InterfaceAddress>{};
    };
    ::unsetenv("CORVEL_TEST_MACHINE_ID");
    return sources;
}

TEST(DeviceIdentityTest, FromTheEnvironmentVariable)
{
    CORVEL_REQUIRE_PROGRAM("md5sum");
    // getDeviceId reads the real sources once per process; this test's
    // process sets the variable before the first call.
    ::setenv("CORVEL_MACHINE_ID", "rack-7 unit 3", 1);
    const char* id = getDeviceId();
    EXPECT_EQ(std::string(id), md5sumUpper("rack-7 unit 3"));
    EXPECT_EQ(std::string(id).size(), 32u);

    // Fixed for the life of the process, same text and same storage.
    ::setenv("CORVEL_MACHINE_ID", "something else", 1);
    initDeviceId();
    EXPECT_EQ(getDeviceId(), id);
    EXPECT_EQ(std::string(getDeviceId()), md5sumUpper("rack-7 unit 3"));
    ::unsetenv("CORVEL_MACHINE_ID");
}

TEST(DeviceIdentityTest, ConcurrentFirstCallsAgree)
{
    ::setenv("CORVEL_MACHINE_ID", "concurrent", 1);
    std::vector<std::thread> threads;
    std::vector<const char*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = getDeviceId(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const char* id : seen) {
        EXPECT_EQ(id, seen[0]);
    }
    EXPECT_EQ(std::string(seen[0]), DeviceIdentity::deviceIdOf("concurrent"));
    ::unsetenv("CORVEL_MACHINE_ID");
}

TEST(DeviceIdentityTest, FromTheMachineIdFileWithoutItsLineEnd)
{
    CORVEL_REQUIRE_PROGRAM("md5sum");
    TestSupport::TempDir dir;
    int interfaceCalls = 0;
    DeviceIdentity::Sources sources = emptySources(dir, &interfaceCalls);
    const std::string digits = "0123456789abcdef0123456789abcdef";
    TestSupport::writeFile(sources.machineIdPath, digits + "\n");
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper(digits));
    TestSupport::writeFile(sources.machineIdPath, digits + "\n\n\n");
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper(digits));
    // Only the first 1023 bytes count.
    TestSupport::writeFile(sources.machineIdPath, std::string(1023, 'm') + "tail");
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper(std::string(1023, 'm')));
    EXPECT_EQ(interfaceCalls, 0);

    // The variable wins over the file; an empty variable does not count.
    ::setenv("CORVEL_TEST_MACHINE_ID", "from-env", 1);
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper("from-env"));
    ::setenv("CORVEL_TEST_MACHINE_ID", "", 1);
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper(std::string(1023, 'm')));
    ::setenv("CORVEL_TEST_MACHINE_ID", std::string(1100, 'e').c_str(), 1);
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), md5sumUpper(std::string(1023, 'e')));
    ::unsetenv("CORVEL_TEST_MACHINE_ID");
}

TEST(DeviceIdentityTest, InterfacePrefixesInOrder)
{
    struct Case
    {
        std::vector<InterfaceAddress> interfaces;
        std::string expected;
    };
    const Case cases[] = {
        {{{"lo", "00:00:00:00:00:01"}, {"bridge0", "AA:00:00:00:00:01"}, {"enp3s0", "BB:00:00:00:00:02"}},
         "AA:00:00:00:00:01"},
        {{{"enp3s0", "BB:00:00:00:00:02"}, {"bridge0", "AA:00:00:00:00:01"}, {"ens5", "CC:00:00:00:00:03"}},
         "CC:00:00:00:00:03"},
        {{{"ens5", ""}, {"ens6", "DD:00:00:00:00:04"}}, "DD:00:00:00:00:04"},
        {{{"ens5", ""}, {"enp1s0", "EE:00:00:00:00:05"}}, "EE:00:00:00:00:05"},
        {{{"eth0", "FF:00:00:00:00:06"}, {"wlan0", "11:00:00:00:00:07"}}, ""},
        {{{"en", "22:00:00:00:00:08"}, {"en0", "33:00:00:00:00:09"}}, "22:00:00:00:00:08"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceIdentity::interfaceIdentity(c.interfaces), c.expected);
    }

    TestSupport::TempDir dir;
    DeviceIdentity::Sources sources = emptySources(dir);
    sources.interfaces = [] {
        return std::vector<InterfaceAddress>{{"lo", ""}, {"bridge0", "AA:00:00:00:00:01"}, {"enp3s0", "BB:00"}};
    };
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), DeviceIdentity::deviceIdOf("AA:00:00:00:00:01"));
}

TEST(DeviceIdentityTest, NoIdentityLogsFatalAndGivesEmpty)
{
    TestSupport::TempDir dir;
    CapturingLogger logger;
    DeviceIdentity::Sources sources = emptySources(dir);
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), "");
    EXPECT_EQ(logger.count(ILogger::Level::fatal, "Sys", "cannot obtain machine ID"), 1u);
    // An empty machine-id file counts as none.
    TestSupport::writeFile(sources.machineIdPath, "\n");
    EXPECT_EQ(DeviceIdentity::computeDeviceId(sources), "");
    EXPECT_EQ(DeviceIdentity::deviceIdOf(""), "");
}

TEST(DeviceIdentityTest, HostInterfacesCarryWellFormedAddresses)
{
    // Whatever this host has: loopback is there without an address, and
    // every address is six upper-case hex pairs.
    bool sawLoopback = false;
    for (const InterfaceAddress& item : DeviceIdentity::hostInterfaces()) {
        EXPECT_FALSE(item.name.empty());
        if (item.name == "lo") {
            sawLoopback = true;
            EXPECT_EQ(item.hardwareAddress, "");
        }
        if (!item.hardwareAddress.empty()) {
            ASSERT_EQ(item.hardwareAddress.size(), 17u) << item.name;
            for (size_t i = 0; i < 17; ++i) {
                const char c = item.hardwareAddress[i];
                if (i % 3 == 2) {
                    EXPECT_EQ(c, ':');
                } else {
                    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << item.hardwareAddress;
                }
            }
        }
    }
    EXPECT_TRUE(sawLoopback);
}

} // namespace
