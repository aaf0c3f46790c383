#pragma once

// Runs a piece of a test in a forked child inside private Linux namespaces:
// a network namespace (its own loopback, veth pairs, multicast routes) and/or
// a mount namespace (its own /etc/hosts, /etc/resolv.conf), so tests can
// shape the network and name service without touching the machine's.
//
// Making namespaces needs root (CI runs as root); callers skip otherwise.
// The child reports back as "key=value" lines; it must not use gtest
// assertions (they would fail in the child and go unseen).
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Sandbox
{

enum Isolation : int
{
    kNetwork = 1,
    kMount = 2,
};

struct Options
{
    int isolation = kNetwork;
    // Shell commands run in the child, in order, after the namespaces exist;
    // the first that fails ends the child with its text as the error.
    std::vector<std::string> setupCommands;
    // (text, path): files whose content the child sees at path (bind mounts
    // in the mount namespace; needs kMount).
    std::vector<std::pair<std::string, std::string>> files;
};

struct Outcome
{
    bool ok = false;          // the child ran the body and exited cleanly
    std::string error;        // why not, when !ok
    std::map<std::string, std::string> values;  // the body's key=value lines
    std::string raw;          // everything the child wrote
};

// True when namespaces can be made here (root with CAP_SYS_ADMIN); tried
// once in a throw-away child.
bool available();
// The message a test skips with when available() is false.
const char* unavailableReason();

// Forks; the child enters the namespaces, applies the options, runs body and
// writes its lines back.  Waits for the child.
Outcome run(const Options& options, const std::function<std::vector<std::string>()>& body);

} // namespace Sandbox

#define CORVEL_REQUIRE_SANDBOX()                                                                   \
    do {                                                                                           \
        if (!Sandbox::available()) {                                                               \
            GTEST_SKIP() << Sandbox::unavailableReason();                                          \
        }                                                                                          \
    } while (0)
