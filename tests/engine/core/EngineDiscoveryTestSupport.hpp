#pragma once

// A device whose configuration document is held back until the test lets it
// go (engine_discovery_device.py), so a fetch can be kept running across
// whatever the test does to its listener or its engine.

#include "tests/support/TestSupport.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace EngineDiscoveryTest
{

class HeldDevice
{
public:
    explicit HeldDevice(const std::string& body)
    {
        TestSupport::writeFile(_folder.file("body"), body);
        const std::string command = "python3 '" + TestSupport::sourceDir() +
                                    "/tests/engine/core/engine_discovery_device.py' --log '" + _folder.file("log") +
                                    "' --release '" + _folder.file("release") + "' --body '" + _folder.file("body") +
                                    "'";
        _pipe = ::popen(command.c_str(), "r");
        if (_pipe == nullptr || std::fscanf(_pipe, "%d", &_port) != 1) {
            _port = 0;
        }
    }
    ~HeldDevice()
    {
        release();
        finish();
    }

    int port() const { return _port; }
    // What the device logged: the request line, then "gone" when the client
    // left before the answer.
    std::string log() { return TestSupport::readFile(_folder.file("log")); }
    // Waits (up to 20 s) until the request has arrived, so the fetch is
    // known to be running and waiting for its answer.
    bool waitForRequest()
    {
        for (int i = 0; i < 4000; ++i) {
            if (!log().empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void release() { TestSupport::writeFile(_folder.file("release"), "go"); }
    // Waits for the device to finish.
    void finish()
    {
        if (_pipe != nullptr) {
            ::pclose(_pipe);
            _pipe = nullptr;
        }
    }

    // A Kestrin core service notification naming this device.
    std::string kestrinService(const std::string& path = "/api/config") const
    {
        return "{\"id\":\"kestrin-held\",\"type\":\"_hcxkestrincore._tcp\",\"name\":\"core\",\"address\":{"
               "\"address\":\"127.0.0.1\",\"port\":" +
               std::to_string(_port) + "},\"uri\":\"" + path + "\",\"configurationVersion\":1}";
    }

private:
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _port = 0;
};

} // namespace EngineDiscoveryTest
