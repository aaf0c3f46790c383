#pragma once

// Deciding when a repeated failure is worth a log line: the first of a run
// at once, later ones only counted, their count logged at most once per
// interval.  A success ends the run, so the next failure is logged at once;
// the caller logs that end with the count still unreported, so a lasting
// condition costs a line when it starts, one a minute while it lasts and
// one when it ends.  Pure: the caller brings the clock.  One thread at a
// time (or the caller's lock).

#include <cstdint>

class RateLimitedLog
{
public:
    explicit RateLimitedLog(int64_t intervalMs = 60000) : _intervalMs(intervalMs) {}

    void setInterval(int64_t intervalMs) { _intervalMs = intervalMs; }

    // One failure at nowMs (steady clock).  True when it is to be logged;
    // suppressed then holds the failures not logged since the last line.
    bool failure(int64_t nowMs, uint64_t& suppressed)
    {
        if (!_inRun || nowMs - _lastLogMs >= _intervalMs) {
            suppressed = _suppressed;
            _suppressed = 0;
            _inRun = true;
            _lastLogMs = nowMs;
            return true;
        }
        _suppressed += 1;
        return false;
    }

    // A run of failures is under way: its first was logged, its end not yet.
    bool failing() const { return _inRun; }

    // The operation worked: the run of failures is over.  Failures still
    // unreported are returned (the caller may log them), then forgotten.
    uint64_t success()
    {
        const uint64_t unreported = _suppressed;
        _inRun = false;
        _suppressed = 0;
        return unreported;
    }

private:
    int64_t _intervalMs;
    bool _inRun = false;
    int64_t _lastLogMs = 0;
    uint64_t _suppressed = 0;
};
