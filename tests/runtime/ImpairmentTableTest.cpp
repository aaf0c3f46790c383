#include "runtime/ImpairmentTable.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace IT = ImpairmentTable;

namespace
{

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

IT::Values values(int32_t rxLoss, int32_t txLoss, int32_t rxJitterMs, int32_t txJitterMs, int32_t rxError,
                  int32_t txError)
{
    IT::Values v;
    v.rxLoss = rxLoss;
    v.txLoss = txLoss;
    v.rxJitterMs = rxJitterMs;
    v.txJitterMs = txJitterMs;
    v.rxError = rxError;
    v.txError = txError;
    return v;
}

// A table in a file of its own.
class ImpairmentTableTest : public ::testing::Test
{
protected:
    std::string path() const { return _dir.file("impair"); }
    TestSupport::TempDir _dir;
};

TEST_F(ImpairmentTableTest, FreshFileIsAnEmptyTableOnlyItsOwnerCanOpen)
{
    const mode_t previous = ::umask(022);
    IT::Table table;
    const bool opened = table.open(path());
    ::umask(previous);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(table.isOpen());
    EXPECT_EQ(table.path(), path());

    const std::vector<uint8_t> bytes = TestSupport::readBytes(path());
    ASSERT_EQ(bytes.size(), 5136u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MIKV");
    EXPECT_EQ(u32At(bytes, 4), 1u);
    EXPECT_EQ(u32At(bytes, 8), 64u);
    EXPECT_EQ(u32At(bytes, 12), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()), std::vector<uint8_t>(5120, 0));

    struct stat info;
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Opened once per object: a later open is true whatever it names.
    EXPECT_TRUE(table.open(_dir.file("elsewhere")));
    EXPECT_EQ(table.path(), path());
}

// A file of another size or with a foreign header is made an empty table;
// a valid one keeps its entries.
TEST_F(ImpairmentTableTest, ReinitialisesAForeignFileAndKeepsAValidOne)
{
    TestSupport::writeFile(path(), std::string(9000, '\x5a'));
    {
        IT::Table table;
        ASSERT_TRUE(table.open(path()));
        EXPECT_EQ(table.lossPercentage(0, false, "ZZZZ"), 0);
        EXPECT_TRUE(table.set("G", values(10, -1, -1, -1, -1, -1)));
    }
    const std::vector<uint8_t> bytes = TestSupport::readBytes(path());
    ASSERT_EQ(bytes.size(), 5136u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MIKV");

    IT::Table again;
    ASSERT_TRUE(again.open(path()));
    EXPECT_EQ(again.lossPercentage(0, false, "G"), 10);
}

struct LookupCase
{
    const char* name;
    int32_t requested;
    bool isTx;
    const char* group;
    const char* other;  // null: the one-name form
    int32_t loss;
};

// The effective value is the largest of the request (never below 0), the
// group's entry and the wildcard entry: an entry only ever raises it.
TEST_F(ImpairmentTableTest, LookupsTakeTheLargestOfRequestNamedAndWildcard)
{
    IT::Table table;
    ASSERT_TRUE(table.open(path()));
    ASSERT_TRUE(table.set("*", values(1, 5, 0, 30, 0, 2)));
    ASSERT_TRUE(table.set("G", values(40, 2, 100, 10, 7, 1)));
    ASSERT_TRUE(table.set("H", values(0, 9, 0, 0, 0, 0)));

    const LookupCase cases[] = {
        {"wildcard beats a smaller named entry", 0, true, "G", nullptr, 5},
        {"named beats a smaller wildcard", 0, false, "G", nullptr, 40},
        {"request beats both", 60, false, "G", nullptr, 60},
        {"negative request", -4, false, "nobody", nullptr, 1},
        {"unknown group gets the wildcard", 0, true, "nobody", nullptr, 5},
        {"null group gets the wildcard", 0, true, nullptr, nullptr, 5},
        {"empty group gets the wildcard", 0, true, "", nullptr, 5},
        {"other name raises it", 0, true, "G", "H", 9},
        {"other name unknown", 0, true, "G", "nobody", 5},
        {"group unknown, other known", 3, true, "nobody", "H", 9},
        {"names are case-sensitive", 0, false, "g", nullptr, 1},
        {"no prefix match", 0, false, "GG", nullptr, 1},
    };
    for (const LookupCase& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.other == nullptr) {
            EXPECT_EQ(table.lossPercentage(test.requested, test.isTx, test.group), test.loss);
        } else {
            EXPECT_EQ(table.lossPercentage(test.requested, test.isTx, test.group, test.other), test.loss);
        }
    }
    EXPECT_EQ(table.jitterMs(0, false, "G"), 100);
    EXPECT_EQ(table.jitterMs(0, true, "G"), 30);
    EXPECT_EQ(table.jitterMs(50, true, "G"), 50);
    EXPECT_EQ(table.errorPercentage(0, false, "G"), 7);
    EXPECT_EQ(table.errorPercentage(0, true, "G"), 2);
    EXPECT_EQ(table.errorPercentage(-1, true, "nobody"), 2);

    // shouldDrop: a roll from 1 to 100 drops p per cent.
    int dropped = 0;
    for (int32_t roll = -1; roll <= 101; ++roll) {
        dropped += table.shouldDrop(0, false, "G", roll) ? 1 : 0;
    }
    EXPECT_EQ(dropped, 40);
    EXPECT_TRUE(table.shouldDrop(0, true, "G", "H", 9));
    EXPECT_FALSE(table.shouldDrop(0, true, "G", "H", 10));
    EXPECT_FALSE(table.shouldDrop(0, false, "nobody", 0));
    ASSERT_TRUE(table.clear());
    EXPECT_FALSE(table.shouldDrop(0, false, "G", 1));
    EXPECT_TRUE(table.shouldDrop(100, false, "G", 100));
}

TEST_F(ImpairmentTableTest, SetCapsPercentagesAndSkipsNegativeArguments)
{
    IT::Table table;
    ASSERT_TRUE(table.open(path()));
    ASSERT_TRUE(table.set("G", values(10, 20, 30, 40, 50, 60)));
    ASSERT_TRUE(table.set("G", values(150, -1, 20, -1, -1, -1)));
    EXPECT_EQ(table.lossPercentage(0, false, "G"), 100);
    EXPECT_EQ(table.lossPercentage(0, true, "G"), 20);
    EXPECT_EQ(table.jitterMs(0, false, "G"), 20);
    EXPECT_EQ(table.jitterMs(0, true, "G"), 40);
    EXPECT_EQ(table.errorPercentage(0, false, "G"), 50);
    EXPECT_EQ(table.errorPercentage(0, true, "G"), 60);

    // Jitter has no cap; error percentages have.
    ASSERT_TRUE(table.set("G", values(-1, -1, 100000, -1, 101, 1000)));
    EXPECT_EQ(table.jitterMs(0, false, "G"), 100000);
    EXPECT_EQ(table.errorPercentage(0, false, "G"), 100);
    EXPECT_EQ(table.errorPercentage(0, true, "G"), 100);

    // A new entry starts from zeros.
    ASSERT_TRUE(table.set("N", values(-1, 3, -1, -1, -1, -1)));
    EXPECT_EQ(table.lossPercentage(0, false, "N"), 0);
    EXPECT_EQ(table.lossPercentage(0, true, "N"), 3);

    EXPECT_FALSE(table.set(nullptr, values(1, 1, 1, 1, 1, 1)));
    EXPECT_FALSE(table.set("", values(1, 1, 1, 1, 1, 1)));
}

// 64 slots; a removed entry frees its slot; names of 48 or more characters
// fit no slot, so they are refused rather than stored where no lookup would
// find them; remove of an absent name is no error; clear keeps the header.
TEST_F(ImpairmentTableTest, SlotsNamesRemoveAndClear)
{
    IT::Table table;
    ASSERT_TRUE(table.open(path()));
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(table.set(("group-" + std::to_string(i)).c_str(), values(i, -1, -1, -1, -1, -1))) << i;
    }
    EXPECT_FALSE(table.set("group-64", values(1, -1, -1, -1, -1, -1)));
    EXPECT_TRUE(table.set("group-10", values(99, -1, -1, -1, -1, -1)));  // an existing entry still changes
    EXPECT_EQ(table.lossPercentage(0, false, "group-10"), 99);

