#pragma once

// A device serving platform-service documents over HTTP or HTTPS, played by
// platform_service_peer.py (python3 alone): each route answers with its
// status and body, and the device logs the request lines it served.

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace DiscoveryTest
{

// One run of platform_service_peer.py.
class Device
{
public:
    struct Route
    {
        std::string path;
        int status;
        std::string body;
    };

    // holdFile: when not empty, every answer waits until that file exists.
    Device(const std::vector<Route>& routes, int connections, bool tls, int port = 0,
           const std::string& holdFile = std::string())
    {
        std::string command = TestSupport::python3() + " '" + TestSupport::sourceDir() +
                              "/tests/engine/discovery/platform_service_peer.py' --log '" + _folder.file("log") +
                              "' --port " + std::to_string(port) + " --connections " + std::to_string(connections);
        for (size_t i = 0; i < routes.size(); ++i) {
            const std::string body = _folder.file("body" + std::to_string(i));
            TestSupport::writeFile(body, routes[i].body);
            command += " --route '" + routes[i].path + "' " + std::to_string(routes[i].status) + " '" + body + "'";
        }
        if (tls) {
            const NetTest::Certificates& certs = NetTest::Certificates::get();
            command += " --cert '" + certs.path("server.pem") + "' --key '" + certs.path("server.key") +
                       "' --client-ca '" + certs.path("ca.pem") + "'";
        }
        if (!holdFile.empty()) {
            command += " --hold '" + holdFile + "'";
        }
        _pipe = ::popen(command.c_str(), "r");
        if (_pipe == nullptr || std::fscanf(_pipe, "%d", &_port) != 1) {
            _port = 0;
        }
    }
    ~Device() { finish(); }

    int port() const { return _port; }
    // The request lines it answered; complete once it served every connection.
    std::vector<std::string> requests()
    {
        finish();
        std::vector<std::string> lines;
        std::string text = TestSupport::readFile(_folder.file("log"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    void finish()
    {
        if (_pipe != nullptr) {
            ::pclose(_pipe);
            _pipe = nullptr;
        }
    }
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _port = 0;
};

} // namespace DiscoveryTest
