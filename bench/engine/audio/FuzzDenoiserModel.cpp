// Takes arbitrary bytes as a model file of the noise suppressor.  Whatever
// they hold, the parser never reads outside them and either refuses them
// (leaving its output alone) or gives finite values that a second parse
// gives again.  Read back from a file, the bytes load exactly when they
// parse; a loaded model makes a state exactly when it is in range, and that
// state keeps every sample in the 16-bit range (a fixed gain saturates), its voice probability in
// [0, 1], and a fixed gain or probability as the model says.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/audio/rnnoise/RnnoiseModel.hpp"
#include "engine/audio/rnnoise/rnnoise.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;

bool same(const NoiseModel::Values& a, const NoiseModel::Values& b)
{
    return a.suppressionDb == b.suppressionDb && a.fixedGain == b.fixedGain && a.gain == b.gain &&
           a.fixedProbability == b.fixedProbability && a.probability == b.probability;
}

// One scratch file per process, removed at exit.
const std::string& scratchPath()
{
    static const std::string path = [] {
        char name[] = "/tmp/fuzz-denoiser-model-XXXXXX";
        const int fd = mkstemp(name);
        check(fd >= 0);
        close(fd);
        static std::string kept = name;
        std::atexit([] { std::remove(kept.c_str()); });
        return kept;
    }();
    return path;
}

void checkFile(const uint8_t* data, size_t size, bool parsed, const NoiseModel::Values& values)
{
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    check(file != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
    RNNModel* model = rnnoise_model_from_filename(scratchPath().c_str());
    check((model != nullptr) == parsed);
    if (model == nullptr) {
        return;
    }
    DenoiseState* state = rnnoise_create(model);
    check((state != nullptr) == NoiseModel::modelInRange(values));
    if (state != nullptr) {
        float in[480];
        float out[480];
        for (size_t i = 0; i < 480; ++i) {
            in[i] = static_cast<float>(static_cast<int8_t>(data[i % size])) * 300.0f;
        }
        for (int repeat = 0; repeat < 2; ++repeat) {
            const float p = rnnoise_process_frame(state, out, in);
            check(p >= 0.0f && p <= 1.0f);
            check(!values.fixedProbability || p == values.probability);
            for (size_t i = 0; i < 480; ++i) {
                check(out[i] >= -32768.0f && out[i] <= 32767.0f);
                check(!values.fixedGain || out[i] == std::clamp(in[i] * values.gain, -32768.0f, 32767.0f));
            }
        }
        rnnoise_destroy(state);
    }
    rnnoise_model_free(model);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NoiseModel::Values first;
    first.suppressionDb = -123.0f;
    const bool parsed = NoiseModel::parseModel(text, first);
    if (!parsed) {
        check(first.suppressionDb == -123.0f);
    } else {
        check(size <= NoiseModel::kMaxModelBytes);
        check(text.substr(0, NoiseModel::kMagicLine.size()) == NoiseModel::kMagicLine);
        check(std::isfinite(first.suppressionDb) && std::isfinite(first.gain) && std::isfinite(first.probability));
        NoiseModel::Values second;
        check(NoiseModel::parseModel(text, second));
        check(same(first, second));
    }
    // The file reader stops at a NUL byte, so such bytes are not the file's
    // whole content; those stay with the parser alone.
    if (text.find('\0') == std::string_view::npos) {
        checkFile(data, size, parsed, first);
    }
    return 0;
}
