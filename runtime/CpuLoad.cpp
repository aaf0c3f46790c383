/*
 * Turns the tick counters of a stat file into a load percentage. sample reads the file into a
 * Counters array, addReading takes the difference from the previous reading, and setLoad rounds
 * the result and blends it into the smoothed value. A percentage from the file therefore needs two
 * readings, the first being only a base. The counters and flags are plain members for the sampling
 * thread, while the two results are atomics for readers on other threads.
 */
#include "runtime/CpuLoad.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace Sys
{

namespace
{

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits off the next token; empty when none is left.
std::string_view nextToken(std::string_view* rest)
{
    size_t begin = 0;
    while (begin < rest->size() && isSeparator((*rest)[begin])) {
        ++begin;
    }
    size_t end = begin;
    while (end < rest->size() && !isSeparator((*rest)[end])) {
        ++end;
    }
    const std::string_view token = rest->substr(begin, end - begin);
    rest->remove_prefix(end);
    return token;
}

// from_chars stops at the first non-digit, so "12x" gives 12 and "-5" gives 0.
uint64_t tokenValue(std::string_view token)
{
    uint64_t value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value, 10);
    return result.ec == std::errc() ? value : 0;
}

double toTwoDecimals(double value)
{
    // std::round takes halves away from zero.
    return std::round(value * 100.0) / 100.0;
}

} // namespace

CpuLoad::CpuLoad(std::string statPath) : _statPath(std::move(statPath))
{
}

CpuLoad::~CpuLoad() = default;

bool CpuLoad::parseCpuLine(std::string_view line, Counters* counters)
{
    std::string_view rest = line;
    if (nextToken(&rest) != "cpu") {
        return false;
    }
    Counters values{};
    for (uint64_t& value : values) {
        const std::string_view token = nextToken(&rest);
        if (token.empty()) {
            break;
        }
        value = tokenValue(token);
    }
    *counters = values;
    return true;
}

CpuLoad::Counters CpuLoad::parseStat(std::string_view text)
{
    // Pieces as fgets hands them out: up to a line end (kept) or
    // kMaxLineChars characters, whichever comes first.
    while (!text.empty()) {
        const size_t lineEnd = text.find('\n');
        size_t length = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
        // A 1500-character line is handled as 1023 and then 477 characters, and the second piece
        // is tested for "cpu" like a line of its own.
        if (length > kMaxLineChars) {
            length = kMaxLineChars;
        }
        Counters counters{};
        if (parseCpuLine(text.substr(0, length), &counters)) {
            return counters;
        }
        text.remove_prefix(length);
    }
    return Counters{};
}

CpuLoad::Counters CpuLoad::readStat(const std::string& path)
{
    Counters counters{};
    // The e flag closes the descriptor on exec, so child commands do not inherit it.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return counters;
    }
    // One extra byte for the terminator fgets adds, which gives the same 1023-character pieces as
    // parseStat.
    char line[kMaxLineChars + 1];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (parseCpuLine(line, &counters)) {
            break;
        }
    }
    std::fclose(file);
    return counters;
}

void CpuLoad::sample()
{
    addReading(readStat(_statPath));
}

void CpuLoad::addReading(const Counters& reading)
{
    if (_haveSample) {
        bool backwards = false;
        for (size_t i = 0; i < reading.size(); ++i) {
            backwards = backwards || reading[i] < _previous[i];
        }
        if (backwards) {
            // A reset counter (or an unreadable file read as zeros) would
            // otherwise show as a huge busy share.
            reset();
        } else {
            Counters delta{};
            for (size_t i = 0; i < reading.size(); ++i) {
                delta[i] = reading[i] - _previous[i];
            }
            // Ticks are unsigned: with guest above user the subtraction would wrap to a huge
            // number, so user is then taken whole.
            const uint64_t userTicks = delta[user] >= delta[guest] ? delta[user] - delta[guest] : delta[user];
            const uint64_t systemTicks =
                delta[system] >= delta[guestNice] ? delta[system] - delta[guestNice] : delta[system];
            const uint64_t busy = userTicks + delta[nice] + systemTicks + delta[irq] + delta[softirq] + delta[steal];
            // Waiting for I/O counts as idle. Deltas of user 30, guest 10, system 10, idle 65,
            // iowait 5 and the rest 0 give busy 20 + 10 = 30 of total 100, a load of 30.
            const uint64_t total = busy + delta[idle] + delta[iowait];
            if (total != 0) {
                const double percentage = static_cast<double>(busy) / static_cast<double>(total) * 100.0;
                if (std::isfinite(percentage)) {
                    setLoad(percentage);
                }
            }
        }
    }
    // Stored on every path, also after a backwards step, so the next difference starts from this
    // reading.
    _previous = reading;
    _haveSample = true;
}

void CpuLoad::setLoad(double percentage)
{
    if (!std::isfinite(percentage) || percentage < 0) {
        return;
    }
    const double load = percentage > 100.0 ? 100.0 : toTwoDecimals(percentage);
    _load.store(load, std::memory_order_relaxed);
    if (_smoothedValid) {
        // With a smoothed value of 10 and a new load of 60: 10 x 0.8 + 60 x 0.2 = 20.
        const double smoothed = _smoothedLoad.load(std::memory_order_relaxed) * kSmoothingWeight +
                                load * (1.0 - kSmoothingWeight);
        _smoothedLoad.store(smoothed > 100.0 ? 100.0 : toTwoDecimals(smoothed), std::memory_order_relaxed);
    } else {
        _smoothedLoad.store(load, std::memory_order_relaxed);
        _smoothedValid = true;
    }
}

void CpuLoad::reset()
{
    _load.store(0.0, std::memory_order_relaxed);
    _smoothedLoad.store(0.0, std::memory_order_relaxed);
    // _haveSample and _previous stay as they are, so the next reading can still give a load, which
    // then seeds the smoothing.
    _smoothedValid = false;
}

} // namespace Sys
