/*
 * Measures the span between two steady-clock readings; each start discards the previous span.
 */
#include "runtime/Stopwatch.hpp"

#include "runtime/utils/Time.hpp"

namespace Utils
{

void Stopwatch::start()
{
    _startNs = static_cast<uint64_t>(steadyNowNs());
    _stopNs = 0;
    _running = true;
}

void Stopwatch::stop()
{
    _running = false;
    _stopNs = static_cast<uint64_t>(steadyNowNs());
}

uint64_t Stopwatch::elapsedNs() const
{
    if (_running) {
        return static_cast<uint64_t>(steadyNowNs()) - _startNs;
    }
    // Not running and no stop instant recorded: the watch was never started.
    if (_stopNs == 0) {
        return 0;
    }
    return _stopNs - _startNs;
}

} // namespace Utils
