#pragma once

// A group's PCM power tracker: the level of the audio a group received
// ("in") or accepted for transmission ("out") over its last blocks.  Each
// block contributes one value, its RMS in 16-bit sample units (0 to 32767);
// the level is the mean of the last kWindow values.
//
// Threads: created, fed, read and deleted on the engine's main queue (the
// mixing that feeds "in" and the capture that feeds "out" run there too).
// Feeding allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>

class PcmPowerTracker
{
public:
    // 500 blocks: 10 s of 20 ms blocks, long enough for the engine's 100 ms
    // report to show a steady level rather than one syllable's.
    static constexpr uint64_t kWindow = 500;

    // The RMS of count samples, rounded, in 0..32767; 0 for no samples.
    static uint16_t blockRms(const int16_t* samples, size_t count);

    // Adds one value; the oldest leaves once the window is full.
    void addValue(uint16_t value);
    // Adds the block's RMS; a block of no samples adds nothing.
    void addBlock(const int16_t* samples, size_t count);
    // Sum / count as a double; 0 while nothing was added.
    double level() const;
    uint64_t count() const { return _count; }

private:
    uint64_t _capacity = kWindow;
    uint64_t _count = 0;
    int64_t _sum = 0;
    std::array<uint16_t, kWindow> _ring{};
    uint64_t _readPos = 0;
    uint64_t _writePos = 0;
};
