#pragma once

// A process logger at debug level whose hook keeps every line, for the tests
// of components that report through the log (command runner, content
// watcher, signal listener, impairment table).

#include "runtime/Logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace CapturedLog
{

struct Line
{
    ILogger::Level level;
    std::string tag;
    // The text after the header's "L/Tag: ".
    std::string message;
    std::string whole;
};

class Capture
{
public:
    Capture() : _logger("corvel-test")
    {
        lines().clear();
        _logger.setLevel(4);
        _logger.setHook(&Capture::hook);
        setProcessLogger(&_logger);
    }

    ~Capture()
    {
        setProcessLogger(nullptr);
        _logger.setHook(nullptr);
    }

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    ILogger* logger() { return &_logger; }

    std::vector<Line> snapshot()
    {
        std::lock_guard<std::mutex> guard(lock());
        return lines();
    }

    // Lines under `tag` whose message equals `message`.
    int count(const std::string& tag, const std::string& message)
    {
        int result = 0;
        for (const Line& line : snapshot()) {
            result += line.tag == tag && line.message == message ? 1 : 0;
        }
        return result;
    }

    // Lines under `tag` whose message contains `text`.
    int countContaining(const std::string& tag, const std::string& text)
    {
        int result = 0;
        for (const Line& line : snapshot()) {
            result += line.tag == tag && line.message.find(text) != std::string::npos ? 1 : 0;
        }
        return result;
    }

    size_t size() { return snapshot().size(); }

private:
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Line>& lines()
    {
        static std::vector<Line> all;
        return all;
    }
    static void hook(ILogger::Level level, const char* tag, const char* line)
    {
        std::string whole = line != nullptr ? line : "";
        std::string tagText = tag != nullptr ? tag : "";
        // The header ends with "] L/Tag: "; the tag may carry a suffix.
        std::string message = whole;
        const size_t bracket = whole.find("] ");
        const size_t colon = whole.find(": ", bracket == std::string::npos ? 0 : bracket);
        if (colon != std::string::npos) {
            message = whole.substr(colon + 2);
        }
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(Line{level, tagText, message, whole});
    }

    ConsoleLogger _logger;
};

} // namespace CapturedLog
