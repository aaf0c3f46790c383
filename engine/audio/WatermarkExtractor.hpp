#pragma once

// Looks in decoded speech for an enterprise identity an embedding side hid
// there: a 127-chip spread-spectrum code of ±1, each chip held for
// sampleRate / chipRate samples.  Every half second of new audio the newest
// code length of history is correlated against the codes of IDs 1 to 500.
//
// The scheme's constants, which an embedding side must use as well:
//   code of ID k: registers A and B (7 bits) start at (k x 37) mod 127 and
//   (k x 83) mod 127, 0 replaced by 1; chip j is +1 when the lowest bits of
//   A and B differ, -1 when equal; then each shifts right by one and takes
//   as bit 6 the XOR of bits 0 and 1 (A) or bits 0 and 3 (B) of its value
//   before the shift.  Both feedbacks are primitive (x^7 + x + 1 and
//   x^7 + x^3 + 1), so each register runs through all 127 non-zero states
//   and every ID's code spans a full period.
// Because the seeds are taken mod 127, IDs k and k + 127 share a code; the
// scan keeps the lowest on equal correlations.
//
// Not thread-safe: one extractor belongs to one inbound processor and is
// called under that processor's lock.

#include <cstddef>
#include <cstdint>
#include <memory>

struct WatermarkConfig
{
    uint32_t sampleRate = 8000;          // 8000, 16000 or 48000
    float signatureStrength = 0.1f;      // 0.01 .. 0.30
    float correlationThreshold = 0.3f;   // 0.10 .. 0.50
    uint32_t periodMs = 1000;            // the embedding side's; kept, not used
    uint32_t chipRate = 100;             // chips per second
};

struct WatermarkResult
{
    bool found = false;
    uint16_t enterpriseId = 0;  // 0 when nothing was scanned
    double correlation = 0;
};

class WatermarkExtractor
{
public:
    static constexpr size_t kHistorySamples = 32768;
    static constexpr size_t kChips = 127;
    static constexpr uint16_t kMaxEnterpriseId = 500;
    static constexpr uint32_t kSeedMultiplierA = 37;
    static constexpr uint32_t kSeedMultiplierB = 83;
    // Feedback taps (bit positions of the value before the shift).
    static constexpr unsigned kTapA1 = 0, kTapA2 = 1;
    static constexpr unsigned kTapB1 = 0, kTapB2 = 3;
    // The ID whose correlation is always logged at info level, with the
    // IDs from two below to three above it.
    static constexpr uint16_t kDiagnosticEnterpriseId = 100;
    // A correlation above this ends the scan at once.
    static constexpr double kEarlyStopCorrelation = 0.8;

    // Throws std::invalid_argument on a configuration it cannot scan with.
    explicit WatermarkExtractor(const WatermarkConfig& config);
    ~WatermarkExtractor();

    WatermarkExtractor(const WatermarkExtractor&) = delete;
    WatermarkExtractor& operator=(const WatermarkExtractor&) = delete;

    // Adds the samples to the history and scans when half a second of new
    // audio has arrived since the last scan.  Throws std::invalid_argument
    // for a null buffer.
    WatermarkResult extractEnterpriseId(const int16_t* samples, size_t count);

    // The found rule: strictly above the threshold.
    static bool passes(double correlation, float threshold) { return correlation > threshold; }

    // The code of enterprise ID k, 127 values of +1 or -1.
    static void generateCode(uint16_t id, int8_t* chips);

    size_t fill() const;
    size_t writeIndex() const;
    size_t samplesPerChip() const;
    size_t codeLength() const;

private:
    struct State;
    // The correlation of one code against the newest history.
    double correlate(const int8_t* chips) const;

    std::unique_ptr<State> _state;
};
