#include "runtime/Logger.hpp"

#include "runtime/LogHeader.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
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

// Room for a line's text in a slot, with its NUL.  Lines that need more
// (rare: a header is some 80 bytes) carry a heap block instead.
constexpr size_t kSlotTextBytes = 512 - 32;
// Lines one writev carries at most: four parts each (colour, text, reset,
// newline) stay within IOV_MAX.
constexpr size_t kBatchLines = 128;

// "YYYY-MM-DD HH:MM:SS" of t_dateSecond: local-time conversion runs once per
// second per thread rather than per line, and no cache is shared between
// threads.
thread_local int64_t t_dateSecond = INT64_MIN;
thread_local char t_date[24];

const char* localDate(int64_t seconds)
{
    if (seconds != t_dateSecond) {
        const time_t t = static_cast<time_t>(seconds);
        struct tm local;
        std::memset(&local, 0, sizeof(local));
        ::localtime_r(&t, &local);
        LogHeader::formatDate(t_date, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec);
        t_dateSecond = seconds;
    }
    return t_date;
}

// The header of a line logged now by the calling thread, into out
// (capacity bytes with the NUL); returns its length.
size_t writeHeader(char* out, size_t capacity, ILogger::Level level, const char* tag, const char* suffix)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t wallUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    int64_t seconds = 0;
    int milliseconds = 0;
    LogHeader::splitWallTime(wallUs, &seconds, &milliseconds);

    char threadName[16];
    PlatformGetThreadName(threadName, sizeof(threadName));

    LogHeader::Fields fields;
    fields.date = localDate(seconds);
    fields.milliseconds = milliseconds;
    fields.pid = cachedPid();
    fields.threadId = static_cast<unsigned long>(::pthread_self());
    fields.threadName = threadName;
    fields.levelLetter = styleOf(level).letter;
    fields.tag = tag;
    fields.tagSuffix = suffix;
    return LogHeader::format(out, capacity, fields);
}

// The message after a header of headerLength bytes in a line buffer of
// ConsoleLogger::kFormatBufferBytes: its length as the whole buffer would cut
// it, given what vsnprintf reported it needs.
size_t cutMessageLength(size_t headerLength, int needed)
{
    if (needed < 0) {
        return 0;
    }
    const size_t room = (ConsoleLogger::kFormatBufferBytes - 1) - headerLength;
    return static_cast<size_t>(needed) < room ? static_cast<size_t>(needed) : room - 1;
}