    ASSERT_TRUE(table.remove("group-3"));
    EXPECT_EQ(table.lossPercentage(0, false, "group-3"), 0);
    EXPECT_TRUE(table.set("group-64", values(64, -1, -1, -1, -1, -1)));
    EXPECT_EQ(table.lossPercentage(0, false, "group-64"), 64);
    EXPECT_TRUE(table.remove("absent"));
    EXPECT_FALSE(table.remove(""));
    EXPECT_FALSE(table.remove(nullptr));

    ASSERT_TRUE(table.clear());
    const std::vector<uint8_t> bytes = TestSupport::readBytes(path());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MIKV");
    EXPECT_EQ(u32At(bytes, 4), 1u);
    EXPECT_EQ(u32At(bytes, 8), 64u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()), std::vector<uint8_t>(5120, 0));

    const std::string name47(47, 'n');
    const std::string name48(48, 'n');
    ASSERT_TRUE(table.set("*", values(4, -1, -1, -1, -1, -1)));
    EXPECT_TRUE(table.set(name47.c_str(), values(47, -1, -1, -1, -1, -1)));
    EXPECT_EQ(table.lossPercentage(0, false, name47.c_str()), 47);
    EXPECT_FALSE(table.set(name48.c_str(), values(48, -1, -1, -1, -1, -1)));
    EXPECT_EQ(table.lossPercentage(0, false, name48.c_str()), 4);  // only the wildcard applies
    EXPECT_EQ(table.lossPercentage(0, false, (name48 + "xyz").c_str()), 4);
}

