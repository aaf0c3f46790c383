#pragma once

// Automatic gain control over the WebRTC legacy gain control, one library
// instance per channel.  It works on whole 10 ms frames, so it is a FIFO: the
// owner hands a block in with process and takes back what has been levelled
// so far with takeProcessed (fewer samples than it handed in while the first
// frame fills, 0 included).
//
// Thread safety: none; the owner (a device, on the engine's main queue)
// drives it from one thread at a time.  Steady state allocates nothing: the
// buffers only grow and are reused.

#include <cstddef>
#include <cstdint>

#include "runtime/SmartBuffer.hpp"

namespace AudioUtils
{

class Agc
{
public:
    // Samples per channel of one 10 ms frame at 8000 Hz, and at every other
    // rate (the library takes 160 per band above 8000 Hz).
    static constexpr uint64_t kFrameSamples8k = 80;
    static constexpr uint64_t kFrameSamples = 160;

    Agc();
    virtual ~Agc();
    Agc(const Agc&) = delete;
    Agc& operator=(const Agc&) = delete;

    // (Re)configures for rate (Hz) and channels (1, or 2 interleaved), with
    // the library's mode (2: adaptive digital), the microphone level bounds,
    // compressor gain (dB), limiter switch and target level (dB below full
    // scale).  Pending input is dropped; levelled output not yet taken stays.
    // False when the library refuses any step (or channels is not 1 or 2);
    // no instance is then kept, so blocks handed in are ignored until an
    // init succeeds, and the owner drops the gain control.
    bool init(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
              int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);
    // Hands in count samples (interleaved when stereo; an odd last sample of a
    // stereo block is ignored).  Null or 0 does nothing.
    void process(const int16_t* samples, size_t count);
    // Copies up to maxCount levelled samples from the front into destination
    // and removes them; returns how many.
    size_t takeProcessed(int16_t* destination, size_t maxCount);

    uint64_t frameSamples() const { return _frameSamples; }
    uint64_t pendingCount(int channel) const { return _pending[channel & 1].length(); }
    uint64_t processedCount() const { return _processed.length(); }

private:
    void freeInstances();

    // Owned library instances; the second only with 2 channels.
    void* _instances[2] = {nullptr, nullptr};
    SmartBuffer<int16_t> _pending[2];  // per channel, not yet levelled
    int32_t _channels = 1;
    uint64_t _frameSamples = kFrameSamples;
    SmartBuffer<int16_t> _processed;  // interleaved, waiting to be taken
    SmartBuffer<int16_t> _scratch;    // stereo split
    int16_t _frameOut[2][kFrameSamples] = {};
    int16_t _joined[2 * kFrameSamples] = {};
};

} // namespace AudioUtils
