#include "runtime/Logger.hpp"

#include "runtime/LogHeader.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace
{

struct LevelStyle
{
    char letter;
    const char* colour;  // ANSI colour sequence
    const char* symbol;  // blank, emoji, blank (UTF-8)
    int syslogPriority;
    const char* taskName;
};

// Indexed by the level number.
const LevelStyle kStyles[5] = {
    {'F', "\x1b[37;1;41m", " \xF0\x9F\x92\x94 ", LOG_EMERG, "f"},               // broken heart
    {'E', "\x1b[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F ", LOG_ERR, "e"},             // red heart, VS16
    {'W', "\x1b[33;1m", " \xF0\x9F\x92\x9B ", LOG_WARNING, "w"},                 // yellow heart
    {'I', "\x1b[32;1m", " \xF0\x9F\x92\x9A ", LOG_INFO, "i"},                    // green heart
    {'D', "\x1b[37m", " \xF0\x9F\x92\x99 ", LOG_DEBUG, "d"},                     // blue heart
};
const char* const kColourReset = "\x1b[0m";

const LevelStyle& styleOf(ILogger::Level level)
{
    int index = static_cast<int>(level);
    if (index < 0 || index > 4) {
        index = 0;
    }
    return kStyles[index];
}

// getpid is a system call on current glibc; the header needs it per line.
// A forked child drops the cached value so it never logs its parent's id.
std::atomic<int> g_cachedPid{0};

void forgetCachedPid()
{
    g_cachedPid.store(0, std::memory_order_relaxed);
}

int cachedPid()
{
    int pid = g_cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = Utils::getPid();
        g_cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// A hooked line is handed over after the logger's lock is released; this is
// the calling thread's copy of it, reused so hooked lines allocate nothing
// once it has grown.
thread_local std::string t_hookLine;

bool startsWithYes(const char* value)
{
    return value[0] == 'Y' || value[0] == 'y';
}

} // namespace

// ---------------------------------------------------------------------------
// ILogger

ILogger::ILogger() : _level(3), _syslogEnabled(false), _enabled(true), _outputFd(-1)
{
}

ILogger::~ILogger()
{
    std::free(_tagSuffix);
    _tagSuffix = nullptr;
}

bool ILogger::isLoggable(Level level)
{
    return isEnabled() && getLevel() >= static_cast<int>(level);
}

void ILogger::setLevel(int level)
{
    _level.store(level, std::memory_order_relaxed);
}

int ILogger::getLevel()
{
    return _level.load(std::memory_order_relaxed);
}

void ILogger::setSyslogEnabled(bool enabled)
{
    _syslogEnabled.store(enabled, std::memory_order_relaxed);
}

bool ILogger::isSyslogEnabled()
{
    return _syslogEnabled.load(std::memory_order_relaxed);
}

void ILogger::enable()
{
    _enabled.store(true, std::memory_order_relaxed);
}

void ILogger::disable()
{
    _enabled.store(false, std::memory_order_relaxed);
}

bool ILogger::isEnabled()
{
    return _enabled.load(std::memory_order_relaxed);
}

void ILogger::setOutputFd(int fd)
{
    _outputFd.store(fd, std::memory_order_relaxed);
}

int ILogger::getOutputFd()
{
    return _outputFd.load(std::memory_order_relaxed);
}

void ILogger::flush()
{
}

void ILogger::setTagSuffix(const char* suffix)
{
    std::free(_tagSuffix);
    _tagSuffix = (suffix != nullptr && suffix[0] != 0) ? ::strdup(suffix) : nullptr;
}

void setProcessLogger(ILogger* logger)
{
    CorvelLogging::processLoggerPointer.store(logger, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// ConsoleLogger

ConsoleLogger::ConsoleLogger(const char* ident)
    : _ident(ident != nullptr ? ident : ""), _useColors(true), _useEmoji(false)
{
    static std::once_flag atForkOnce;
    std::call_once(atForkOnce, [] { ::pthread_atfork(nullptr, nullptr, &forgetCachedPid); });

    _formatBuffer = new char[kFormatBufferBytes];
    _formatBuffer[0] = 0;
    _ioExecutor = new TaskExecutor("logger");

    char value[1024];
    std::memset(value, 0, sizeof(value));
    if (Utils::getEnv("CORVEL_LOG_USE_COLORS", value, sizeof(value)) && value[0] != 0) {
        _useColors.store(startsWithYes(value));
    }
    std::memset(value, 0, sizeof(value));
    if (Utils::getEnv("CORVEL_LOG_USE_EMOJI", value, sizeof(value)) && value[0] != 0) {
        _useEmoji.store(startsWithYes(value));
    }
    std::memset(value, 0, sizeof(value));
    if (Utils::getEnv("CORVEL_LOG_LEVEL", value, sizeof(value)) && value[0] != 0) {
        // Text that is not a whole decimal number reads as 0 (fatal only);
        // numbers outside 0..4 are ignored.
        const int level = Utils::toInt(value, 0);
        if (level >= 0 && level <= 4) {
            setLevel(level);
        }
    }

    _hook = nullptr;
    openSyslog();
}

ConsoleLogger::~ConsoleLogger()
{
    // Lines logged from now on are dropped; those already queued are written.
    _ioExecutor->setAccepting(false);
    while (_ioExecutor->isRunning() && !_ioExecutor->isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard<std::mutex> lock(_lock);
        delete[] _formatBuffer;
        _formatBuffer = nullptr;
    }
    closeSyslog();
    _ioExecutor->stop();
    delete _ioExecutor;
    _ioExecutor = nullptr;
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Under the line lock, so a concurrent line cannot restart the executor
    // while it is being stopped.
    std::lock_guard<std::mutex> lock(_lock);
    _ioExecutor->stop();
}

void ConsoleLogger::flush()
{
    std::lock_guard<std::mutex> lock(_lock);
}

void ConsoleLogger::setTagSuffix(const char* suffix)
{
    std::lock_guard<std::mutex> lock(_lock);
    ILogger::setTagSuffix(suffix);
}

void ConsoleLogger::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(_lock);
    _hook = hook;
}

void ConsoleLogger::setUseColors(bool useColors)
{
    _useColors.store(useColors, std::memory_order_relaxed);
}

void ConsoleLogger::setUseEmoji(bool useEmoji)
{
    _useEmoji.store(useEmoji, std::memory_order_relaxed);
}

bool ConsoleLogger::useColors() const
{
    return _useColors.load(std::memory_order_relaxed);
}

bool ConsoleLogger::useEmoji() const
{
    return _useEmoji.load(std::memory_order_relaxed);
}

void ConsoleLogger::openSyslog()
{
    if (!_syslogOpened) {
        _syslogOpened = true;
        // openlog keeps the pointer: _ident lives until closeSyslog.
        ::openlog(_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

void ConsoleLogger::closeSyslog()
{
    if (_syslogOpened) {
        _syslogOpened = false;
        ::closelog();
    }
}

void ConsoleLogger::writeSyslog(Level level, const char* text)
{
    const int number = static_cast<int>(level);
    const int priority = (number >= 1 && number <= 4) ? kStyles[number].syslogPriority : LOG_EMERG;
    ::syslog(priority, "%s", text);
}

TaskExecutor& ConsoleLogger::ioExecutor()
{
    return *_ioExecutor;
}

#define CORVEL_CONSOLE_LOGGER_CALL(method, levelValue)                                             \
    void ConsoleLogger::method(const char* tag, const char* format, ...)                           \
    {                                                                                              \
        if (!isLoggable(levelValue)) {                                                             \
            return;                                                                                \
        }                                                                                          \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        log(levelValue, tag, format, args);                                                        \
        va_end(args);                                                                              \
    }

CORVEL_CONSOLE_LOGGER_CALL(d, Level::debug)
CORVEL_CONSOLE_LOGGER_CALL(i, Level::info)
CORVEL_CONSOLE_LOGGER_CALL(w, Level::warning)
CORVEL_CONSOLE_LOGGER_CALL(e, Level::error)
CORVEL_CONSOLE_LOGGER_CALL(f, Level::fatal)

#undef CORVEL_CONSOLE_LOGGER_CALL

size_t ConsoleLogger::buildHeader(Level level, const char* tag)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t wallUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    int64_t seconds = 0;
    int milliseconds = 0;
    LogHeader::splitWallTime(wallUs, &seconds, &milliseconds);
    if (seconds != _cachedSecond) {
        const time_t t = static_cast<time_t>(seconds);
        struct tm local;
        std::memset(&local, 0, sizeof(local));
        ::localtime_r(&t, &local);
        LogHeader::formatDate(_cachedDate, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
        _cachedSecond = seconds;
    }

    char threadName[16];
    PlatformGetThreadName(threadName, sizeof(threadName));

    LogHeader::Fields fields;
    fields.date = _cachedDate;
    fields.milliseconds = milliseconds;
    fields.pid = cachedPid();
    fields.threadId = static_cast<unsigned long>(::pthread_self());
    fields.threadName = threadName;
    fields.levelLetter = styleOf(level).letter;
    fields.tag = tag;
    fields.tagSuffix = _tagSuffix;
    // One byte short of the buffer, so the message always has room for its NUL.
    return LogHeader::format(_formatBuffer, kFormatBufferBytes - 1, fields);
}

void ConsoleLogger::log(Level level, const char* tag, const char* format, va_list args)
{
    Hook hook = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (_formatBuffer == nullptr) {
            return;  // being destroyed
        }
        const size_t headerLength = buildHeader(level, tag);
        const size_t room = (kFormatBufferBytes - 1) - headerLength;
        size_t length = headerLength;
        const int written = std::vsnprintf(_formatBuffer + headerLength, room, format, args);
        if (written < 0) {
            _formatBuffer[headerLength] = 0;
        } else {
            length += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
        }

        hook = _hook;
        if (hook != nullptr) {
            t_hookLine.assign(_formatBuffer, length);
        } else {
            if (!_ioExecutor->isRunning()) {
                _ioExecutor->setName("logger");
                _ioExecutor->setMaxQueueDepth(kMaxQueuedLines);
                _ioExecutor->start(0);
            }
            // The task owns its copy: _formatBuffer is rewritten by the next line.
            std::string line(_formatBuffer, length);
            const bool queued = _ioExecutor->submit(
                styleOf(level).taskName,
                [this, level, line = std::move(line)] {
                    output(level, line.data(), line.size());
                    if (isSyslogEnabled()) {
                        writeSyslog(level, line.c_str());
                    }
                },
                TaskExecutor::kBounded, nullptr, -1);
            if (!queued) {
                output(Level::error, kRefusalText, std::strlen(kRefusalText));
            }
            return;
        }
    }
    // Outside our lock: the hook typically posts the line to an executor,
    // whose lock must never be taken under ours (an executor may log while
    // holding its own lock).
    hook(level, tag, t_hookLine.c_str());
}

void ConsoleLogger::output(Level level, const char* text, size_t length)
{
    const LevelStyle& style = styleOf(level);
    const int fd = getOutputFd();
    if (fd == -1) {
        ::flockfile(stdout);
        if (useColors()) {
            ::fputs_unlocked(style.colour, stdout);
            ::fwrite_unlocked(text, 1, length, stdout);
            ::fputs_unlocked(kColourReset, stdout);
        } else if (useEmoji()) {
            ::fputs_unlocked(style.symbol, stdout);
            ::fwrite_unlocked(text, 1, length, stdout);
        } else {
            ::fwrite_unlocked(text, 1, length, stdout);
        }
        ::putc_unlocked('\n', stdout);
        ::fflush_unlocked(stdout);
        ::funlockfile(stdout);
        return;
    }
    // STX, the line, ETX in one system call; a short write ends the frame
    // there and skips the fsync.
    char start = 0x02;
    char end = 0x03;
    struct iovec parts[3];
    parts[0].iov_base = &start;
    parts[0].iov_len = 1;
    parts[1].iov_base = const_cast<char*>(text);
    parts[1].iov_len = length;
    parts[2].iov_base = &end;
    parts[2].iov_len = 1;
    const ssize_t written = ::writev(fd, parts, 3);
    if (written == static_cast<ssize_t>(length + 2)) {
        ::fsync(fd);
    }
}
