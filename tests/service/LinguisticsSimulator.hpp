#pragma once

// Runs the translation back-end simulator (tools/linguistics-sim, python3) as
// a child process for one test or benchmark, and reads its JSON-lines event
// log.  Header-only so the benchmarks can use it without the test support
// library.  The process is stopped (SIGTERM, then SIGKILL if it lingers) when
// the object goes, so no simulator outlives its test.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class LinguisticsSimulator
{
public:
    using Events = std::vector<nlohmann::json>;

    // The simulator script below a source root.
    static std::string scriptIn(const std::string& sourceRoot)
    {
        return sourceRoot + "/tools/linguistics-sim/linguistics_sim.py";
    }

    // Starts the simulator with --port port --mode mode --events eventsFile
    // and the extra arguments, and waits (up to 15 s) for its LISTENING line.
    // started() tells whether that worked.
    LinguisticsSimulator(const std::string& script, const std::string& eventsFile, const std::string& mode = "normal",
                         int port = 0, const std::vector<std::string>& extra = {})
        : _eventsFile(eventsFile)
    {
        std::vector<std::string> args = {"python3", script, "--port", std::to_string(port), "--mode", mode,
                                         "--events", eventsFile};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child: only async-signal-safe calls until exec.  It dies
            // with the thread that started it, so a test that crashes never
            // leaves a simulator behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        if (pid < 0) {
            ::close(pipeFds[0]);
            return;
        }
        _pid = pid;

        std::string line;
        // Generous: python's start-up alone took more than 15 s on a machine
        // with a load average above 40.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd = {pipeFds[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            line.append(chunk, static_cast<size_t>(n));
        }
        ::close(pipeFds[0]);
        std::istringstream in(line);
        std::string word, host;
        int listeningPort = 0;
        if (in >> word >> host >> listeningPort && word == "LISTENING") {
            _port = listeningPort;
        }
    }

    ~LinguisticsSimulator() { stop(); }

    LinguisticsSimulator(const LinguisticsSimulator&) = delete;
    LinguisticsSimulator& operator=(const LinguisticsSimulator&) = delete;

    bool started() const { return _port > 0; }
    int port() const { return _port; }

    // SIGTERM and a wait of up to 5 s, then SIGKILL.  The simulator closes
    // its connections on the way out.
    void stop()
    {
        if (_pid <= 0) {
            return;
        }
        ::kill(_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }

    // Every complete line of the event log so far, parsed.
    Events events() const
    {
        Events out;
        std::ifstream in(_eventsFile);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) {
                break;  // a line still being written
            }
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded()) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }

    // Polls the log until done(events) holds or timeoutMs passes; returns the
    // last events read either way.
    Events waitFor(const std::function<bool(const Events&)>& done, int timeoutMs = 15000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Events now = events();
            if (done(now) || std::chrono::steady_clock::now() >= deadline) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The events of one kind, optionally of one connection.
    static Events select(const Events& events, const std::string& kind, int conn = 0)
    {
        Events out;
        for (const nlohmann::json& event : events) {
            if (event.value("event", "") == kind && (conn == 0 || event.value("conn", 0) == conn)) {
                out.push_back(event);
            }
        }
        return out;
    }

private:
    std::string _eventsFile;
    pid_t _pid = -1;
    int _port = 0;
};
