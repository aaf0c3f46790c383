// The HTTP retriever's response reader: any bytes, cut into reads of any
// sizes and followed by the server's orderly close, end as the same outcome
// as in one read: a head wanted, a body wanted, a complete response with
// exactly its body, or a failure (seen once the head ends when the reads
// were cut).  A complete body is the one-shot chunked decoding of what
// follows the head when the head says chunked, else a prefix of it (its
// Content-Length, or all of it up to the close).  Interim answers (1xx but
// 101) before the final one are passed over, 101 is never complete.
// No read is asked past an announced body, a head never holds more than its
// cap, and a body never exceeds the limit.
// Input: one byte whose low seven bits pick read sizes (1 to 256, from a
// fixed sequence) and whose top bit makes the request a HEAD, then the
// response bytes.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/net/UrlRetriever.hpp"
#include "runtime/utils/Chunked.hpp"
#include "runtime/utils/Http.hpp"

#include <algorithm>
#include <cctype>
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

Outcome readAll(const uint8_t* data, size_t size, uint8_t pattern, bool headRequest)
{
    Reader reader(kMaxBody, headRequest);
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
    if (reader.state() == Reader::State::head || reader.state() == Reader::State::body) {
        // The input ends: the server closed in an orderly way.
        const bool ended = reader.closed();
        check(ended == (reader.state() == Reader::State::complete));
    }
    Outcome outcome{reader.state(), reader.statusCode(), reader.takeBody(), at};
    check(outcome.state == Reader::State::complete || outcome.body.empty());
    check(outcome.body.size() <= kMaxBody);
    check(outcome.status >= 0 && outcome.status <= 999);
    return outcome;
}

bool saysChunked(const Utils::HttpHeaderField* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::string name(fields[i].name);
        std::string value(fields[i].value);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
            return true;
        }
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t pattern = (data[0] & 0x7F) == 0 ? 1 : (data[0] & 0x7F);
    const bool headRequest = (data[0] & 0x80) != 0;
    const Outcome whole = readAll(data + 1, size - 1, 0, headRequest);
    Outcome cut = readAll(data + 1, size - 1, pattern, headRequest);
    if (whole.state == Reader::State::failed && cut.state == Reader::State::head) {
        // A later read parses on only once the head ends, so a fault the
        // whole parse saw early shows when the empty line arrives.
        std::vector<uint8_t> ended(data + 1, data + size);
        for (uint8_t c : {'\r', '\n', '\r', '\n'}) {
            ended.push_back(c);
        }
        cut = readAll(ended.data(), ended.size(), pattern, headRequest);
        check(cut.state == Reader::State::failed);
        return 0;
    }
    check(whole.state == cut.state);
    check(whole.status == cut.status);
    check(whole.body == cut.body);
    if (whole.state == Reader::State::complete) {
        // The final head follows the interim ones (1xx other than 101), at
        // most kMaxInterimResponses of them, all within the cap together.
        Utils::HttpHeaderField fields[UrlRetriever::kMaxHeaders];
        Utils::HttpHead head;
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        size_t headLength = 0;
        size_t interims = 0;
        for (;;) {
            head = Utils::HttpHead();
            const int64_t length = Utils::parseHttpHeaders(text.substr(headLength), Utils::HttpHeadForm::response,
                                                           head, fields);
            check(length > 0);
            headLength += static_cast<size_t>(length);
            check(head.statusCode != 101);
            if (head.statusCode / 100 != 1) {
                break;
            }
            ++interims;
        }
        check(interims <= UrlRetriever::kMaxInterimResponses);
        check(headLength <= UrlRetriever::kMaxHeadBytes);
        check(head.statusCode == whole.status);
        const uint8_t* rest = data + 1 + headLength;
        const size_t restSize = size - 1 - headLength;
        const bool bodiless = headRequest || head.statusCode == 204 || head.statusCode == 304;
        if (bodiless) {
            check(whole.body.empty());
        } else if (saysChunked(fields, head.fieldCount)) {
            // The chunks decoded in one call, as the reads decoded them.
            std::vector<char> body(rest, rest + restSize);
            size_t length = body.size();
            Utils::ChunkedDecoder decoder;
            check(Utils::decodeChunked(&decoder, body.data(), &length) >= 0);
            check(length == whole.body.size());
            check(std::equal(whole.body.begin(), whole.body.end(), reinterpret_cast<const uint8_t*>(body.data())));
        } else {
            check(whole.body.size() <= restSize);
            check(std::equal(whole.body.begin(), whole.body.end(), rest));
        }
    }
    return 0;
}
