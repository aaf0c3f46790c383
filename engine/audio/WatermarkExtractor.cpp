/*
 * Searches audio for an enterprise ID spread over it as a sequence of +1/-1 chips. Incoming
 * samples go into a ring buffer; once half a second of new audio has arrived, each candidate ID's
 * code is generated and correlated with the newest stretch of the ring, and the best score is
 * tested against the configured threshold. The ring, its fill level and the check counter persist
 * between calls, so a code may span many blocks. Nothing here locks, so calls on one object must
 * not overlap.
 */
#include "engine/audio/WatermarkExtractor.hpp"

#include "runtime/Logger.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{

constexpr const char* kTag = "Watermarking";

// A code longer than the history could never be scanned, and a chip of one
// sample leaves no sample pair to average.
constexpr size_t kMinSamplesPerChip = 2;
constexpr size_t kMaxSamplesPerChip = WatermarkExtractor::kHistorySamples / WatermarkExtractor::kChips;

// Maps an ID to a register start value from 1 to 126. A product divisible by 127 would give 0, a
// state the shift register can never leave, so 1 replaces it.
uint8_t seed(uint32_t id, uint32_t multiplier)
{
    const uint32_t value = (id * multiplier) % 127;
    return static_cast<uint8_t>(value == 0 ? 1 : value);
}

// One step of a 7-bit linear feedback register: the XOR of the two tapped bits enters at bit 6
// while bit 0 drops out. For example, value 1 with taps 0 and 1 has feedback 1 and becomes 64.
uint8_t shift(uint8_t value, unsigned tap1, unsigned tap2)
{
    const uint8_t feedback = static_cast<uint8_t>(((value >> tap1) ^ (value >> tap2)) & 1);
    return static_cast<uint8_t>((value >> 1) | (feedback << 6));
}

} // namespace

struct WatermarkExtractor::State
{
    WatermarkConfig config;
    std::vector<int16_t> history = std::vector<int16_t>(kHistorySamples, 0);
    size_t writeIndex = 0;
    size_t fill = 0;
    double bestCorrelation = 0;
    uint16_t bestId = 0;
    uint64_t sinceLastCheck = 0;
    size_t checkInterval = 0;
    size_t samplesPerChip = 0;
    size_t periodSamples = 0;
    size_t codeLength = 0;
};

WatermarkExtractor::WatermarkExtractor(const WatermarkConfig& config) : _state(std::make_unique<State>())
{
    State& s = *_state;
    s.config = config;
    s.checkInterval = config.sampleRate / 2;
    // Whole samples per chip, rounded down. A chip rate of 0 yields 0 here instead of dividing by
    // zero, and the range check below then rejects it.
    s.samplesPerChip = config.chipRate != 0 ? config.sampleRate / config.chipRate : 0;
    s.periodSamples = static_cast<size_t>(static_cast<uint64_t>(config.sampleRate) * config.periodMs / 1000);
    s.codeLength = kChips * s.samplesPerChip;

    if (config.sampleRate != 8000 && config.sampleRate != 16000 && config.sampleRate != 48000) {
        throw std::invalid_argument("Sample rate must be 8000, 16000, or 48000 Hz");
    }
    if (config.signatureStrength < 0.01f || config.signatureStrength > 0.30f) {
        throw std::invalid_argument("Signature strength must be 0.01-0.30");
    }
    if (config.correlationThreshold < 0.10f || config.correlationThreshold > 0.50f) {
        throw std::invalid_argument("Correlation threshold must be 0.10-0.50");
    }
    // The upper limit keeps codeLength within the ring, which the start position computed in
    // correlate relies on.
    if (s.samplesPerChip < kMinSamplesPerChip || s.samplesPerChip > kMaxSamplesPerChip) {
        throw std::invalid_argument("Chip rate must give 2 to 258 samples per chip");
    }
}

WatermarkExtractor::~WatermarkExtractor() = default;

size_t WatermarkExtractor::fill() const
{
    return _state->fill;
}

size_t WatermarkExtractor::writeIndex() const
{
    return _state->writeIndex;
}

size_t WatermarkExtractor::samplesPerChip() const
{
    return _state->samplesPerChip;
}

size_t WatermarkExtractor::codeLength() const
{
    return _state->codeLength;
}

// Writes kChips values, so the caller's array must hold that many. Each chip is the XOR of the two
// registers' low bits, read before they step: 5 and 3 differ in no low bit, which gives -1.
void WatermarkExtractor::generateCode(uint16_t id, int8_t* chips)
{
    uint8_t a = seed(id, kSeedMultiplierA);
    uint8_t b = seed(id, kSeedMultiplierB);
    for (size_t j = 0; j < kChips; ++j) {
        chips[j] = ((a ^ b) & 1) != 0 ? 1 : -1;
        a = shift(a, kTapA1, kTapA2);
        b = shift(b, kTapB1, kTapB2);
    }
}

