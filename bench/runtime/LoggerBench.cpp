// ConsoleLogger against spdlog's asynchronous logger, measured in the same
// run, both writing the same lines to the same descriptor (/dev/null) the same
// way: each line framed by 0x02 and 0x03 in one writev, then an fsync, so
// the difference is the logging machinery, not the output.
//
//   lines:      T threads (1, 4) log N lines each; delivered lines per second
//               until the output thread has written the last one, the cost per
//               call on the logging threads (wall and CPU), and the lines lost:
//               refused by a full queue (ConsoleLogger), dropped as oldest
//               (spdlog's overrun-oldest mode); spdlog's blocking mode loses
//               none and makes the caller wait instead.
//   call cost:  the calling thread's cost of one written line while the
//               queue has room (bursts of 4000 lines, drained in between).
//   suppressed: one call below the level gate.
// The ratios at the end divide ConsoleLogger's figure by spdlog's.  Every
// run is repeated and interleaved with its references (the house method in
// bench/common), the best repetition kept.

#include "bench/common/RatioReporter.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const int kLinesPerThread = 100000;

int devNull()
{
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Writes each formatted line as ConsoleLogger's framed output does.
class FramedFdSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    explicit FramedFdSink(int fd) : _fd(fd) {}
    std::atomic<uint64_t> written{0};

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        // The pattern's newline is not part of a framed line.
        size_t length = formatted.size();
        if (length > 0 && formatted.data()[length - 1] == '\n') {
            --length;
        }
        char start = 0x02;
        char end = 0x03;
        struct iovec parts[3] = {{&start, 1}, {formatted.data(), length}, {&end, 1}};
        if (::writev(_fd, parts, 3) == static_cast<ssize_t>(length + 2)) {
            ::fsync(_fd);
        }
        written.fetch_add(1, std::memory_order_release);
    }
    void flush_() override {}

private:
    int _fd;
};

// The same header fields as ConsoleLogger's.
const char* const kSpdlogPattern = "%Y-%m-%d %H:%M:%S.%e [%P/0x%t-%16n] %L/Bench: %v";

// The reference: spdlog's async logger with one worker and a queue as long as
// ConsoleLogger's, writing framed lines to /dev/null; a full queue blocks,
// or with overrun drops its oldest line.
struct SpdlogReference
{
    explicit SpdlogReference(bool overrun = false)
        : logger(std::make_shared<spdlog::async_logger>(
              "corvel-bench", sink, pool,
              overrun ? spdlog::async_overflow_policy::overrun_oldest : spdlog::async_overflow_policy::block))
    {
    }
    std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(ConsoleLogger::kMaxQueuedLines, 1);
    std::shared_ptr<FramedFdSink> sink = std::make_shared<FramedFdSink>(devNull());
    std::shared_ptr<spdlog::async_logger> logger;
};

struct Figures
{
    double linesPerSecond = 0;
    double callerNsPerLine = 0;
    double callerCpuNsPerLine = 0;
    double refused = 0;
};

void report(benchmark::State& state, const Figures& figures)
{
    state.counters["lines_per_s"] = figures.linesPerSecond;
    state.counters["caller_ns_per_line"] = figures.callerNsPerLine;
    state.counters["caller_cpu_ns_per_line"] = figures.callerCpuNsPerLine;
    state.counters["refused"] = figures.refused;
}

