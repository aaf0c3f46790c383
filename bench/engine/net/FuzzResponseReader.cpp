// The HTTP retriever's response reader: any bytes, cut into reads of any
// sizes, end as the same outcome as in one read: a head wanted, a body
// wanted, a complete response with exactly its announced body, or a failure
// (seen once the head ends when the reads were cut).
// No read is asked past the announced body, a head never holds more than its
// cap, and a body never exceeds the limit.
// Input: one byte whose bits pick read sizes (1 to 256, from a fixed
// sequence), then the response bytes.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/net/UrlRetriever.hpp"
#include "runtime/utils/Http.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace
{
using FuzzChecks::check;
using Reader = UrlRetriever::ResponseReader;
constexpr uint64_t kMaxBody = 4096;

struct Outcome
{
    Reader::State state;
    int32_t status;
    std::vector<uint8_t> body;
    size_t taken;
};

Outcome readAll(const uint8_t* data, size_t size, uint8_t pattern)
{
    Reader reader(kMaxBody);
    size_t at = 0;
    unsigned step = pattern;
    while (at < size && (reader.state() == Reader::State::head || reader.state() == Reader::State::body)) {
        const size_t wanted = reader.wanted();
        check(wanted > 0 && wanted <= UrlRetriever::kReadChunkBytes);
        step = step * 1103515245u + 12345u;
        const size_t piece = pattern == 0 ? wanted : 1 + (step >> 16) % 256;
        const size_t count = std::min({piece, wanted, size - at});
        reader.take(data + at, count);
        at += count;
        // Still reading the head: everything taken so far is head, under the cap.
        check(reader.state() != Reader::State::head || at < UrlRetriever::kMaxHeadBytes);
    }
    Outcome outcome{reader.state(), reader.statusCode(), reader.takeBody(), at};
    check(outcome.state == Reader::State::complete || outcome.body.empty());
    check(outcome.body.size() <= kMaxBody);
    check(outcome.status >= 0 && outcome.status <= 999);
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t pattern = data[0] == 0 ? 1 : data[0];
    const Outcome whole = readAll(data + 1, size - 1, 0);
    Outcome cut = readAll(data + 1, size - 1, pattern);
    if (whole.state == Reader::State::failed && cut.state == Reader::State::head) {
        // A later read parses on only once the head ends, so a fault the
        // whole parse saw early shows when the empty line arrives.
        std::vector<uint8_t> ended(data + 1, data + size);
        for (uint8_t c : {'\r', '\n', '\r', '\n'}) {
            ended.push_back(c);
        }
        cut = readAll(ended.data(), ended.size(), pattern);
        check(cut.state == Reader::State::failed);
        return 0;
    }
    check(whole.state == cut.state);
    check(whole.status == cut.status);
    check(whole.body == cut.body);
    if (whole.state == Reader::State::complete) {
        // The body follows the head as the one-shot parse finds it.
        Utils::HttpHeaderField fields[UrlRetriever::kMaxHeaders];
        Utils::HttpHead head;
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        const int64_t headLength = Utils::parseHttpHeaders(text, Utils::HttpHeadForm::response, head, fields);
        check(headLength > 0 && static_cast<size_t>(headLength) <= UrlRetriever::kMaxHeadBytes);
        check(head.statusCode == whole.status);
        check(static_cast<size_t>(headLength) + whole.body.size() <= size - 1);
        check(std::equal(whole.body.begin(), whole.body.end(), data + 1 + headLength));
    }
    return 0;
}
