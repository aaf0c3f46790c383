/*
 * Checks the small process helpers: environment readers, strict number parsers, thread names and
 * process queries. The boolean and number tests each walk a table of inputs in a loop, so a new
 * case is one more row. The environment is shared by the whole process, so the tests set or unset
 * their variable before reading it and unset it when done. Thread names are checked both through
 * the kernel's own record and through the platform call.
 */
#include "runtime/Platform.hpp"
#include "runtime/utils/Env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

// Reads the calling thread's name the way `ps` and the kernel see it.
std::string kernelThreadName()
{
    // The kernel thread id picks the calling thread's entry; the process id would give the main
    // thread's name whichever thread asks.
    std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string name;
    // getline drops the newline the kernel puts after the name, so callers compare bare text.
    std::getline(comm, name);
    return name;
}

// Where a value is set, the default is the opposite of the expected result, so a reader that
// wrongly fell back to the default would fail the row.
struct EnvBoolCase
{
    const char* value; // null: unset
    bool defaultValue;
    bool expected;
};

TEST(EnvTest, BoolReadsFirstCharacterAndDefaults)
{
    // A variable set to empty text is false, not the default, and a leading blank is not skipped,
    // so " Y" is false too.
    const EnvBoolCase cases[] = {
        {"Y", false, true},    {"yes", false, true},  {"True", false, true}, {"t", false, true},
        {"1", false, true},    {"no", true, false},   {"0", true, false},    {"off", true, false},
        {"", true, false},     {" Y", true, false},   {nullptr, true, true}, {nullptr, false, false},
    };
    for (const auto& c : cases) {
        // Null has to unset the variable: setting it to "" would test the empty value, which
        // ignores the default.
        if (c.value != nullptr) {
            ::setenv("CORVEL_TEST_BOOL", c.value, 1);
        } else {
            ::unsetenv("CORVEL_TEST_BOOL");
        }
        EXPECT_EQ(Utils::getEnvBool("CORVEL_TEST_BOOL", c.defaultValue), c.expected)
            << "value '" << (c.value ? c.value : "(unset)") << "' default " << c.defaultValue;
    }
    ::unsetenv("CORVEL_TEST_BOOL");
}

