// Files the runtime keeps open are close-on-exec: the daemon runs status
// commands from one thread while others hold files, and a command must not
// take any of them along (a capture file held by a slow command would, for
// one, stay open after the group let it go).  The descriptors are found as
// the kernel sees them, by the file they point at.  Also the reader of
// kernel files, which report no size and are read to their end.

#include "runtime/PCapper.hpp"
#include "runtime/utils/Files.hpp"

#include "tests/support/OwnDescriptors.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{

// For each descriptor of this process open on path: 1 when it is
// close-on-exec, 0 when not, in descriptor order.
std::vector<int> closeOnExecOfDescriptorsOn(const std::string& path)
{
    std::vector<int> out;
    // The links name the file by its real path.
    char real[PATH_MAX] = {};
    if (::realpath(path.c_str(), real) == nullptr) {
        return out;
    }
    for (const int fd : TestSupport::ownDescriptors()) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0 || std::string(real) != std::string(target, static_cast<size_t>(length))) {
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            out.push_back((flags & FD_CLOEXEC) != 0 ? 1 : 0);
        }
    }
    return out;
}

TEST(CloseOnExecFiles, FilesTheRuntimeHoldsOpenAreCloseOnExec)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("held.bin");
    TestSupport::writeFile(path, "held");
    struct Row
    {
        const char* name;
        // Opens path and keeps it open until close runs; false when it
        // could not.
        std::function<bool()> open;
        std::function<void()> close;
    };
    std::FILE* locked = nullptr;
    PCapper capper;
    const auto lockedOpen = [&](const char* mode) {
        return [&locked, &path, mode] {
            locked = Utils::openLockedFile(path, mode, Utils::kLockShared);
            return locked != nullptr;
        };
    };
    const auto lockedClose = [&locked] {
        Utils::closeLockedFile(locked);
        locked = nullptr;
    };
    const Row rows[] = {
        {"locked file, read", lockedOpen("rb"), lockedClose},
        {"locked file, update", lockedOpen("r+b"), lockedClose},
        {"locked file, append", lockedOpen("a"), lockedClose},
        {"locked file, 'e' given already", lockedOpen("rbe"), lockedClose},
        {"packet capture, writing", [&] { return capper.open(path, true, 0); }, [&] { capper.close(); }},
        {"packet capture, reading", [&] { return capper.open(path, false, 0); }, [&] { capper.close(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.open());
        EXPECT_EQ(std::vector<int>{1}, closeOnExecOfDescriptorsOn(path));
        row.close();
        EXPECT_TRUE(closeOnExecOfDescriptorsOn(path).empty());
    }

    // The mode keeps its meaning with the flag added: an update writes in
    // place, an append writes at the end.
    TestSupport::writeFile(path, "held");
    locked = Utils::openLockedFile(path, "r+b", Utils::kLockExclusive);
    ASSERT_NE(nullptr, locked);
    std::fputs("HE", locked);
    lockedClose();
    locked = Utils::openLockedFile(path, "ab", Utils::kLockExclusive);
    ASSERT_NE(nullptr, locked);
    std::fputs("!", locked);
    lockedClose();
    EXPECT_EQ("HEld!", TestSupport::readFile(path));
}

TEST(CloseOnExecFiles, KernelFilesAreReadToTheirEndOrTheBound)
{
    // /proc reports a size of 0 for what it makes up.
    const std::string status = Utils::readFileWithin("/proc/self/status", 1 << 20);
    EXPECT_EQ(0u, status.rfind("Name:", 0)) << status.substr(0, 200);
    EXPECT_NE(std::string::npos, status.find("\nUmask:"));
    EXPECT_NE(std::string::npos, status.find("\nPid:\t" + std::to_string(::getpid()) + "\n"));

    // A bound cuts the text, also across the reader's own read sizes.
    TestSupport::TempDir dir;
    const std::string text(10000, 'x');
    TestSupport::writeFile(dir.file("long.txt"), text + "y");
    EXPECT_EQ(text, Utils::readFileWithin(dir.file("long.txt"), text.size()));
    EXPECT_EQ(text + "y", Utils::readFileWithin(dir.file("long.txt"), 1 << 20));
    EXPECT_EQ("xxx", Utils::readFileWithin(dir.file("long.txt"), 3));

    EXPECT_EQ("", Utils::readFileWithin(dir.file("missing"), 100));
    // A folder opens, but reads fail: nothing.
    EXPECT_EQ("", Utils::readFileWithin(dir.path(), 100));
}

} // namespace
