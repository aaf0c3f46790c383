/*
 * Exercises the logger from message formatting through to final output, with every test building
 * its own inputs and checking the exact text, order or count that results. Formatting tests call
 * LogHeader directly and compare it with printf. Gating and header tests read lines through the
 * hook on the calling thread, while output tests let the logger's executor write to a memory file
 * or a redirected standard output. That second route is asynchronous, so those tests wait for the
 * executor to go idle, or destroy the logger, before they read. The syslog test runs in a forked
 * child, because it replaces /dev for its process.
 */
#include "runtime/LogHeader.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

using Level = ILogger::Level;

// An anonymous in-memory file: a descriptor whose fsync costs nothing.
class MemoryFile
{
public:
    MemoryFile() : _fd(::memfd_create("corvel-log", 0)) {}
    ~MemoryFile() { ::close(_fd); }
    int fd() const { return _fd; }
    std::string contents() const
    {
        // Reads with pread from offset 0, which leaves the file position alone. Writers share that
        // position through the descriptor, so looking at the contents midway does not move the
        // place where their next line lands.
        std::string data;
        char chunk[65536];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(_fd, chunk, sizeof(chunk), offset);
            // Zero is the end of the file and a negative count an error; both end the loop with
            // what was read so far.
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<size_t>(n));
            offset += n;
        }
        return data;
    }

private:
    int _fd;
};

// Points standard output at a memory file for the fixture's lifetime.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Flushed before the switch, so text already buffered goes to the real output and not into
        // the capture.
        std::fflush(stdout);
        _saved = ::dup(1);
        ::dup2(_file.fd(), 1);
    }
    ~StdoutCapture()
    {
        // Flushed again before switching back: text still in the stdio buffer belongs to the
        // capture and would otherwise appear on the real output.
        std::fflush(stdout);
        ::dup2(_saved, 1);
        ::close(_saved);
    }
    std::string text()
    {
        // The logger may write through stdio, whose buffer the memory file does not see until it
        // is flushed.
        std::fflush(stdout);
        return _file.contents();
    }

private:
    MemoryFile _file;
    // Duplicate of the original descriptor 1, owned here and closed once it has been put back.
    int _saved = -1;
};

