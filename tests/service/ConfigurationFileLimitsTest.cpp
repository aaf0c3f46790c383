// What the three configuration loaders (service configuration, relay
// override, translation configuration) do with files that are no
// configuration file: missing, huge, a FIFO, a folder, or locked for ever by
// another process.  Each is refused at once (the lock within its bound) with
// a line that names the file and the reason; none aborts or hangs the daemon.

#include "runtime/utils/Files.hpp"
#include "service/ServiceConfiguration.hpp"
#include "service/TranslationConfiguration.hpp"
#include "service/VnOverrideFile.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Loader
{
    const char* name;
    // Loads the file at path; false when refused.
    std::function<bool(const std::string& path)> load;
};

std::vector<Loader> loaders()
{
    return {
        {"service configuration",
         [](const std::string& path) {
             ConfigurationObjects::QuendServerConfiguration configuration;
             return loadServiceConfiguration(path.c_str(), configuration, "n", nullptr, nullptr);
         }},
        {"relay override",
         [](const std::string& path) {
             std::unique_ptr<ConfigurationObjects::Vantor> entry;
             return loadVnOverrideFile(path, entry);
         }},
        {"translation configuration",
         [](const std::string& path) {
             ConfigurationObjects::XlatQuendConfiguration configuration;
             return loadQuendConfigurationFile(path, configuration, nullptr);
         }},
    };
}

// Error and fatal lines, every tag, in order.
std::vector<std::string> failureLines(CapturingLogger& log)
{
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
        if (line.level == ILogger::Level::error || line.level == ILogger::Level::fatal) {
            found.push_back(line.text);
        }
    }
    return found;
}

bool someLineHas(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class ConfigurationFileLimits : public ::testing::Test
{
protected:
    CapturingLogger log;
    TestSupport::TempDir dir;
};

} // namespace

TEST_F(ConfigurationFileLimits, FilesThatAreNoConfigurationAreRefusedAtOnceWithTheReason)
{
    // 64 GB that take no disk space: read whole, they ended the daemon with
    // std::bad_alloc.
    const std::string huge = dir.file("huge.json");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    }
    // A FIFO without a writer: its open used to wait for ever.
    const std::string fifo = dir.file("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case
    {
        std::string path;
        int error;
        std::string reason;
    };
    const Case cases[] = {
        {dir.file("missing.json"), ENOENT, "No such file or directory (errno 2)"},
        {huge, EFBIG, "more than the limit of " + std::to_string(Utils::kMaxTextFileBytes) + " bytes"},
        {fifo, EINVAL, "is not a regular file"},
        {dir.path(), EINVAL, "is not a regular file"},
    };
    for (const Loader& loader : loaders()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(loader.name) + ": " + c.path);
            log.clear();
            EXPECT_FALSE(loader.load(c.path));
            const auto lines = failureLines(log);
            EXPECT_TRUE(someLineHas(lines, "'" + c.path + "'"));
            EXPECT_TRUE(someLineHas(lines, c.reason)) << (lines.empty() ? "" : lines.back());
        }
    }

    // The translation loader's fatal line carries the errno of the read.
    ConfigurationObjects::XlatQuendConfiguration configuration;
    for (const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(loadQuendConfigurationFile(c.path, configuration, nullptr));
        EXPECT_EQ(log.count(ILogger::Level::fatal, "QuendServer",
                            "could not read translation configuration from '" + c.path
                                + "' err=" + std::to_string(c.error)),
                  1u)
            << c.path;
    }
}

// Any process that can open a configuration file can hold a lock on it; the
// loaders wait at most the bound, then fail naming the file, and the next
// load (here with the lock gone) goes through.
TEST_F(ConfigurationFileLimits, ALockHeldForEverFailsEveryLoaderNamingTheFile)
{
    const std::string service = dir.file("service.json");
    const std::string relay = dir.file("vn.json");
    const std::string translation = dir.file("xlat.json");
    TestSupport::writeFile(service, R"({"enginePolicy":{}})");
    TestSupport::writeFile(relay, R"({"host":{"address":"relay","port":443}})");
    TestSupport::writeFile(translation, R"({"sessions":[]})");
    const std::string paths[] = {service, relay, translation};

    std::vector<int> holders;
    for (const std::string& path : paths) {
        holders.push_back(::open(path.c_str(), O_RDONLY));
        ASSERT_GE(holders.back(), 0);
        ASSERT_EQ(::flock(holders.back(), LOCK_SH), 0);
    }
    // The three waits run side by side: each takes the whole bound.
    const std::vector<Loader> all = loaders();
    bool loaded[3] = {true, true, true};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < all.size(); ++i) {
        threads.emplace_back([&, i] { loaded[i] = all[i].load(paths[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto lines = failureLines(log);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        EXPECT_FALSE(loaded[i]);
        EXPECT_TRUE(someLineHas(lines, "the lock on '" + paths[i] + "' was not granted within "
                                           + std::to_string(Utils::kLockWaitMs) + " ms"));
    }

    for (int holder : holders) {
        ::close(holder);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].load(paths[i])) << all[i].name;
    }
}
