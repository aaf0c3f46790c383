#pragma once

// The process-wide logger.  Included nearly everywhere: keep it light.
//
// Components log through the macros at the bottom (LOGD, LOGI, LOGW, LOGE,
// LOGF), which skip silently while no logger exists and evaluate none of
// their arguments when the level is gated off.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TaskExecutor;

#define CORVEL_PRINTF_FORMAT(formatIndex, firstArgument)                                          \
    __attribute__((format(printf, formatIndex, firstArgument)))

// The logger interface.  One instance serves the process (processLogger()).
//
// Thread safety: every operation may be called from any thread.  The level,
// enabled, syslog and descriptor switches are plain (relaxed) flags: a change
// takes effect for the next call that reads it.
class ILogger
{
public:
    // The number is what the level gate compares and what a hook receives.
    enum class Level : int
    {
        fatal = 0,
        error = 1,
        warning = 2,
        info = 3,
        debug = 4,
    };

    ILogger();
    virtual ~ILogger();

    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;

    // True when a line at `level` would be written: the logger is enabled and
    // its level is at least `level`.  Test it before building costly message
    // arguments.
    virtual bool isLoggable(Level level);

    // 0 (fatal only) .. 4 (debug); the gate writes level L when getLevel() >= L.
    virtual void setLevel(int level);
    virtual int getLevel();

    virtual void setSyslogEnabled(bool enabled);
    virtual bool isSyslogEnabled();

    // A disabled logger writes nothing at any level.
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled();

    // -1 (the default): lines go to standard output.  Otherwise each line is
    // written to this descriptor framed by the bytes 0x02 and 0x03.  The
    // descriptor stays the caller's: the logger never closes it.
    virtual void setOutputFd(int fd);
    virtual int getOutputFd();

    // Debug, info, warning, error, fatal: `tag` (as a rule the class name) and
    // a printf format with its arguments.  Never block on output.
    virtual void d(const char* tag, const char* format, ...) CORVEL_PRINTF_FORMAT(3, 4) = 0;
    virtual void i(const char* tag, const char* format, ...) CORVEL_PRINTF_FORMAT(3, 4) = 0;
    virtual void w(const char* tag, const char* format, ...) CORVEL_PRINTF_FORMAT(3, 4) = 0;
    virtual void e(const char* tag, const char* format, ...) CORVEL_PRINTF_FORMAT(3, 4) = 0;
    virtual void f(const char* tag, const char* format, ...) CORVEL_PRINTF_FORMAT(3, 4) = 0;

    // Returns once no line is being built.  Does not wait for queued output.
    virtual void flush();

    // Text printed right after the tag of every line (no separator); a null
    // or empty text removes it.  The text is copied.
    virtual void setTagSuffix(const char* suffix);

    // Applies CORVEL_LOG_LEVEL.  Unset or empty: nothing.  A level
    // (parseLogLevel): set, and returned.  Anything else leaves the level as
    // it is and returns -1, with one warning under tag naming the value and
    // the level kept - once for this logger, however many parts of the
    // process read the variable (the engine interface as it makes the
    // logger, the daemon as it starts, each on its own when alone).
    int applyLevelEnvironment(const char* tag);

protected:
    std::atomic<int> _level;
    std::atomic<bool> _syslogEnabled;
    // Owned copy, or null; guarded by the subclass's line lock where it has one.
    char* _tagSuffix = nullptr;
    std::atomic<bool> _enabled;
    std::atomic<int> _outputFd;

private:
    std::atomic<bool> _levelEnvironmentReported{false};
};

// A log level as text: a whole decimal number from 0 (fatal only) to 4
// (debug), of digits only.  True with level set; false, level untouched, for
// anything else ("debug", "3x", "7", "-1", " 4", "+4", empty or null).
bool parseLogLevel(const char* text, int& level);

// The one implementation: builds each line on the calling thread, then hands
// it to a host hook, or queues it to its own "logger" executor, whose thread
// writes standard output (or the framed descriptor) and syslog.  Lines wait
// in 8192 preallocated slots: a caller claims one, formats straight into it
// and publishes it, with no lock shared with other callers; the output thread
// writes whatever has gathered with one writev per batch.  Slots all taken
// (8192 lines waiting) cost the caller one direct error line, never a wait.
//
// Lock order: a task executor's lock may be held while logging; this
// logger's lock (taken only to start or stop output and to change the hook
// or tag suffix) comes after it, and its output executor's lock after that.
// The hook is called with no lock of the logger held, so a hook may post the
// line to any executor.
//
// Must not be destroyed while other threads may still log.
class ConsoleLogger final : public ILogger
{
public:
    // A plain function called on the logging thread with the level, the tag
    // and the whole line (header included).  The line is valid only during
    // the call.  It must not log through this logger.
    using Hook = void (*)(ILogger::Level level, const char* tag, const char* line);