// Sets (or with null unsets) an environment variable, restoring it after.
class EnvGuard
{
public:
    EnvGuard(const char* name, const char* value) : _name(name)
    {
        if (const char* old = std::getenv(name)) {
            // Copied into a string, because the pointer from getenv may stop being valid once
            // setenv or unsetenv changes the variable.
            _old = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard()
    {
        if (_old) {
            ::setenv(_name.c_str(), _old->c_str(), 1);
        } else {
            ::unsetenv(_name.c_str());
        }
    }

private:
    std::string _name;
    // No value means the variable was unset before. That differs from an empty one, which is put
    // back as empty.
    std::optional<std::string> _old;
};

// Call it after the last line has been logged: idle then means that every accepted line has been
// written. A thread still logging could make the executor busy again straight after the check.
void waitForOutput(ConsoleLogger& logger)
{
    ASSERT_TRUE(waitUntil([&] { return logger.ioExecutor().isIdle(); }));
}

// Splits framed output into its lines; fails on bytes outside frames.
std::vector<std::string> frames(const std::string& data)
{
    std::vector<std::string> result;
    size_t at = 0;
    while (at < data.size()) {
        EXPECT_EQ(data[at], '\x02') << "at byte " << at;
        if (data[at] != '\x02') {
            break;
        }
        // For "\x02one\x03\x02two\x03" the first end mark is at 4, so substr(1, 3) gives "one" and
        // the next frame must start at 5. On malformed data the failure is recorded and the frames
        // found so far are returned.
        const size_t end = data.find('\x03', at + 1);
        EXPECT_NE(end, std::string::npos);
        if (end == std::string::npos) {
            break;
        }
        result.push_back(data.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return result;
}

std::string messageOf(const std::string& line)
{
    // The level and tag are placeholders: message() looks only at the text, cutting it after the
    // first ": " that follows the "] " of the header.
    return TestLog::Line{Level::info, "", line}.message();
}

// Logs from the least to the most severe level, which fixes the order of the expected lists. The
// text goes through "%s", so a percent sign in it would not be taken for a conversion.
void logAll(ILogger& logger, const char* text)
{
    logger.d("Tag", "%s", text);
    logger.i("Tag", "%s", text);
    logger.w("Tag", "%s", text);
    logger.e("Tag", "%s", text);
    logger.f("Tag", "%s", text);
}

} // namespace

TEST(LoggerTest, LevelGatesWhichCallsAreWritten)
{
    TestLog::Capture capture;
    ConsoleLogger& logger = capture.logger();
    struct Case
    {
        int level;
        bool enabled;
        std::vector<Level> written;
    };
    // A line is written when its level number is at or below the threshold, counting from fatal at
    // 0 to debug at 4. With threshold 2 that keeps warning (2), error (1) and fatal (0). The last
    // row shows that disabling beats even the widest threshold.
    const std::vector<Case> cases = {
        {3, true, {Level::info, Level::warning, Level::error, Level::fatal}},
        {0, true, {Level::fatal}},
        {4, true, {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}},
        {2, true, {Level::warning, Level::error, Level::fatal}},
        {4, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Every row uses the same store and logger, so lines from the row before have to go first.
        TestLog::Store::instance().clear();
        logger.setLevel(c.level);
        if (c.enabled) {
            logger.enable();
        } else {
            logger.disable();
        }
        logAll(logger, "gated");
        std::vector<Level> seen;
        for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
            seen.push_back(line.level);
        }
        EXPECT_EQ(seen, c.written);
        // Fatal is level 0 and passes every threshold, so only the enabled switch can turn it off;
        // debug needs threshold 4 as well.
        EXPECT_EQ(logger.isLoggable(Level::fatal), c.enabled);
        EXPECT_EQ(logger.isLoggable(Level::debug), c.enabled && c.level == 4);
    }
}

TEST(LoggerTest, DefaultsAfterConstruction)
{
    // The switches are read in the constructor, so the variables must be unset before the logger
    // exists, or the machine's own settings would decide the result.
    EnvGuard level("CORVEL_LOG_LEVEL", nullptr);
    EnvGuard colours("CORVEL_LOG_USE_COLORS", nullptr);
    EnvGuard emoji("CORVEL_LOG_USE_EMOJI", nullptr);
    ConsoleLogger logger("corvel-test");
    EXPECT_EQ(logger.getLevel(), 3);
    EXPECT_TRUE(logger.isEnabled());
    EXPECT_FALSE(logger.isSyslogEnabled());
    EXPECT_EQ(logger.getOutputFd(), -1);
    EXPECT_TRUE(logger.useColors());
    EXPECT_FALSE(logger.useEmoji());
    EXPECT_FALSE(logger.ioExecutor().isRunning());  // started by the first line only
}

TEST(LoggerTest, HookGetsTheLevelTagAndWholeLineAndNothingIsPrinted)
{
    // Declared outside the inner scope, so the logger is already destroyed when the output is
    // read. A line that had been queued would have been written by then and would show up.
    StdoutCapture out;
    {
        TestLog::Capture capture;
        // Syslog is switched on to show that the hook takes the place of that route too: the
        // executor that does the output is still not running after two lines.
        capture.logger().setSyslogEnabled(true);
        capture.logger().f("Fatal", "number %d", 0);
        capture.logger().d("Debug", "number %d", 4);
        const std::vector<TestLog::Line> lines = TestLog::Store::instance().lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(static_cast<int>(lines[0].level), 0);
        EXPECT_EQ(static_cast<int>(lines[1].level), 4);
        EXPECT_EQ(lines[0].tag, "Fatal");
        EXPECT_EQ(lines[1].tag, "Debug");
        // The thread id has at least eight hex digits and the thread name fills exactly 16
        // columns. The final $ also proves that the hook receives no trailing newline.
        const std::regex header(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+/0x[0-9a-f]{8,}-.{16}\] )"
                                R"(F/Fatal: number 0$)");
        EXPECT_TRUE(std::regex_match(lines[0].line, header)) << lines[0].line;
        EXPECT_FALSE(capture.logger().ioExecutor().isRunning());
    }
    EXPECT_EQ(out.text(), "");
}

TEST(LoggerTest, MacrosSkipSilentlyAndEvaluateNothingWhenGated)
{
    int evaluated = 0;
    // Stands for an expensive argument. The counter reveals whether a macro evaluated it, which
    // the logged text alone could not show for a skipped line.
    auto costly = [&evaluated] {
        ++evaluated;
        return 42;
    };
    // Without a process logger the macro has nothing to ask for a level, and must neither crash
    // nor evaluate its arguments.
    setProcessLogger(nullptr);
    LOGI("Tag", "no logger %d", costly());
    EXPECT_EQ(evaluated, 0);

    // Threshold 3 lets info through and stops debug, so of the two costly calls below only the one
    // in LOGI runs and the counter ends at 1.
    TestLog::Capture capture(3);
    LOGD("Tag", "gated %d", costly());
    EXPECT_EQ(evaluated, 0);
    LOGI("Tag", "written %d", costly());
    LOGW("Tag", "plain");
    LOGE("Tag", "%s", "error");
    LOGF("Tag", "%s", "fatal");
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(TestLog::messages(), (std::vector<std::string>{"written 42", "plain", "error", "fatal"}));
}

TEST(LoggerTest, HeaderLayoutMatchesThePrintfFormat)
{
    struct Case
    {
        int year, month, day, hour, minute, second, ms, pid;
        unsigned long threadId;
        const char* threadName;
        char letter;
        const char* tag;
        const char* suffix;
    };
    // The rows aim at the padding: id 0x1a2b becomes 0x00001a2b while longer ids keep all their
    // digits, years 999 and 5 are padded with spaces to four columns, "main" gets twelve leading
    // spaces, and an empty name leaves sixteen. A null suffix must print the same as an empty one.
    const Case cases[] = {
        {2024, 1, 2, 3, 4, 5, 6, 1234, 0x1a2bUL, "main", 'I', "Engine", nullptr},
        {1999, 12, 31, 23, 59, 59, 999, 7, 0x7f0011223344UL, "apiNotification", 'F', "TE", "#node7"},
        {2038, 6, 15, 0, 0, 0, 0, 4194304, 0UL, "", 'D', "", ""},
        {999, 9, 9, 9, 9, 9, 90, 1, 0xffffffffffffffffUL, "sixchr", 'W', "X", nullptr},
        {5, 10, 10, 10, 10, 10, 100, 2, 0x12345678UL, "exactlyfifteen!", 'E', "Tag", "s"},
    };
    for (const Case& c : cases) {
        char date[24];
        LogHeader::formatDate(date, c.year, c.month, c.day, c.hour, c.minute, c.second);
        LogHeader::Fields fields{date, c.ms, c.pid, c.threadId, c.threadName, c.letter, c.tag, c.suffix};
        char ours[256];
        const size_t length = LogHeader::format(ours, sizeof(ours), fields);
        char expected[256];
        const char letter[2] = {c.letter, 0};
        // The snprintf call is the specification here: a change to the header layout has to be
        // made in this format as well as in LogHeader.
        std::snprintf(expected, sizeof(expected), "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ",
                      c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms, c.pid, c.threadId, c.threadName,
                      letter, c.tag, c.suffix != nullptr ? c.suffix : "");
        EXPECT_STREQ(ours, expected);
        EXPECT_EQ(length, std::strlen(expected));
    }
    // Cut to the buffer, always terminated.
    char date[24];
    LogHeader::formatDate(date, 2024, 1, 1, 0, 0, 0);
    LogHeader::Fields fields{date, 0, 1, 1, "t", 'I', "LongTagLongTagLongTag", nullptr};
    char small[20];
    // Twenty bytes hold 19 characters and the terminator, which is exactly the date and time. The
    // returned length is what was stored, unlike snprintf, which returns the length the whole text
    // would have had.
    EXPECT_EQ(LogHeader::format(small, sizeof(small), fields), 19u);
    EXPECT_STREQ(small, "2024-01-01 00:00:00");
}

TEST(LoggerTest, MillisecondsRoundHalfToEvenAndRollOver)
{
    struct Case
    {
        int64_t wallUs;
        int64_t seconds;
        int ms;
    };
    const Case cases[] = {
        {1700000000999600, 1700000001, 0},    // 999.6 ms: next second, .000
        {1700000000999500, 1700000001, 0},    // 999.5: halves go to the even 1000
        {1700000000998500, 1700000000, 998},  // 998.5: even neighbour is 998
        {1700000000997500, 1700000000, 998},  // 997.5: up to 998
        {1700000000000499, 1700000000, 0},
        {1700000000000500, 1700000000, 0},
        {1700000000001500, 1700000000, 2},
        {1700000000123456, 1700000000, 123},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        // Both start at -1, a value no row expects, so an output that was never set cannot pass.
        int64_t seconds = -1;
        int ms = -1;
        // The fraction is rounded before it is split off, so a carry has to reach the seconds:
        // 1700000000999600 us is 1700000000 s and 999.6 ms, which rounds to 1000 ms and becomes
        // second 1700000001 with 0 ms.
        LogHeader::splitWallTime(c.wallUs, &seconds, &ms);
        EXPECT_EQ(seconds, c.seconds) << c.wallUs;
        EXPECT_EQ(ms, c.ms) << c.wallUs;
    }
}

namespace
{

// What formatMessage and the C library each make of one format, into a
// buffer of `capacity` bytes: the returned lengths and the texts.
struct Formatted
{
    int oursLength;
    int libcLength;
    std::string ours;
    std::string libc;
};

Formatted formatBoth(size_t capacity, const char* format, ...)
{
    // One byte more than the formatter is told about, all filled with '#'. The extra byte stays
    // '#' unless something writes beyond the capacity.
    std::vector<char> ours(capacity + 1, '#');
    std::vector<char> libc(capacity + 1, '#');
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list is used up by the call that reads it, so the second formatter needs its own copy,
    // taken before the first one runs.
    va_copy(copy, args);
    Formatted result;
    result.oursLength = LogHeader::formatMessage(ours.data(), capacity, format, args);
    result.libcLength = std::vsnprintf(libc.data(), capacity, format, copy);
    va_end(copy);
    va_end(args);
    // Everything up to the guard byte, so a write past the capacity shows.
    result.ours.assign(ours.data(), capacity + 1);
    // Assigned by length and not as a C string, so the terminator and the bytes behind it are
    // compared too. At capacity 0 only the guard byte is left to compare.
    result.libc.assign(libc.data(), capacity + 1);
    return result;
}

} // namespace

TEST(LoggerTest, MessagesFormatAsTheCLibraryDoes)
{
    // The smallest 64-bit value, written as a subtraction because 9223372036854775808 alone does
    // not fit a long long. Its magnitude cannot be held as a positive long long either, which a
    // formatter that simply negates would get wrong.
    const long long big = -9223372036854775807LL - 1;
    const char* text = "fox";
    int local = 0;
    // Each row: the formats are run at several buffer sizes, so cutting
    // (and the length returned beyond the cut) is checked with the layout.
    std::vector<Formatted> rows;
    // The first format makes 41 characters. At 256 it fits; at 12 both must store "thread 3 li"
    // and a terminator and still return 41; at 1 only the terminator fits; at 0 nothing may be
    // written.
    for (size_t capacity : {size_t{256}, size_t{12}, size_t{5}, size_t{1}, size_t{0}}) {
        SCOPED_TRACE(capacity);
        rows.push_back(formatBoth(capacity, "thread %d line %d: the quick brown fox", 3, 123456));
        // Covers how sign, width and precision combine: "%05d" of -42 is "-0042", "%8.3d" of -7 is
        // "-007" behind four spaces, "%.0d" of 0 prints nothing and "%+.0d" of 0 prints only the
        // plus.
        rows.push_back(formatBoth(capacity, "%i|%5d|%-5d|%05d|%+d|% d|%.3d|%8.3d|%-+8.3d|%.0d|%+.0d", -42, 42, 42,
                                  -42, 42, 42, 7, -7, 7, 0, 0));
        // The short lengths must narrow the argument first: 70000 as %hu is 4464 and 300 as %hhu
        // is 44. A ptrdiff_t of -1 under %tu prints as the largest unsigned value.
        rows.push_back(formatBoth(capacity, "%u %lu %llu %zu %hu %hhu %ju %tu", 4000000000u, 18446744073709551615UL,
                                  12345678901234ULL, size_t{99}, 70000, 300, uintmax_t{5}, ptrdiff_t{-1}));
        // The signed counterparts: 70000 as %hd is 4464, and 200 as %hhd wraps to -56.
        rows.push_back(formatBoth(capacity, "%ld %lld %zd %hd %hhd %jd %td", -1234567890123L, big, ssize_t{-5}, 70000,
                                  200, intmax_t{-9}, ptrdiff_t{-3}));
        // Zero gets no 0x prefix under "%#x", and with precision 0 it prints nothing at all. In
        // "%#010x" the prefix counts towards the width, so 0xab becomes 0x000000ab.
        rows.push_back(formatBoth(capacity, "%x %X %#x %#X %#x %08x %#010x %-#10x| %.4x %#.0x", 0xbeefu, 0xbeefu,
                                  0xbeefu, 0xbeefu, 0u, 0xabu, 0xabu, 0xabu, 0xabu, 0u));
        // For octal, '#' makes sure of a leading zero instead of adding a prefix: 8 gives 010,
        // "%#.5o" of 8 gives 00010 with no further zero, and "%#.0o" of 0 gives "0" where "%.0o"
        // gives nothing.
        rows.push_back(formatBoth(capacity, "%o %#o %#o %#.5o %.0o %#.0o %lx %llX", 8u, 8u, 0u, 8u, 0u, 0u,
                                  0x7f0011223344UL, 0xFFFFFFFFFFFFFFFFULL));
        // Precision cuts a string and width pads it, so "%10.2s" is "fo" behind eight spaces. A
        // negative width passed for '*' means left-aligned, here in 6 columns.
        rows.push_back(formatBoth(capacity, "[%s] [%10s] [%-10s] [%.2s] [%10.2s] [%.*s] [%*s] [%-*s] [%.0s]", text,
                                  text, text, text, text, 1, text, 6, text, -6, text, text));
        rows.push_back(formatBoth(capacity, "%c%c [%3c] [%-3c] 100%% %p %p %s", 'o', 'k', 'x', 'y',
                                  static_cast<void*>(&local), static_cast<void*>(nullptr), ""));
        // Each '*' takes an int ahead of its value, so the arguments must be consumed in exactly
        // this order. The last conversion has width 8, precision 5 and value -4, giving "-00004"
        // behind two spaces.
        rows.push_back(formatBoth(capacity, "%*d|%-*d|%.*d|%*.*d", 6, 1, -6, 2, 4, 3, 8, 5, -4));
        // Left to the C library: floating point, null strings, wide and
        // positional forms, grouping, errno text.
        rows.push_back(formatBoth(capacity, "%d %.3f %e %g %s", 1, 3.14159, 2.5e10, 0.0001, "after"));
        rows.push_back(formatBoth(capacity, "[%s] [%.3s] [%10s] %d", static_cast<const char*>(nullptr),
                                  static_cast<const char*>(nullptr), static_cast<const char*>(nullptr), 5));
        rows.push_back(formatBoth(capacity, "%2$s %1$d", 7, "second"));
        rows.push_back(formatBoth(capacity, "%'d %ls %lc|", 1234567, L"wide", static_cast<wint_t>(L'w')));
        // "%m" prints the text for errno and takes no argument, so the three pointers belong to
        // the three "%p" conversions.
        rows.push_back(formatBoth(capacity, "%m %p|%10p|%-18p|", static_cast<void*>(&local), static_cast<void*>(&local),
                                  static_cast<void*>(nullptr)));
        rows.push_back(formatBoth(capacity, "no conversions at all"));
        rows.push_back(formatBoth(capacity, ""));
        for (const Formatted& row : rows) {
            EXPECT_EQ(row.oursLength, row.libcLength) << row.libc;
            EXPECT_EQ(row.ours, row.libc);
        }
        // Emptied for the next capacity, so that rows already checked are not compared again under
        // the wrong trace.
        rows.clear();
    }
}

TEST(LoggerTest, HeaderShowsThreadNameTagSuffixAndLocalTime)
{
    TestLog::Capture capture;
    ConsoleLogger& logger = capture.logger();
    // A thread of its own keeps the renames away from the test's main thread, and the join below
    // makes sure that all three lines are stored before they are read.
    std::thread worker([&] {
        PlatformSetThreadName("sixchr");
        logger.i("Tag", "hello");
        logger.setTagSuffix("#7");
        logger.i("Tag", "suffixed");
        // The suffix belongs to the logger and stays for later lines, so it is cleared before the
        // line that checks the rename.
        logger.setTagSuffix("");
        // A rename shows in the next line: the cached name is refreshed.
        PlatformSetThreadName("apiNotificationQ");
        logger.i("Tag", "renamed");
    });
    worker.join();
    const std::vector<TestLog::Line> lines = TestLog::Store::instance().lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string pid = std::to_string(::getpid());
    const std::regex first(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3} \[)" + pid +
                           R"(/0x[0-9a-f]{8,}-          sixchr\] I/Tag: hello$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0].line, match, first)) << lines[0].line;
    EXPECT_NE(lines[1].line.find("-          sixchr] I/Tag#7: suffixed"), std::string::npos) << lines[1].line;
    // Linux keeps 15 characters of a thread name, so the 16-character "apiNotificationQ" loses its
    // Q and gets one space of padding to fill the 16 columns.
    EXPECT_NE(lines[2].line.find("- apiNotification] I/Tag: renamed"), std::string::npos) << lines[2].line;

    // The stamp is local wall-clock time (checked to within a few minutes).
    struct tm stamp = {};
    // struct tm counts years from 1900 and months from 0.
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    // Lets mktime work out whether daylight saving time applies; a fixed 0 would put the stamp an
    // hour off in summer where it is used.
    stamp.tm_isdst = -1;
    EXPECT_LT(std::abs(static_cast<long>(std::mktime(&stamp) - std::time(nullptr))), 300L);
}

TEST(LoggerTest, LongMessagesAreCutToTheBuffer)
{
    TestLog::Capture capture;
    const std::string huge(40000, 'x');
    capture.logger().i("Tag", "%s", huge.c_str());
    const std::vector<TestLog::Line> lines = TestLog::Store::instance().lines();
    ASSERT_EQ(lines.size(), 1u);
    // The cut applies to header and message together: the whole line ends two bytes short of the
    // buffer. Its last character is still message text, so nothing is put in place of what was
    // cut.
    EXPECT_EQ(lines[0].line.size(), ConsoleLogger::kFormatBufferBytes - 2);
    EXPECT_EQ(lines[0].line.back(), 'x');
}

TEST(LoggerTest, EnvironmentSwitchesAreReadAtConstruction)
{
    struct Case
    {
        const char* level;
        const char* colours;
        const char* emoji;
        int expectedLevel;
        bool expectedColours;
        bool expectedEmoji;
    };
    // Colours are on and emoji off by default, so the rows with "no" and "true" show that a
    // non-empty value without a leading y or Y switches colours off, while an empty one leaves the
    // default.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 3, true, false},
        // Not a level: the default stays (never silence over a typo).
        {"letters", nullptr, nullptr, 3, true, false},
        {"debug", nullptr, nullptr, 3, true, false},
        {"3x", nullptr, nullptr, 3, true, false},
        {" 4", nullptr, nullptr, 3, true, false},
        {"7", nullptr, nullptr, 3, true, false},
        {"-1", nullptr, nullptr, 3, true, false},
        {"4", nullptr, nullptr, 4, true, false},
        {"", "", "", 3, true, false},                    // empty changes nothing
        {"0", "yes", "Yes", 0, true, true},
        {"2", "Y", "y", 2, true, true},
        {"1", "no", "no", 1, false, false},
        {"3", "true", "true", 3, false, false},        // only y/Y counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.level ? c.level : "(unset)") + "/" + (c.colours ? c.colours : "(unset)"));
        EnvGuard level("CORVEL_LOG_LEVEL", c.level);
        EnvGuard colours("CORVEL_LOG_USE_COLORS", c.colours);
        EnvGuard emoji("CORVEL_LOG_USE_EMOJI", c.emoji);
        // Built after the three guards, since it reads the variables while it is constructed.
        ConsoleLogger logger("corvel-test");
        EXPECT_EQ(logger.getLevel(), c.expectedLevel);
        EXPECT_EQ(logger.useColors(), c.expectedColours);
        EXPECT_EQ(logger.useEmoji(), c.expectedEmoji);
    }
}

