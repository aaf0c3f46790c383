// The tests' temporary folders go with the test process, also those that a
// death test's child made before it ended without unwinding.
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Runs only as a child of the test below.  Like a fixture with a folder whose
// test has death tests: the folder is made by the test and again by each
// re-run child, and the children end by exiting at once and by aborting.
TEST(TempDirProbe, DeathTestChildrenMakeFolders)
{
    if (std::getenv("CORVEL_TEST_TEMP_DIR_PROBE") == nullptr) {
        GTEST_SKIP() << "runs as a child of TempDir.ADeathTestsChildrenLeaveNoFolderBehind";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("fixture"), "x");
    EXPECT_EXIT(
        {
            TestSupport::TempDir inner;
            TestSupport::writeFile(inner.file("child"), "y");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            TestSupport::TempDir inner;
            std::abort();
        },
        "");
}

TEST(TempDir, ADeathTestsChildrenLeaveNoFolderBehind)
{
    TestSupport::TempDir temporary;
    ASSERT_FALSE(temporary.path().empty());
    std::string output;
    const int status = TestSupport::runCommand(
        "env CORVEL_TEST_TEMP_DIR_PROBE=1 TMPDIR='" + temporary.path() + "' /proc/" + std::to_string(::getpid()) +
            "/exe --gtest_filter=TempDirProbe.DeathTestChildrenMakeFolders 2>&1",
        &output);
    ASSERT_EQ(0, status) << output;
    ASSERT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path())) {
        left.push_back(entry.path().lexically_relative(temporary.path()).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

} // namespace
