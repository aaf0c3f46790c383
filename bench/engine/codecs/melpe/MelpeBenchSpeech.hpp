#pragma once

// The held-out speech fixtures the MELPe benchmarks run on, one after the
// other and looped to a fixed length, so every run codes the same audio.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace MelpeBenchSpeech
{

// seconds x 8000 samples of the fixtures in CORVEL_MELPE_FIXTURES (empty when
// none is found).
inline std::vector<int16_t> looped(size_t seconds)
{
    std::vector<int16_t> all;
    for (const char* name : {"en-male", "en-female", "de-male", "fr-female", "es-male", "cmn-female"}) {
        std::ifstream in(std::string(CORVEL_MELPE_FIXTURES) + "/speech-" + name + ".raw", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            all.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        }
    }
    std::vector<int16_t> out;
    while (!all.empty() && out.size() < seconds * 8000) {
        out.insert(out.end(), all.begin(), all.end());
    }
    out.resize(all.empty() ? 0 : seconds * 8000);
    return out;
}

// looped(seconds) once the codebooks are loaded; empty, with the reason on
// stderr, when either is missing.
inline std::vector<int16_t> ready(size_t seconds)
{
    if (!melpeCodebooksReady()) {
        std::fprintf(stderr, "MELPe codebooks did not load\n");
        return {};
    }
    std::vector<int16_t> input = looped(seconds);
    if (input.empty()) {
        std::fprintf(stderr, "speech fixtures not found in %s\n", CORVEL_MELPE_FIXTURES);
    }
    return input;
}

}  // namespace MelpeBenchSpeech
