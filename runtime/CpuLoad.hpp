#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace Sys
{

// The whole system's busy percentage from successive readings of the
// aggregate "cpu" line of /proc/stat, with two decimals, and an
// exponentially smoothed copy.  Status reports carry load() as
// "systemCpuLoad".
//
// Thread safety: sample, addReading, setLoad and reset belong to one
// sampling thread (the process monitor's).  load() and smoothedLoad() may be
// read from any thread at any time.
class CpuLoad
{
public:
    // Clock ticks since boot, in the file's order: user, nice, system, idle,
    // iowait, irq, softirq, steal, guest, guest_nice.
    using Counters = std::array<uint64_t, 10>;
    enum Counter : size_t
    {
        user,
        nice,
        system,
        idle,
        iowait,
        irq,
        softirq,
        steal,
        guest,
        guestNice,
    };

    static constexpr const char* kProcStatPath = "/proc/stat";
    // Weight of the previous smoothed value: a step in load shows half its
    // height in the smoothed value after about three samples (15 s once the
    // monitor samples every 5 s), so one busy moment does not swing it.
    static constexpr double kSmoothingWeight = 0.8;
    // fgets-sized pieces: a line is read in pieces of at most this many
    // characters, each looked at on its own.
    static constexpr size_t kMaxLineChars = 1023;

    // statPath: the file sample() reads (tests give a prepared one).
    explicit CpuLoad(std::string statPath = kProcStatPath);
    virtual ~CpuLoad();

    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    // The counters of the first piece of text whose first token is exactly
    // "cpu" (per-processor lines "cpu0".. are skipped); all zero when there
    // is none.  Tokens are separated by spaces or tabs; each of the next ten
    // is read as an unsigned decimal number (a token that does not start
    // with a digit, or that overflows 64 bits, reads 0; missing tokens read
    // 0).  Never reads outside `text`.
    static Counters parseStat(std::string_view text);
    // The same for one piece (line) of text: true when its first token is
    // "cpu", with *counters filled.
    static bool parseCpuLine(std::string_view line, Counters* counters);
    // Reads the file; an all-zero reading when it cannot be opened.
    static Counters readStat(const std::string& path);

    // Reads the stat file once and feeds the reading to addReading.
    void sample();

    // The update from one reading.  Counters that went backwards (any of the
    // ten lower than before) reset both values to 0 and re-seed the
    // smoothing; two readings within the same tick (no ticks passed) change
    // nothing.  Otherwise the busy share since the previous reading, with
    // guest time taken out of user and system time (the kernel counts it in
    // both places), runs the update step.
    void addReading(const Counters& reading);

    // Feeds a percentage straight into the update step: load := p capped at
    // 100 and taken to two decimals (halves away from zero); the smoothed
    // value moves kSmoothingWeight of the way less, or is seeded with load
    // on its first value.  Negative, NaN and infinite values are ignored.
    void setLoad(double percentage);

    // Both values to 0; the next value re-seeds the smoothing.
    void reset();

    // Latest busy percentage, 0..100 with two decimals.
    double load() const { return _load.load(std::memory_order_relaxed); }
    // Smoothed busy percentage, 0..100 with two decimals.
    double smoothedLoad() const { return _smoothedLoad.load(std::memory_order_relaxed); }

private:
    // The file sample() reads; opened afresh for every sample.
    const std::string _statPath;

    // Sampling thread only.
    bool _haveSample = false;
    bool _smoothedValid = false;
    Counters _previous{};

    std::atomic<double> _load{0.0};
    std::atomic<double> _smoothedLoad{0.0};
};

} // namespace Sys
