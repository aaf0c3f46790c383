/*
 * Checks the time helpers in Utils: durations put into words, ISO text turned into nanoseconds
 * since 1970 and back, and the clocks. The text tests compare fixed inputs with fixed answers, so
 * the moment of the run plays no part in them. The last test reads the real clocks, first on one
 * thread and then on four at once, and therefore checks order and bounds instead of exact values.
 */
#include "runtime/utils/Time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace
{

TEST(TimeTest, DurationTextTable)
{
    // Units with a zero count are left out, and a year is 365 days: 31535999 s is one second short
    // of it, so it reads as 52 weeks (364 days) plus 23:59:59. 694861 is 604800 + 86400 + 3600 +
    // 60 + 1, one of each unit from the week down.
    const struct
    {
        uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "1 second"},
        {2, "2 seconds"},
        {60, "1 minute"},
        {61, "1 minute, 1 second"},
        {120, "2 minutes"},
        {3600, "1 hour"},
        {86400, "1 day"},
        {694861, "1 week, 1 day, 1 hour, 1 minute, 1 second"},
        {31535999, "52 weeks, 23 hours, 59 minutes, 59 seconds"},
        {31536000, "1 year"},
        {63072000 + 7200, "2 years, 2 hours"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::durationText(c.seconds), c.text) << c.seconds;
    }
}

TEST(TimeTest, IsoTexts)
{
    EXPECT_EQ(Utils::isoTimeFromNs(0), "1970-01-01T00:00:00.000Z");
    // The fraction never appears.
    EXPECT_EQ(Utils::isoTimeFromNs(999999999), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(Utils::isoTimeToNs("1970-01-02T00:00:00"), 86400000000000LL);
    EXPECT_EQ(Utils::utcTimeToNs(1970, 1, 1, 0, 0, 1), 1000000000LL);
    // Out-of-range fields normalise: 13th month is January of the next year.
    EXPECT_EQ(Utils::utcTimeToNs(2023, 13, 1, 0, 0, 0), Utils::utcTimeToNs(2024, 1, 1, 0, 0, 0));
    EXPECT_EQ(Utils::isoTimeToNs("not a time"), 0);
    EXPECT_EQ(Utils::isoTimeToNs(nullptr), 0);
}

// Nanoseconds since 1970 run out in 2262 and before 1677: dates beyond
// are held at the ends of the range, never wrapped to the far side of 1970.
TEST(TimeTest, DatesBeyondTheNanosecondRangeAreHeldAtItsEnds)
{
    constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
    constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
    struct Case
    {
        const char* text;
        int64_t expected;
    };
    // The int64_t maximum is 9223372036854775807, so second 9223372036 still fits when multiplied
    // by 1e9 and second 9223372037 does not. The lower end mirrors this.
    const Case cases[] = {
        {"2262-04-11T23:47:16", 9223372036000000000LL},  // the last whole second that fits
        {"2262-04-11T23:47:17", kLatest},
        {"2300-01-01T00:00:00", kLatest},
        {"9999-12-31T23:59:59", kLatest},
        {"1677-09-21T00:12:44", -9223372036000000000LL},
        {"1677-09-21T00:12:43", kEarliest},
        {"1000-01-01T00:00:00", kEarliest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::isoTimeToNs(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(Utils::utcTimeToNs(9999, 12, 31, 23, 59, 59), kLatest);
    EXPECT_EQ(Utils::utcTimeToNs(1000, 1, 1, 0, 0, 0), kEarliest);
}

TEST(TimeTest, IsoRoundTrip)
{
    // Leap day, end of year and a date past 2038.
    const int64_t stamps[] = {
        Utils::utcTimeToNs(2024, 2, 29, 23, 59, 59),
        Utils::utcTimeToNs(1999, 12, 31, 12, 0, 0),
        Utils::utcTimeToNs(2099, 7, 4, 1, 2, 3),
    };
    for (int64_t ns : stamps) {
        // The added 0.123 s stays within the same second, so the text must drop it and read back
        // as ns exactly.
        std::string text = Utils::isoTimeFromNs(ns + 123456789);
        ASSERT_EQ(text.size(), 24u);
        // The reader ignores the ".000Z" tail.
        EXPECT_EQ(Utils::isoTimeToNs(text.c_str()), ns) << text;
    }
    EXPECT_EQ(Utils::isoTimeFromNs(Utils::utcTimeToNs(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59.000Z");
}

TEST(TimeTest, ClocksAgreeAndNeverGoBack)
{
    const int64_t ns = Utils::steadyNowNs();
    const int64_t us = Utils::steadyNowUs();
    const int64_t ms = Utils::steadyNowMs();
    // The finer clock is read first, so its truncated value can equal the next reading but not
    // exceed it; reading them in another order would break these bounds.
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms - Utils::monotonicNowMs(), 1);
    EXPECT_GT(Utils::systemNowMs(), 1600000000000LL);

    // Each thread compares only its own successive readings, and equal ones are allowed. The flag
    // is atomic because all four threads may set it.
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&backwards] {
            int64_t last = Utils::steadyNowMs();
            for (int i = 0; i < 100000; ++i) {
                int64_t now = Utils::steadyNowMs();
                if (now < last) {
                    backwards = true;
                }
                last = now;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(backwards.load());
}

} // namespace
