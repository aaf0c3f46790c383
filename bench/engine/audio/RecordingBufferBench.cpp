// Cost of storing one 20 ms block of captured audio in a recording buffer,
// beside a plain memcpy of the same samples into storage of the same size
// (the floor any store has to pay), at 8 kHz mono and 16 kHz stereo:
//  - a growable buffer, as a timeline event keeps transmitted or received
//    audio: appends with a five-second growth step now and then, a fresh
//    buffer every 60 s of audio (one talk spurt's event);
//  - a fixed 60 s buffer (a file recording) while it fills;
//  - a fixed buffer once full, which discards its oldest block on every
//    write by moving the rest to the front: its cost grows with the
//    capacity, so it is shown for 1 s and for 60 s.
// Pinned, repetitions interleaved, best kept, CPU beside wall time, load
// average printed (bench/common/RatioReporter.hpp).

#include "bench/common/RatioReporter.hpp"
#include "engine/audio/AudioRecordingBuffer.hpp"
#include "runtime/HeldReference.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr uint64_t kEventMs = 60000;

struct Format
{
    int32_t rate;
    int32_t channels;
    size_t blockSamples() const { return static_cast<size_t>(rate / 1000 * channels * 20); }
    size_t samplesFor(uint64_t ms) const { return static_cast<size_t>(ms) * static_cast<size_t>(rate / 1000 * channels); }
};

Format formatOf(const benchmark::State& state)
{
    return state.range(0) == 8000 ? Format{8000, 1} : Format{16000, 2};
}

std::vector<int16_t> block(size_t count)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(i * 37);
    }
    return samples;
}

// The floor: the block copied behind the previous one in a 60 s array, from
// the front again once full.
void BM_MemcpyBlock(benchmark::State& state)
{
    const Format format = formatOf(state);
    const std::vector<int16_t> samples = block(format.blockSamples());
    std::vector<int16_t> store(format.samplesFor(kEventMs));
    size_t used = 0;
    for (auto _ : state) {
        if (used + samples.size() > store.size()) {
            used = 0;
        }
        std::memcpy(store.data() + used, samples.data(), samples.size() * sizeof(int16_t));
        used += samples.size();
        benchmark::ClobberMemory();
    }
}

void BM_GrowableBufferWrite(benchmark::State& state)
{
    const Format format = formatOf(state);
    const std::vector<int16_t> samples = block(format.blockSamples());
    const size_t blocksPerEvent = format.samplesFor(kEventMs) / samples.size();
    std::unique_ptr<AudioRecordingBuffer> buffer;
    size_t blocks = blocksPerEvent;
    for (auto _ : state) {
        if (blocks == blocksPerEvent) {
            buffer = std::make_unique<AudioRecordingBuffer>();
            buffer->setFormat(format.rate, format.channels);
            blocks = 0;
        }
        buffer->write(samples.data(), samples.size());
        blocks += 1;
        benchmark::ClobberMemory();
    }
}

void BM_FixedBufferFillingWrite(benchmark::State& state)
{
    const Format format = formatOf(state);
    const std::vector<int16_t> samples = block(format.blockSamples());
    AudioRecordingBuffer buffer;
    buffer.setFormat(format.rate, format.channels);
    buffer.setFixedCapacityMs(kEventMs);
    const size_t blocksToFill = format.samplesFor(kEventMs) / samples.size();
    size_t blocks = 0;
    for (auto _ : state) {
        if (blocks == blocksToFill) {
            // Sizing again empties it (and reallocates: once per 60 s).
            buffer.setFixedCapacityMs(kEventMs);
            blocks = 0;
        }
        buffer.write(samples.data(), samples.size());
        blocks += 1;
        benchmark::ClobberMemory();
    }
}

void fullBufferWrite(benchmark::State& state, uint64_t capacityMs)
{
    const Format format = formatOf(state);
    const std::vector<int16_t> samples = block(format.blockSamples());
    AudioRecordingBuffer buffer;
    buffer.setFormat(format.rate, format.channels);
    buffer.setFixedCapacityMs(capacityMs);
    while (buffer.usedCount() < buffer.allocatedCount()) {
        buffer.write(samples.data(), samples.size());
    }
    for (auto _ : state) {
        buffer.write(samples.data(), samples.size());
        benchmark::ClobberMemory();
    }
}

void BM_FixedBufferFullWrite1s(benchmark::State& state)
{
    fullBufferWrite(state, 1000);
}

void BM_FixedBufferFullWrite60s(benchmark::State& state)
{
    fullBufferWrite(state, kEventMs);
}

BENCHMARK(BM_MemcpyBlock)->Arg(8000)->Arg(16000);
BENCHMARK(BM_GrowableBufferWrite)->Arg(8000)->Arg(16000);
BENCHMARK(BM_FixedBufferFillingWrite)->Arg(8000)->Arg(16000);
BENCHMARK(BM_FixedBufferFullWrite1s)->Arg(8000)->Arg(16000);
BENCHMARK(BM_FixedBufferFullWrite60s)->Arg(8000)->Arg(16000);

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* rate : {"8000", "16000"}) {
        const std::string reference = std::string("BM_MemcpyBlock/") + rate;
        for (const char* subject : {"BM_GrowableBufferWrite/", "BM_FixedBufferFillingWrite/",
                                    "BM_FixedBufferFullWrite1s/", "BM_FixedBufferFullWrite60s/"}) {
            pairs.emplace_back(std::string(subject) + rate, reference);
        }
    }
    return runWithRatios(argc, argv, std::move(pairs));
}
