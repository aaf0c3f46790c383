#pragma once

// Shared pieces of the engine core tests: an identity made by openssl, a
// policy built around it, and an engine that records its housekeeping steps.

#include "engine/Engine.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace EngineTest
{

struct Identity
{
    std::string certificate;
    std::string key;
};

inline Identity makeIdentity(const TestSupport::TempDir& dir)
{
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-engine -keyout " +
                          dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null";
    EXPECT_EQ(0, TestSupport::runCommand(command));
    return Identity{TestSupport::readFile(dir.file("cert.pem")), TestSupport::readFile(dir.file("key.pem"))};
}

// An identity made once for a whole test suite (making keys is slow): from
// SetUpTestSuite when openssl is there, given back in TearDownTestSuite.
inline void makeSuiteIdentity(TestSupport::TempDir*& dir, Identity*& identity)
{
    if (TestSupport::haveProgram("openssl")) {
        dir = new TestSupport::TempDir();
        identity = new Identity(makeIdentity(*dir));
    }
}

inline void dropSuiteIdentity(TestSupport::TempDir*& dir, Identity*& identity)
{
    delete identity;
    identity = nullptr;
    delete dir;
    dir = nullptr;
}

// The folder of the running test binary, where the test modules are built.
inline std::string binaryFolder()
{
    char path[4096] = {};
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

// A policy with the identity, timelines off and the data directory in dir;
// `extra` is merged over it.
inline nlohmann::json basePolicy(const TestSupport::TempDir& dir, const Identity& identity,
                                 const nlohmann::json& extra = nlohmann::json::object())
{
    nlohmann::json policy = {
        {"dataDirectory", dir.path()},
        {"networking", {{"defaultNic", "lo"}}},
        {"timelines", {{"enabled", false}}},
        {"security", {{"certificate", {{"certificate", identity.certificate}, {"key", identity.key}}}}},
    };
    if (extra.is_object()) {
        policy.merge_patch(extra);
    }
    return policy;
}

// Records the housekeeping steps as they run, in order.
class RecordingEngine : public Engine
{
public:
    std::vector<int> steps()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _steps;
    }

    bool waitForSteps(size_t count, int timeoutMs = 30000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (steps().size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

protected:
    void onHousekeepingStep(int step) override
    {
        std::lock_guard<std::mutex> hold(_lock);
        _steps.push_back(step);
    }

private:
    std::mutex _lock;
    std::vector<int> _steps;
};

} // namespace EngineTest