TEST_F(ImpairmentTableTest, WithoutATableLookupsReturnTheRequestAndChangesFail)
{
    IT::Table table;
    EXPECT_FALSE(table.open(_dir.file("no/such/folder/impair")));
    EXPECT_FALSE(table.isOpen());
    EXPECT_EQ(table.path(), "");
    EXPECT_EQ(table.lossPercentage(30, false, "G"), 30);
    EXPECT_EQ(table.lossPercentage(-4, false, "G"), 0);
    EXPECT_EQ(table.lossPercentage(7, true, "G", "H"), 7);
    EXPECT_EQ(table.jitterMs(12, true, "G"), 12);
    EXPECT_EQ(table.errorPercentage(-1, true, "G"), 0);
    EXPECT_TRUE(table.shouldDrop(30, false, "G", 30));
    EXPECT_FALSE(table.shouldDrop(30, false, "G", 31));
    EXPECT_FALSE(table.set("G", values(1, 1, 1, 1, 1, 1)));
    EXPECT_FALSE(table.remove("G"));
    EXPECT_FALSE(table.clear());
    EXPECT_FALSE(std::filesystem::exists(_dir.file("no")));

    // The next call tries again.
    std::filesystem::create_directories(_dir.file("no/such/folder"));
    EXPECT_TRUE(table.open(_dir.file("no/such/folder/impair")));
}

// A link at the path is not followed: neither the file it points to nor a
// file at a dangling link's target is created, sized or written.
TEST_F(ImpairmentTableTest, DoesNotFollowALinkAtThePath)
{
    const std::string victim = _dir.file("victim");
    TestSupport::writeFile(victim, "precious");
    std::filesystem::create_symlink(victim, path());
    IT::Table table;
    EXPECT_FALSE(table.open(path()));
    EXPECT_FALSE(table.set("G", values(100, 100, 0, 0, 0, 0)));
    EXPECT_EQ(table.lossPercentage(5, false, "G"), 5);
    const std::vector<uint8_t> bytes = TestSupport::readBytes(victim);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "precious");

    const std::string dangling = _dir.file("dangling");
    const std::string target = _dir.file("would-be-created");
    std::filesystem::create_symlink(target, dangling);
    IT::Table other;
    EXPECT_FALSE(other.open(dangling));
    EXPECT_FALSE(std::filesystem::exists(target));

    std::filesystem::create_directory(_dir.file("folder"));
    IT::Table folder;
    EXPECT_FALSE(folder.open(_dir.file("folder")));
}

