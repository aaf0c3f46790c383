#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace TestSupport
{

namespace
{

// A death test's child runs its test again up to the death statement (the
// threadsafe style starts the binary afresh), or forks at it, and then ends
// without unwinding: every folder it made would stay behind.  Its folders go
// into one folder named after the test process, which that process removes
// as it exits.  The name is fixed so that the child can find it without
// being told; a leftover of an earlier process with the same id is removed
// with it.
std::string deathTestChildrenFolder(pid_t testProcess)
{
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        return "";
    }
    return (temporary / ("corvel-test-children-" + std::to_string(testProcess))).string();
}

bool inDeathTestChild()
{
    return !GTEST_FLAG_GET(internal_run_death_test).empty() || ::testing::internal::InDeathTestChild();
}

// The folder for a death test child's folders: made on first use, and used
// only when it is a real folder of this user (never through a link another
// user planted).  Empty when there is none: the child's folder then goes
// where any other goes.
std::string deathTestChildrenParent()
{
    const std::string folder = deathTestChildrenFolder(::getppid());
    if (folder.empty() || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return "";
    }
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return "";
    }
    return folder;
}

// Removes, as the test process exits, what its death tests' children left.
// Its path is taken at start, before a test changes the temporary folder's
// variables; a child's own exit removes nothing of its parent's.
struct DeathTestChildrenSweep
{
    const std::string folder = deathTestChildrenFolder(::getpid());
    const pid_t owner = ::getpid();

    ~DeathTestChildrenSweep()
    {
        if (::getpid() == owner && !folder.empty()) {
            std::error_code error;
            std::filesystem::remove_all(folder, error);
        }
    }
};
const DeathTestChildrenSweep gDeathTestChildrenSweep;

} // namespace

std::string sourceDir()
{
    const char* dir = std::getenv("CORVEL_SOURCE_DIR");
    if (dir != nullptr && *dir != 0) {
        return dir;
    }
    // Run by hand from the build tree: the source root holds the build folder.
    return std::filesystem::path(binaryDir()).parent_path().parent_path().string();
}

std::string binaryDir()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return exe.parent_path().parent_path().parent_path().string();
}

bool haveProgram(const std::string& name)
{
    return runCommand("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

int runCommand(const std::string& command, std::string* output)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, count);
        }
    }
    int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir()
{
    std::string parent = inDeathTestChild() ? deathTestChildrenParent() : "";
    if (parent.empty()) {
        parent = std::filesystem::temp_directory_path().string();
    }
    std::string pattern = parent + "/corvel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
        _path = pattern;
    }
}

TempDir::~TempDir()
{
    if (!_path.empty()) {
        std::error_code error;
        std::filesystem::remove_all(_path, error);
    }
}

int bindLoopbackTcp(int backlog, int& port)
{
    port = 0;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (backlog >= 0 && ::listen(descriptor, backlog) != 0) ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(descriptor);
        return -1;
    }
    port = ntohs(address.sin_port);
    return descriptor;
}

int freeTcpPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

} // namespace TestSupport