TEST(LoggerTest, ALogLevelIsAWholeNumberFromZeroToFourInDigitsOnly)
{
    const struct
    {
        const char* text;
        int level;  // -1: not a level
    } cases[] = {
        {"0", 0}, {"4", 4}, {"2", 2}, {"04", 4},
        {"debug", -1}, {"abc", -1}, {"3x", -1}, {"", -1}, {"7", -1}, {"-1", -1}, {"-0", -1},
        {" 4", -1}, {"4 ", -1}, {"+4", -1}, {"2.5", -1}, {"99999999999999999999", -1}, {nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? std::string("'") + c.text + "'" : "null");
        // Starts outside 0 to 4, so a refused text that still wrote a level would be noticed.
        int level = 9;
        EXPECT_EQ(parseLogLevel(c.text, level), c.level >= 0);
        EXPECT_EQ(level, c.level >= 0 ? c.level : 9);  // untouched when refused
    }
}

// CORVEL_LOG_LEVEL applied to a logger already at level 2: a level is set, a
// value that is not one keeps 2 and is warned about once, naming the value
// and the level it kept, however often it is read again.
TEST(LoggerTest, ALevelEnvironmentThatIsNoLevelKeepsTheLevelWithOneWarning)
{
    const struct
    {
        const char* value;  // null: unset
        int applied;        // what applyLevelEnvironment returns
        int level;
        size_t warnings;
    } cases[] = {
        {nullptr, -1, 2, 0}, {"", -1, 2, 0},    {"0", 0, 0, 0},    {"4", 4, 4, 0},
        {"debug", -1, 2, 1}, {"abc", -1, 2, 1}, {"3x", -1, 2, 1},  {"7", -1, 2, 1},
        {"-1", -1, 2, 1},    {" 4", -1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : "unset");
        EnvGuard level("CORVEL_LOG_LEVEL", c.value);
        // A new logger for every row, so the level and the recorded lines start afresh.
        CapturingLogger log;
        log.setLevel(2);
        // Read three times: a valid level is reported each time, while a bad value may warn only
        // once across all the readings.
        for (int reading = 0; reading < 3; ++reading) {
            EXPECT_EQ(log.applyLevelEnvironment("reader"), c.applied);
        }
        EXPECT_EQ(log.getLevel(), c.level);
        const std::vector<std::string> warnings = log.texts(Level::warning, "reader");
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings == 1) {
            EXPECT_EQ(warnings[0], std::string("CORVEL_LOG_LEVEL '") + c.value +
                                       "' is not a log level (0 to 4) - keeping level 2");
        }
        // Counts lines of every level and tag, so a message logged outside the warnings looked up
        // above would fail here.
        EXPECT_EQ(log.lines().size(), c.warnings);
    }
}

