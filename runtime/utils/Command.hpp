#pragma once

// Running an operator-configured shell command and collecting what it prints.

#include <cstdint>
#include <string>

class ILogger;

namespace Utils
{

// Runs `command` through /bin/sh -c and returns everything it wrote to its
// standard output, once the shell has exited and its output has closed,
// within `timeoutMs` milliseconds measured on the monotonic clock from just
// before the start.  Output that arrives slowly, in pieces or without a
// final line end is collected until then.  When something the shell left
// running in the background keeps the output open, the run ends at the
// shell's exit with what had arrived, and that background work goes on.
// The exit status is not examined; standard error stays the caller's;
// standard input is /dev/null.
//
// At most the first 1 MiB of the output is returned.  A command that prints
// more is still read to its end (it never stalls on a full pipe); the rest
// is discarded and one line at warning level says so:
//   "output of command '%s' cut at %zu bytes, %llu more discarded"
//
// The command runs in a process group of its own.  When the time passes, or
// the pipe fails, that whole group is killed (SIGKILL) and reaped before the
// call returns, so a caller never waits longer than the time-out plus a
// moment, however the command behaves (background children that keep the
// pipe open included).
//
// Failures give an empty text and one line at error level, through `logger`
// (may be null: nothing is logged) under `tag`, naming the command:
//   "popen() failed with error %d for '%s'"      the command could not start
//   "command '%s' timed out"                     the time ran out (output dropped)
//   "select() failed on pipe for command '%s'"   waiting on the pipe failed
//   "pipe exception for command '%s'"            the pipe reported an error
// A command that prints nothing, or that the shell cannot find, gives an
// empty text without a log line.  A time-out of 0 always times out.
//
// Blocks the calling thread for as long as the command runs; never call it
// on an audio path.  Holds no lock; any number of threads may run commands
// at once.
std::string runCommand(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs);

} // namespace Utils
