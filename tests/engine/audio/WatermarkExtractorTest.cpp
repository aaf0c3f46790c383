// The watermark reader: its configuration checks, when it scans and what
// its history holds, and what it finds in speech marked by an embedding side
// of the tests' own (a python3 script written from the scheme alone).

#include "engine/audio/WatermarkExtractor.hpp"

#include "tests/engine/audio/AudioTestSignals.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr const char* kTag = "Watermarking";

WatermarkConfig config(uint32_t rate, uint32_t chipRate, float threshold = 0.3f, float strength = 0.1f)
{
    WatermarkConfig value;
    value.sampleRate = rate;
    value.chipRate = chipRate;
    value.correlationThreshold = threshold;
    value.signatureStrength = strength;
    return value;
}

std::string constructionError(const WatermarkConfig& value)
{
    try {
        WatermarkExtractor extractor(value);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(WatermarkExtractorTest, RefusesWhatItCannotScanWithTheirMessages)
{
    const std::string rate = "Sample rate must be 8000, 16000, or 48000 Hz";
    const std::string strength = "Signature strength must be 0.01-0.30";
    const std::string threshold = "Correlation threshold must be 0.10-0.50";
    const std::string chips = "Chip rate must give 2 to 258 samples per chip";
    struct Case
    {
        WatermarkConfig value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {config(44100, 100), rate},
        {config(8000, 100, 0.3f, 0.31f), strength},
        {config(8000, 100, 0.3f, 0.009f), strength},
        {config(8000, 100, 0.05f), threshold},
        {config(8000, 100, 0.51f), threshold},
        // The first failing check is the one reported.
        {config(44100, 0, 0.05f, 0.5f), rate},
        {config(8000, 0), chips},      // would divide by zero
        {config(8000, 8000), chips},   // one sample per chip: no pair to average
        {config(8000, 5000), chips},
        {config(8000, 30), chips},     // 266 samples per chip: 33782 > the history
        {config(8000, 4000), ""},      // 2 samples per chip
        {config(8000, 32), ""},        // 250
        {config(48000, 187), ""},      // 256
        {config(8000, 100, 0.10f, 0.01f), ""},
        {config(16000, 100, 0.50f, 0.30f), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error, constructionError(c.value))
            << c.value.sampleRate << " Hz, chip rate " << c.value.chipRate;
    }

    WatermarkExtractor extractor(config(8000, 100));
    try {
        extractor.extractEnterpriseId(nullptr, 10);
        ADD_FAILURE() << "a null buffer was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ("Buffer cannot be null", error.what());
    }
}

TEST(WatermarkExtractorTest, ScansOncePerHalfSecondOverTheNewestCode)
{
    CapturingLogger log;
    const std::vector<int16_t> quiet(40000, 0);

    // 8000 Hz, 100 chips/s: 80 samples per chip, a code of 10160 samples.
    {
        WatermarkExtractor extractor(config(8000, 100));
        EXPECT_EQ(10160u, extractor.codeLength());
        // Under half a second: stored, nothing scanned.
        WatermarkResult first = extractor.extractEnterpriseId(quiet.data(), 3999);
        EXPECT_FALSE(first.found);
        EXPECT_EQ(0, first.enterpriseId);
        EXPECT_EQ(0.0, first.correlation);
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, kTag, "Not enough samples since last check (3999 < 4000)"));
    }
    {
        WatermarkExtractor extractor(config(8000, 100));
        std::vector<int16_t> noise(4000);
        for (size_t i = 0; i < noise.size(); ++i) {
            noise[i] = static_cast<int16_t>((i * 7919) % 2001) - 1000;
        }
        extractor.extractEnterpriseId(noise.data(), 4000);
        extractor.extractEnterpriseId(noise.data(), 4000);
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, kTag, "Not enough samples in history (4000 < 10160)"));
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, kTag, "Not enough samples in history (8000 < 10160)"));
        EXPECT_EQ(0u, log.count(ILogger::Level::debug, kTag, "Starting enterprise ID scan"));
        extractor.extractEnterpriseId(noise.data(), 4000);  // fill 12000
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, kTag, "Starting enterprise ID scan"));
    }
    {
        // Exactly one code of history: no excess, every correlation is 0.
        WatermarkExtractor extractor(config(8000, 100));
        std::vector<int16_t> loud(10160, 5000);
        const WatermarkResult result = extractor.extractEnterpriseId(loud.data(), loud.size());
        EXPECT_FALSE(result.found);
        EXPECT_EQ(0, result.enterpriseId);
        EXPECT_EQ(0.0, result.correlation);
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, kTag, "Checked 500 enterprise IDs, best correlation: 0.000"));
    }
    {
        // Silence carries no energy: no ID, the best stays 0.
        WatermarkExtractor extractor(config(8000, 100));
        const WatermarkResult result = extractor.extractEnterpriseId(quiet.data(), 12000);
        EXPECT_FALSE(result.found);
        EXPECT_EQ(0, result.enterpriseId);
        // The ring keeps the newest 32768 samples.
        extractor.extractEnterpriseId(quiet.data(), 28000);
        EXPECT_EQ(32768u, extractor.fill());
        EXPECT_EQ(7232u, extractor.writeIndex());
    }
    // The diagnostic ID and its neighbours are reported at info level, once
    // per scan without energy (one code exactly, then two scans of silence).
    EXPECT_EQ(3u, log.count(ILogger::Level::info, kTag, "Enterprise ID 98 correlation: 0.000"));
    EXPECT_EQ(3u, log.count(ILogger::Level::info, kTag, "Enterprise ID 103 correlation: 0.000"));
    EXPECT_EQ(0u, log.count(ILogger::Level::info, kTag, "Enterprise ID 104 correlation: 0.000"));

    // Found means strictly above the threshold.
    EXPECT_FALSE(WatermarkExtractor::passes(static_cast<double>(0.3f), 0.3f));
    EXPECT_TRUE(WatermarkExtractor::passes(static_cast<double>(0.3f) + 1e-9, 0.3f));
}