TEST(LoggerTest, ConsoleLinesCarryColourOrSymbol)
{
    struct Case
    {
        const char* colour;
        const char* symbol;
        char letter;
    };
    // fatal, error, warning, info, debug
    const Case styles[] = {
        {"\x1b[37;1;41m", " \xF0\x9F\x92\x94 ", 'F'},
        {"\x1b[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F ", 'E'},
        {"\x1b[33;1m", " \xF0\x9F\x92\x9B ", 'W'},
        {"\x1b[32;1m", " \xF0\x9F\x92\x9A ", 'I'},
        {"\x1b[37m", " \xF0\x9F\x92\x99 ", 'D'},
    };
    enum class Mode
    {
        colours,
        emoji,
        plain,
        coloursWinOverEmoji,
    };
    for (Mode mode : {Mode::colours, Mode::emoji, Mode::plain, Mode::coloursWinOverEmoji}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Declared before the logger and so destroyed after it: whatever the logger still writes
        // while it shuts down stays in the capture.
        StdoutCapture out;
        ConsoleLogger logger("corvel-test");
        logger.setLevel(4);
        logger.setUseColors(mode == Mode::colours || mode == Mode::coloursWinOverEmoji);
        logger.setUseEmoji(mode == Mode::emoji || mode == Mode::coloursWinOverEmoji);
        logger.f("Tag", "styled");
        logger.e("Tag", "styled");
        logger.w("Tag", "styled");
        logger.i("Tag", "styled");
        logger.d("Tag", "styled");
        waitForOutput(logger);
        const std::string text = out.text();
        size_t at = 0;
        for (const Case& style : styles) {
            const size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string printed = text.substr(at, end - at);
            at = end + 1;
            const std::string body = std::string("] ") + style.letter + "/Tag: styled";
            switch (mode) {
            case Mode::colours:
            case Mode::coloursWinOverEmoji:
                EXPECT_EQ(printed.rfind(style.colour, 0), 0u) << printed;
                // The colour reset "\x1b[0m" is 4 bytes long and comes after the 15-byte body "]
                // F/Tag: styled", so the last 19 bytes of the line are compared.
                EXPECT_EQ(printed.substr(printed.size() - body.size() - 4), body + "\x1b[0m");
                break;
            case Mode::emoji:
                EXPECT_EQ(printed.rfind(style.symbol, 0), 0u) << printed;
                EXPECT_EQ(printed.substr(printed.size() - body.size()), body);
                break;
            case Mode::plain:
                // An unstyled line starts straight with the year of its date.
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(printed[0]))) << printed;
                EXPECT_EQ(printed.substr(printed.size() - body.size()), body);
                break;
            }
        }
        // All the output was consumed by the five lines, so nothing was printed twice or added at
        // the end.
        EXPECT_EQ(at, text.size());
    }
}

