/*
 * Formats each printf-style call into a stored entry that tests can search. The five level methods
 * only open the variable arguments and pass them to one private function, which formats the text
 * and appends it under a mutex. Readers get copies taken under the same mutex, so other threads
 * may keep logging while a test looks through the lines.
 */
#pragma once

// A process logger for tests that keeps every line (level, tag, formatted
// text) in memory, so a test can assert what was logged and what was not.
// Installed as the process logger for its lifetime.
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
        // Comes last, once the level is set, because from here on other code can reach this
        // object.
        setProcessLogger(this);
    }
    // Runs before the members are destroyed. The process logger becomes null, not whichever one
    // was installed before.
    ~CapturingLogger() override { setProcessLogger(nullptr); }

    // The hidden this counts as argument 1, so the format is 3 and its values start at 4.
    void d(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)
    {
        va_list args;
        va_start(args, format);
        record(Level::debug, tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)
    {
        va_list args;
        va_start(args, format);
        record(Level::info, tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)
    {
        va_list args;
        va_start(args, format);
        record(Level::warning, tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)
    {
        va_list args;
        va_start(args, format);
        record(Level::error, tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4)
    {
        va_list args;
        va_start(args, format);
        record(Level::fatal, tag, format, args);
        va_end(args);
    }

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines;
    }

    // Lines at the level with the tag, in order, as "text".
    std::vector<std::string> texts(ILogger::Level level, const std::string& tag)
    {
        std::vector<std::string> found;
        // Walks a copy, so the mutex is not held during the search.
        for (const Line& line : lines()) {
            if (line.level == level && line.tag == tag) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _lines.clear();
    }

private:
    // Stores the line whatever level is set; nothing is filtered here.
    void record(Level level, const char* tag, const char* format, va_list args)
    {
        char buffer[4096];
        // Text beyond 4095 characters is cut, which leaves room for the terminator. Formatting
        // happens before the lock is taken, to keep the locked part short.
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard<std::mutex> hold(_mutex);
        // A null tag is stored as an empty string, since a std::string cannot be built from null.
        _lines.push_back({level, tag != nullptr ? tag : "", buffer});
    }

    std::mutex _mutex;
    std::vector<Line> _lines;
};