TEST(WatermarkExtractorTest, CodesAreDistinctWithinOnePeriodOfSeeds)
{
    std::set<std::vector<int8_t>> codes;
    for (uint16_t id = 1; id <= 126; ++id) {
        std::vector<int8_t> chips(WatermarkExtractor::kChips);
        WatermarkExtractor::generateCode(id, chips.data());
        codes.insert(chips);
    }
    EXPECT_EQ(126u, codes.size());
    // Seeds are taken mod 127: k and k + 127 share a code.
    std::vector<int8_t> a(127), b(127);
    WatermarkExtractor::generateCode(5, a.data());
    WatermarkExtractor::generateCode(132, b.data());
    EXPECT_EQ(a, b);
}

// Speech marked by the independent embedder, fed in 20 ms packets as an
// inbound processor would: the reader finds the ID at every rate and
// strength, and nothing in the same speech unmarked.
TEST(WatermarkExtractorTest, FindsTheIdTheEmbedderHidInSpeech)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("sox");
    TestSupport::TempDir dir;
    const std::string embedder = TestSupport::sourceDir() + "/tests/engine/audio/watermark_embedder.py";
    // 258 chips/s leaves a code shorter than half a second at every rate,
    // so the embedder can end one on every half-second boundary.
    constexpr uint32_t kChipRate = 258;
    constexpr uint16_t kId = 77;
    constexpr float kThreshold = 0.4f;

    for (uint32_t rate : {8000u, 16000u, 48000u}) {
        std::string unmarked = dir.file("speech-" + std::to_string(rate) + ".raw");
        if (rate == 48000) {
            ASSERT_EQ(0, TestSupport::runCommand("sox -t raw -r 16000 -e signed -b 16 -c 1 " +
                                                 AudioTestSignals::speechPath(16000) + " -r 48000 " + unmarked));
        } else {
            unmarked = AudioTestSignals::speechPath(static_cast<int>(rate));
        }
        auto scan = [&](const std::string& path, size_t& scans, CapturingLogger& log) {
            const std::vector<uint8_t> bytes = TestSupport::readBytes(path);
            std::vector<int16_t> samples(bytes.size() / 2);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
            WatermarkExtractor extractor(config(rate, kChipRate, kThreshold));
            const size_t packet = rate / 50;
            std::vector<WatermarkResult> found;
            for (size_t at = 0; at + packet <= samples.size(); at += packet) {
                const WatermarkResult result = extractor.extractEnterpriseId(samples.data() + at, packet);
                if (result.found) {
                    found.push_back(result);
                }
            }
            scans = log.count(ILogger::Level::debug, kTag, "Starting enterprise ID scan");
            return found;
        };

        {
            CapturingLogger log;
            size_t scans = 0;
            EXPECT_TRUE(scan(unmarked, scans, log).empty()) << rate << " Hz unmarked";
            EXPECT_GE(scans, 5u);
        }
        for (const char* strength : {"0.01", "0.05", "0.30"}) {
            const std::string marked = dir.file("marked.raw");
            ASSERT_EQ(0, TestSupport::runCommand("python3 " + embedder + " " + unmarked + " " + marked + " " +
                                                 std::to_string(rate) + " " + std::to_string(kChipRate) + " 500 " +
                                                 std::to_string(kId) + " " + strength));
            CapturingLogger log;
            size_t scans = 0;
            const std::vector<WatermarkResult> found = scan(marked, scans, log);
            ASSERT_FALSE(found.empty()) << rate << " Hz, strength " << strength;
            for (const WatermarkResult& result : found) {
                EXPECT_EQ(kId, result.enterpriseId) << rate << " Hz, strength " << strength;
            }
            if (std::string(strength) == "0.30") {
                // A correlation above 0.8 ends the scan at the ID, before the
                // diagnostic ID, which is then reported untested.
                size_t early = 0;
                size_t stoppedAtId = 0;
                for (const std::string& text : log.texts(ILogger::Level::debug, kTag)) {
                    early += text.rfind("Found very high correlation", 0) == 0 ? 1 : 0;
                    stoppedAtId += text.rfind("Checked 77 enterprise IDs", 0) == 0 ? 1 : 0;
                }
                EXPECT_EQ(found.size(), early) << rate << " Hz";
                EXPECT_EQ(found.size(), stoppedAtId) << rate << " Hz";
                EXPECT_EQ(found.size(),
                          log.count(ILogger::Level::warning, kTag,
                                    "Diagnostic enterprise ID 100 was not tested: outside the search range or limit"));
            }
        }
    }
}

} // namespace