TEST(LoggerTest, DescriptorOutputIsFramedWithoutNewlineOrColour)
{
    MemoryFile file;
    StdoutCapture out;
    ConsoleLogger logger("corvel-test");
    // Both styles are switched on, to show that output to a descriptor ignores them.
    logger.setUseColors(true);
    logger.setUseEmoji(true);
    logger.setOutputFd(file.fd());
    logger.i("Tag", "one");
    logger.w("Tag", "two %d", 2);
    logger.e("Tag", "three");
    waitForOutput(logger);
    const std::vector<std::string> lines = frames(file.contents());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(messageOf(lines[0]), "one");
    EXPECT_EQ(messageOf(lines[1]), "two 2");
    EXPECT_EQ(messageOf(lines[2]), "three");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_EQ(line.find("\xF0\x9F"), std::string::npos);
    }
    EXPECT_EQ(out.text(), "");
}

TEST(LoggerTest, FullOutputQueueCostsOneDirectErrorLine)
{
    MemoryFile file;
    ConsoleLogger logger("corvel-test");
    logger.setOutputFd(file.fd());
    logger.i("Tag", "first");
    waitForOutput(logger);
    // Stall the output thread, as a blocked console would.
    Gate gate;
    ASSERT_TRUE(logger.ioExecutor().submit("stall", [&gate] { gate.wait(); }));
    // The stall task must have left the queue and be running before the filling starts. While
    // still queued it could take up a place, and the number of lines accepted below would no
    // longer be exact.
    gate.waitEntered();
    for (uint64_t n = 0; n < ConsoleLogger::kMaxQueuedLines; ++n) {
        logger.i("Tag", "queued %lu", static_cast<unsigned long>(n));
    }
    logger.i("Tag", "refused");
    // Written at once by the caller, while the output thread is stalled.
    std::vector<std::string> lines = frames(file.contents());
    // Only "first" and the refusal text are in the file, as the queued lines wait behind the
    // stalled task. The refusal line is compared whole because it carries no header.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], ConsoleLogger::kRefusalText);
    gate.open();
    waitForOutput(logger);
    lines = frames(file.contents());
    ASSERT_EQ(lines.size(), 2 + ConsoleLogger::kMaxQueuedLines);
    // The refusal was written ahead of lines logged earlier, so the order is "first", the refusal,
    // then queued 0 up to 8191, the last of the 8192 places.
    EXPECT_EQ(messageOf(lines[2]), "queued 0");
    EXPECT_EQ(messageOf(lines.back()), "queued 8191");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("refused"), std::string::npos);  // the refused line is lost
    }
    EXPECT_EQ(logger.ioExecutor().getStatistics().normalPriorityQueueFailures, 1u);
}

