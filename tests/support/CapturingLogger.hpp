#pragma once

// A process logger for tests that keeps every line (level, tag, formatted
// text) in memory, so a test can assert what was logged and what was not.
// Installed as the process logger for its lifetime, at the debug level.
// Components that take an ILogger* are given its address.  Tests of the
// ConsoleLogger itself (its header, its hook) use TestLog::Capture instead.

#include "runtime/Logger.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class CapturingLogger final : public ILogger
{
public:
    struct Line
    {
        ILogger::Level level;
        std::string tag;
        std::string text;
    };

    CapturingLogger()
    {
        setLevel(4);
        enable();
        setProcessLogger(this);
    }
    ~CapturingLogger() override { setProcessLogger(nullptr); }

#define CAPTURING_LOGGER_CALL(name, levelValue)                                                    \
    void name(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)       \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        record(levelValue, tag, format, args);                                                     \
        va_end(args);                                                                              \
    }
    CAPTURING_LOGGER_CALL(d, Level::debug)
    CAPTURING_LOGGER_CALL(i, Level::info)
    CAPTURING_LOGGER_CALL(w, Level::warning)
    CAPTURING_LOGGER_CALL(e, Level::error)
    CAPTURING_LOGGER_CALL(f, Level::fatal)
#undef CAPTURING_LOGGER_CALL

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines;
    }

    // Lines at the level with the tag, in order.
    std::vector<std::string> texts(ILogger::Level level, const std::string& tag)
    {
        std::vector<std::string> found;
        for (const Line& line : lines()) {
            if (line.level == level && line.tag == tag) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    // How many lines carry exactly this level, tag and text.
    size_t count(ILogger::Level level, const std::string& tag, const std::string& text)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.level == level && line.tag == tag && line.text == text ? 1 : 0;
        }
        return n;
    }

    // How many lines carry exactly this tag and text, whatever their level.
    size_t count(const std::string& tag, const std::string& text)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.tag == tag && line.text == text ? 1 : 0;
        }
        return n;
    }

    // How many lines have exactly this text, whatever their level and tag.
    size_t count(const std::string& text)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.text == text ? 1 : 0;
        }
        return n;
    }

    // How many lines under the tag contain part, whatever their level.
    size_t countContaining(const std::string& tag, const std::string& part)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.tag == tag && line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // How many lines contain part, whatever their level and tag.
    size_t countContaining(const std::string& part)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    size_t size()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _lines.clear();
    }

private:
    void record(Level level, const char* tag, const char* format, va_list args) CORVEL_PRINTF_FORMAT(4, 0)
    {
        char buffer[8192];
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard<std::mutex> hold(_mutex);
        _lines.push_back({level, tag != nullptr ? tag : "", buffer});
    }

    std::mutex _mutex;
    std::vector<Line> _lines;
};