// A table file that belongs to another user is refused with one log line
// and counts as empty; the file is left as it was.
TEST_F(ImpairmentTableTest, RefusesAFileOwnedByAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    // A valid table with an entry, as another user's tool would leave it.
    {
        IT::Table table;
        ASSERT_TRUE(table.open(path()));
        ASSERT_TRUE(table.set("G", values(50, 50, 0, 0, 0, 0)));
    }
    ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
    const std::vector<uint8_t> before = TestSupport::readBytes(path());

    CapturingLogger log;
    IT::Table table;
    EXPECT_FALSE(table.open(path()));
    EXPECT_FALSE(table.open(path()));
    EXPECT_EQ(table.lossPercentage(0, false, "G"), 0);
    EXPECT_EQ(table.lossPercentage(3, true, "G"), 3);
    EXPECT_FALSE(table.set("G", values(0, 0, 0, 0, 0, 0)));
    EXPECT_FALSE(table.clear());
    EXPECT_EQ(table.path(), "");

    const std::string line = "refusing impairment table '" + path() +
                             "': owned by uid 65534, not by uid 0; no impairments apply";
    EXPECT_EQ(log.count("ImpairmentTable", line), 1);
    EXPECT_EQ(TestSupport::readBytes(path()), before);
    struct stat info;
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

// A second process (python3 with mmap, not our code) writes and reads the
// same file; each side sees the other's changes at once.
TEST_F(ImpairmentTableTest, SharedWithASecondProcess)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string script = _dir.file("impair.py");
    TestSupport::writeFile(script, R"PY(import mmap, struct, sys
path, command = sys.argv[1], sys.argv[2]
with open(path, 'r+b') as f:
    m = mmap.mmap(f.fileno(), 5136)
    assert m[0:4] == b'MIKV' and struct.unpack_from('<IQ', m, 4) == (1, 64)
    def slot_of(name):
        for i in range(64):
            at = 16 + i * 80
            if m[at:at + 48].split(b'\0')[0] == name.encode():
                return at
        return None
    if command == 'write':
        name = sys.argv[3]
        at = next(16 + i * 80 for i in range(64) if m[16 + i * 80] == 0)
        m[at:at + 80] = b'\0' * 80
        struct.pack_into('<6i', m, at + 48, *[int(v) for v in sys.argv[4:10]])
        m[at:at + len(name)] = name.encode()
    elif command == 'read':
        at = slot_of(sys.argv[3])
        print('none' if at is None else ' '.join(str(v) for v in struct.unpack_from('<6i', m, at + 48)))
    m.close()
)PY");
    auto python = [&](const std::string& arguments, std::string* output = nullptr) {
        return TestSupport::runCommand(TestSupport::python3() + " '" + script + "' '" + path() + "' " + arguments,
                                       output);
    };

    IT::Table table;
    ASSERT_TRUE(table.open(path()));
    ASSERT_TRUE(table.set("*", values(2, 2, 0, 0, 0, 0)));

    // The tool writes while the daemon has the file mapped.
    ASSERT_EQ(python("write G 25 3 40 50 6 7"), 0);
    ASSERT_EQ(python("write '*' 10 0 0 0 0 0"), 0);  // a second "*": only the first counts
    EXPECT_EQ(table.lossPercentage(0, false, "G"), 25);
    EXPECT_EQ(table.lossPercentage(0, true, "G"), 3);
    EXPECT_EQ(table.jitterMs(0, false, "G"), 40);
    EXPECT_EQ(table.jitterMs(0, true, "G"), 50);
    EXPECT_EQ(table.errorPercentage(0, false, "G"), 6);
    EXPECT_EQ(table.errorPercentage(0, true, "G"), 7);
    EXPECT_EQ(table.lossPercentage(0, false, "other"), 2);

    // The daemon's changes reach the tool.
    ASSERT_TRUE(table.set("G", values(-1, 90, -1, -1, -1, -1)));
    ASSERT_TRUE(table.set("K", values(1, 2, 3, 4, 5, 6)));
    std::string output;
    ASSERT_EQ(python("read G", &output), 0);
    EXPECT_EQ(output, "25 90 40 50 6 7\n");
    output.clear();
    ASSERT_EQ(python("read K", &output), 0);
    EXPECT_EQ(output, "1 2 3 4 5 6\n");
    ASSERT_TRUE(table.remove("K"));
    output.clear();
    ASSERT_EQ(python("read K", &output), 0);
    EXPECT_EQ(output, "none\n");
}