TEST(LoggerTest, DisableStopsOutputAndEnableStartsItAgain)
{
    MemoryFile file;
    ConsoleLogger logger("corvel-test");
    logger.setOutputFd(file.fd());
    logger.i("Tag", "before");
    waitForOutput(logger);
    EXPECT_TRUE(logger.ioExecutor().isRunning());
    logger.disable();
    // Disabling stops the output thread itself and does not just filter lines.
    EXPECT_FALSE(logger.ioExecutor().isRunning());
    logger.f("Tag", "while disabled");
    logger.enable();
    // Enabling only allows output again; the thread comes back with the next line. The line logged
    // while disabled is dropped, not kept for later, as the count of two below shows.
    EXPECT_FALSE(logger.ioExecutor().isRunning());
    logger.i("Tag", "after");
    EXPECT_TRUE(logger.ioExecutor().isRunning());
    EXPECT_EQ(logger.ioExecutor().getName(), "logger");
    waitForOutput(logger);
    const std::vector<std::string> lines = frames(file.contents());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(messageOf(lines[0]), "before");
    EXPECT_EQ(messageOf(lines[1]), "after");
}

TEST(LoggerTest, LinesFromManyThreadsArriveOnceEachInTheirThreadsOrder)
{
    // Fewer lines than the logger queues, so none may be refused even if the
    // output falls behind; every fifth line too long for a slot of its own.
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    // 4 times 2000 is 8000, below the 8192 lines the queue holds. Raising either constant has to
    // keep this true, or refused lines would break the exact count.
    static_assert(kThreads * kLines < static_cast<int>(ConsoleLogger::kMaxQueuedLines));
    const std::string padding(600, 'p');
    MemoryFile file;
    ConsoleLogger logger("corvel-test");
    logger.setOutputFd(file.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing its own
        // variable while the threads run.
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                logger.i("Tag", "thread %d line %d %s", t, n, n % 5 == 0 ? padding.c_str() : "short");
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joined before waiting for the output, since the executor can be idle for a moment
        // between two lines while threads are still logging.
        thread.join();
    }
    waitForOutput(logger);
    const std::vector<std::string> lines = frames(file.contents());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The next line number due from each thread. Lines of different threads may interleave freely,
    // but within one thread they must count up from 0 without a gap or a repeat.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int n = -1;
        char tail[8] = {};
        // Reads at most 7 characters of the tail, which fit the 8-byte array with its terminator
        // even when the tail is the 600-byte padding.
        ASSERT_EQ(std::sscanf(messageOf(line).c_str(), "thread %d line %d %7s", &t, &n, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(n, next[t]) << "thread " << t;
        // Continues from the number actually seen, so one lost line gives one failure and not one
        // for every line after it.
        next[t] = n + 1;
        // Rebuilds the whole message, which catches text mixed between threads or a long line cut
        // short; the scan above would miss both.
        EXPECT_EQ(messageOf(line), "thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                                       (n % 5 == 0 ? padding : std::string("short")));
    }
    EXPECT_EQ(logger.ioExecutor().getStatistics().normalPriorityQueueFailures, 0u);
}

TEST(LoggerTest, DestructionWritesLinesAlreadyQueued)
{
    MemoryFile file;
    {
        ConsoleLogger logger("corvel-test");
        logger.setOutputFd(file.fd());
        for (int n = 0; n < 500; ++n) {
            logger.i("Tag", "line %d", n);
        }
    }
    const std::vector<std::string> lines = frames(file.contents());
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(messageOf(lines.back()), "line 499");
}

TEST(LoggerTest, OutputRunsOnTheLoggerThread)
{
    MemoryFile file;
    ConsoleLogger logger("corvel-test");
    logger.setOutputFd(file.fd());
    // The first line starts the executor, so that there is a thread to ask for its name.
    logger.i("Tag", "x");
    char name[16] = {};
    // Waiting for the task keeps the captured buffer alive while it is filled, and makes the name
    // readable afterwards.
    ASSERT_TRUE(logger.ioExecutor().submitAndWait("name", [&name] { PlatformGetThreadName(name, sizeof(name)); }));
    EXPECT_STREQ(name, "logger");
}

namespace
{

// Runs in a forked child with a private mount namespace, where /dev/log can
// be a socket of our own.  Returns 0 on success, 77 when the namespace is
// not available, another code for the first failed check.
int syslogChild()
{
    // The mounts are made private first, so that the empty /dev put on top stays in this namespace
    // and does not spread to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) {
        return 77;
    }
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 77;
    }
    // Limits each receive to 20 seconds, so a datagram that never comes gives an error code
    // instead of a hanging test.
    struct timeval timeout = {20, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    MemoryFile console;
    // Built inside the child, because fork copies only the calling thread and an output thread
    // started earlier would not exist here.
    ConsoleLogger logger("corvel-syslog-test");
    logger.setOutputFd(console.fd());
    logger.setSyslogEnabled(true);
    logger.i("Tag", "syslog info");
    logger.e("Tag", "syslog error");
    logger.f("Tag", "syslog fatal");
    // The output thread reads the switch when it writes the line.
    auto idle = [&logger] { return waitUntil([&logger] { return logger.ioExecutor().isIdle(); }); };
    // Needed before the switch is turned off, or the three lines above could be written after it
    // and miss syslog.
    if (!idle()) {
        return 2;
    }
    logger.setSyslogEnabled(false);
    logger.w("Tag", "console only");
    if (!idle()) {
        return 3;
    }
    logger.setSyslogEnabled(true);
    logger.w("Tag", "syslog warning");

    // LOG_USER (8) plus the level's priority.
    const char* const expected[][2] = {{"<14>", "I/Tag: syslog info"},
                                       {"<11>", "E/Tag: syslog error"},
                                       {"<8>", "F/Tag: syslog fatal"},
                                       {"<12>", "W/Tag: syslog warning"}};
    // Each expected datagram has two codes: 10 and 11 for the first, up to 16 and 17 for the
    // fourth. The even one means nothing arrived, the odd one that the text was wrong.
    int code = 10;
    // Datagrams arrive in the order sent, so if "console only" had gone to syslog it would turn up
    // in fourth place and fail the comparison there.
    for (const auto& entry : expected) {
        char datagram[4096] = {};
        const ssize_t n = ::recv(listener, datagram, sizeof(datagram) - 1, 0);
        if (n <= 0) {
            return code;
        }
        const std::string text(datagram, static_cast<size_t>(n));
        // The priority must open the datagram, and the name given to the logger must appear
        // directly before the bracket.
        if (text.rfind(entry[0], 0) != 0 || text.find("corvel-syslog-test[") == std::string::npos ||
            text.find(entry[1]) == std::string::npos) {
            std::fprintf(stderr, "unexpected syslog datagram: %s\n", text.c_str());
            return code + 1;
        }
        code += 2;
    }
    return 0;
}

} // namespace

TEST(LoggerTest, SyslogGetsEachLineAtItsLevelsPriority)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    // Text still buffered would be copied into the child by fork and could then be printed by both
    // processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit, so it runs no exit handlers inherited from the parent and never
    // returns into the test runner.
    if (child == 0) {
        ::_exit(syslogChild());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so a crash is reported here before the code is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "mount namespaces are not available here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
