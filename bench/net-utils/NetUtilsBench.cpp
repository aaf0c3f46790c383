// Cost of reading an HTTP head and splitting a URL, beside the floor any
// parser pays: finding the end of the head (memmem for the empty line) and
// one pass over the URL's delimiters.  The record form shows what the relay link's
// lower-cased map costs over the in-place core.
#include "bench/common/RatioReporter.hpp"
#include "runtime/utils/Http.hpp"
#include "runtime/utils/Url.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A WebSocket upgrade answer as relay servers send it, followed by the
// first frame that arrived in the same read.
const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\n"
                            "Server: vantor/4.2\r\n"
                            "Date: Sun, 13 Dec 2026 08:42:59 GMT\r\n"
                            "Upgrade: websocket\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                            "Sec-WebSocket-Protocol: hcx-vantor-v1\r\n"
                            "\r\n"
                            "\x82\x05hello";
const std::string kUrl = "wss://relay-03.dispatch.example.net:8443/vn/v1/link?site=north&unit=7";

void BM_HttpHeadCore(benchmark::State& state)
{
    std::vector<Utils::HttpHeaderField> fields(64);
    for (auto _ : state) {
        Utils::HttpHead head;
        const int64_t length = Utils::parseHttpHeaders(kAnswer, Utils::HttpHeadForm::response, head, fields);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(head.fieldCount);
    }
}

void BM_HttpResponseRecord(benchmark::State& state)
{
    for (auto _ : state) {
        Utils::HttpResponse response = Utils::parseHttpHeaders(kAnswer);
        benchmark::DoNotOptimize(response.headers.size());
    }
}

void BM_FindEndOfHead(benchmark::State& state)
{
    for (auto _ : state) {
        const void* end = memmem(kAnswer.data(), kAnswer.size(), "\r\n\r\n", 4);
        benchmark::DoNotOptimize(end);
    }
}

void BM_SplitUrl(benchmark::State& state)
{
    for (auto _ : state) {
        Utils::UrlParts parts;
        const bool ok = Utils::splitUrl(kUrl, parts);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(parts.port);
    }
}

void BM_ParseUrlStrings(benchmark::State& state)
{
    std::string scheme, host, path;
    int32_t port = 0;
    for (auto _ : state) {
        Utils::parseUrl(kUrl, scheme, host, port, path);
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(host.data());
    }
}

// One pass over the URL finding its delimiters: what any splitter reads.
void BM_ScanUrl(benchmark::State& state)
{
    for (auto _ : state) {
        size_t delimiters = 0;
        for (char c : kUrl) {
            delimiters += c == ':' || c == '/' || c == '?' || c == '#' || c == '@';
        }
        benchmark::DoNotOptimize(delimiters);
    }
}

BENCHMARK(BM_HttpHeadCore);
BENCHMARK(BM_HttpResponseRecord);
BENCHMARK(BM_FindEndOfHead);
BENCHMARK(BM_SplitUrl);
BENCHMARK(BM_ParseUrlStrings);
BENCHMARK(BM_ScanUrl);
} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_HttpHeadCore", "BM_FindEndOfHead"},
                          {"BM_HttpResponseRecord", "BM_FindEndOfHead"},
                          {"BM_SplitUrl", "BM_ScanUrl"},
                          {"BM_ParseUrlStrings", "BM_ScanUrl"}});
}
