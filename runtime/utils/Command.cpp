#include "runtime/utils/Command.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

extern char** environ;

namespace Utils
{

namespace
{

// Longest single wait on the pipe; a wait otherwise ends at the deadline, so
// a time-out is noticed on time rather than up to a second late.
constexpr int64_t kMaxWaitMs = 1000;
constexpr size_t kReadChunkBytes = 8192;
// Output kept from one run.  The commands print a status line or a small
// document; one that floods (a binary, a log cat'ed by mistake) must not
// grow a daemon that runs for months.  What comes beyond is still read and
// thrown away, so the command never stalls on a full pipe and ends as it
// would.
constexpr size_t kMaxOutputBytes = 1024 * 1024;
constexpr int64_t kNoPidFdSliceMs = 50;

#define COMMAND_LOG(logger, level, method, tag, ...)                                               \
    do {                                                                                           \
        if ((logger) != nullptr && (logger)->isLoggable(ILogger::Level::level)) {                  \
            (logger)->method((tag), __VA_ARGS__);                                                  \
        }                                                                                          \
    } while (0)
#define COMMAND_LOG_E(logger, tag, ...) COMMAND_LOG(logger, error, e, tag, __VA_ARGS__)
#define COMMAND_LOG_W(logger, tag, ...) COMMAND_LOG(logger, warning, w, tag, __VA_ARGS__)

enum class Outcome
{
    completed,
    timedOut,
    failed,
};

// Milliseconds left until the deadline, rounded up so a wait never ends just
// short of it; 0 once it has passed.
int64_t remainingMs(int64_t startNs, uint64_t timeoutMs)
{
    const double elapsedMs = static_cast<double>(Utils::steadyNowNs() - startNs) / 1000000.0;
    const double left = static_cast<double>(timeoutMs) - elapsedMs;
    if (left <= 0) {
        return 0;
    }
    return left >= static_cast<double>(kMaxWaitMs) ? kMaxWaitMs : static_cast<int64_t>(std::ceil(left));
}

bool timeIsUp(int64_t startNs, uint64_t timeoutMs)
{
    const double elapsedMs = static_cast<double>(Utils::steadyNowNs() - startNs) / 1000000.0;
    return static_cast<double>(timeoutMs) <= elapsedMs;
}

// Starts /bin/sh -c command in a new process group with its standard output
// on writeFd and standard input on /dev/null.  Returns 0 or an errno value.
//
// The own process group is what lets a time-out end the command together
// with whatever it started.  posix_spawn rather than fork: the daemon is
// heavily threaded, and a forked copy of it could deadlock on a lock some
// other thread held at the fork.
int spawnShell(const char* command, int writeFd, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int result = ::posix_spawn_file_actions_init(&actions);
    if (result != 0) {
        return result;
    }
    result = ::posix_spawnattr_init(&attributes);
    if (result != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return result;
    }

    // The daemon ignores SIGPIPE and its threads may block signals; both
    // would be inherited through exec and make ordinary pipelines misbehave.
    sigset_t defaults;
    sigset_t noMask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&noMask);

