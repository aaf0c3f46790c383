#pragma once

// Signals the audio processor tests share: the committed speech fixture
// (espeak-ng, 3 s mono, see tests/engine/media/data/make-speech.sh), level
// helpers and a clock the tests move by hand.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/TaskExecutor.hpp"
#include "tests/support/TestSupport.hpp"

namespace AudioTestSignals
{

// Raw signed 16-bit little-endian mono speech at 8000 or 16000 Hz.
inline std::string speechPath(int rate)
{
    return TestSupport::sourceDir() + "/tests/engine/media/data/speech-" + std::to_string(rate) + ".raw";
}

inline std::vector<int16_t> speech(int rate)
{
    const std::vector<uint8_t> bytes = TestSupport::readBytes(speechPath(rate));
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

inline double rms(const int16_t* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

inline double dbfs(double rmsValue)
{
    return 20.0 * std::log10(rmsValue / 32768.0);
}

// The samples scaled so that their RMS is at the level (dBFS).
inline std::vector<int16_t> atLevel(const std::vector<int16_t>& samples, double levelDbfs)
{
    const double factor = 32768.0 * std::pow(10.0, levelDbfs / 20.0) / rms(samples.data(), samples.size());
    std::vector<int16_t> scaled(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        scaled[i] = static_cast<int16_t>(std::lround(samples[i] * factor));
    }
    return scaled;
}

class ManualClock : public TaskExecutor::Clock
{
public:
    int64_t nowNs() override { return ns; }
    void waitFor(CorvelSemaphore&, int64_t) override {}
    void advanceMs(int64_t ms) { ns += ms * 1000000; }
    int64_t ns = 1000000000;  // not 0: a hold of 0 means "closed"
};

} // namespace AudioTestSignals
