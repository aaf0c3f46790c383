#pragma once

// Test fixtures shared by the logger, executor and watchdog tests: a process
// logger whose hook records every line (the one capture that goes through a
// real ConsoleLogger, for tests of its header and hook; a test that needs
// only what was logged uses CapturingLogger), a manual clock, a gate that
// parks a worker, a journal of the order tasks ran in, and a counter of
// destroyed closures.  Waits for a condition are TimerTestSupport::waitUntil.

#include "runtime/CorvelSemaphore.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestLog
{

struct Line
{
    ILogger::Level level;
    std::string tag;
    std::string line;

    // The text after the header ("... L/Tag: ").
    std::string message() const
    {
        const size_t bracket = line.find("] ");
        const size_t colon = line.find(": ", bracket == std::string::npos ? 0 : bracket);
        return colon == std::string::npos ? line : line.substr(colon + 2);
    }
};

class Store
{
public:
    static Store& instance()
    {
        static Store store;
        return store;
    }

    void add(ILogger::Level level, const char* tag, const char* line)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(Line{level, tag != nullptr ? tag : "", line != nullptr ? line : ""});
        _changed.notify_all();
    }

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

    // Waits (real time, generous) until some line's message contains text.
    bool waitForMessage(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [&] {
            for (const Line& line : _lines) {
                if (line.message().find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Line> _lines;
};

inline void captureHook(ILogger::Level level, const char* tag, const char* line)
{
    Store::instance().add(level, tag, line);
}

// Messages of the captured lines, in order.
inline std::vector<std::string> messages()
{
    std::vector<std::string> result;
    for (const Line& line : Store::instance().lines()) {
        result.push_back(line.message());
    }
    return result;
}

inline int countMessages(const std::string& text)
{
    int count = 0;
    for (const std::string& message : messages()) {
        if (message.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// A ConsoleLogger at debug level, hooked into the store and installed as
// the process logger for the fixture's lifetime.
class Capture
{
public:
    explicit Capture(int level = 4)
    {
        Store::instance().clear();
        _logger = std::make_unique<ConsoleLogger>("corvel-test");
        _logger->setLevel(level);
        _logger->setHook(&captureHook);
        setProcessLogger(_logger.get());
    }
    ~Capture()
    {
        setProcessLogger(nullptr);
        _logger.reset();
        Store::instance().clear();
    }
    ConsoleLogger& logger() { return *_logger; }

private:
    std::unique_ptr<ConsoleLogger> _logger;
};

} // namespace TestLog

// Time that moves only when the test says so.  Waits poll in 1 ms real
// slices, so a stopping watchdog is never held up by a clock that stands still.
class ManualClock : public TaskExecutor::Clock
{
public:
    int64_t nowNs() override { return _nowNs.load(); }
    void waitFor(CorvelSemaphore& wake, int64_t) override { wake.waitFor(1); }
    void advanceMs(int64_t ms) { _nowNs.fetch_add(ms * 1000000); }
    void advanceUs(int64_t us) { _nowNs.fetch_add(us * 1000); }
    int64_t nowMs() const { return _nowNs.load() / 1000000; }

private:
    std::atomic<int64_t> _nowNs{1000000000};
};

// Blocks an executor's worker until opened: a task that parks the queue.
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _entered = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    // Waits until a task is inside wait().
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _entered; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    bool _entered = false;
};

// Opens a gate when the scope ends, so a failed assertion never leaves an
// executor's worker parked (its destructor would wait for it forever).
// Declare the gate before the executor and this after it.
class OpenOnExit
{
public:
    explicit OpenOnExit(Gate& gate) : _gate(gate) {}
    ~OpenOnExit() { _gate.open(); }
    OpenOnExit(const OpenOnExit&) = delete;
    OpenOnExit& operator=(const OpenOnExit&) = delete;

private:
    Gate& _gate;
};

// Counts how many closures holding it were destroyed (run or dropped).
struct DestroyCounter
{
    explicit DestroyCounter(std::atomic<int>& count) : _count(&count) {}
    DestroyCounter(DestroyCounter&& other) noexcept : _count(other._count) { other._count = nullptr; }
    DestroyCounter(const DestroyCounter&) = delete;
    ~DestroyCounter()
    {
        if (_count != nullptr) {
            _count->fetch_add(1);
        }
    }
    std::atomic<int>* _count;
};

// Records the order in which tasks ran; any thread may add.
class Journal
{
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.push_back(entry);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries.size();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _entries;
};
