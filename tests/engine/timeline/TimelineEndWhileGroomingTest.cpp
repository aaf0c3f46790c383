// An event's end on the recording thread while grooming passes run on a
// thread of their own, as slowIo runs them beside the engine's main queue.
// Each end is held in its ended report - its file written, its event still
// open in its timeline - until two more passes have run on the other thread,
// so every end has a whole pass inside it, however the threads are
// scheduled: the test counts passes, never sleeps.  A pass must take such an
// event for one in progress: not read the fields the end changes without a
// lock the end holds (ThreadSanitizer reports that), and not groom the event
// before its end is over (its file must still be there when the ended report
// returns).  Once the ends are over, a last pass grooms each event once.
//
// The two threads share nothing but the timeline (its lock) and two relaxed
// counters, which give ThreadSanitizer no order between them: an unlocked
// read of the end's fields would be reported, not hidden by the test's own
// synchronisation.

#include "engine/timeline/TimelineManager.hpp"

#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kEvents = 100;
// Passes that must complete while one end is held: the second starts after
// the end was held, with the event's file there and the event still open.
constexpr uint64_t kPassesPerEnd = 2;
// Bound of one held end; reached only when the grooming thread is stuck.
constexpr auto kHoldLimit = std::chrono::seconds(60);

// Holds each ended report until the grooming thread has run kPassesPerEnd
// more passes.  What each thread records is its own (no lock between them);
// the test reads both after joining the grooming thread.
class HoldingNotifier : public IGroupTimelineEventNotifier
{
public:
    explicit HoldingNotifier(std::string root) : _root(std::move(root)) {}

    void onGroupTimelineEventStarted(const char*, const char*, const char*) override {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override {}
    // The recording thread, inside TimelineEvent::end.
    void onGroupTimelineEventEnded(const char* group, const char* json, const char*) override
    {
        const std::string id = nlohmann::json::parse(json)["id"].get<std::string>();
        ended.push_back(id);
        const uint64_t target = passes.load(std::memory_order_relaxed) + kPassesPerEnd;
        const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
        while (passes.load(std::memory_order_relaxed) < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                ++unheld;
                return;
            }
            std::this_thread::yield();
        }
        ++held;
        // Still in its end: the pass must have left its file alone.
        if (::access((_root + "/" + group + "/" + id + ".json").c_str(), F_OK) != 0) {
            goneInItsEnd.push_back(id);
        }
    }
    // The grooming thread (and the last pass, after it joined).
    void onGroupTimelineGroomed(const char*, const char* json, const char*) override
    {
        const nlohmann::json report = nlohmann::json::parse(json);
        for (const auto& id : report["events"]) {
            ++groomed[id.get<std::string>()];
        }
    }

    std::atomic<uint64_t> passes{0};
    // The recording thread's.
    std::vector<std::string> ended;
    std::vector<std::string> goneInItsEnd;
    int held = 0;
    int unheld = 0;
    // The grooming thread's.
    std::map<std::string, int> groomed;

private:
    const std::string _root;
};

TEST(TimelineEndWhileGrooming, APassTakesAnEventInItsEndForOneInProgress)
{
    TestSupport::TempDir dir;
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = dir.file("timelines");
    // Every file a pass finds is due (by count), unless its event is open.
    policy.maxEvents = 0;
    policy.disableSigningAndVerification = true;
    HoldingNotifier notifier(policy.storageRoot);
    TimelineManager manager;
    manager.setNotifier(&notifier);
    // No database and no slowIo: a JSON event's end writes its file on the
    // calling thread and nothing else runs between the two threads.
    ASSERT_TRUE(manager.configure(&policy, nullptr, false));
    ASSERT_TRUE(manager.initializeStorage());
    Timeline* timeline = manager.getTimeline("{g}", "g");

    std::atomic<bool> stop{false};
    std::thread grooming([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            manager.groom();
            notifier.passes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < kEvents; ++i) {
        TimelineEvent* event = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
        ASSERT_NE(nullptr, event);
        // Ours until the end returns, whatever a pass does.
        event->addRef();
        event->end();
        event->release();
    }
    stop.store(true, std::memory_order_relaxed);
    grooming.join();
    const uint64_t passesWhileEnding = notifier.passes.load();
    manager.groom();

    EXPECT_EQ(kEvents, static_cast<int>(notifier.ended.size()));
    EXPECT_EQ(kEvents, notifier.held) << notifier.unheld << " ends were not held for " << kPassesPerEnd << " passes";
    EXPECT_GE(passesWhileEnding, kPassesPerEnd * kEvents);
    EXPECT_TRUE(notifier.goneInItsEnd.empty())
        << notifier.goneInItsEnd.size() << " events were groomed in their end, the first " << notifier.goneInItsEnd[0];
    // Every event groomed once, once its end was over.
    EXPECT_EQ(static_cast<size_t>(kEvents), notifier.groomed.size());
    for (const std::string& id : notifier.ended) {
        EXPECT_EQ(1, notifier.groomed.count(id) != 0 ? notifier.groomed.at(id) : 0) << id;
    }
    EXPECT_EQ(0u, timeline->openEventCount());
    timeline->release();
}

} // namespace