    // Longest line with its terminating NUL, in bytes; longer text is cut.
    static constexpr size_t kFormatBufferBytes = 32769;
    // Lines waiting for output beyond which a line is refused.
    static constexpr uint64_t kMaxQueuedLines = 8192;
    // Written directly by the caller when its line could not be queued.
    static constexpr const char* kRefusalText = "Logger failed to submit the i/o task";

    // ident: the syslog identity (copied).  Reads CORVEL_LOG_USE_COLORS,
    // CORVEL_LOG_USE_EMOJI and CORVEL_LOG_LEVEL and opens syslog.  A
    // CORVEL_LOG_LEVEL that is not a level keeps the default (3) without a
    // word: nothing can log yet; applyLevelEnvironment reports it.
    explicit ConsoleLogger(const char* ident);
    ~ConsoleLogger() override;

    void disable() override;

    // Writes every line queued so far, on the calling thread, and stops the
    // output thread; the logger stays enabled and the next line starts the
    // output again.  For an owner whose part of the process goes away while
    // others go on logging: nothing already logged is lost.
    void stopOutput();

    void d(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);

    void flush() override;
    void setTagSuffix(const char* suffix) override;

    // Null removes the hook.  A call already inside the old hook may still
    // be finishing when this returns.
    void setHook(Hook hook);

    void setUseColors(bool useColors);
    void setUseEmoji(bool useEmoji);
    bool useColors() const;
    bool useEmoji() const;

    void openSyslog();
    void closeSyslog();
    // Sends text to syslog at the level's priority (a level outside 1..4
    // uses LOG_EMERG).
    void writeSyslog(Level level, const char* text);

    // The output executor, for statistics and diagnostics.  Its owner is the
    // logger: do not stop or reconfigure it.
    TaskExecutor& ioExecutor();

private:
    struct LineSlots;

    void log(Level level, const char* tag, const char* format, va_list args);
    // Builds the line into a slot and makes sure an output task will write it.
    void queueLine(Level level, const char* tag, const char* format, va_list args);
    // Writes one line to standard output or the framed descriptor; runs on
    // the caller's thread, for the refusal text only.
    void output(Level level, const char* text, size_t length);
    // The output task: writes every queued line in batches until none is
    // left, then stands down.
    void drainLines();
    // Writes and frees every line queued so far; false when the queue was
    // empty.  On the output thread, or on the owner's with output stopped.
    bool writeQueuedLines(bool write);
    // The slots, made (under _lock) by the first line that needs them.
    LineSlots& lineSlots();
    // Starts the output executor unless it runs; false when it cannot.
    void startOutput();

    std::atomic<Hook> _hook{nullptr};
    std::string _ident;
    std::atomic<bool> _useColors;
    std::atomic<bool> _useEmoji;
    // Guards the hook's and the suffix's replacement, the slots' creation and
    // the start and stop of _ioExecutor.  Never taken by a line on its way.
    std::mutex _lock;
    // The tag suffix lines read without a lock.  A replaced text stays
    // allocated (in _retiredSuffixes) until the logger is destroyed, since a
    // line being built may still be reading it.
    std::atomic<const char*> _lineSuffix{nullptr};
    std::vector<char*> _retiredSuffixes;
    bool _syslogOpened = false;
    TaskExecutor* _ioExecutor = nullptr;
    std::atomic<LineSlots*> _slots{nullptr};
};

namespace CorvelLogging
{
inline std::atomic<ILogger*> processLoggerPointer{nullptr};
}

// The process-wide logger, or null while none exists.  The process owner
// (the engine interface's initialiser; in tests a fixture) creates it, sets
// it here and clears it before destroying it.
inline ILogger* processLogger()
{
    return CorvelLogging::processLoggerPointer.load(std::memory_order_acquire);
}

void setProcessLogger(ILogger* logger);

#define CORVEL_LOG_AT_LEVEL(levelValue, call, tag, ...)                                            \
    do {                                                                                           \
        ::ILogger* corvelLogger_ = ::processLogger();                                              \
        if (corvelLogger_ != nullptr && corvelLogger_->isLoggable(levelValue)) {                   \
            corvelLogger_->call(tag, __VA_ARGS__);                                                 \
        }                                                                                          \
    } while (0)

// LOGx(tag, format, ...): one line at the level, through the process logger.
#define LOGD(tag, ...) CORVEL_LOG_AT_LEVEL(::ILogger::Level::debug, d, tag, __VA_ARGS__)
#define LOGI(tag, ...) CORVEL_LOG_AT_LEVEL(::ILogger::Level::info, i, tag, __VA_ARGS__)
#define LOGW(tag, ...) CORVEL_LOG_AT_LEVEL(::ILogger::Level::warning, w, tag, __VA_ARGS__)
#define LOGE(tag, ...) CORVEL_LOG_AT_LEVEL(::ILogger::Level::error, e, tag, __VA_ARGS__)
#define LOGF(tag, ...) CORVEL_LOG_AT_LEVEL(::ILogger::Level::fatal, f, tag, __VA_ARGS__)
