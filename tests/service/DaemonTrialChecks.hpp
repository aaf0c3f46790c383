#pragma once

// What the python trials of this folder (half_duplex_trial.py,
// flood_isolation_trial.py) report about the tones group B heard, judged the
// same way for every trial.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

namespace ServiceTest
{

// One analysis window of the trials' tone finder: where a spurt was cut and
// resumed, the window across the cut may fall below the tone's level.
inline constexpr int64_t kTrialWindowSamples = 80;

// Group B heard `tones` tones of the trial's result, in the order played,
// none twice and none short.
inline void expectTonesHeardWholeInOrder(const nlohmann::json& result, size_t tones)
{
    const nlohmann::json& heard = result["heard"];
    ASSERT_EQ(heard.size(), tones) << heard.dump();
    const int64_t expected = result["expectedToneSamples"];
    for (size_t i = 0; i < tones; ++i) {
        SCOPED_TRACE(heard[i].dump());
        EXPECT_EQ(heard[i]["index"].get<size_t>(), i);
        const int64_t samples = heard[i]["samples"];
        const int64_t pieces = heard[i]["pieces"];
        EXPECT_LE(samples, expected);
        EXPECT_GE(samples, expected - pieces * kTrialWindowSamples);
    }
}

} // namespace ServiceTest