// Runs `threads` loggers of kLinesPerThread lines, each pinned to a core
// after the output thread's; returns the summed wall and CPU time the
// logging threads spent inside their calls.
template <typename LogLine>
std::pair<int64_t, double> logFromThreads(int threads, LogLine logLine)
{
    std::atomic<int64_t> callerNs{0};
    std::vector<double> cpuNs(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            PinnedTiming::pinToCoreIndex(t + 1);
            const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
            const int64_t start = Utils::steadyNowNs();
            for (int n = 0; n < kLinesPerThread; ++n) {
                logLine(t, n);
            }
            callerNs.fetch_add(Utils::steadyNowNs() - start);
            cpuNs[t] = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    double cpu = 0;
    for (double ns : cpuNs) {
        cpu += ns;
    }
    return {callerNs.load(), cpu};
}

void consoleLoggerLines(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Figures figures;
    for (auto _ : state) {
        ConsoleLogger logger("corvel-bench");
        logger.setOutputFd(devNull());
        logger.i("Bench", "warm-up");
        const int64_t start = Utils::steadyNowNs();
        const auto [callerNs, callerCpuNs] = logFromThreads(threads, [&logger](int t, int n) {
            logger.i("Bench", "thread %d line %d: the quick brown fox jumps over the lazy dog", t, n);
        });
        while (!logger.ioExecutor().isIdle()) {
            std::this_thread::yield();
        }
        const int64_t elapsed = Utils::steadyNowNs() - start;
        // A line is written unless it was refused (and counted so).
        const TaskExecutor::Statistics stats = logger.ioExecutor().getStatistics();
        const double delivered =
            static_cast<double>(threads) * kLinesPerThread - static_cast<double>(stats.normalPriorityQueueFailures);
        figures.linesPerSecond = delivered * 1e9 / static_cast<double>(elapsed);
        figures.callerNsPerLine = static_cast<double>(callerNs) / (static_cast<double>(threads) * kLinesPerThread);
        figures.callerCpuNsPerLine = callerCpuNs / (static_cast<double>(threads) * kLinesPerThread);
        figures.refused = static_cast<double>(stats.normalPriorityQueueFailures);
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    report(state, figures);
}

// range(1): 0 blocks on a full queue, 1 drops the oldest line.
void spdlogLines(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool overrun = state.range(1) != 0;
    Figures figures;
    for (auto _ : state) {
        SpdlogReference reference(overrun);
        auto& sink = reference.sink;
        auto& logger = reference.logger;
        logger->set_pattern(kSpdlogPattern);
        logger->info("warm-up");
        const int64_t start = Utils::steadyNowNs();
        const auto [callerNs, callerCpuNs] = logFromThreads(threads, [&logger](int t, int n) {
            logger->info("thread {} line {}: the quick brown fox jumps over the lazy dog", t, n);
        });
        const uint64_t expected = 1 + static_cast<uint64_t>(threads) * kLinesPerThread;
        // Every line is written or counted as dropped.
        while (sink->written.load(std::memory_order_acquire) + reference.pool->overrun_counter() < expected) {
            std::this_thread::yield();
        }
        const int64_t elapsed = Utils::steadyNowNs() - start;
        const double lost = static_cast<double>(reference.pool->overrun_counter());
        figures.linesPerSecond = (static_cast<double>(expected - 1) - lost) * 1e9 / static_cast<double>(elapsed);
        figures.callerNsPerLine = static_cast<double>(callerNs) / (static_cast<double>(threads) * kLinesPerThread);
        figures.callerCpuNsPerLine = callerCpuNs / (static_cast<double>(threads) * kLinesPerThread);
        figures.refused = lost;
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    report(state, figures);
}

void consoleLoggerSuppressed(benchmark::State& state)
{
    ConsoleLogger logger("corvel-bench");
    logger.setOutputFd(devNull());
    logger.setLevel(3);
    setProcessLogger(&logger);
    int n = 0;
    for (auto _ : state) {
        LOGD("Bench", "suppressed %d %s", ++n, "never formatted");
        benchmark::ClobberMemory();
    }
    setProcessLogger(nullptr);
}

void spdlogSuppressed(benchmark::State& state)
{
    SpdlogReference reference;
    auto& logger = reference.logger;
    logger->set_level(spdlog::level::info);
    int n = 0;
    for (auto _ : state) {
        logger->debug("suppressed {} {}", ++n, "never formatted");
        benchmark::ClobberMemory();
    }
}

// The cost of one written line on the calling thread while the queue has
// room: bursts of 4000 lines (half the queue), drained between bursts.
const int kBurstLines = 4000;
const int kBursts = 25;

void consoleLoggerCallCost(benchmark::State& state)
{
    double nsPerLine = 0;
    for (auto _ : state) {
        ConsoleLogger logger("corvel-bench");
        logger.setOutputFd(devNull());
        logger.i("Bench", "warm-up");
        int64_t callerNs = 0;
        for (int b = 0; b < kBursts; ++b) {
            while (!logger.ioExecutor().isIdle()) {
                std::this_thread::yield();
            }
            const int64_t start = Utils::steadyNowNs();
            for (int n = 0; n < kBurstLines; ++n) {
                logger.i("Bench", "thread %d line %d: the quick brown fox jumps over the lazy dog", 0, n);
            }
            callerNs += Utils::steadyNowNs() - start;
        }
        nsPerLine = static_cast<double>(callerNs) / (kBursts * kBurstLines);
        state.SetIterationTime(static_cast<double>(callerNs) / 1e9);
    }
    state.counters["caller_ns_per_line"] = nsPerLine;
}

void spdlogCallCost(benchmark::State& state)
{
    double nsPerLine = 0;
    for (auto _ : state) {
        SpdlogReference reference;
        auto& sink = reference.sink;
        auto& logger = reference.logger;
        logger->set_pattern(kSpdlogPattern);
        logger->info("warm-up");
        int64_t callerNs = 0;
        uint64_t expected = 1;
        for (int b = 0; b < kBursts; ++b) {
            while (sink->written.load(std::memory_order_acquire) < expected) {
                std::this_thread::yield();
            }
            const int64_t start = Utils::steadyNowNs();
            for (int n = 0; n < kBurstLines; ++n) {
                logger->info("thread {} line {}: the quick brown fox jumps over the lazy dog", 0, n);
            }
            callerNs += Utils::steadyNowNs() - start;
            expected += kBurstLines;
        }
        while (sink->written.load(std::memory_order_acquire) < expected) {
            std::this_thread::yield();
        }
        nsPerLine = static_cast<double>(callerNs) / (kBursts * kBurstLines);
        state.SetIterationTime(static_cast<double>(callerNs) / 1e9);
    }
    state.counters["caller_ns_per_line"] = nsPerLine;
}

BENCHMARK(consoleLoggerCallCost)->Iterations(1)->UseManualTime();
BENCHMARK(spdlogCallCost)->Iterations(1)->UseManualTime();
BENCHMARK(consoleLoggerLines)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime();
BENCHMARK(spdlogLines)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})->Iterations(1)->UseManualTime();
BENCHMARK(consoleLoggerSuppressed);
BENCHMARK(spdlogSuppressed);

} // namespace

