#pragma once

// What the codec tests share: the speech fixture, a driver that feeds an
// encoder the way an audio input does, and an alignment-tolerant SNR.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"
#include "tests/support/SpeechMeasures.hpp"
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace CodecTestSupport
{

// The committed fixture: three seconds of speech, mono, at 8000 or 16000 Hz.
inline std::vector<int16_t> speech(int32_t rate)
{
    const std::vector<uint8_t> bytes = TestSupport::readBytes(TestSupport::sourceDir() +
                                                              "/tests/engine/media/data/speech-" +
                                                              std::to_string(rate) + ".raw");
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::vector<int16_t> toChannels(const std::vector<int16_t>& mono, int32_t channels)
{
    if (channels != 2) {
        return mono;
    }
    std::vector<int16_t> out(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
        out[2 * i] = out[2 * i + 1] = mono[i];
    }
    return out;
}

struct Frame
{
    std::vector<uint8_t> bytes;
    uint64_t samples = 0;
};

// Raw little-endian 16-bit PCM, as the peer programs read and write it.
inline std::vector<uint8_t> samplesToBytes(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

inline std::vector<int16_t> bytesToSamples(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The frames' bytes one after the other.
inline std::vector<uint8_t> concat(const std::vector<Frame>& frames)
{
    std::vector<uint8_t> out;
    for (const Frame& f : frames) {
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

// Feeds blockSamples at a time and encodes until encode returns 0, as the
// capture chain does.
inline std::vector<Frame> encodeAll(IEncoder& encoder, const std::vector<int16_t>& pcm, size_t blockSamples)
{
    std::vector<Frame> frames;
    std::vector<uint8_t> out(encoder.getMaxEncodedBytes() + 64, 0xEE);
    for (size_t at = 0; at < pcm.size(); at += blockSamples) {
        const size_t n = at + blockSamples <= pcm.size() ? blockSamples : pcm.size() - at;
        encoder.appendInput(pcm.data() + at, n);
        for (;;) {
            Frame f;
            const size_t bytes = encoder.encode(out.data(), f.samples);
            if (bytes == 0) {
                break;
            }
            f.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes));
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

inline std::vector<int16_t> decodeAll(IDecoder& decoder, const std::vector<Frame>& frames)
{
    std::vector<int16_t> pcm;
    std::vector<int16_t> scratch(40000);
    for (const Frame& f : frames) {
        const int64_t n = decoder.decode(f.bytes.data(), f.bytes.size(), scratch.data(), scratch.size());
        if (n > 0) {
            pcm.insert(pcm.end(), scratch.begin(), scratch.begin() + n);
        }
    }
    return pcm;
}

// In the optimised test library: its search is most of a codec test's time.
using TestSupport::alignedSnrDb;

// How well `decoded` follows the loudness of `reference`: the correlation of
// their level envelopes (dB per block of blockSamples), at the block delay
// (0 to maxLagBlocks) that fits best.  Parametric speech codecs keep the
// sound of speech but not its waveform, so their SNR against the source
// stays near 4 dB whether they work or not; the envelope still falls apart
// when frames are lost, repeated, misplaced or decoded as noise.
inline double envelopeCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                                  size_t blockSamples, size_t maxLagBlocks, size_t* bestLagOut = nullptr)
{
    auto envelope = [blockSamples](const std::vector<int16_t>& pcm) {
        std::vector<double> levels;
        for (size_t at = 0; at + blockSamples <= pcm.size(); at += blockSamples) {
            double energy = 0;
            for (size_t i = at; i < at + blockSamples; ++i) {
                energy += static_cast<double>(pcm[i]) * pcm[i];
            }
            // Floored at -60 dBFS so silence does not dominate.
            levels.push_back(10.0 * std::log10(energy / static_cast<double>(blockSamples) + 1.0737e3));
        }
        return levels;
    };
    const std::vector<double> a = envelope(reference);
    const std::vector<double> b = envelope(decoded);
    double best = -1.0;
    size_t bestLag = 0;
    for (size_t lag = 0; lag <= maxLagBlocks && lag < b.size(); ++lag) {
        const size_t n = std::min(a.size(), b.size() - lag);
        if (n < 2) {
            break;
        }
        double ma = 0, mb = 0;
        for (size_t i = 0; i < n; ++i) {
            ma += a[i];
            mb += b[i + lag];
        }
        ma /= static_cast<double>(n);
        mb /= static_cast<double>(n);
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < n; ++i) {
            sab += (a[i] - ma) * (b[i + lag] - mb);
            saa += (a[i] - ma) * (a[i] - ma);
            sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
        }
        const double r = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
        if (r > best) {
            best = r;
            bestLag = lag;
        }
    }
    if (bestLagOut != nullptr) {
        *bestLagOut = bestLag;
    }
    return best;
}

} // namespace CodecTestSupport