// Writes all of the parts, resuming after short writes; false on an error.
bool writeAll(int fd, struct iovec* parts, int count)
{
    while (count > 0) {
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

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

int ILogger::applyLevelEnvironment(const char* tag)
{
    // Read whole: a value cut to a buffer could turn into another number.
    const std::string value = Utils::getEnvString("CORVEL_LOG_LEVEL", "");
    if (value.empty()) {
        return -1;
    }
    int level = -1;
    if (parseLogLevel(value.c_str(), level)) {
        setLevel(level);
        return level;
    }
    if (!_levelEnvironmentReported.exchange(true, std::memory_order_acq_rel) && isLoggable(Level::warning)) {
        w(tag, "CORVEL_LOG_LEVEL '%s' is not a log level (0 to 4) - keeping level %d", value.c_str(), getLevel());
    }
    return -1;
}

bool parseLogLevel(const char* text, int& level)
{
    // parseInt32 alone would take a leading blank or sign.
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return false;
    }
    int32_t value = -1;
    if (!Utils::parseInt32(text, &value) || value < 0 || value > 4) {
        return false;
    }
    level = value;
    return true;
}

void setProcessLogger(ILogger* logger)
{
    CorvelLogging::processLoggerPointer.store(logger, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// ConsoleLogger

namespace
{

// One waiting line.  Its sequence says whose it is (Vyukov's bounded queue):
// i while it is free for line i or line i is being built into it, i + 1
// once line i is ready, i + the slot count once it was written and is free
// for the line one lap later.
struct alignas(64) LineSlot
{
    std::atomic<uint64_t> sequence{0};
    uint32_t length = 0;
    ILogger::Level level = ILogger::Level::info;
    // A heap copy for a line that does not fit in text, else null.
    char* longText = nullptr;
    char text[kSlotTextBytes];

    const char* line() const { return longText != nullptr ? longText : text; }
};
static_assert(sizeof(LineSlot) == 512, "a slot spans whole cache lines");

constexpr uint64_t kSlotMask = ConsoleLogger::kMaxQueuedLines - 1;
static_assert((ConsoleLogger::kMaxQueuedLines & kSlotMask) == 0, "the slot count is a power of two");

// Writes a batch of lines to standard output, styled as the switches say,
// with one writev (more only when the output takes less at a time).
void writeConsole(LineSlot* const* lines, size_t count, bool colours, bool emoji)
{
    static char newline = '\n';
    struct iovec parts[kBatchLines * 4];
    int used = 0;
    auto add = [&parts, &used](const char* data, size_t length) {
        parts[used].iov_base = const_cast<char*>(data);
        parts[used].iov_len = length;
        ++used;
    };
    for (size_t i = 0; i < count; ++i) {
        const LevelStyle& style = styleOf(lines[i]->level);
        if (colours) {
            add(style.colour, std::strlen(style.colour));
            add(lines[i]->line(), lines[i]->length);
            add(kColourReset, std::strlen(kColourReset));
        } else if (emoji) {
            add(style.symbol, std::strlen(style.symbol));
            add(lines[i]->line(), lines[i]->length);
        } else {
            add(lines[i]->line(), lines[i]->length);
        }
        add(&newline, 1);
    }
    // What others printed through stdio goes out first, in order.
    ::flockfile(stdout);
    ::fflush_unlocked(stdout);
    writeAll(::fileno(stdout), parts, used);
    ::funlockfile(stdout);
}

// Writes a batch of lines to fd, each framed by 0x02 and 0x03, then fsyncs
// once.  A short write ends the frame of the line it cut (the rest of that
// line is skipped, as a line written alone would be) and writing resumes
// with the next line; the fsync is skipped when no line was whole.
void writeFramed(int fd, LineSlot* const* lines, size_t count)
{
    static char start = 0x02;
    static char end = 0x03;
    struct iovec parts[kBatchLines * 3];
    bool anyWhole = false;
    size_t at = 0;
    while (at < count) {
        int used = 0;
        size_t total = 0;
        for (size_t i = at; i < count; ++i) {
            parts[used++] = {&start, 1};
            parts[used++] = {const_cast<char*>(lines[i]->line()), lines[i]->length};
            parts[used++] = {&end, 1};
            total += lines[i]->length + 2;
        }
        const ssize_t written = ::writev(fd, parts, used);
        if (written == static_cast<ssize_t>(total)) {
            anyWhole = true;
            break;
        }
        size_t left = written > 0 ? static_cast<size_t>(written) : 0;
        while (at < count && left >= lines[at]->length + 2) {
            left -= lines[at]->length + 2;
            ++at;
            anyWhole = true;
        }
        ++at;  // the line the write cut or refused
    }
    if (anyWhole) {
        ::fsync(fd);
    }
}

struct HookLine
{
    char* text = nullptr;
    ~HookLine() { std::free(text); }
};

// The calling thread's whole-line buffer for hooked lines, which are handed
// over on the caller's own thread; allocated once, reused after.
thread_local HookLine t_hookLine;

} // namespace

struct ConsoleLogger::LineSlots
{
    LineSlots() : slots(new LineSlot[kMaxQueuedLines])
    {
        for (uint64_t i = 0; i < kMaxQueuedLines; ++i) {
            slots[i].sequence.store(i, std::memory_order_relaxed);
        }
    }

    ~LineSlots()
    {
        for (uint64_t i = 0; i < kMaxQueuedLines; ++i) {
            std::free(slots[i].longText);
        }
    }

    // The slot for the next line, its number in index; null when every slot
    // holds a line still waiting.
    LineSlot* claim(uint64_t& index)
    {
        uint64_t next = tail.load(std::memory_order_relaxed);
        for (;;) {
            LineSlot& slot = slots[next & kSlotMask];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == next) {
                if (tail.compare_exchange_weak(next, next + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed)) {
                    index = next;
                    return &slot;
                }
            } else if (sequence < next) {
                return nullptr;  // still holds the line one lap earlier
            } else {
                next = tail.load(std::memory_order_relaxed);
            }
        }
    }

    // Lines claimed so far (built or being built).
    alignas(64) std::atomic<uint64_t> tail{0};
    // Set while an output task is queued or running: it writes every line
    // claimed before it stands down, so callers that see it set leave their
    // line to it.
    alignas(64) std::atomic<bool> outputQueued{false};
    // The next line to write.  Only the output task touches it, or the owner
    // while output is stopped.
    alignas(64) uint64_t head = 0;
    std::unique_ptr<LineSlot[]> slots;
};

ConsoleLogger::ConsoleLogger(const char* ident)
    : _ident(ident != nullptr ? ident : ""), _useColors(true), _useEmoji(false)
{
    static std::once_flag atForkOnce;
    std::call_once(atForkOnce, [] { ::pthread_atfork(nullptr, nullptr, &forgetCachedPid); });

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
    int level = -1;
    if (parseLogLevel(Utils::getEnvString("CORVEL_LOG_LEVEL", "").c_str(), level)) {
        setLevel(level);
    }

    _hook.store(nullptr);
    openSyslog();
}

ConsoleLogger::~ConsoleLogger()
{
    // Lines logged from now on are dropped; those already queued are written.
    _ioExecutor->setAccepting(false);
    while (_ioExecutor->isRunning() && !_ioExecutor->isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    closeSyslog();
    _ioExecutor->stop();
    delete _ioExecutor;
    _ioExecutor = nullptr;
    delete _slots.exchange(nullptr);
    for (char* suffix : _retiredSuffixes) {
        std::free(suffix);
    }
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Under the lock, so a concurrent line cannot restart the executor while
    // it is being stopped.
    std::lock_guard<std::mutex> lock(_lock);
    _ioExecutor->stop();
    // The output task went with the queue: its lines go too.
    if (LineSlots* slots = _slots.load(std::memory_order_acquire)) {
        while (writeQueuedLines(false)) {
        }
        slots->outputQueued.store(false, std::memory_order_seq_cst);
    }
}

void ConsoleLogger::stopOutput()
{
    // Under the lock, so a line that finds the output stopped waits to start
    // it again until everything queued before has been written here.
    std::lock_guard<std::mutex> lock(_lock);
    _ioExecutor->stop();
    if (_slots.load(std::memory_order_acquire) != nullptr) {
        // As the output task would: a line that comes meanwhile is written
        // here too, unless its caller has claimed the output for itself.
        drainLines();
    }
}

void ConsoleLogger::flush()
{
    {
        std::lock_guard<std::mutex> lock(_lock);
    }
    LineSlots* slots = _slots.load(std::memory_order_acquire);
    if (slots == nullptr) {
        return;
    }
    // Every line claimed so far is built once its slot no longer reads as
    // its own free one.
    const uint64_t end = slots->tail.load(std::memory_order_acquire);
    const uint64_t begin = end > kMaxQueuedLines ? end - kMaxQueuedLines : 0;
    for (uint64_t i = begin; i < end; ++i) {
        while (slots->slots[i & kSlotMask].sequence.load(std::memory_order_acquire) == i) {
            std::this_thread::yield();
        }
    }
}

void ConsoleLogger::setTagSuffix(const char* suffix)
{
    std::lock_guard<std::mutex> lock(_lock);
    if (_tagSuffix != nullptr) {
        _retiredSuffixes.push_back(_tagSuffix);
    }
    _tagSuffix = (suffix != nullptr && suffix[0] != 0) ? ::strdup(suffix) : nullptr;
    _lineSuffix.store(_tagSuffix, std::memory_order_release);
}

void ConsoleLogger::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(_lock);
    _hook.store(hook, std::memory_order_release);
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

void ConsoleLogger::log(Level level, const char* tag, const char* format, va_list args)
{
    const Hook hook = _hook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        queueLine(level, tag, format, args);
        return;
    }
    if (t_hookLine.text == nullptr) {
        t_hookLine.text = static_cast<char*>(std::malloc(kFormatBufferBytes));
        if (t_hookLine.text == nullptr) {
            return;
        }
    }
    char* line = t_hookLine.text;
    // One byte short of the buffer, so the message always has room for its NUL.
    const size_t headerLength =
        writeHeader(line, kFormatBufferBytes - 1, level, tag, _lineSuffix.load(std::memory_order_acquire));
    if (LogHeader::formatMessage(line + headerLength, (kFormatBufferBytes - 1) - headerLength, format, args) < 0) {
        line[headerLength] = 0;
    }
    // No lock of ours is held: the hook typically posts the line to an
    // executor, whose lock must never be taken under ours (an executor may
    // log while holding its own lock).
    hook(level, tag, line);
}

ConsoleLogger::LineSlots& ConsoleLogger::lineSlots()
{
    LineSlots* slots = _slots.load(std::memory_order_acquire);
    if (slots == nullptr) {
        std::lock_guard<std::mutex> lock(_lock);
        slots = _slots.load(std::memory_order_relaxed);
        if (slots == nullptr) {
            slots = new LineSlots();
            _slots.store(slots, std::memory_order_release);
        }
    }
    return *slots;
}

void ConsoleLogger::startOutput()
{
    if (_ioExecutor->isRunning()) {
        return;
    }
    std::lock_guard<std::mutex> lock(_lock);
    if (!_ioExecutor->isRunning()) {
        _ioExecutor->setName("logger");
        _ioExecutor->setMaxQueueDepth(kMaxQueuedLines);
        _ioExecutor->start(0);
    }
}

void ConsoleLogger::queueLine(Level level, const char* tag, const char* format, va_list args)
{
    LineSlots& slots = lineSlots();
    uint64_t index = 0;
    LineSlot* slot = slots.claim(index);
    if (slot == nullptr) {
        // Every slot holds a line the output has not written yet.
        _ioExecutor->countRefusedSubmission(TaskExecutor::kBounded);
        output(Level::error, kRefusalText, std::strlen(kRefusalText));
        return;
    }

    va_list again;
    va_copy(again, args);
    const char* suffix = _lineSuffix.load(std::memory_order_acquire);
    size_t headerLength = writeHeader(slot->text, kSlotTextBytes, level, tag, suffix);
    size_t length = kSlotTextBytes;
    if (headerLength + 1 < kSlotTextBytes) {
        const int needed =
            LogHeader::formatMessage(slot->text + headerLength, kSlotTextBytes - headerLength, format, args);
        length = headerLength + cutMessageLength(headerLength, needed);
        if (needed < 0) {
            slot->text[headerLength] = 0;
        }
    }
    if (length >= kSlotTextBytes) {
        // Too long for the slot: built again in a block of its own, cut
        // where the whole line buffer would cut it.
        char* whole = static_cast<char*>(std::malloc(kFormatBufferBytes));
        if (whole != nullptr) {
            headerLength = writeHeader(whole, kFormatBufferBytes - 1, level, tag, suffix);
            const int needed =
                LogHeader::formatMessage(whole + headerLength, (kFormatBufferBytes - 1) - headerLength, format, again);
            length = headerLength + cutMessageLength(headerLength, needed);
            whole[length] = 0;
            if (char* fitted = static_cast<char*>(std::realloc(whole, length + 1))) {
                whole = fitted;
            }
            slot->longText = whole;
        } else {
            length = kSlotTextBytes - 1;
            slot->text[length] = 0;
        }
    }
    va_end(again);
    slot->length = static_cast<uint32_t>(length);
    slot->level = level;
    slot->sequence.store(index + 1, std::memory_order_release);

    // The claim above and this read are both sequentially consistent, as
    // are the output task's reset of the flag and its look at the claims, so
    // at least one side sees the other: a line is never left without a task.
    if (slots.outputQueued.load(std::memory_order_seq_cst) ||
        slots.outputQueued.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    startOutput();
    if (!_ioExecutor->submit(styleOf(level).taskName, [this] { drainLines(); }, TaskExecutor::kBounded,
                             nullptr, -1)) {
        // Output stopped under us (disable): the lines wait for the next
        // start, or are discarded by the stop.
        slots.outputQueued.store(false, std::memory_order_seq_cst);
        output(Level::error, kRefusalText, std::strlen(kRefusalText));
    }
}

void ConsoleLogger::drainLines()
{
    LineSlots& slots = *_slots.load(std::memory_order_acquire);
    for (;;) {
        while (writeQueuedLines(true)) {
        }
        slots.outputQueued.store(false, std::memory_order_seq_cst);
        if (slots.tail.load(std::memory_order_seq_cst) == slots.head) {
            return;
        }
        // A line came after the last batch: write it unless its caller
        // already queued a task of its own.
        if (slots.outputQueued.exchange(true, std::memory_order_seq_cst)) {
            return;
        }
    }
}

bool ConsoleLogger::writeQueuedLines(bool write)
{
    LineSlots& slots = *_slots.load(std::memory_order_acquire);
    LineSlot* batch[kBatchLines];
    size_t count = 0;
    const uint64_t first = slots.head;
    int waits = 0;
    while (count < kBatchLines) {
        LineSlot& slot = slots.slots[slots.head & kSlotMask];
        if (slot.sequence.load(std::memory_order_acquire) == slots.head + 1) {
            batch[count++] = &slot;
            ++slots.head;
            waits = 0;
            continue;
        }
        if (slots.tail.load(std::memory_order_acquire) <= slots.head) {
            break;  // nothing more claimed
        }
        if (count > 0) {
            break;  // write what is ready; the line being built comes next
        }
        // Claimed and still being built by its caller: a fraction of a
        // microsecond, unless the caller lost its core meanwhile.
        if (++waits % 128 == 0) {
            std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    if (count == 0) {
        return false;
    }
    if (write) {
        const int fd = getOutputFd();
        if (fd == -1) {
            writeConsole(batch, count, useColors(), useEmoji());
        } else {
            writeFramed(fd, batch, count);
        }
        if (isSyslogEnabled()) {
            for (size_t i = 0; i < count; ++i) {
                writeSyslog(batch[i]->level, batch[i]->line());
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        std::free(batch[i]->longText);
        batch[i]->longText = nullptr;
        batch[i]->sequence.store(first + i + kMaxQueuedLines, std::memory_order_release);
    }
    return true;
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
