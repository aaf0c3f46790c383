// scripts/setup-openssl reads the Debian archives from the machine's own apt
// configuration and turns this release's suites into Debian 13's; it must
// find them in both source formats and take nothing else.

#include "tests/support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Every line the script prints must start with this option, whatever keyring the input entry
// named. The trailing space lets a test append the URI directly.
const char kSigned[] = "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ";

// The shell sources os-release and prints the codename without a newline, so the result can be
// spliced straight into a suite name. The command's status is dropped; a failure shows up as an
// empty string, which the caller checks.
std::string thisRelease()
{
    std::string codename;
    TestSupport::runCommand(". /etc/os-release && printf %s \"$VERSION_CODENAME\"", &codename);
    return codename;
}

void writeFile(const std::string& path, const std::string& text)
{
    // A fresh temporary directory has no sources.list.d, so the parents are made before the file
    // is opened.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // script reads the file.
    std::ofstream(path) << text;
}

struct PrintedSources
{
    int status;
    std::vector<std::string> lines;
};

// Points the script at the temporary directory through CORVEL_APT_ETC and splits its standard
// output into lines. Standard error is discarded, so messages never mix with the sources; no
// output gives an empty vector.
PrintedSources printSources(const TestSupport::TempDir& etc)
{
    std::string output;
    int status = TestSupport::runCommand("CORVEL_APT_ETC='" + etc.path() + "' bash '" + TestSupport::sourceDir()
                                             + "/scripts/setup-openssl' --print-sources 2>/dev/null",
                                         &output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return {status, lines};
}

TEST(SetupOpenSslTest, MapsThisReleasesArchivesToDebian13)
{
    const std::string r = thisRelease();
    // With an empty codename the stanzas below would name no real suite and the mapping would not
    // be tested.
    ASSERT_FALSE(r.empty());
    TestSupport::TempDir etc;
    // deb822: a plain stanza with two suites, one folded over two lines, one
    // for sources only, one disabled, one of another release.
    writeFile(etc.file("sources.list.d/debian.sources"),
              "Types: deb\n"
              "# a comment inside the stanza\n"
              "URIs: http://archive.invalid/debian\n"
              "Suites: " + r + " " + r + "-updates\n"
              "Components: main\n"
              "\n"
              "Types: deb deb-src\n"
              "URIs: http://security.invalid/debian-security\n"
              "Suites:\n"
              " " + r + "-security\n"
              "Components: main\n"
              "\n"
              "Types: deb-src\n"
              "URIs: http://sources-only.invalid/debian\n"
              "Suites: " + r + "\n"
              "\n"
              "Types: deb\n"
              "Enabled: no\n"
              "URIs: http://disabled.invalid/debian\n"
              "Suites: " + r + "\n"
              "\n"
              "Types: deb\n"
              "URIs: http://other.invalid/debian\n"
              "Suites: sid\n");
    // One-line format, with options and comments.
    writeFile(etc.file("sources.list"),
              "deb [arch=amd64 signed-by=/etc/apt/keyrings/x.gpg] http://oneline.invalid/debian " + r + " main\n"
              "# deb http://commented.invalid/debian " + r + " main\n"
              "deb-src http://src.invalid/debian " + r + " main\n");

    PrintedSources printed = printSources(etc);
    ASSERT_EQ(printed.status, 0);
    // The match is exact in number but not in order. The first stanza's two suites become two
    // lines, the folded suite and the one-line entry one each, and suffixes survive:
    // codename-updates becomes trixie-updates. The sources-only, disabled, sid and commented
    // entries would each show up as a surplus line. The one-line entry's arch option and own
    // keyring are replaced by the common prefix.
    EXPECT_THAT(printed.lines, ::testing::UnorderedElementsAre(
                                   std::string(kSigned) + "http://archive.invalid/debian trixie main",
                                   std::string(kSigned) + "http://archive.invalid/debian trixie-updates main",
                                   std::string(kSigned) + "http://security.invalid/debian-security trixie-security main",
                                   std::string(kSigned) + "http://oneline.invalid/debian trixie main"));
}

TEST(SetupOpenSslTest, NoArchiveOfThisReleaseStopsSetUp)
{
    TestSupport::TempDir etc;
    // The stanza is well formed and enabled, so its suite is the only reason to reject it.
    writeFile(etc.file("sources.list.d/other.sources"), "Types: deb\nURIs: http://other.invalid/debian\nSuites: sid\n");
    PrintedSources printed = printSources(etc);
    EXPECT_NE(printed.status, 0);
    EXPECT_THAT(printed.lines, ::testing::IsEmpty());

    std::string message;
    // The order of the redirections matters: standard error is first sent to the captured output,
    // then standard output alone is discarded. Reversed, both would be lost.
    TestSupport::runCommand("CORVEL_APT_ETC='" + etc.path() + "' bash '" + TestSupport::sourceDir()
                                + "/scripts/setup-openssl' --print-sources 2>&1 >/dev/null",
                            &message);
    EXPECT_THAT(message, ::testing::HasSubstr("libssl-dev openssl-provider-fips"));
}

} // namespace