// Scores one code from 0 to 1, independent of loudness, as the better of up to two alignments. The
// caller must ensure that fill is at least codeLength, since the unsigned subtraction would wrap
// otherwise.
double WatermarkExtractor::correlate(const int8_t* chips) const
{
    const State& s = *_state;
    const size_t excess = s.fill - s.codeLength;
    if (excess == 0) {
        return 0;
    }
    const size_t n = s.samplesPerChip;
    const double half = static_cast<double>(n / 2);
    double best = 0;
    // The second alignment, 32 samples later, is tried only when the history exceeds the code by
    // more than 32 samples.
    for (size_t offset = 0; offset < std::min<size_t>(excess, 64); offset += 32) {
        // Windows start before the write index; offset 32 reaches past the
        // newest sample into the oldest part of the ring.
        size_t position = (s.writeIndex + kHistorySamples - s.codeLength + offset) % kHistorySamples;
        double energy = 0;
        double dot = 0;
        for (size_t j = 0; j < kChips; ++j) {
            int64_t sum = 0;
            if (position + n <= kHistorySamples) {
                // A chip that does not wrap is summed straight from the ring,
                // a loop the compiler can vectorise.
                const int16_t* chip = s.history.data() + position;
                // Every second sample is enough for the chip's mean: with n = 8, samples 0, 2, 4
                // and 6 are added and divided by 4.
                for (size_t i = 0; i < n; i += 2) {
                    sum += chip[i];
                }
            } else {
                for (size_t i = 0; i < n; i += 2) {
                    sum += s.history[(position + i) % kHistorySamples];
                }
            }
            position = (position + n) % kHistorySamples;
            const double mean = static_cast<double>(sum) / half;
            energy += mean * mean;
            dot += chips[j] * mean;
        }
        // Near silence is skipped, which also avoids dividing by zero. If every chip mean is 100
        // with the code's sign, dot is 100 * kChips and the root is the same, so the score is 1.
        // The absolute value lets inverted audio score equally.
        if (energy > 1) {
            best = std::max(best, std::fabs(dot) / std::sqrt(static_cast<double>(kChips) * energy));
        }
    }
    return best;
}

WatermarkResult WatermarkExtractor::extractEnterpriseId(const int16_t* samples, size_t count)
{
    if (samples == nullptr) {
        throw std::invalid_argument("Buffer cannot be null");
    }
    State& s = *_state;
    LOGD(kTag, "Starting extractEnterpriseId with %zu samples", count);
    // A block longer than the ring overwrites its own beginning, so only the newest
    // kHistorySamples remain.
    for (size_t i = 0; i < count; ++i) {
        s.history[s.writeIndex] = samples[i];
        s.writeIndex = (s.writeIndex + 1) % kHistorySamples;
        if (s.fill < kHistorySamples) {
            ++s.fill;
        }
    }
    s.sinceLastCheck += count;
    LOGD(kTag, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", s.fill,
         static_cast<size_t>(s.sinceLastCheck));

    // Limits the cost of the full search: at 16000 Hz it runs at most once per 8000 new samples.
    // Samples from skipped calls stay in the ring for the next scan.
    if (s.sinceLastCheck < s.checkInterval) {
        LOGD(kTag, "Not enough samples since last check (%zu < %zu)", static_cast<size_t>(s.sinceLastCheck),
             s.checkInterval);
        return WatermarkResult{};
    }
    // Reset before the fill check, so a history that is still too short waits another whole
    // interval. A large block also triggers just one scan.
    s.sinceLastCheck = 0;
    if (s.fill < s.codeLength) {
        LOGD(kTag, "Not enough samples in history (%zu < %zu)", s.fill, s.codeLength);
        return WatermarkResult{};
    }

    LOGD(kTag, "Starting enterprise ID scan");
    double best = 0;
    uint16_t bestId = 0;
    uint16_t scanned = 0;
    int8_t chips[kChips];
    // IDs start at 1, leaving 0 to mean that no code scored above zero. kMaxEnterpriseId must stay
    // below 65535, or the 16-bit counter could wrap and never end the loop.
    for (uint16_t id = 1; id <= kMaxEnterpriseId; ++id) {
        scanned = id;
        generateCode(id, chips);
        const double correlation = correlate(chips);
        if (id + 2 >= kDiagnosticEnterpriseId && id <= kDiagnosticEnterpriseId + 3) {
            LOGI(kTag, "Enterprise ID %u correlation: %.3f", static_cast<unsigned>(id), correlation);
        }
        if (id == kDiagnosticEnterpriseId) {
            LOGI(kTag, "Diagnostic enterprise ID %u correlation: %.3f, threshold: %.3f - %s",
                 static_cast<unsigned>(id), correlation, static_cast<double>(s.config.correlationThreshold),
                 correlation >= s.config.correlationThreshold ? "DETECTED!" : "below threshold");
        }
        // The strict comparison keeps the lowest ID when scores are equal.
        if (correlation > best) {
            LOGD(kTag, "New best correlation %.3f for ID %u", correlation, static_cast<unsigned>(id));
            best = correlation;
            bestId = id;
        }
        // A score this high ends the search, so higher IDs are not compared even if one would
        // score better.
        if (best > kEarlyStopCorrelation) {
            LOGD(kTag, "Found very high correlation (%.3f) - early termination", best);
            break;
        }
    }
    LOGD(kTag, "Checked %u enterprise IDs, best correlation: %.3f", static_cast<unsigned>(scanned), best);
    // An early stop at a lower ID leads here as well.
    if (scanned < kDiagnosticEnterpriseId) {
        LOGW(kTag, "Diagnostic enterprise ID %u was not tested: outside the search range or limit",
             static_cast<unsigned>(kDiagnosticEnterpriseId));
    }

    // These hold the latest scan's best, not a maximum over all scans.
    s.bestCorrelation = best;
    s.bestId = bestId;
    WatermarkResult result;
    result.found = passes(best, s.config.correlationThreshold);
    // The best candidate and its score are filled in even when found is false, so callers must
    // test found first.
    result.enterpriseId = bestId;
    result.correlation = best;
    LOGD(kTag, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", result.found ? 1 : 0,
         static_cast<unsigned>(bestId), best);
    return result;
}
