/*
 * Runs a test body in a forked child that has first moved into private namespaces, and turns what
 * the child writes into an Outcome. The child sets up its mounts, then runs the setup commands,
 * then the body, and sends its lines through a pipe. A setup failure uses the same pipe, under the
 * key "!error", with a non-zero exit status. The parent reads to the end of the pipe before it
 * waits for the child, since a child blocked on a full pipe could not exit.
 */
#include "tests/runtime/Sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Sandbox
{

namespace
{
void writeAll(int descriptor, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text: if 4 of 10 bytes go, the next write starts at
        // offset 4 with 6 left.
        const ssize_t n = ::write(descriptor, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Leaves by _exit, so exit handlers and stdio buffers copied from the parent by fork do not run or
// flush a second time. The reason should be one line, because run splits the output at newlines.
[[noreturn]] void childFail(int descriptor, const std::string& why)
{
    writeAll(descriptor, "!error=" + why + "\n");
    ::_exit(2);
}

bool writeFile(const std::string& path, const std::string& text)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        return false;
    }
    writeAll(descriptor, text);
    ::close(descriptor);
    return true;
}

[[noreturn]] void child(int descriptor, const Options& options,
                        const std::function<std::vector<std::string>()>& body)
{
    // With neither isolation bit set the flags stay 0, and unshare then succeeds without changing
    // anything.
    int flags = 0;
    if (options.isolation & kNetwork) {
        flags |= CLONE_NEWNET;
    }
    if (options.isolation & kMount) {
        flags |= CLONE_NEWNS;
    }
    if (::unshare(flags) != 0) {
        childFail(descriptor, std::string("unshare: ") + std::strerror(errno));
    }
    if (options.isolation & kMount) {
        // Keep our mounts from propagating back to the machine's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            childFail(descriptor, std::string("make / private: ") + std::strerror(errno));
        }
        for (const auto& [text, path] : options.files) {
            // mkstemp writes the real name over the X's, so this must be a writable array, made
            // anew for each file.
            char scratch[] = "/tmp/corvel-sandbox-XXXXXX";
            const int temp = ::mkstemp(scratch);
            if (temp < 0) {
                childFail(descriptor, "mkstemp failed");
            }
            ::close(temp);
            // A bind mount needs an existing target, so path must already name a file.
            if (!writeFile(scratch, text) || ::mount(scratch, path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                childFail(descriptor, "cannot place " + path + ": " + std::strerror(errno));
            }
            // The bind keeps the file alive; the name can go.
            ::unlink(scratch);
        }
    }
    for (const std::string& command : options.setupCommands) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        if (status != 0) {
            childFail(descriptor, "setup command failed: " + command);
        }
    }
    // Nothing is sent until the body has returned, so a body that crashes halfway reports none of
    // its lines.
    std::string out;
    for (const std::string& line : body()) {
        out += line + "\n";
    }
    writeAll(descriptor, out);
    ::_exit(0);
}
} // namespace

bool available()
{
    // Being root is not always enough (a container may withhold the
    // capability), so a throw-away child tries it once.
    static const bool canUnshare = [] {
        if (::geteuid() != 0) {
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
        }
        int status = 0;
        // The pid check matters after a failed fork: waitpid(-1) would wait for any child of this
        // process.
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return canUnshare;
}

const char* unavailableReason()
{
    return "cannot make a private network and mount namespace here: needs root with CAP_SYS_ADMIN "
           "(CI runs as root)";
}

Outcome run(const Options& options, const std::function<std::vector<std::string>()>& body)
{
    Outcome outcome;
    int fds[2];
    // Close-on-exec keeps the write end out of the setup commands. A background process started by
    // one would otherwise hold the pipe open and keep the parent reading.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.error = "pipe failed";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        outcome.error = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1], options, body);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        outcome.raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::istringstream lines(outcome.raw);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". A line
        // without one stays in raw only, and a repeated key keeps its last value.
        if (equals != std::string::npos) {
            outcome.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.ok = true;
    } else if (outcome.values.count("!error") != 0) {
        outcome.error = outcome.values["!error"];
    } else {
        // This is the raw wait status, not the exit code: an exit with 3 shows as 768.
        outcome.error = "child ended with status " + std::to_string(status);
    }
    return outcome;
}

} // namespace Sandbox
