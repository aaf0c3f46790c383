#include "runtime/Platform.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace
{

// Every test runs in a process of its own (one ctest entry per test), so the
// first PlatformInitialize of a test is the first of its process.

TEST(PlatformTest, FirstInitializeReadsDeviceNamesLaterOnesDoNot)
{
    ::setenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME", "hw:1,0", 1);
    ::setenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", "", 1);
    ::setenv("CORVEL_PLATFORM_USE_FILE_SECRETS", "no", 1);
    EXPECT_EQ(PlatformGetInitCount(), 0);
    EXPECT_TRUE(PlatformInitialize());
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "hw:1,0");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "");
    EXPECT_FALSE(PlatformUsesFileSecrets());

    // A second call re-reads the flags but leaves the device names alone,
    // even after the count fell back to 0.
    ::setenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME", "plughw:2", 1);
    ::unsetenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
    ::setenv("CORVEL_PLATFORM_USE_FILE_SECRETS", "yes", 1);
    ::setenv("CORVEL_PLATFORM_DEBUG_ON_ABORT", "1", 1);
    EXPECT_TRUE(PlatformInitialize());
    EXPECT_EQ(PlatformGetInitCount(), 2);
    EXPECT_TRUE(PlatformUsesFileSecrets());
    EXPECT_TRUE(PlatformIsDebugOnAbort());
    PlatformDeinitialize();
    PlatformDeinitialize();
    PlatformDeinitialize();
    EXPECT_EQ(PlatformGetInitCount(), 0);
    EXPECT_TRUE(PlatformInitialize());
    EXPECT_EQ(PlatformGetInitCount(), 1);
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "hw:1,0");
    EXPECT_STREQ(PlatformGetAlsaOutputDeviceName(), "");

    for (const char* name : {"CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME", "CORVEL_PLATFORM_USE_FILE_SECRETS",
                             "CORVEL_PLATFORM_DEBUG_ON_ABORT"}) {
        ::unsetenv(name);
    }
}

// A name cut short would open another device, or none: a plugin's arguments
// (a path among them) easily pass 63 characters.
TEST(PlatformTest, DeviceNamesDefaultAndAreKeptWhole)
{
    const std::string longName = "plug:'file:FILE=/var/lib/corvelquendd/recordings/console-7/capture.raw,FORMAT=raw'";
    ASSERT_GT(longName.size(), 63u);
    ::unsetenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    ::setenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", longName.c_str(), 1);
    PlatformInitialize();
    EXPECT_STREQ(PlatformGetAlsaInputDeviceName(), "default");
    EXPECT_EQ(std::string(PlatformGetAlsaOutputDeviceName()), longName);
    ::unsetenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
}

TEST(PlatformTest, FirstInitializeIgnoresSigpipe)
{
    struct sigaction before = {};
    ::sigaction(SIGPIPE, nullptr, &before);
    EXPECT_EQ(before.sa_handler, SIG_DFL);
    PlatformInitialize();
    struct sigaction after = {};
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST(PlatformTest, OnlyTheAudioCodesChangeAnything)
{
    PlatformInitialize();
    EXPECT_TRUE(PlatformIsAudioAvailable());
    PlatformNotifyChange("CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
    EXPECT_FALSE(PlatformIsAudioAvailable());
    for (const char* code : std::initializer_list<const char*>{"CORVEL_PLATFORM_CHANGE_APP_ACTIVATED", "CORVEL_PLATFORM_CHANGE_APP_RESUMED",
                             "CORVEL_PLATFORM_CHANGE_APP_NETWORK_STATE_ON", "CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM",
                             "corvel_platform_change_app_audio_system_online", "", nullptr}) {
        PlatformNotifyChange(code);
        EXPECT_FALSE(PlatformIsAudioAvailable()) << (code ? code : "(null)");
    }
    PlatformNotifyChange("CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
    EXPECT_TRUE(PlatformIsAudioAvailable());
    PlatformNotifyChange("CORVEL_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON");
    EXPECT_TRUE(PlatformIsAudioAvailable());

    // Every call of PlatformInitialize makes audio available again.
    PlatformNotifyChange("CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
    PlatformInitialize();
    EXPECT_TRUE(PlatformIsAudioAvailable());
}

// A thread running a queue's task on the queue's behalf writes its log
// lines under the queue's name; its own comes back after, and the kernel's
// name never changes.
TEST(PlatformTest, ALentThreadNameShowsInLogNamesOnlyWhileLent)
{
    auto forLogs = [] {
        char name[16];
        PlatformGetThreadName(name, sizeof(name));
        return std::string(name);
    };
    auto kernel = [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return std::string(name);
    };
    PlatformSetThreadName("HRT");
    {
        PlatformLendThreadName outer("engineMainQ");
        EXPECT_EQ("engineMainQ", forLogs());
        {
            PlatformLendThreadName inner("aVeryLongQueueNameIndeed");
            EXPECT_EQ("aVeryLongQueueN", forLogs()) << "cut as the kernel cuts";
        }
        EXPECT_EQ("engineMainQ", forLogs());
        EXPECT_EQ("HRT", kernel());
    }
    EXPECT_EQ("HRT", forLogs());

    // A rename during the loan is what the thread is called after it.
    {
        PlatformLendThreadName lent("engineMainQ");
        PlatformSetThreadName("renamed");
    }
    EXPECT_EQ("renamed", forLogs());
}

TEST(PlatformDeathTest, AbortEndsTheProcessOrTrapsForADebugger)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("CORVEL_PLATFORM_DEBUG_ON_ABORT");
            PlatformInitialize();
            PlatformAbort();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            ::setenv("CORVEL_PLATFORM_DEBUG_ON_ABORT", "T", 1);
            PlatformInitialize();
            PlatformAbort();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
    // With a debugger that lets the process go on (here: a handler standing
    // in for it) the trap returns to the caller.
    EXPECT_EXIT(
        {
            ::setenv("CORVEL_PLATFORM_DEBUG_ON_ABORT", "y", 1);
            PlatformInitialize();
            std::signal(SIGTRAP, [](int) {});
            PlatformAbort();
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
