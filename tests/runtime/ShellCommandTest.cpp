// Shell quoting and command expansion, checked against the shell itself,
// and the atomic file replacement.

#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/ShellCommand.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Each text must reach the program as exactly one argument, unchanged.
TEST(ShellCommand, QuotedTextsReachTheShellAsOneUnchangedWord)
{
    const std::vector<std::string> texts{
        "",
        "plain",
        "with space",
        "it's",
        "''",
        "\"double\"",
        "$(touch pwned)",
        "`touch pwned`",
        "$HOME ${PATH} $@{X}",
        "a;b&&c|d>e<f",
        "new\nline",
        "\\back\\slash",
        "*?[a-z]~",
    };
    TestSupport::TempDir dir;
    for (const std::string& text : texts) {
        // The inner shell sets its arguments from the quoted word and reports
        // the first one and their count.
        std::string out;
        std::string inner = "cd " + Utils::shellQuote(dir.path()) + " && set -- " + Utils::shellQuote(text) +
                            " && printf '%s|%d' \"$1\" $#";
        ASSERT_EQ(0, TestSupport::runCommand("sh -c " + Utils::shellQuote(inner), &out)) << text;
        EXPECT_EQ(text + "|1", out) << text;
    }
    EXPECT_NE(0, ::access((dir.path() + "/pwned").c_str(), F_OK));
}

TEST(ShellCommand, ExpandsFileNameAndEnvironmentReferencesQuotedInOnePass)
{
    ::setenv("CORVEL_SHELL_TEST", "v $(x) '", 1);
    ::setenv("CORVEL_SHELL_LOOP", "$@{CORVEL_SHELL_TEST} ${fn}", 1);
    struct Row
    {
        std::string command;
        std::string fileName;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"cp ${fn} /x", "/tmp/a b", "cp '/tmp/a b' /x"},
        {"cat ${fn} ${fn}", "f", "cat 'f' 'f'"},
        {"echo $@{CORVEL_SHELL_TEST}", "", "echo 'v $(x) '\\'''"},
        // A value is never searched again for references.
        {"echo $@{CORVEL_SHELL_LOOP}", "n", "echo '$@{CORVEL_SHELL_TEST} ${fn}'"},
        {"echo $@{CORVEL_SHELL_UNSET_VARIABLE}", "", "echo ''"},
        {"echo ${fn} $@{UNCLOSED", "n", "echo 'n' $@{UNCLOSED"},
        {"no references", "n", "no references"},
    };
    ::unsetenv("CORVEL_SHELL_UNSET_VARIABLE");
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, Utils::expandShellCommand(row.command, row.fileName)) << row.command;
    }
    ::unsetenv("CORVEL_SHELL_TEST");
    ::unsetenv("CORVEL_SHELL_LOOP");
}

TEST(AtomicFile, ReplacesWholeWithTheModeAndLeavesNoTemporary)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("report.json");
    TestSupport::writeFile(path, "old content that is longer");
    ASSERT_TRUE(Utils::replaceFileAtomically(path, "new", 0640));
    EXPECT_EQ("new", TestSupport::readFile(path));
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);
    std::string listing;
    TestSupport::runCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ("report.json\n", listing);

    // A folder that does not exist: refused, nothing created.
    EXPECT_FALSE(Utils::replaceFileAtomically(dir.file("missing/r.json"), "x", 0644));
    EXPECT_FALSE(Utils::replaceFileAtomically("", "x", 0644));

    // Through a symbolic link: the target is replaced, the link stays.
    ASSERT_EQ(0, ::symlink(path.c_str(), dir.file("link").c_str()));
    ASSERT_TRUE(Utils::replaceFileAtomically(dir.file("link"), "via link", 0644));
    EXPECT_EQ("via link", TestSupport::readFile(path));
    struct stat linkInfo {};
    ASSERT_EQ(0, ::lstat(dir.file("link").c_str(), &linkInfo));
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
}

} // namespace
