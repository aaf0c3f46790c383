#pragma once

// Converts signed 16-bit PCM between sampling rates and between mono and
// stereo; every audio entity that works at a rate other than the engine's
// internal rate holds one, and so do the codecs.
//
// Between equal rates only the channel layout changes and no converter is
// involved.  Between different rates a libsamplerate best-quality sinc
// converter (one channel) carries its history from call to call, so
// successive blocks form one continuous stream.
//
// A fresh sinc converter gives back fewer samples than it is fed until its
// filter has filled, and its output per block wanders by a sample around the
// exact ratio.  So converted audio is kept in an output queue owned by the
// resampler: `process` hands back what fits the caller's capacity and keeps
// the rest for the next call, and a codec that needs exact frames takes them
// with `take` once `pending` has enough.  No sample is dropped or repeated;
// the stream is only delayed by the converter's latency.
//
// Thread safety: none.  One owner drives it from one thread at a time.
// Steady-state processing allocates nothing: its float buffers and its queue
// only grow.

#include "runtime/SmartBuffer.hpp"

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{

class Resampler
{
public:
    // Rates in Hz, channel counts 1 or 2.  With different rates a converter
    // is created (its failure is not examined: process then returns 0).
    Resampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels);
    virtual ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts inputCount samples (all channels counted) and writes at most
    // outputCapacity samples, whole frames only, to output; returns the
    // samples written.  input and output may be one buffer (the block is
    // read whole before anything is written).
    //
    // Equal rates: 1 -> 2 channels writes 2 × inputCount (the caller gives
    // that room; the capacity is not consulted); 2 -> 1 writes inputCount / 2;
    // equal layouts copy when the capacity holds inputCount; anything else
    // writes nothing and returns 0.
    //
    // Different rates: the output queue is filled first, then drained into
    // output up to the capacity; what does not fit stays queued.  0 when the
    // converter reports an error (the block is lost) or nothing is queued yet.
    size_t process(const int16_t* input, size_t inputCount, int16_t* output, size_t outputCapacity);

    // Converts inputCount samples into the output queue without handing
    // anything out (for owners that take exact frames).  False when the
    // converter reports an error: the block is lost.
    bool push(const int16_t* input, size_t inputCount);
    // Samples (all channels counted) converted but not yet handed out.
    size_t pending() const { return static_cast<size_t>(_queue.length()); }
    // Hands out exactly count queued samples when that many are queued
    // (returns count), else nothing (returns 0).  count is rounded down to
    // whole output frames.
    size_t take(int16_t* output, size_t count);
    // Ends the stream: what the converter still holds of its input (the
    // reach of its filter, some 144 samples at the lower of the two rates)
    // is converted as if silence followed and joins the output queue, for
    // `take` or the next `process` to hand out.  The converter then starts
    // a new stream.  Between equal rates nothing is held: true at once.
    // False when the converter reports an error (what it held is lost).
    bool flush();
    // Forgets the queue and the converter's history: the next block starts
    // a new stream.
    void reset();

    int32_t inRate() const { return _inRate; }
    int32_t inChannels() const { return _inChannels; }
    int32_t outRate() const { return _outRate; }
    int32_t outChannels() const { return _outChannels; }
    float ratio() const { return _ratio; }

private:
    size_t convertChannelsOnly(const int16_t* input, size_t inputCount, int16_t* output,
                               size_t outputCapacity);
    bool convertIntoQueue(const int16_t* input, size_t inputCount);
    // Queues the frames a converter pass wrote to _outputFloats.
    void queueGenerated(size_t generated);

    // owned
    float _ratio = 1.0f;
    void* _converter = nullptr;  // SRC_STATE*, kept opaque so this header stays light
    int32_t _inRate = 0;
    int32_t _inChannels = 0;
    int32_t _outChannels = 0;
    int32_t _outRate = 0;
    SmartBuffer<float> _inputFloats;
    SmartBuffer<float> _outputFloats;
    SmartBuffer<int16_t> _converted;  // one converter pass as 16-bit samples
    SmartBuffer<int16_t> _queue;      // converted samples not yet handed out, oldest first
};

} // namespace AudioUtils
