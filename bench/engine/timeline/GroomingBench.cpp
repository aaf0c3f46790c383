// A grooming pass over a full-size store (10^4 event files in four group
// folders, none due for deletion, so every run sees the same files) beside
// the floor any pass must pay: listing the same folders and stat-ing the
// same files with bare readdir and stat.  Then the latency of a quota
// request from the audio path (one allocate and release of one byte) while
// passes run back to back on another core, beside the same request to an
// idle manager: the audio path must not wait for the disk scan.
// Pinned, subject and reference interleaved, best of several runs, CPU time
// beside wall time, load average printed (bench/common/PinnedTiming.hpp).

#include "bench/common/PinnedTiming.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "runtime/utils/Files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kFiles = 10000;
constexpr int kGroups = 4;
constexpr size_t kQuotaCalls = 200000;

class SilentNotifier : public IGroupTimelineEventNotifier
{
public:
    void onGroupTimelineEventStarted(const char*, const char*, const char*) override {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override {}
    void onGroupTimelineEventEnded(const char*, const char*, const char*) override {}
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
};

std::string makeStore()
{
    char pattern[] = "/tmp/corvel-grooming-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string root = made;
    const time_t now = std::time(nullptr);
    for (size_t i = 0; i < kFiles; ++i) {
        const std::string folder = root + "/{g" + std::to_string(i % kGroups) + "}";
        Utils::makeDirectories(folder, 0755);
        char name[48];
        std::snprintf(name, sizeof name, "/{e%05zu}.json", i);
        const std::string path = folder + name;
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            std::perror(path.c_str());
            std::exit(1);
        }
        std::fputs("{\"corvelEvent\":{}}", file);
        std::fclose(file);
        struct utimbuf times = {};
        times.actime = times.modtime = now - static_cast<time_t>(100 + i);
        ::utime(path.c_str(), &times);
    }
    return root;
}

// The floor: every group folder listed, every event file stat-ed.
size_t listAndStat(const std::string& root)
{
    size_t found = 0;
    DIR* top = ::opendir(root.c_str());
    if (top == nullptr) {
        return 0;
    }
    while (const dirent* group = ::readdir(top)) {
        if (group->d_name[0] == '.') {
            continue;
        }
        const std::string folder = root + "/" + group->d_name;
        DIR* files = ::opendir(folder.c_str());
        if (files == nullptr) {
            continue;
        }
        while (const dirent* entry = ::readdir(files)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            struct stat status = {};
            if (::stat((folder + "/" + entry->d_name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                ++found;
            }
        }
        ::closedir(files);
    }
    ::closedir(top);
    return found;
}

// Latency of one quota request, per call, over kQuotaCalls calls; passes run
// on another core meanwhile when busy is set.
PinnedTiming::Figures quotaRequests(TimelineManager& manager, bool busy, size_t& passes)
{
    std::atomic<bool> stop{false};
    std::atomic<size_t> passCount{0};
    std::atomic<bool> started{false};
    std::thread groomer;
    if (busy) {
        groomer = std::thread([&] {
            PinnedTiming::pinToCoreIndex(1);
            started = true;
            while (!stop.load(std::memory_order_relaxed)) {
                manager.groom();
                passCount.fetch_add(1, std::memory_order_relaxed);
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
    }
    const PinnedTiming::Figures figures = PinnedTiming::timeRun(
        [&] {
            for (size_t i = 0; i < kQuotaCalls; ++i) {
                if (manager.allocateQuotaBytes(1) == 1) {
                    manager.releaseQuotaBytes(1);
                }
            }
        },
        static_cast<double>(kQuotaCalls));
    stop = true;
    if (groomer.joinable()) {
        groomer.join();
    }
    passes = passCount.load();
    return figures;
}

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const std::string root = makeStore();

    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = root;
    policy.maxEvents = 1000000;        // nothing due by count
    policy.maxEventAgeSecs = 2592000;  // nor by age
    policy.maxDiskMb = 1024;           // nor by space
    policy.maxMemMb = 1024;
    policy.disableSigningAndVerification = true;
    SilentNotifier notifier;
    TimelineManager manager;
    manager.setNotifier(&notifier);
    manager.configure(&policy, nullptr, false);

    const int runs = PinnedTiming::runs();
    size_t listed = 0;
    const std::vector<PinnedTiming::Figures> pass = PinnedTiming::bestOfInterleaved(
        runs, {[&] { return PinnedTiming::timeOnce([&] { manager.groom(); }); },
               [&] { return PinnedTiming::timeOnce([&] { listed = listAndStat(root); }); }});
    std::printf("grooming pass over %zu files (%zu listed by the reference), best of %d:\n", kFiles, listed, runs);
    PinnedTiming::printRatio("pass / readdir+stat", pass[0], pass[1]);

    size_t passes = 0;
    size_t busyPasses = 0;
    const std::vector<PinnedTiming::Figures> quota = PinnedTiming::bestOfInterleaved(
        runs, {[&] { return quotaRequests(manager, true, busyPasses); },
               [&] { return quotaRequests(manager, false, passes); }});
    std::printf("quota request (allocate + release), %zu calls per run, %zu passes during the last busy run:\n",
                kQuotaCalls, busyPasses);
    PinnedTiming::printRatio("during passes / idle manager", quota[0], quota[1]);

    PinnedTiming::printLoadAverage("after");
    Utils::removeDirectoryTree(root);
    return 0;
}