TEST(EnvTest, IntStringAndRawReaders)
{
    ::unsetenv("CORVEL_TEST_ENV");
    EXPECT_EQ(Utils::getEnvInt("CORVEL_TEST_ENV", 5), 5);
    // A null default is allowed and reads as empty text.
    EXPECT_EQ(Utils::getEnvString("CORVEL_TEST_ENV", nullptr), "");
    EXPECT_EQ(Utils::getEnvString("CORVEL_TEST_ENV", "dflt"), "dflt");
    char buffer[8] = "xxxxxxx";
    EXPECT_FALSE(Utils::getEnv("CORVEL_TEST_ENV", buffer, sizeof(buffer)));

    // The whole value must be a number: "12x" yields the default 5, not 12.
    ASSERT_EQ(Utils::setEnv("CORVEL_TEST_ENV", "12x"), 0);
    EXPECT_EQ(Utils::getEnvInt("CORVEL_TEST_ENV", 5), 5);
    ASSERT_EQ(Utils::setEnv("CORVEL_TEST_ENV", "-7"), 0);
    EXPECT_EQ(Utils::getEnvInt("CORVEL_TEST_ENV", 5), -7);
    // Set but empty: the integer reader falls back to 5, while the string reader returns the empty
    // value and not "dflt".
    ASSERT_EQ(Utils::setEnv("CORVEL_TEST_ENV", ""), 0);
    EXPECT_EQ(Utils::getEnvInt("CORVEL_TEST_ENV", 5), 5);
    EXPECT_EQ(Utils::getEnvString("CORVEL_TEST_ENV", "dflt"), "");

    ASSERT_EQ(Utils::setEnv("CORVEL_TEST_ENV", "0123456789"), 0);
    // Ten characters meet an 8-byte buffer, so seven and the terminator are kept. True means that
    // the variable is set, not that it fitted.
    EXPECT_TRUE(Utils::getEnv("CORVEL_TEST_ENV", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "0123456");
    // With no buffer the call only asks whether the variable exists.
    EXPECT_TRUE(Utils::getEnv("CORVEL_TEST_ENV", nullptr, 0));
    ::unsetenv("CORVEL_TEST_ENV");
}

struct Int32Case
{
    const char* text;
    bool ok;
    int32_t value;
};

TEST(NumberTest, ParseInt32Table)
{
    // Leading blanks and a plus sign are accepted, trailing blanks are not. Both limits parse and
    // one step past either is refused; the twenty nines overflow even 64 bits.
    const Int32Case cases[] = {
        {"0", true, 0},
        {"+12", true, 12},
        {"  -42", true, -42},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        // 777 is no row's value, so finding it afterwards proves that a failed parse left the
        // output alone.
        int32_t out = 777;
        EXPECT_EQ(Utils::parseInt32(c.text, &out), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(out, c.ok ? c.value : 777) << "'" << c.text << "' out written on failure";
    }
    int32_t out = 0;
    EXPECT_FALSE(Utils::parseInt32(nullptr, &out));
    EXPECT_FALSE(Utils::parseInt32("1", nullptr));
    EXPECT_EQ(Utils::toInt("12abc", -3), -3);
    EXPECT_EQ(Utils::toInt("12", -3), 12);
}

struct UInt32Case
{
    const char* text;
    bool ok;
    uint32_t value;
};

TEST(NumberTest, ParseUInt32Table)
{
    // A minus sign is refused even for "-0". The last number is ten times 2^64, which would wrap
    // to 0 in 64 bits and pass for a valid result if overflow went unnoticed.
    const UInt32Case cases[] = {
        {"0", true, 0},
        {"4294967295", true, UINT32_MAX},
        {"\t\n 17", true, 17},
        {"+5", true, 5},
        {"4294967296", false, 0},
        {" -5", false, 0},
        {"-0", false, 0},
        {"5-", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"184467440737095516160", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t out = 777;
        EXPECT_EQ(Utils::parseUInt32(c.text, &out), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(out, c.ok ? c.value : 777u) << "'" << c.text << "'";
    }
    uint32_t out = 0;
    EXPECT_FALSE(Utils::parseUInt32(nullptr, &out));
    EXPECT_FALSE(Utils::parseUInt32("1", nullptr));
    EXPECT_EQ(Utils::toUInt("x", 9u), 9u);
    EXPECT_EQ(Utils::toUInt("10", 9u), 10u);
}

TEST(ThreadNameTest, SetAndReadBackFromKernel)
{
    // A thread of its own takes the renames, so the test runner's thread keeps its name.
    std::thread worker([] {
        PlatformSetThreadName("engineMainQ");
        EXPECT_EQ(kernelThreadName(), "engineMainQ");
        char buffer[32];
        PlatformGetThreadName(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, "engineMainQ");

        // Names over 15 characters are cut, not refused.
        PlatformSetThreadName("apiNotificationQ");
        // The name has 16 characters; Linux keeps 15 and a terminator, so the final Q is lost.
        EXPECT_EQ(kernelThreadName(), "apiNotification");
        PlatformSetThreadName("sigListener:someSemaphore");
        EXPECT_EQ(kernelThreadName(), "sigListener:som");

        // A small buffer gets a terminated prefix; the rest is zero-filled.
        char small[5];
        // Filling with 'x' first shows that the terminator after "sigL" comes from the call.
        std::memset(small, 'x', sizeof(small));
        PlatformGetThreadName(small, sizeof(small));
        EXPECT_STREQ(small, "sigL");

        // A null name clears the current one.
        PlatformSetThreadName(nullptr);
        EXPECT_EQ(kernelThreadName(), "");
    });
    worker.join();
}

TEST(ProcessTest, Queries)
{
    EXPECT_EQ(Utils::getPid(), static_cast<int>(::getpid()));
    EXPECT_EQ(Utils::isRoot(), ::getuid() == 0);
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
    // terminated even if the name is cut.
    EXPECT_EQ(Utils::getHostName(), host);
    EXPECT_GE(Utils::maxOpenFiles(), 1u);
    EXPECT_GE(Utils::cpuCount(), 1);
    // Starting from 9 each, an untouched output would make the sum below non-zero.
    int major = 9, minor = 9, patch = 9;
    EXPECT_EQ(Utils::getOsVersion(&major, &minor, &patch), 0);
    EXPECT_EQ(major + minor + patch, 0);
    EXPECT_FALSE(Utils::isBeingDebugged());
    EXPECT_EQ(Utils::prepareWorkerThread(), 0);
    // Set right before the read, since other library calls may change errno.
    errno = EAGAIN;
    EXPECT_EQ(Utils::lastErrno(), EAGAIN);
}

} // namespace
