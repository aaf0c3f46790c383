#pragma once

// The test relay (tools/test-relay) as a child process for the transport
// tests: a throw-away certificate made with Debian's openssl, one "tcp"
// entry, the UDP streaming socket, the control socket and the event log.  A
// plain OpenSSL client holds the link that UDP sessions hang off.  Nothing
// here shares code with what it tests.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace TestRelay
{

using Json = nlohmann::json;

inline std::string sourceDir()
{
    const char* root = std::getenv("CORVEL_SOURCE_DIR");
    return root != nullptr ? root : "../../../..";
}

inline std::string openssl() { return ::access("/usr/bin/openssl", X_OK) == 0 ? "/usr/bin/openssl" : "openssl"; }

inline bool run(const std::string& command)
{
    return TestSupport::runCommand(command + " >/dev/null 2>&1") == 0;
}

// What a command wrote to standard output.
inline std::string capture(const std::string& command)
{
    std::string out;
    TestSupport::runCommand(command, &out);
    return out;
}

// Waits (real time, generous) for the predicate.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    return NetTest::eventually(done, timeoutMs);
}

using TempDir = TestSupport::TempDir;

// A self-signed server certificate for 127.0.0.1 and its key.
inline bool makeServerCertificate(const TempDir& dir)
{
    return run(openssl() + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
               dir.file("server.key") + "' -out '" + dir.file("server.pem") +
               "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
}

class Relay
{
public:
    // Starts the relay with its own throw-away certificate and one "tcp"
    // entry; ok() tells whether it came up.
    Relay()
    {
        if (!makeServerCertificate(_dir)) {
            return;
        }
        launch({"a:tcp:0"}, _dir.file("server.pem"), _dir.file("server.key"), "");
    }
    // Starts the relay with the entries given ("name:kind:port") and the
    // server certificate and key files given; client certificates are asked
    // for and checked against ca when it is not empty.  extra: further
    // command-line arguments (e.g. the QUIC front).
    Relay(const std::vector<std::string>& entries, const std::string& cert, const std::string& key,
          const std::string& ca, const std::vector<std::string>& extra = {})
    {
        launch(entries, cert, key, ca, extra);
    }
    ~Relay()
    {
        if (_control >= 0) {
            ::close(_control);
        }
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool ok() const { return _ok; }

    // Every event of the log so far, in order.
    std::vector<Json> events()
    {
        std::lock_guard<std::mutex> lock(_eventsMutex);
        return readEvents();
    }
    // Events of one kind whose fields include every field of match.
    std::vector<Json> find(const std::string& event, const Json& match = Json::object())
    {
        std::lock_guard<std::mutex> lock(_eventsMutex);
        std::vector<Json> out;
        for (const Json& e : readEvents()) {
            if (!e.is_object() || e.value("event", "") != event) {
                continue;
            }
            bool all = true;
            for (auto it = match.begin(); it != match.end(); ++it) {
                all = all && e.contains(it.key()) && e[it.key()] == it.value();
            }
            if (all) {
                out.push_back(e);
            }
        }
        return out;
    }
    bool waitFor(const std::string& event, const Json& match, size_t n = 1)
    {
        return waitUntil([&] { return find(event, match).size() >= n; });
    }

    // One control command and its answer.
    Json control(const Json& request)
    {
        if (_control < 0) {
            _control = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(static_cast<uint16_t>(controlPort));
            ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
            if (::connect(_control, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
                return Json();
            }
        }
        const std::string line = request.dump() + "\n";
        if (::send(_control, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
            return Json();
        }
        std::string answer;
        char c = 0;
        while (::recv(_control, &c, 1, 0) == 1 && c != '\n') {
            answer += c;
        }
        return Json::parse(answer, nullptr, false);
    }

    // The port of a listening entry, 0 when there is none.
    int port(const std::string& entry)
    {
        const std::vector<Json> found = find("listening", {{"entry", entry}});
        return found.empty() ? 0 : found.front()["port"].get<int>();
    }

    int tcpPort = 0;
    int controlPort = 0;
    int udpPort = 0;

private:
    void launch(const std::vector<std::string>& entries, const std::string& cert, const std::string& key,
                const std::string& ca, const std::vector<std::string>& extra = {})
    {
        _events = _dir.file("events.jsonl");
        std::vector<std::string> args = {"python3", sourceDir() + "/tools/test-relay/test_relay.py", "--cert", cert,
                                         "--key", key};
        if (!ca.empty()) {
            args.insert(args.end(), {"--ca", ca});
        }
        for (const std::string& entry : entries) {
            args.insert(args.end(), {"--entry", entry});
        }
        args.insert(args.end(), {"--udp-port", "0", "--control-port", "0", "--events", _events});
        args.insert(args.end(), extra.begin(), extra.end());
        _pid = ::fork();
        if (_pid == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        _ok = waitUntil([&] { return !find("ready").empty(); });
        if (_ok) {
            tcpPort = find("listening").at(0)["port"].get<int>();
            controlPort = find("control_listening").at(0)["port"].get<int>();
            udpPort = find("udp_listening").at(0)["port"].get<int>();
        }
    }

    TempDir _dir;
    std::string _events;
    // The log only grows, and the tests poll it every few milliseconds: each
    // read parses just the lines finished since the last one.  Parsing the
    // whole log on every poll was most of a long relay trial's time.
    std::mutex _eventsMutex;
    std::vector<Json> _eventsParsed;
    std::streamoff _eventsRead = 0;
    const std::vector<Json>& readEvents()
    {
        std::ifstream in(_events, std::ios::binary);
        in.seekg(_eventsRead);
        const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t end = added.find('\n'); end != std::string::npos; end = added.find('\n', start)) {
            if (end > start) {
                _eventsParsed.push_back(Json::parse(added.begin() + static_cast<std::ptrdiff_t>(start),
                                                    added.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false));
            }
            start = end + 1;
        }
        _eventsRead += static_cast<std::streamoff>(start);
        return _eventsParsed;
    }
    pid_t _pid = -1;
    bool _ok = false;
    int _control = -1;
};

// A TLS link to the relay's "tcp" entry, held open; its connection number
// names it in control commands.
class Link
{
public:
    Link(Relay& relay)
    {
        _ctx = SSL_CTX_new(TLS_client_method());
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(relay.tcpPort));
        ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
            return;
        }
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        if (SSL_connect(_ssl) != 1) {
            return;
        }
        // Tests open one link per relay, so the first is ours.
        if (!relay.waitFor("tls", Json::object())) {
            return;
        }
        const std::vector<Json> links = relay.find("tls");
        conn = links.back()["conn"].get<int>();
    }
    ~Link()
    {
        if (_ssl != nullptr) {
            SSL_free(_ssl);
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
        SSL_CTX_free(_ctx);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int conn = -1;

private:
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
};

} // namespace TestRelay
