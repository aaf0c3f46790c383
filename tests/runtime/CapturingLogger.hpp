#pragma once

// A process logger for tests that keeps every line (level, tag, text) so a
// test can assert what was logged.  Installed for the lifetime of the object.

#include "runtime/Logger.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Formats the caller's variadic arguments into one kept line.
#define CAPTURING_LOGGER_KEEP(levelValue)                                                                           \
    do {                                                                                           \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        keep(levelValue, tag, format, args);                                                       \
        va_end(args);                                                                              \
    } while (0)

class CapturingLogger final : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string text;
    };

    CapturingLogger()
    {
        setLevel(4);
        setProcessLogger(this);
    }
    ~CapturingLogger() override { setProcessLogger(nullptr); }

    void d(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4) { CAPTURING_LOGGER_KEEP(Level::debug); }
    void i(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4) { CAPTURING_LOGGER_KEEP(Level::info); }
    void w(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4) { CAPTURING_LOGGER_KEEP(Level::warning); }
    void e(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4) { CAPTURING_LOGGER_KEEP(Level::error); }
    void f(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4) { CAPTURING_LOGGER_KEEP(Level::fatal); }

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // How many lines carry exactly this level, tag and text.
    size_t count(Level level, const std::string& tag, const std::string& text)
    {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.level == level && line.tag == tag && line.text == text ? 1 : 0;
        }
        return n;
    }

private:
    void keep(Level level, const char* tag, const char* format, va_list args) CORVEL_PRINTF_FORMAT(4, 0)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back({level, tag != nullptr ? tag : "", text});
    }

    std::mutex _lock;
    std::vector<Line> _lines;
};
#undef CAPTURING_LOGGER_KEEP
