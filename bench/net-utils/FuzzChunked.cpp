// Feeds arbitrary bytes to the chunked body decoder, whole and again in two
// pieces cut where the first byte says.  The decoder must stay inside the
// buffer, never report more data than it was given, and give the same
// verdict and the same data whichever way the body arrives.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/utils/Chunked.hpp"

#include <cstdint>
#include <string>
#include <vector>

using FuzzChecks::check;

namespace
{
struct Outcome
{
    int64_t verdict = -2;  // 0 complete, -1 malformed, -2 incomplete
    std::string data;
    std::string after;
};

Outcome decode(const uint8_t* body, size_t size, bool consumeTrailer, size_t cut)
{
    Utils::ChunkedDecoder decoder;
    decoder.consumeTrailer = consumeTrailer ? 1 : 0;
    Outcome outcome;
    size_t start = 0;
    for (size_t end : {cut, size}) {
        std::vector<char> buffer(body + start, body + end);
        size_t length = buffer.size();
        const int64_t result = Utils::decodeChunked(&decoder, buffer.data(), &length);
        if (result == -1) {
            outcome.verdict = -1;
            return outcome;
        }
        check(length <= buffer.size());
        outcome.data.append(buffer.data(), length);
        if (result >= 0) {
            check(length + static_cast<size_t>(result) <= buffer.size());
            outcome.verdict = 0;
            outcome.after.assign(buffer.data() + length, static_cast<size_t>(result));
            outcome.after.append(reinterpret_cast<const char*>(body) + end, size - end);
            return outcome;
        }
        check(result == -2);
        start = end;
    }
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool consumeTrailer = (data[0] & 1) != 0;
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;
    const size_t cut = bodySize == 0 ? 0 : data[0] % (bodySize + 1);
    const Outcome whole = decode(body, bodySize, consumeTrailer, 0);
    const Outcome split = decode(body, bodySize, consumeTrailer, cut);
    check(whole.verdict == split.verdict);
    check(whole.data.size() <= bodySize);
    if (whole.verdict == 0) {
        check(whole.data == split.data);
        check(whole.after == split.after);
    }
    return 0;
}