    result = ::posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
    if (result == 0) {
        // A command in a background process group that reads the console
        // would be stopped by the terminal and hang until its time-out.
        result = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (result == 0) {
        result = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETSIGMASK);
    }
    if (result == 0) {
        result = ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (result == 0) {
        result = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    if (result == 0) {
        result = ::posix_spawnattr_setsigmask(&attributes, &noMask);
    }
    if (result == 0) {
        char shell[] = "sh";
        char dashC[] = "-c";
        char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
        result = ::posix_spawn(pid, "/bin/sh", &actions, &attributes, argv, environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Reads everything the pipe holds now, keeping output up to
// kMaxOutputBytes and counting the rest in *discarded.  Returns false on a
// read error; sets *ended when the writing side has closed.
bool drainPipe(int fd, std::string* output, uint64_t* discarded, bool* ended)
{
    char buffer[kReadChunkBytes];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count > 0) {
            const size_t got = static_cast<size_t>(count);
            const size_t room = kMaxOutputBytes - std::min(output->size(), kMaxOutputBytes);
            const size_t kept = std::min(room, got);
            output->append(buffer, kept);
            *discarded += got - kept;
            continue;
        }
        if (count == 0) {
            *ended = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A descriptor that polls readable once the shell has exited; -1 where the
// kernel has none (before 5.3), and the shell is then looked at every
// kNoPidFdSliceMs instead.
int openPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// True once the shell has exited (and is reaped).  ECHILD counts as exited:
// the host reaps children itself (SIGCHLD ignored), so the shell is gone.
bool shellExited(pid_t pid)
{
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            return true;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result < 0;
    }
}

// Kills the command's whole process group and reaps the shell.  The shell is
// not yet reaped, so its id (the group's id) cannot have been reused.
void killAndReap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs)
{
    if (command == nullptr) {
        COMMAND_LOG_E(logger, tag, "popen() failed with error %d for '%s'", EINVAL, "");
        return std::string();
    }
    const int64_t startNs = Utils::steadyNowNs();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        COMMAND_LOG_E(logger, tag, "popen() failed with error %d for '%s'", errno, command);
        return std::string();
    }
    pid_t pid = -1;
    const int spawnError = spawnShell(command, fds[1], &pid);
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        COMMAND_LOG_E(logger, tag, "popen() failed with error %d for '%s'", spawnError, command);
        return std::string();
    }
    const int readFd = fds[0];
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    const int pidFd = openPidFd(pid);

    // The run ends when the shell has exited and its output has closed; or,
    // when something the shell left in the background still holds the
    // output open, at the shell's exit with what the pipe then holds.
    //
    // poll, not select: select's descriptor sets hold descriptors below 1024
    // only, and a daemon with many sockets open gets pipe descriptors above it.
    std::string output;
    uint64_t discarded = 0;
    Outcome outcome = Outcome::completed;
    bool outputEnded = false;
    bool exited = false;
    while (!(outputEnded && exited)) {
        struct pollfd entries[2];
        nfds_t count = 0;
        int pipeIndex = -1;
        int shellIndex = -1;
        if (!outputEnded) {
            pipeIndex = static_cast<int>(count);
            entries[count++] = pollfd{readFd, POLLIN, 0};
        }
        if (!exited && pidFd >= 0) {
            shellIndex = static_cast<int>(count);
            entries[count++] = pollfd{pidFd, POLLIN, 0};
        }
        int64_t waitMs = remainingMs(startNs, timeoutMs);
        if (!exited && pidFd < 0) {
            waitMs = std::min(waitMs, kNoPidFdSliceMs);
        }
        const int ready = ::poll(entries, count, static_cast<int>(waitMs));
        const int pollError = errno;
        // Checked before readiness: output that arrives as the time runs out
        // does not rescue a command that overran.
        if (timeIsUp(startNs, timeoutMs)) {
            COMMAND_LOG_E(logger, tag, "command '%s' timed out", command);
            outcome = Outcome::timedOut;
            break;
        }
        if (ready < 0) {
            if (pollError == EINTR) {
                continue;
            }
            // The text predates the move to poll; log readers search for it.
            COMMAND_LOG_E(logger, tag, "select() failed on pipe for command '%s'", command);
            outcome = Outcome::failed;
            break;
        }
        if (!exited && (shellIndex < 0 || entries[shellIndex].revents != 0)) {
            exited = shellExited(pid);
        }
        if (pipeIndex >= 0) {
            const short events = entries[pipeIndex].revents;
            if ((events & (POLLERR | POLLNVAL)) != 0) {
                COMMAND_LOG_E(logger, tag, "pipe exception for command '%s'", command);
                outcome = Outcome::failed;
                break;
            }
            // POLLIN, or POLLHUP once every writer closed; and once the
            // shell is gone, whatever is there is all there will be.
            if ((events & (POLLIN | POLLHUP)) != 0 || exited) {
                if (!drainPipe(readFd, &output, &discarded, &outputEnded)) {
                    COMMAND_LOG_E(logger, tag, "pipe exception for command '%s'", command);
                    outcome = Outcome::failed;
                    break;
                }
                outputEnded = outputEnded || exited;
            }
        }
    }
    ::close(readFd);
    if (pidFd >= 0) {
        ::close(pidFd);
    }

    if (!exited) {
        killAndReap(pid);
    }
    if (outcome != Outcome::completed) {
        return std::string();
    }
    if (discarded != 0) {
        COMMAND_LOG_W(logger, tag, "output of command '%s' cut at %zu bytes, %llu more discarded", command,
                      output.size(), static_cast<unsigned long long>(discarded));
    }
    return output;
}

} // namespace Utils
