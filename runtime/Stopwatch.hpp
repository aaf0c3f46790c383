#pragma once

#include <cstdint>

namespace Utils
{

// Start and stop instants on the steady clock, in nanoseconds.
class Stopwatch
{
public:
    Stopwatch() = default;
    virtual ~Stopwatch() = default;

    void start();
    void stop();

    bool isRunning() const { return _running; }
    uint64_t startNs() const { return _startNs; }
    uint64_t stopNs() const { return _stopNs; }

    // Stopped: stop minus start.  Running: now minus start.  0 before start.
    uint64_t elapsedNs() const;

private:
    uint64_t _startNs = 0;
    uint64_t _stopNs = 0;
    bool _running = false;
};

} // namespace Utils
