// Takes arbitrary bytes as a RIFF/WAVE file image.  Whatever they hold, the
// reader never reads outside them, never holds more audio than they carry,
// and either refuses them or returns a consistent file: a format, a sample
// count equal to the samples returned, and texts no longer than the input.
// With a verifier, it feeds the verifier only bytes of the image, and
// accepts the file only when the file carried a certificate and a signature.
#include "bench/fuzz/FuzzChecks.hpp"
#include "crypto/SigningInterfaces.hpp"
#include "engine/audio/RiffFile.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using FuzzChecks::check;

// Accepts any certificate and signature and counts what it is fed.
class CountingVerifier : public IVerifier
{
public:
    bool start(const char* certificatePem) override
    {
        started = certificatePem != nullptr;
        return true;
    }
    void reset() override {}
    void update(const void* data, size_t length) override
    {
        check(data != nullptr || length == 0);
        fed += length;
    }
    bool verify(const uint8_t* signature, size_t length) override
    {
        check(signature != nullptr && length > 0);
        verified = true;
        return true;
    }
    bool hasError() override { return false; }

    bool started = false;
    bool verified = false;
    size_t fed = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> bytes(data != nullptr ? data : reinterpret_cast<const uint8_t*>(""), size);
    int32_t channels = 0;
    int32_t rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    std::string json;
    std::string certificate;
    std::string signature;
    bool ok = RiffUtils::readRiffBytes(bytes, "fuzz", &channels, &rate, &samples, &count, &json, nullptr,
                                       &certificate, &signature);
    check(json.size() <= size && certificate.size() <= size && signature.size() <= size);
    if (ok) {
        check(channels > 0 && rate > 0);
        check(count == samples.size() && count * 2 <= size);
    } else {
        check(samples.empty());
    }

    CountingVerifier verifier;
    std::vector<int16_t> verifiedSamples;
    bool verifiedOk = RiffUtils::readRiffBytes(bytes, "fuzz", nullptr, nullptr, &verifiedSamples, nullptr, nullptr,
                                               &verifier, nullptr, nullptr);
    check(verifier.fed <= size);
    // Verification only narrows what a plain read accepts.
    check(!verifiedOk || (ok && verifier.started && verifier.verified && verifiedSamples == samples));
    return 0;
}
