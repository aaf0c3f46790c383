// Frames and bytes per second through one LinguisticsProxyClient to the
// back-end simulator on loopback, beside a plain blocking socket writer that
// sends the same frames to the same simulator in the same run.  The writer
// is the floor: one send() per frame and nothing else, blocking its caller
// whenever the peer is slow.  The client pays for a queue, a second thread
// and a caller that never blocks; the ratio shows what that costs.
//
// One iteration is a batch of frames followed by a text that the simulator
// answers, so each figure counts frames the simulator has read and handled,
// not frames parked in kernel buffers.  Needs python3 (the simulator); its
// event log goes to /dev/null so its bookkeeping costs both sides the same.
#include "bench/common/RatioReporter.hpp"
#include "runtime/utils/Time.hpp"
#include "service/LinguisticsProtocol.hpp"
#include "service/LinguisticsProxyClient.hpp"
#include "tests/service/LinguisticsSimulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace LinguisticsProtocol;

namespace
{

// One target that wants text only: the simulator answers a text with one
// reply and leaves speech (sent outside bursts) and empty bursts unanswered.
const std::string kDescription =
    R"({"id":"p-bench","idx":3,"mode":0,"source":"en","targets":[{"idx":5,"language":"fr","voice":"",)"
    R"("wantAudio":false,"wantText":true}],"type":0,"wantAudio":true,"wantText":true})";
const char* kSyncText = "sync";
constexpr int kPcmBatch = 32;
constexpr int kMarkBatch = 256;

std::string sourceRoot()
{
    const char* root = std::getenv("CORVEL_SOURCE_DIR");
    if (root != nullptr && *root != 0) {
        return root;
    }
    // <root>/build/<kind>/bench/service/<this program>
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    for (int i = 0; i < 5; ++i) {
        path = path.parent_path();
    }
    return path.string();
}

LinguisticsSimulator& simulator()
{
    static LinguisticsSimulator sim(LinguisticsSimulator::scriptIn(sourceRoot()), "/dev/null");
    return sim;
}

// The reference: connect, send the pipeline description, then one blocking
// send() per frame.
class BlockingWriter
{
public:
    explicit BlockingWriter(int port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
        SmartBuffer<uint8_t> create;
        appendFrame(create, OP_CREATE_PIPELINE,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kDescription.data()), kDescription.size()));
        _connected = _connected && write(create.data(), create.length());
    }
    ~BlockingWriter() { ::close(_fd); }

    bool connected() const { return _connected; }

    // Sends a text and reads until the simulator's answer to it arrives.
    bool sync()
    {
        SmartBuffer<uint8_t> text;
        appendFrame(text, OP_TEXT, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSyncText), 4));
        if (!write(text.data(), text.length())) {
            return false;
        }
        for (;;) {
            uint8_t header[kHeaderBytes];
            if (!read(header, sizeof(header))) {
                return false;
            }
            std::vector<uint8_t> payload((header[7] << 8) | header[8]);
            if (!read(payload.data(), payload.size())) {
                return false;
            }
            if (((header[3] << 8) | header[4]) == OP_CONSUME_TARGET_JSON) {
                return true;
            }
        }
    }

    bool read(uint8_t* into, size_t length)
    {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::recv(_fd, into + done, length - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool write(const uint8_t* data, size_t length)
    {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::send(_fd, data + done, length - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int _fd = -1;
    bool _connected = false;
};

std::atomic<uint64_t> g_answers{0};

void onAnswer(LinguisticsProxyClient*, const char*, uint16_t, const char*, uint64_t)
{
    g_answers.fetch_add(1);
}

// Sends a text through the client and waits for the simulator's answer,
// which comes after everything queued before it.
void sync(LinguisticsProxyClient& client)
{
    const uint64_t before = g_answers.load();
    while (!client.sendText(kSyncText)) {
        std::this_thread::yield();
    }
    while (g_answers.load() == before) {
        std::this_thread::yield();
    }
}

bool simulatorRunning(benchmark::State& state)
{
    if (!simulator().started()) {
        state.SkipWithError("the simulator did not start (python3 missing?)");
        return false;
    }
    return true;
}

// A blocking writer connected to the simulator, or null (the run skipped).
std::unique_ptr<BlockingWriter> connectedWriter(benchmark::State& state)
{
    if (!simulatorRunning(state)) {
        return nullptr;
    }
    auto writer = std::make_unique<BlockingWriter>(simulator().port());
    if (!writer->connected()) {
        state.SkipWithError("the writer did not connect");
        return nullptr;
    }
    return writer;
}

std::unique_ptr<LinguisticsProxyClient> connectedClient(benchmark::State& state)
{
    if (!simulatorRunning(state)) {
        return nullptr;
    }
    auto client = std::make_unique<LinguisticsProxyClient>("127.0.0.1", simulator().port(), kDescription, nullptr, 0,
                                                           &onAnswer, 0);
    client->start();
    const int64_t deadline = Utils::steadyNowMs() + 10000;
    while (!client->isConnected() && Utils::steadyNowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!client->isConnected()) {
        state.SkipWithError("the client did not connect to the simulator");
        return nullptr;
    }
    return client;
}

void BM_ProxyClientPcm(benchmark::State& state)
{
    auto client = connectedClient(state);
    if (!client) {
        return;
    }
    const size_t chunk = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> pcm(chunk, 0x11);
    const uint64_t room = LinguisticsProxyClient::Settings().pcmBacklogBytes - chunk;
    for (auto _ : state) {
        for (int i = 0; i < kPcmBatch; ++i) {
            // Never over-run the backlog: a dropped frame would flatter the figure.
            while (client->getStatistics().queuedPcmBytes > room) {
                std::this_thread::yield();
            }
            client->sendPcm(pcm.data(), pcm.size());
        }
        sync(*client);
    }
    if (client->getStatistics().pcmBytesDropped != 0) {
        state.SkipWithError("PCM was dropped");
    }
    state.SetItemsProcessed(state.iterations() * kPcmBatch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPcmBatch * chunk));
}

void BM_BlockingWriterPcm(benchmark::State& state)
{
    auto writer = connectedWriter(state);
    if (!writer) {
        return;
    }
    const size_t chunk = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> pcm(chunk, 0x11);
    SmartBuffer<uint8_t> frame;
    for (auto _ : state) {
        for (int i = 0; i < kPcmBatch; ++i) {
            // Built per frame, as the client builds each one.
            frame.clear();
            appendPrefixedFrame(frame, OP_PCM, "p-bench", pcm);
            writer->write(frame.data(), frame.length());
        }
        if (!writer->sync()) {
            state.SkipWithError("the simulator did not answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPcmBatch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPcmBatch * chunk));
}

// Burst marks: 9-byte frames, where the per-frame cost shows.
void BM_ProxyClientBurstMarks(benchmark::State& state)
{
    auto client = connectedClient(state);
    if (!client) {
        return;
    }
    const uint64_t room = LinguisticsProxyClient::Settings().maxQueuedFrames;
    for (auto _ : state) {
        for (int i = 0; i < kMarkBatch; i += 2) {
            while (client->getStatistics().queuedFrames + 2 > room) {
                std::this_thread::yield();
            }
            client->sendStartOfBurstNotification();
            client->sendEndOfBurstNotification();
        }
        sync(*client);
    }
    if (client->getStatistics().framesRefused != 0) {
        state.SkipWithError("burst marks were refused");
    }
    state.SetItemsProcessed(state.iterations() * kMarkBatch);
}

void BM_BlockingWriterBurstMarks(benchmark::State& state)
{
    auto writer = connectedWriter(state);
    if (!writer) {
        return;
    }
    SmartBuffer<uint8_t> start;
    SmartBuffer<uint8_t> end;
    appendFrame(start, OP_START_OF_BURST, {});
    appendFrame(end, OP_END_OF_BURST, {});
    for (auto _ : state) {
        for (int i = 0; i < kMarkBatch; i += 2) {
            writer->write(start.data(), start.length());
            writer->write(end.data(), end.length());
        }
        if (!writer->sync()) {
            state.SkipWithError("the simulator did not answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMarkBatch);
}

BENCHMARK(BM_ProxyClientPcm)->Arg(8000)->Arg(32768)->UseRealTime();
BENCHMARK(BM_BlockingWriterPcm)->Arg(8000)->Arg(32768)->UseRealTime();
BENCHMARK(BM_ProxyClientBurstMarks)->UseRealTime();
BENCHMARK(BM_BlockingWriterBurstMarks)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_ProxyClientPcm/8000/real_time", "BM_BlockingWriterPcm/8000/real_time"},
                          {"BM_ProxyClientPcm/32768/real_time", "BM_BlockingWriterPcm/32768/real_time"},
                          {"BM_ProxyClientBurstMarks/real_time", "BM_BlockingWriterBurstMarks/real_time"}});
}
