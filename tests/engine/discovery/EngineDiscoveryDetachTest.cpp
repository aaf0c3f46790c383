// A listener that leaves discovery while one of its fetches is held open by
// a silent device: the document that arrives afterwards reaches nobody, while
// other listeners' fetches are not touched.
#include "engine/discovery/DiscoveryManager.hpp"

#include "tests/engine/core/EngineDiscoveryTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

// Counts the documents handed back to it.
class DocumentListener : public IDiscoveryListener
{
public:
    void onGroupAssetDiscovered(const char*, const char*) override {}
    void onGroupAssetRediscovered(const char*, const char*) override {}
    void onGroupAssetUndiscovered(const char*, const char*) override {}
    void onGroupDiscovered(const char*, const char*) override {}
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override
    {
        // Forwarding happens as a fetch completes, off the test's thread, so the list is written
        // and read under the lock.
        std::lock_guard<std::mutex> hold(_lock);
        // Building a std::string copies the text, so the pointer need not outlive the call.
        _documents.push_back(document);
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) override
    {
        std::lock_guard<std::mutex> hold(_lock);
        _documents.push_back(std::string(first) + "+" + second);
    }
    std::vector<std::string> documents()
    {
        std::lock_guard<std::mutex> hold(_lock);
        // Returns a copy made under the lock, so the caller can compare it while reports may still
        // arrive.
        return _documents;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _documents;
};

TEST(EngineDiscoveryDetach, ADetachedListenerHearsNothingOfItsRunningFetch)
{
    struct Row
    {
        const char* name;
        // Which listener leaves while the fetch waits: 0 none, 1 the fetch's
        // own, 2 another one.
        int detached;
        bool forwarded;
    };
    const Row rows[] = {{"nobody leaves", 0, true}, {"its listener leaves", 1, false}, {"another leaves", 2, true}};
    const std::string document = R"({"thingInfo":{"id":"held"},"talkGroups":[]})";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        DocumentListener listener;
        DocumentListener other;
        auto* manager = new DiscoveryManager();
        manager->addRef();
        manager->setListener(&listener);
        // Defaults are enough here: the fetch is started by the service report below, not by an
        // enabled discovery method.
        const ConfigurationObjects::DiscoveryConfiguration nothingEnabled;
        ASSERT_TRUE(manager->configure(&nothingEnabled));
        ASSERT_TRUE(manager->start());

        EngineDiscoveryTest::HeldDevice device(document);
        ASSERT_GT(device.port(), 0);
        manager->platformServiceDiscovered("kestrin-held", device.kestrinService().c_str());
        // The detach must fall while the fetch is waiting for its answer; without this wait it
        // could run before the request reached the device.
        ASSERT_TRUE(device.waitForRequest());
        // The count is static, not per manager, so exactly one also relies on earlier rows having
        // left no fetch running.
        EXPECT_EQ(1u, DiscoveryManager::activeFetchCount());
        if (row.detached == 1) {
            DiscoveryManager::detachListenerFromFetches(&listener);
        } else if (row.detached == 2) {
            // This listener was never set on the manager, so detaching it must leave the running
            // fetch's own listener in place.
            DiscoveryManager::detachListenerFromFetches(&other);
        }
        device.release();
        // Completions forward under the lock that guards this count, so at zero a document has
        // either been delivered or never will be.
        ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));

        EXPECT_EQ(row.forwarded ? std::vector<std::string>{document} : std::vector<std::string>{},
                  listener.documents());
        EXPECT_TRUE(other.documents().empty());
        // Expected in all three rows: detaching takes away the recipient, while the fetch itself
        // still completes and logs success.
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, DiscoveryManager::kTag, "kestrin interrogation succeeded"));
        manager->stop();
        manager->performHouseKeeping();
        EXPECT_EQ(0u, DiscoveryManager::finishedFetchCount());
        // Gives back the reference taken by addRef, while both listeners on the stack still exist.
        manager->release();
    }
}

} // namespace