int main(int argc, char** argv)
{
    if (!initialiseByMethod(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto get = [&](const std::string& name, const char* figure) { return reporter.figure(name, figure); };
    std::printf("\nConsoleLogger relative to spdlog's async logger (same run, same lines, same descriptor):\n");
    for (int threads : {1, 4}) {
        const std::string ours = "consoleLoggerLines/" + std::to_string(threads) + "/iterations:1/manual_time";
        for (int overrun : {0, 1}) {
            const std::string theirs = "spdlogLines/" + std::to_string(threads) + "/" + std::to_string(overrun) +
                                       "/iterations:1/manual_time";
            std::printf("  %d thread(s) vs spdlog %-14s: delivered lines/s x%.2f (%.0f vs %.0f), caller ns/line "
                        "x%.2f (%.0f vs %.0f), caller cpu ns/line x%.2f (%.0f vs %.0f), lines lost %.0f vs %.0f of %d\n",
                        threads, overrun != 0 ? "overrun-oldest" : "blocking",
                        get(ours, "lines_per_s") / get(theirs, "lines_per_s"), get(ours, "lines_per_s"),
                        get(theirs, "lines_per_s"), get(ours, "caller_ns_per_line") / get(theirs, "caller_ns_per_line"),
                        get(ours, "caller_ns_per_line"), get(theirs, "caller_ns_per_line"),
                        get(ours, "caller_cpu_ns_per_line") / get(theirs, "caller_cpu_ns_per_line"),
                        get(ours, "caller_cpu_ns_per_line"), get(theirs, "caller_cpu_ns_per_line"),
                        get(ours, "refused"), get(theirs, "refused"), threads * kLinesPerThread);
        }
    }
    const double oursCall = get("consoleLoggerCallCost/iterations:1/manual_time", "caller_ns_per_line");
    const double theirsCall = get("spdlogCallCost/iterations:1/manual_time", "caller_ns_per_line");
    std::printf("  written line, queue with room: caller cost x%.2f (%.0f ns vs %.0f ns)\n", oursCall / theirsCall,
                oursCall, theirsCall);
    const double oursSuppressed = get("consoleLoggerSuppressed", "ns_per_call");
    const double theirsSuppressed = get("spdlogSuppressed", "ns_per_call");
    std::printf("  suppressed call: x%.2f (%.2f ns vs %.2f ns)\n", oursSuppressed / theirsSuppressed, oursSuppressed,
                theirsSuppressed);
    std::printf("(lines/s above 1 and caller or suppressed cost below 1 favour ConsoleLogger)\n");
    PinnedTiming::printLoadAverage("after");
    benchmark::Shutdown();
    return 0;
}
