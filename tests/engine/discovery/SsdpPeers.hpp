#pragma once

// Kestrin devices as the network shows them, played by python3 alone:
// http.server serving a device document from a folder, and the SSDP
// announcer sending NOTIFY datagrams that point at it.

#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace DiscoveryTest
{

// python3 -m http.server over a folder, its request log in a file.
class DocumentServer
{
public:
    explicit DocumentServer(const std::string& document)
    {
        serve(document);
        const std::string command = "echo $$; exec " + TestSupport::python3() +
                                    " -u -m http.server 0 --bind 0.0.0.0 --directory '" +
                                    _folder.path() + "' 2>'" + _folder.file("requests") + "'";
        _pipe = ::popen(command.c_str(), "r");
        char line[512];
        if (_pipe == nullptr || std::fscanf(_pipe, "%d\n", &_pid) != 1 ||
            std::fgets(line, sizeof(line), _pipe) == nullptr) {
            return;
        }
        // "Serving HTTP on 0.0.0.0 port 43127 (http://0.0.0.0:43127/) ..."
        const char* port = std::strstr(line, " port ");
        _port = port != nullptr ? std::atoi(port + 6) : 0;
    }
    ~DocumentServer()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
        }
        if (_pipe != nullptr) {
            ::pclose(_pipe);
        }
    }
    int port() const { return _port; }
    std::string location() const { return "http://127.0.0.1:" + std::to_string(_port) + "/core.json"; }
    // What the next request for core.json gets.
    void serve(const std::string& document) { TestSupport::writeFile(_folder.file("core.json"), document); }
    // The request lines served, e.g. "GET /core.json HTTP/1.1", with the
    // client address the server saw in front.
    std::vector<std::string> requests()
    {
        std::vector<std::string> found;
        const std::string text = TestSupport::readFile(_folder.file("requests"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            const size_t quote = line.find('"');
            if (quote != std::string::npos) {
                found.push_back(line.substr(0, line.find(' ')) + " " +
                                line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
            }
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return found;
    }

private:
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _pid = 0;
    int _port = 0;
};

// One NOTIFY: the announcer leaves out every header whose field is empty.
struct Notice
{
    std::string to{};
    std::string nts = "ssdp:alive";
    std::string id{};
    std::string cv{};
    std::string location{};
    std::string maxAge{};
    std::string source = "127.0.0.1";
};

// Sends the notices in order from one announcer run (python starts slowly
// on a busy machine); 0 on success.
inline int announce(const std::vector<Notice>& notices)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Notice& n : notices) {
        nlohmann::json item = {{"to", n.to}, {"nts", n.nts}, {"source", n.source}};
        for (const auto& [key, value] :
             {std::pair{"id", n.id}, std::pair{"cv", n.cv}, std::pair{"location", n.location},
              std::pair{"maxAge", n.maxAge}}) {
            if (!value.empty()) {
                item[key] = value;
            }
        }
        list.push_back(item);
    }
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("notices"), list.dump());
    return TestSupport::runCommand(TestSupport::python3() + " '" + TestSupport::sourceDir() +
                                   "/tests/engine/discovery/ssdp_announcer.py' \"$(cat '" + folder.file("notices") +
                                   "')\"");
}

} // namespace DiscoveryTest