// The process's own table: HCX_IMPAIR_PATH names it; a path that cannot be
// opened leaves every lookup at its request, and a later call tries again.
TEST(ImpairmentTableProcessTest, UsesThePathFromTheEnvironment)
{
    // Puts HCX_IMPAIR_PATH back as it was, however the test ends.
    struct RestoreVariable
    {
        const bool wasSet = std::getenv(IT::kPathVariable) != nullptr;
        const std::string value = wasSet ? std::getenv(IT::kPathVariable) : "";
        ~RestoreVariable()
        {
            if (wasSet) {
                ::setenv(IT::kPathVariable, value.c_str(), 1);
            } else {
                ::unsetenv(IT::kPathVariable);
            }
        }
    } restore;

    ::unsetenv(IT::kPathVariable);
    EXPECT_EQ(IT::configuredPath(), "/tmp/hcx-transport-impair");
    ::setenv(IT::kPathVariable, "", 1);
    EXPECT_EQ(IT::configuredPath(), "/tmp/hcx-transport-impair");

    TestSupport::TempDir dir;
    ::setenv(IT::kPathVariable, dir.file("missing/impair").c_str(), 1);
    if (!IT::getPath().empty()) {
        // Mapped by an earlier run of this test in the same process (a
        // repeated run): the process keeps its first table.
        GTEST_SKIP() << "the process's table is already open";
    }
    EXPECT_EQ(IT::lossPercentage(30, false, "G"), 30);
    EXPECT_EQ(IT::lossPercentage(-4, false, "G"), 0);
    EXPECT_EQ(IT::jitterMs(8, true, "G"), 8);
    EXPECT_FALSE(IT::set("G", 1, 1, 1, 1, 1, 1));
    EXPECT_FALSE(IT::remove("G"));
    EXPECT_FALSE(IT::clear());
    EXPECT_EQ(IT::getPath(), "");
    EXPECT_FALSE(IT::open());

    const std::string path = dir.file("impair");
    ::setenv(IT::kPathVariable, path.c_str(), 1);
    EXPECT_TRUE(IT::open());
    EXPECT_EQ(IT::getPath(), path);
    EXPECT_TRUE(IT::set("G", 150, -1, 20, -1, -1, -1));
    EXPECT_TRUE(IT::set("*", -1, 5, -1, -1, -1, 9));
    EXPECT_EQ(IT::lossPercentage(0, false, "G"), 100);
    EXPECT_EQ(IT::lossPercentage(0, true, "G"), 5);
    EXPECT_EQ(IT::lossPercentage(0, true, "G", "H"), 5);
    EXPECT_EQ(IT::jitterMs(0, false, "G"), 20);
    EXPECT_EQ(IT::errorPercentage(0, true, "G"), 9);
    EXPECT_TRUE(IT::shouldDrop(0, false, "G", 100));
    EXPECT_TRUE(IT::shouldDrop(0, true, "G", "H", 5));
    EXPECT_TRUE(IT::remove("G"));
    EXPECT_EQ(IT::lossPercentage(0, false, "G"), 0);
    EXPECT_TRUE(IT::clear());
    EXPECT_EQ(IT::lossPercentage(0, true, "G"), 0);
}

} // namespace
