#include "runtime/CpuLoad.hpp"
#include "runtime/ProcessMonitor.hpp"

#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using Sys::CpuLoad;
using Sys::ProcessMonitor;
using TimerTestSupport::waitUntil;

namespace
{

using Counters = CpuLoad::Counters;

// A /proc/stat-like text whose aggregate line carries `counters`, with the
// per-processor and other lines a real file has around it.
std::string statText(const Counters& counters)
{
    std::string text = "cpu ";
    for (uint64_t value : counters) {
        text += " " + std::to_string(value);
    }
    text += "\ncpu0 1 1 1 1 1 1 1 1 1 1\ncpu1 2 2 2 2 2 2 2 2 2 2\nintr 12345 0 0 0\nctxt 999\nbtime 1700000000\n";
    return text;
}

// Writes the file whole in one rename, so a monitor reading it at the same
// moment never sees a half-written file (which reads as all zeros).
void writeStat(const std::string& path, const Counters& counters)
{
    const std::string scratch = path + ".new";
    std::ofstream(scratch) << statText(counters);
    std::filesystem::rename(scratch, path);
}

struct ParseCase
{
    const char* name;
    std::string text;
    Counters expected;
};

TEST(CpuLoadTest, ParsesTheAggregateCpuLine)
{
    const std::string longLine = "intr " + std::string(3000, '7') + "\n";
    const ParseCase cases[] = {
        {"real layout", statText({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"per-processor lines only", "cpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3\n", {}},
        {"missing tokens read 0", "cpu 5 6\n", {5, 6, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tabs and runs of spaces", "cpu\t 1  2\t3 4 5 6 7 8 9 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"token that is no number", "cpu x 7 -3 +4 8z\n", {0, 7, 0, 0, 8, 0, 0, 0, 0, 0}},
        {"token over 64 bits", "cpu 99999999999999999999999 18446744073709551615\n", {0, 18446744073709551615u}},
        {"eleventh token ignored", "cpu 1 2 3 4 5 6 7 8 9 10 11\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"first aggregate line wins", "cpu 1\ncpu 2\n", {1}},
        {"cpu in a later token", "intr cpu 1 2\n", {}},
        {"prefix of cpu", "cp 1 2\ncpux 3 4\n", {}},
        {"after a line longer than one read", longLine + "cpu 4 5\n", {4, 5}},
        {"empty", "", {}},
        {"no line end", "cpu 3", {3}},
    };
    for (const ParseCase& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(CpuLoad::parseStat(test.text), test.expected);
    }
}

// The file reader and the text parser agree, and a missing file reads as
// all zeros.
TEST(CpuLoadTest, ReadsAPreparedStatFile)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("stat");
    const std::string longLine = "intr " + std::string(3000, '7') + "\n";
    std::ofstream(path) << longLine << statText({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(CpuLoad::readStat(path), (Counters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(CpuLoad::readStat(dir.file("missing")), Counters{});
}

// Two readings 30 user, 10 system and 60 idle ticks apart give 40.00; a
// smoothed value of 20.00 moves to 24.00.
TEST(CpuLoadTest, LoadAndSmoothingFromAPreparedStatFile)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("stat");
    CpuLoad cpu(path);
    EXPECT_EQ(cpu.load(), 0.0);
    EXPECT_EQ(cpu.smoothedLoad(), 0.0);

    writeStat(path, {1000, 5, 500, 8000, 7, 1, 1, 0, 0, 0});
    cpu.sample();
    EXPECT_EQ(cpu.load(), 0.0);  // one reading is no interval yet

    cpu.setLoad(20.0);  // seeds the smoothing at 20
    writeStat(path, {1030, 5, 510, 8060, 7, 1, 1, 0, 0, 0});
    cpu.sample();
    EXPECT_DOUBLE_EQ(cpu.load(), 40.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 24.0);

    // Same tick: no interval, nothing changes.
    cpu.sample();
    EXPECT_DOUBLE_EQ(cpu.load(), 40.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 24.0);
}

struct DeltaCase
{
    const char* name;
    Counters delta;
    double expected;
};

// Guest time is counted by the kernel inside user (and guest_nice inside
// system) time; it comes out of the busy time, unless it exceeds it.
TEST(CpuLoadTest, TakesGuestTimeOutOfUserAndSystemTime)
{
    const DeltaCase cases[] = {
        {"guest inside user", {50, 0, 0, 50, 0, 0, 0, 0, 20, 0}, 37.5},  // 30 of 80
        {"guest over user", {10, 0, 0, 90, 0, 0, 0, 0, 20, 0}, 10.0},    // 10 of 100
        {"guest_nice inside system", {0, 0, 40, 60, 0, 0, 0, 0, 0, 20}, 25.0},
        {"guest_nice over system", {0, 0, 10, 90, 0, 0, 0, 0, 0, 30}, 10.0},
        {"nice, irq, softirq, steal busy", {0, 10, 0, 60, 0, 10, 10, 10, 0, 0}, 40.0},
        {"iowait idle", {25, 0, 0, 25, 50, 0, 0, 0, 0, 0}, 25.0},
        {"all idle", {0, 0, 0, 100, 0, 0, 0, 0, 0, 0}, 0.0},
        {"thirds", {1, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 33.33},
        {"two thirds", {2, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 66.67},
    };
    const Counters base = {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000};
    for (const DeltaCase& test : cases) {
        SCOPED_TRACE(test.name);
        CpuLoad cpu("/nonexistent");
        cpu.addReading(base);
        Counters next = base;
        for (size_t i = 0; i < next.size(); ++i) {
            next[i] += test.delta[i];
        }
        cpu.addReading(next);
        EXPECT_DOUBLE_EQ(cpu.load(), test.expected);
        EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), test.expected);  // first value seeds it
    }
}

TEST(CpuLoadTest, RoundsToTwoDecimalsAndCapsAt100)
{
    struct Case
    {
        double in;
        double load;
    };
    const Case cases[] = {
        {33.3333, 33.33}, {100.4, 100.0}, {250.0, 100.0}, {0.125, 0.13}, {99.996, 100.0}, {0.004, 0.0}, {0.0, 0.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.in);
        CpuLoad cpu("/nonexistent");
        cpu.setLoad(test.in);
        EXPECT_DOUBLE_EQ(cpu.load(), test.load);
    }

    // Values that are no percentage are ignored.
    CpuLoad cpu("/nonexistent");
    cpu.setLoad(50.0);
    for (double bad : {-0.01, -100.0, std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        cpu.setLoad(bad);
    }
    EXPECT_DOUBLE_EQ(cpu.load(), 50.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 50.0);

    // The smoothed value moves a fifth of the way, with two decimals.
    cpu.setLoad(0.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 40.0);
    cpu.setLoad(33.33);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 38.67);  // 32 + 6.666
}

// Counters that went backwards (or an unreadable file, read as zeros) zero
// both values; the next good interval seeds the smoothing afresh.
TEST(CpuLoadTest, CountersGoingBackResetBothValues)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("stat");
    CpuLoad cpu(path);
    writeStat(path, {100, 0, 0, 100, 0, 0, 0, 0, 0, 0});
    cpu.sample();
    writeStat(path, {180, 0, 0, 120, 0, 0, 0, 0, 0, 0});
    cpu.sample();
    EXPECT_DOUBLE_EQ(cpu.load(), 80.0);
    cpu.setLoad(60.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 76.0);

    // One counter lower than before, the others higher.
    writeStat(path, {200, 0, 0, 119, 0, 0, 0, 0, 0, 0});
    cpu.sample();
    EXPECT_EQ(cpu.load(), 0.0);
    EXPECT_EQ(cpu.smoothedLoad(), 0.0);

    writeStat(path, {210, 0, 0, 159, 0, 0, 0, 0, 0, 0});
    cpu.sample();
    EXPECT_DOUBLE_EQ(cpu.load(), 20.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 20.0);  // seeded, not blended with 76

    // The file vanishes: an all-zero reading, which is counters going back.
    std::filesystem::remove(path);
    cpu.sample();
    EXPECT_EQ(cpu.load(), 0.0);
    EXPECT_EQ(cpu.smoothedLoad(), 0.0);

    cpu.setLoad(10.0);
    cpu.reset();
    EXPECT_EQ(cpu.load(), 0.0);
    EXPECT_EQ(cpu.smoothedLoad(), 0.0);
    cpu.setLoad(30.0);
    EXPECT_DOUBLE_EQ(cpu.smoothedLoad(), 30.0);
}

TEST(ProcessMonitorTest, DefaultScheduleIsTenFastPassesThenFiveSeconds)
{
    ProcessMonitor monitor;
    for (uint64_t pass = 0; pass < 10; ++pass) {
        EXPECT_EQ(monitor.waitAfterPass(pass), 500);
    }
    EXPECT_EQ(monitor.waitAfterPass(10), 5000);
    EXPECT_EQ(monitor.waitAfterPass(1000000), 5000);
}

std::string threadNamesOfThisProcess()
{
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + "\n";
    }
    return names;
}

// Two samples around the first gap, one per fast pass, one before the first
// slow wait, then nothing until that wait ends; stop cuts the slow wait
// short and no sample follows.
TEST(ProcessMonitorTest, SamplesOnItsScheduleAndStopsPromptly)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("stat");
    writeStat(path, {100, 0, 0, 100, 0, 0, 0, 0, 0, 0});

    ProcessMonitor::Timing timing;
    timing.firstGapMs = 1;
    timing.fastPasses = 3;
    timing.fastWaitMs = 5;
    timing.slowWaitMs = 3600 * 1000;
    ProcessMonitor monitor(path, timing);
    EXPECT_TRUE(monitor.start());
    EXPECT_FALSE(monitor.start());
    EXPECT_TRUE(monitor.isRunning());
    ASSERT_TRUE(waitUntil([&] { return monitor.sampleCount() == 6; }));
    EXPECT_NE(threadNamesOfThisProcess().find("processMonitor\n"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(monitor.sampleCount(), 6u);

    const auto start = std::chrono::steady_clock::now();
    monitor.stop();
    // Far below the hour-long wait it was in.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(600));
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(monitor.sampleCount(), 6u);

    // And it starts again.
    EXPECT_TRUE(monitor.start());
    ASSERT_TRUE(waitUntil([&] { return monitor.sampleCount() == 12; }));
    monitor.stop();
}

// The monitor's figure follows its stat file.
TEST(ProcessMonitorTest, PublishesTheLoadOfItsStatFile)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("stat");
    writeStat(path, {1000, 0, 0, 1000, 0, 0, 0, 0, 0, 0});

    ProcessMonitor::Timing timing;
    timing.firstGapMs = 1;
    timing.fastPasses = 1000000;
    timing.fastWaitMs = 2;
    ProcessMonitor monitor(path, timing);
    monitor.start();
    ASSERT_TRUE(waitUntil([&] { return monitor.sampleCount() >= 2; }));
    writeStat(path, {1030, 0, 10, 1060, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(waitUntil([&] { return monitor.cpuLoad().load() == 40.0; }));
    EXPECT_DOUBLE_EQ(monitor.cpuLoad().smoothedLoad(), 40.0);
    monitor.stop();

    // On the real file the figure is a percentage.
    ProcessMonitor real;
    real.start();
    ASSERT_TRUE(waitUntil([&] { return real.sampleCount() >= 3; }));
    real.stop();
    EXPECT_GE(real.cpuLoad().load(), 0.0);
    EXPECT_LE(real.cpuLoad().load(), 100.0);
}

} // namespace
