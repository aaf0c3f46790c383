// The codebook table file: the shipped set, one malformed file per refusal
// (each checked against the loader's message and against the independent
// python3 checker), layouts that must still load, the table tool's seal and
// check, the once-only load and the file named by the setting.

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

std::string shippedPath()
{
    return TestSupport::sourceDir() + "/engine/codecs/melpe/tables/corvel-1.melpe-tables";
}

// The tool sits in the build folder's tools/, beside this binary's tests/.
std::string toolPath()
{
    // The error_code overload reports a failed read through error instead of throwing, and the
    // path then comes back empty.
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // Cutting at the last "/tests/" matters when a parent folder is also called tests:
    // /home/tests/build/tests/x gives /home/tests/build/tools/melpe-tables. With no match rfind
    // gives npos, so substr keeps the whole string.
    return self.substr(0, self.rfind("/tests/")) + "/tools/melpe-tables";
}

std::string checkerPath()
{
    return TestSupport::sourceDir() + "/tools/melpe-tables/check_tables.py";
}

// Cuts at line feeds only: a carriage return stays as the last character of its line, which the
// seal test relies on, and a final line feed adds no empty line at the end.
Lines split(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Ends every line with a line feed, the last one too, so join(split(x)) gives back x exactly when
// x ends in a line feed. The seal test compares such a result byte for byte with the shipped text.
std::string join(const Lines& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// Index (0-based) of the first line that starts with prefix.
size_t find(const Lines& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test. Callers end table names with a space so that a name that merely begins the same
        // way does not match.
        if (lines[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    // A miss is recorded as a test failure, but the caller carries on with index 0, which stays in
    // bounds for any text that has lines.
    ADD_FAILURE() << "no line starts with " << prefix;
    return 0;
}

// Gives the text a correct digest line for its content.
std::string sealed(const std::string& text)
{
    // The false argument lets a digest that no longer fits its content pass, so the parse still
    // returns a set for an edited text and digestHex can be taken from it. Any other fault in the
    // text still fails here.
    MelpeCodebookParse parse = parseMelpeCodebooks(text, "edit", false);
    EXPECT_TRUE(parse.set) << parse.error;
    Lines lines = split(text);
    // EXPECT_TRUE does not leave the function, so a null set can reach this line and must not be
    // dereferenced. The text must already hold a sha256 line, because it is replaced and not
    // added.
    lines[find(lines, "sha256 ")] = "sha256 " + (parse.set ? parse.set->digestHex : std::string());
    return join(lines);
}

const std::string& shippedText()
{
    // Built on the first call and shared after that. Tests edit the copies that split makes, so
    // this text stays as shipped.
    static const std::string text(melpeShippedTablesText());
    return text;
}

TEST(MelpeCodebooksTest, ShippedSetLoadsWithItsDigestAndShape)
{
    const std::string onDisk = TestSupport::readFile(shippedPath());
    ASSERT_EQ(onDisk, shippedText()) << "the compiled-in text is the shipped file";
    MelpeCodebookParse parse = parseMelpeCodebooks(shippedText(), "shipped");
    ASSERT_TRUE(parse.set) << parse.error;
    const MelpeCodebooks& set = *parse.set;
    EXPECT_EQ(set.name, "corvel-1");
    // The streamed message is evaluated only when the check fails, that is when outOfRange has an
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(parse.outOfRange.empty()) << parse.outOfRange.front().text;
    const Lines lines = split(onDisk);
    // The digest the loader computed must equal the one written in the file, compared as the whole
    // line.
    EXPECT_EQ(lines[find(lines, "sha256 ")], "sha256 " + set.digestHex);
    // The set is complete: every table is trained, none is a placeholder.
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        EXPECT_EQ(set.origins[t], "trained") << melpeTableSpec(static_cast<MelpeTable>(t)).name;
    }
    EXPECT_EQ(set.provenance.rfind("every table trained", 0), 0u) << set.provenance;
    // Anchors in place, spot-checked at both ends of a table.
    EXPECT_EQ(set.table(MelpeTable::fourier)[255 * 10 + 9], 3521);
    // Indexes are flat, row times columns plus column, so 255 * 10 + 9 = 2559 above is the last of
    // the 256 x 10 table's 2560 values, and 3 here lies in the table's first values.
    EXPECT_EQ(set.table(MelpeTable::gain600Family2)[3], 18967);
    EXPECT_EQ(set.table(melpeLsfTable600(0, false, 0))[0], 2654);

    // Every absolute LSF vector ascends.
    std::vector<std::pair<MelpeTable, int>> absolute = {{MelpeTable::lsf1200Single, 10},
                                                        {MelpeTable::lsf1200MsvqStage1, 10}};
    // Only index 0 is taken for each of the six classes, in both the full and the reduced form;
    // for class 1 full that is the mean table. Tables with a higher index are not required to
    // ascend.
    for (int c = 0; c <= 5; ++c) {
        absolute.push_back({melpeLsfTable600(c, false, 0), 10});
        absolute.push_back({melpeLsfTable600(c, true, 0), 10});
    }
    for (const auto& [id, width] : absolute) {
        const MelpeTableSpec& spec = melpeTableSpec(id);
        // Vectors are counted by width and not by row, so a table with 30 columns and width 10
        // would give three vectors per row, each checked on its own.
        for (int r = 0; r < spec.rows * spec.columns / width; ++r) {
            const int16_t* v = set.table(id) + r * width;
            for (int k = 1; k < width; ++k) {
                // The comparison is strict, so two equal neighbours fail as well as a falling
                // pair.
                ASSERT_GT(v[k], v[k - 1]) << spec.name << " vector " << r << " column " << k;
            }
        }
    }
}

TEST(MelpeCodebooksTest, TableIndexingCoversEverySetOnce)
{
    EXPECT_STREQ(melpeTableSpec(melpeLsfTable600(0, false, 4)).name, "melpeLsfCodebooks600.class0.stage4");
    EXPECT_STREQ(melpeTableSpec(melpeLsfTable600(1, false, 0)).name, "melpeLsfCodebooks600.class1.full.mean");
    EXPECT_STREQ(melpeTableSpec(melpeLsfTable600(3, true, 2)).name, "melpeLsfCodebooks600.class3.reduced.stage2");
    EXPECT_STREQ(melpeTableSpec(melpeLsfTable600(5, true, 3)).name, "melpeLsfCodebooks600.class5.reduced.stage3");
    // The last 600 bit/s LSF table must be followed directly by the first gain table. A table
    // added or dropped in the enum without a matching change in melpeLsfTable600 breaks this.
    EXPECT_EQ(static_cast<int>(melpeLsfTable600(5, true, 3)) + 1, static_cast<int>(MelpeTable::gain600Family0Stage1));
    size_t offset = 0;
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        const MelpeTableSpec& spec = melpeTableSpec(static_cast<MelpeTable>(t));
        // offset is the running sum of the sizes so far, so the tables must lie end to end in enum
        // order with no gap or overlap. A 256 x 10 table, for example, moves the next one on by
        // 2560.
        EXPECT_EQ(spec.offset, offset) << spec.name;
        // Comparing addresses and not contents also catches two specs with the same name, since a
        // lookup can return just one of them.
        EXPECT_EQ(melpeTableSpecByName(spec.name), &spec);
        offset += static_cast<size_t>(spec.rows) * spec.columns;
    }
    // The sum over all tables must fill the value array exactly.
    EXPECT_EQ(offset, kMelpeCodebookValueCount);
}

// One way to spoil the shipped file, with the place and the message the loader must answer with.
// The edit works on a fresh copy of the lines, so cases do not affect each other.
struct Refusal
{
    // Serves as the test's name suffix and as the temporary file's name, so it has to be unique
    // and made of letters, digits and underscores.
    const char* name;
    std::function<std::string(Lines&, size_t& line)> edit;  // returns the text; line: 1-based
    // Compared as the start of the message after "<path>:<line>: ", so it may stop before a part
    // that varies, such as a file size or a computed digest.
    const char* reason;
};

std::string valuesLine(Lines& lines, const char* table, size_t row, size_t& line)
{
    // find gives the header's 0-based index h. Row 0 is the next line, h + 1, which is h + 2 when
    // counted from 1, so row 7 is line h + 9. This holds as long as each row has its own line
    // directly below the header, with no comment between.
    line = find(lines, std::string("table ") + table + " ") + 2 + row;
    return lines[line - 1];
}

// One malformed file per refusal, each derived from the shipped set by one
// edit, so that the refusal it shows is the first the loader meets.
const std::vector<Refusal>& refusals()
{
    // A function-local static is built on first use, so the list is ready whether the parameter
    // range, the name generator or a test body asks for it first.
    static const std::vector<Refusal> cases = {
        {"bad_magic", [](Lines& l, size_t& n) { n = 1; l[0] = "corvel-melpe-table 1"; return join(l); },
         "bad magic 'corvel-melpe-table', expected 'corvel-melpe-tables'"},
        {"bad_version", [](Lines& l, size_t& n) { n = 1; l[0] = "corvel-melpe-tables 2"; return join(l); },
         "unsupported version '2', expected 1"},
        {"missing_set",
         [](Lines& l, size_t& n) {
             l.erase(l.begin() + static_cast<long>(find(l, "set ")));
             // The fault shows at the first line that stands where the set line was expected. It
             // is looked up after the erase, because the lines below have moved up by one.
             n = find(l, "provenance ") + 1;
             return join(l);
         },
         "expected 'set <name>'"},
        {"unknown_table",
         [](Lines& l, size_t& n) {
             n = find(l, "table melpeFourierCodebook ") + 1;
             l[n - 1] = "table melpeFourierCodebook2 256 10 placeholder";
             return join(l);
         },
         "unknown table 'melpeFourierCodebook2'"},
        {"duplicate_table",
         [](Lines& l, size_t& n) {
             // Renaming the stage2 header to stage1 makes the second stage1 header the faulty
             // line, while the real one further up stays intact.
             n = find(l, "table melpeLsfCodebook2400.stage2 ") + 1;
             l[n - 1] = "table melpeLsfCodebook2400.stage1 128 10 placeholder";
             return join(l);
         },
         "duplicate table melpeLsfCodebook2400.stage1"},
        {"missing_table",
         [](Lines& l, size_t& n) {
             const size_t at = find(l, "table melpeGainCodebooks600.family2 ");
             // 513 lines are the header and its 512 rows. The gap can be known only when the
             // tables end, so the refusal is expected at the sha256 line.
             l.erase(l.begin() + static_cast<long>(at), l.begin() + static_cast<long>(at + 513));
             n = find(l, "sha256 ") + 1;
             return join(l);
         },
         "missing table melpeGainCodebooks600.family2"},
        {"wrong_dimensions",
         [](Lines& l, size_t& n) {
             n = find(l, "table melpeFourierCodebook ") + 1;
             // Swapping the dimensions keeps the product at 2560, so a check of the value count
             // alone would let this pass.
             l[n - 1] = "table melpeFourierCodebook 10 256 placeholder";
             return join(l);
         },
         "table melpeFourierCodebook has dimensions 10 x 256, expected 256 x 10"},
        {"too_few_values",
         [](Lines& l, size_t& n) {
             // Despite its name, row receives a 1-based line number, hence the row - 1 in the
             // erase. One row of 10 values goes, which leaves 2560 - 10 = 2550.
             size_t row = 0;
             valuesLine(l, "melpeFourierCodebook", 100, row);
             l.erase(l.begin() + static_cast<long>(row - 1));
             // A short table is noticed when the next header arrives, so this case depends on
             // twoVoiced following the Fourier table in the shipped file.
             n = find(l, "table melpePitchCodebook1200.twoVoiced ") + 1;
             return join(l);
         },
         "table melpeFourierCodebook holds 2550 values, expected 2560"},
        {"too_many_values",
         [](Lines& l, size_t& n) {
             const size_t at = find(l, "table melpePitchCodebook1200.twoVoiced ");
             // The new line goes in at index at - 1, which is line number at when counted from 1.
             // The line before the next header must carry no values: if it were the last row, the
             // count would run over one line later.
             l.insert(l.begin() + static_cast<long>(at - 1), "1 2 3");
             n = at;
             return join(l);
         },
         "table melpeFourierCodebook holds more than 2560 values"},
        {"not_decimal",
         [](Lines& l, size_t& n) {
             std::string row = valuesLine(l, "melpeGainCodebook1200", 7, n);
             // Columns count from 0, so the third token, 0x10, is column 2.
             l[n - 1] = "100 200 0x10 400 500 600";
             return join(l);
         },
         "table melpeGainCodebook1200 row 7 column 2: '0x10' is not a decimal value"},
        {"not_int16",
         [](Lines& l, size_t& n) {
             valuesLine(l, "melpeLsfCodebook512", 3, n);
             // 32768 is one more than the largest int16 value, 32767, and stands last of ten, in
             // column 9.
             l[n - 1] = "1 2 3 4 5 6 7 8 9 32768";
             return join(l);
         },
         "table melpeLsfCodebook512 row 3 column 9: 32768 is not an int16 value"},
        {"anchor_moved",
         [](Lines& l, size_t& n) {
             valuesLine(l, "melpeLsfInterpolationCoefficients", 1, n);
             Lines tokens;
             std::istringstream in(l[n - 1]);
             std::string token;
             std::string row;
             for (int c = 0; in >> token; ++c) {
                 // Rebuilds the row with its twelfth token, column 11, changed from -62 to 62. The
                 // new value is a valid int16, so what refuses it is the comparison with the
                 // quoted value.
                 row += (c == 0 ? "" : " ") + (c == 11 ? std::string("62") : token);
             }
             l[n - 1] = row;
             return join(l);
         },
         "table melpeLsfInterpolationCoefficients row 1 column 11: 62 differs from the quoted value -62"},
        {"missing_digest",
         [](Lines& l, size_t& n) {
             l.erase(l.begin() + static_cast<long>(find(l, "sha256 ")));
             // The end of the text is reported as one past the last line: with 100 lines left, the
             // expected number is 101.
             n = l.size() + 1;
             return join(l);
         },
         "missing sha256 line"},
        {"malformed_digest",
         [](Lines& l, size_t& n) {
             n = find(l, "sha256 ") + 1;
             l[n - 1] = "sha256 1234";
             return join(l);
         },
         "expected 'sha256 <64 hex digits>'"},
        {"wrong_digest",
         [](Lines& l, size_t& n) {
             n = find(l, "sha256 ") + 1;
             // 64 zeros have the right form, so this passes the format check that malformed_digest
             // fails and is refused for not matching the content.
             l[n - 1] = "sha256 " + std::string(64, '0');
             return join(l);
         },
         "sha256 0000000000000000000000000000000000000000000000000000000000000000 does not match the content's "},
        {"text_after_digest",
         [](Lines& l, size_t& n) {
             l.push_back("table melpeFourierCodebook 256 10 placeholder");
             n = l.size();
             return join(l);
         },
         "unexpected 'table' after the sha256 line"},
        {"long_line",
         [](Lines& l, size_t& n) {
             // The line is 4098 bytes long, two for "# " and 4096 of filler. It is a comment, so
             // the limit has to apply before comments are dropped.
             l.insert(l.begin() + 1, "# " + std::string(4096, 'x'));
             n = 2;
             return join(l);
         },
         "line is over the 4 KiB limit"},
        {"control_character",
         [](Lines& l, size_t& n) {
             // The control byte sits in a comment, which shows that comments are checked for such
             // bytes too.
             l.insert(l.begin() + 1, std::string("# bell \x07 here"));
             n = 2;
             return join(l);
         },
         "control character 0x07"},
        {"oversized_file",
         [](Lines& l, size_t& n) {
             const std::string filler = "# " + std::string(1000, 'f');
             // Each pass adds 500 lines of 1003 bytes, 501,500 bytes in all, until the text is
             // over the limit. Each line stays under 4 KiB, so the file size is the first thing to
             // refuse.
             while (join(l).size() <= kMelpeTablesMaxFileBytes) {
                 l.insert(l.begin() + 1, 500, filler);
             }
             n = 0;
             return join(l);
         },
         "file is "},
    };
    return cases;
}

// The parameter is an index into refusals(), and the name generator below uses the same index.
class MelpeCodebookRefusalTest : public testing::TestWithParam<size_t>
{
};

TEST_P(MelpeCodebookRefusalTest, MalformedFileIsRefusedWithItsOwnMessageByBothCheckers)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir dir;
    {
        const Refusal& c = refusals()[GetParam()];
        SCOPED_TRACE(c.name);
        Lines lines = split(shippedText());
        size_t line = 0;
        const std::string text = c.edit(lines, line);
        const std::string path = dir.file(c.name);
        TestSupport::writeFile(path, text);

        std::string fileText;
        std::string error;
        MelpeCodebookParse parse;
        // The reader can refuse before any parsing, as it may for an oversized file. parse then
        // keeps its default null set and error holds the reader's message, so the checks below
        // serve both paths.
        if (readMelpeTablesFile(path, fileText, error)) {
            parse = parseMelpeCodebooks(fileText, path);
            error = parse.error;
        }
        EXPECT_FALSE(parse.set);
        const std::string prefix = path + ":" + std::to_string(line) + ": ";
        EXPECT_EQ(error.rfind(prefix + c.reason, 0), 0u) << error;

        // The independent checker refuses it at the same line.
        std::string out;
        // An uncaught Python exception also exits with 1, so the status alone does not prove a
        // refusal. The prefix check that follows tells the two apart.
        EXPECT_EQ(TestSupport::runCommand("python3 " + checkerPath() + " " + path + " 2>&1", &out), 1) << out;
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    }
}

// The end of Range is exclusive, so 0 to size() covers each index once and a case added to
// refusals() is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(EveryRefusal, MelpeCodebookRefusalTest, testing::Range<size_t>(0, refusals().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::string(refusals()[info.param].name);
                         });

// The fuzz seed corpus and the shipped set: the loader and the independent
// checker agree on every file (refused at the same line, or accepted with
// the same digest).
TEST(MelpeCodebooksTest, IndependentCheckerAgreesOnTheCorpusAndTheShippedSet)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    std::vector<std::string> paths = {shippedPath()};
    for (const auto& entry :
         std::filesystem::directory_iterator(TestSupport::sourceDir() + "/bench/fuzz/corpus/melpe_tables")) {
        paths.push_back(entry.path().string());
    }
    // At least ten corpus files besides the shipped one are needed, so an almost empty folder
    // cannot let the loop pass with nothing compared.
    ASSERT_GT(paths.size(), 10u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string text;
        std::string error;
        std::string expected;
        if (readMelpeTablesFile(path, text, error)) {
            const MelpeCodebookParse parse = parseMelpeCodebooks(text, path);
            error = parse.error;
            // An empty expected means refused, by the reader or by the parser. Otherwise it holds
            // the checker's complete output, line feed included.
            expected = parse.set ? "sha256 " + parse.set->digestHex + "\n" : std::string();
        }
        std::string out;
        const int status = TestSupport::runCommand("python3 " + checkerPath() + " " + path + " 2>&1", &out);
        if (expected.empty()) {
            EXPECT_EQ(status, 1);
            // The same "<file>:<line>:" in front of both reasons.
            const size_t colon = error.find(':', path.size() + 1);
            ASSERT_NE(colon, std::string::npos) << error;
            // The search started just past the colon that follows the path, so colon is the one
            // after the line number. For "a.txt:12: ..." it starts at 6 and finds 8, and the first
            // 9 characters, "a.txt:12:", are compared. The wording of the reasons may differ.
            EXPECT_EQ(out.substr(0, colon + 1), error.substr(0, colon + 1)) << error;
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(MelpeCodebooksTest, LayoutAndOrderDoNotChangeTheSetOrItsDigest)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const MelpeCodebookParse shipped = parseMelpeCodebooks(shippedText(), "shipped");
    ASSERT_TRUE(shipped.set);

    // CR LF line ends, runs of spaces and tabs, comments after values.
    std::string loose;
    for (const std::string& line : split(shippedText())) {
        std::string spaced;
        for (char ch : line) {
            // Each space becomes four characters, a tab among them, on every line, including the
            // spaces inside the provenance text. The digest must not change for it.
            spaced += ch == ' ' ? std::string(" \t  ") : std::string(1, ch);
        }
        loose += "  " + spaced + "   # note\r\n";
    }
    // The first table moved to the end.
    Lines moved = split(shippedText());
    const size_t first = find(moved, "table melpeLsfCodebook2400.stage1 ");
    // The block is the header and its 128 rows, copied before the erase below destroys them.
    Lines block(moved.begin() + static_cast<long>(first), moved.begin() + static_cast<long>(first + 129));
    moved.erase(moved.begin() + static_cast<long>(first), moved.begin() + static_cast<long>(first + 129));
    // The sha256 line is looked up again because the erase moved it. The block has to go before
    // it, since tables after the digest are refused.
    moved.insert(moved.begin() + static_cast<long>(find(moved, "sha256 ")), block.begin(), block.end());

    TestSupport::TempDir dir;
    for (const auto& [name, text] : {std::pair{"loose", loose}, std::pair{"moved", join(moved)}}) {
        SCOPED_TRACE(name);
        MelpeCodebookParse parse = parseMelpeCodebooks(text, name);
        ASSERT_TRUE(parse.set) << parse.error;
        EXPECT_EQ(parse.set->digestHex, shipped.set->digestHex);
        // Equal values show that a table's place in the set comes from its name and not from its
        // position in the file.
        EXPECT_EQ(parse.set->values, shipped.set->values);
        TestSupport::writeFile(dir.file(name), text);
        std::string out;
        EXPECT_EQ(TestSupport::runCommand("python3 " + checkerPath() + " " + dir.file(name), &out), 0);
        EXPECT_EQ(out, "sha256 " + shipped.set->digestHex + "\n");
    }
}

TEST(MelpeCodebooksTest, ValueOutsideItsRangeLoadsAndIsReportedOnce)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    Lines lines = split(shippedText());
    size_t line = 0;
    valuesLine(lines, "melpeFourierCodebook", 1, line);
    // Of these ten values only the first, 1000, is below 1334 and only the last, 30000, is above
    // 21187. That gives exactly two warnings, for columns 0 and 9.
    lines[line - 1] = "1000 2000 3000 4000 5000 6000 7000 8000 9000 30000";
    // The edit changes the content's digest, so without a new seal the file would be refused
    // before its range warnings could be seen.
    const std::string text = sealed(join(lines));

    CapturingLogger logger;
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("wide"), text);
    MelpeCodebookSource source("", "unused", dir.file("wide"));
    ASSERT_NE(source.get(), nullptr) << source.error();
    const std::string where = dir.file("wide") + ":" + std::to_string(line) + ": table melpeFourierCodebook row 1 ";
    const auto warnings = logger.texts(ILogger::Level::warning, "Melpe");
    // Asserted and not just expected, because the next lines index both warnings.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], where + "column 0: 1000 is outside 1334..21187");
    EXPECT_EQ(warnings[1], where + "column 9: 30000 is outside 1334..21187");
    source.get();
    // A second get() must return the loaded set without parsing or warning again, so the count
    // stays at 2.
    EXPECT_EQ(logger.texts(ILogger::Level::warning, "Melpe").size(), 2u);

    std::string out;
    // An out-of-range value is a warning, so the tool still exits with 0.
    EXPECT_EQ(TestSupport::runCommand(toolPath() + " check " + dir.file("wide"), &out), 0);
    EXPECT_NE(out.find(dir.file("wide") + ":" + std::to_string(line) +
                       ": warning: table melpeFourierCodebook row 1 column 9: 30000 is outside 1334..21187\n"),
              std::string::npos)
        << out;
    std::string python;
    EXPECT_EQ(TestSupport::runCommand("python3 " + checkerPath() + " " + dir.file("wide"), &python), 0);
    EXPECT_EQ(python, "sha256 " + source.get()->digestHex + "\n");
}

TEST(MelpeCodebooksTest, SealThenCheckRoundTripsAnEditedFile)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir dir;
    std::string out;
    // Each run starts with an empty output.
    const auto run = [](const std::string& command, std::string* output) {
        output->clear();
        return TestSupport::runCommand(command, output);
    };
    Lines lines = split(shippedText());
    size_t line = 0;
    valuesLine(lines, "melpeGainCodebooks600.family1.stage2", 5, line);
    // Eight values for row 5; the last, -8, is read back below at index 5 * 8 + 7 = 47.
    lines[line - 1] = "1 -2 3 -4 5 -6 7 -8";
    // CR LF endings survive the seal; only the digest line changes.
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\r\n";
    }
    const std::string path = dir.file("edited.melpe-tables");
    TestSupport::writeFile(path, text);

    // The rows have changed but the digest line has not, so check must refuse the file until seal
    // has rewritten it in place.
    EXPECT_EQ(run(toolPath() + " check " + path + " 2>&1", &out), 1);
    EXPECT_NE(out.find("does not match the content's"), std::string::npos) << out;
    ASSERT_EQ(run(toolPath() + " seal " + path, &out), 0) << out;
    const std::string resealed = TestSupport::readFile(path);
    // One 64-digit digest replaces another, so the size must stay the same. Losing a carriage
    // return or adding a line would show here.
    ASSERT_EQ(resealed.size(), text.size());
    const Lines after = split(resealed);
    // split leaves the carriage return on, so it must still be the last character of the rewritten
    // line.
    EXPECT_EQ(after[find(after, "sha256 ")].back(), '\r');

    EXPECT_EQ(run(toolPath() + " check " + path, &out), 0) << out;
    const MelpeCodebookParse parse = parseMelpeCodebooks(resealed, path);
    ASSERT_TRUE(parse.set) << parse.error;
    EXPECT_NE(out.find("sha256 " + parse.set->digestHex + "\n"), std::string::npos) << out;
    EXPECT_EQ(parse.set->table(MelpeTable::gain600Family1Stage2)[5 * 8 + 7], -8);
    std::string python;
    EXPECT_EQ(run("python3 " + checkerPath() + " " + path, &python), 0);
    EXPECT_EQ(python, "sha256 " + parse.set->digestHex + "\n");

    // A file without a digest line gets one; a malformed one is refused.
    Lines bare = split(shippedText());
    bare.erase(bare.begin() + static_cast<long>(find(bare, "sha256 ")));
    TestSupport::writeFile(path, join(bare));
    EXPECT_EQ(run(toolPath() + " seal " + path, &out), 0);
    // Byte equality shows that seal puts the missing line back at the end of the file, in the
    // shipped form and with the shipped digest.
    EXPECT_EQ(TestSupport::readFile(path), shippedText());
    bare[0] = "corvel-melpe-tables 9";
    TestSupport::writeFile(path, join(bare));
    EXPECT_EQ(run(toolPath() + " seal " + path + " 2>&1", &out), 1);
    EXPECT_EQ(out, path + ":1: unsupported version '9', expected 1\n");
}

TEST(MelpeCodebooksTest, FirstUseFromEightThreadsParsesOnce)
{
    CapturingLogger logger;
    MelpeCodebookSource source(melpeShippedTablesText(), "shipped MELPe tables", "");
    // Constructing the source does not parse; the first get() does.
    EXPECT_EQ(source.parseCount(), 0);
    std::atomic<bool> go{false};
    // Each thread writes its own element and the vector is not resized while they run, so no lock
    // is needed.
    std::vector<const MelpeCodebooks*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, i] {
            // The threads wait here until all eight have been created, so that their first calls
            // to get() fall close together.
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[static_cast<size_t>(i)] = source.get();
        });
    }
    go = true;
    for (std::thread& t : threads) {
        // Joining makes each thread's write to seen visible here, so the results may be read only
        // after this loop.
        t.join();
    }
    EXPECT_EQ(source.parseCount(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (const MelpeCodebooks* set : seen) {
        EXPECT_EQ(set, seen[0]);
    }
    // The whole list is compared, so a second load line from another thread would fail too.
    EXPECT_EQ(logger.texts(ILogger::Level::info, "Melpe"),
              std::vector<std::string>{"MELPe tables 'corvel-1' sha256 " + seen[0]->digestHex +
                                       " from shipped MELPe tables"});
}

TEST(MelpeCodebooksTest, OverrideFileIsUsedOrItsErrorStaysWithoutFallback)
{
    TestSupport::TempDir dir;
    Lines lines = split(shippedText());
    lines[find(lines, "set ")] = "set operator-supplied";
    size_t line = 0;
    valuesLine(lines, "melpeLsfResidualCodebook.stage4", 63, line);
    // Twenty values with 7 in the last place, read back below at index 63 * 20 + 19 = 1279.
    lines[line - 1] = std::string("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7");
    TestSupport::writeFile(dir.file("good"), sealed(join(lines)));
    TestSupport::writeFile(dir.file("bad"), join(lines));  // the old digest no longer fits

    {
        // The logger lives for this block only, so its info line does not mix with those of the
        // refused files.
        CapturingLogger logger;
        MelpeCodebookSource good(melpeShippedTablesText(), "shipped", dir.file("good"));
        ASSERT_NE(good.get(), nullptr) << good.error();
        EXPECT_EQ(good.get()->name, "operator-supplied");
        EXPECT_EQ(good.get()->table(MelpeTable::lsf1200ResidualStage4)[63 * 20 + 19], 7);
        EXPECT_TRUE(good.error().empty());
        EXPECT_EQ(logger.texts(ILogger::Level::info, "Melpe"),
                  std::vector<std::string>{"MELPe tables 'operator-supplied' sha256 " + good.get()->digestHex +
                                           " from " + dir.file("good")});
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {dir.file("bad"), dir.file("bad") + ":" + std::to_string(find(lines, "sha256 ") + 1) + ": sha256 "},
        {dir.file("absent"), dir.file("absent") + ":0: "},
        {dir.path(), dir.path() + ":0: "},
    };
    for (const auto& [path, prefix] : refused) {
        SCOPED_TRACE(path);
        CapturingLogger logger;
        MelpeCodebookSource source(melpeShippedTablesText(), "shipped", path);
        EXPECT_EQ(source.get(), nullptr);
        // The second call must keep the failure without another try: the check below allows
        // exactly one error line in the log.
        EXPECT_EQ(source.get(), nullptr);
        EXPECT_EQ(source.error().rfind(prefix, 0), 0u) << source.error();
        EXPECT_EQ(logger.texts(ILogger::Level::error, "Melpe"),
                  std::vector<std::string>{"MELPe tables not loaded: " + source.error()});
        // No info line means that no set was loaded, the shipped one included, although its text
        // was passed in.
        EXPECT_TRUE(logger.texts(ILogger::Level::info, "Melpe").empty());
    }
}

TEST(MelpeCodebooksTest, SetNameReachesTheLogWithoutControlBytes)
{
    // A carriage return inside a line is a space to the reader and stays in
    // the name; in the log it would let the file overwrite what a terminal
    // shows of the line, and DEL or 8-bit bytes are no better.
    TestSupport::TempDir dir;
    Lines lines = split(shippedText());
    const std::string name = "forged\rMELPe tables 'corvel-1'\t\x7f\xc2\x9b";
    lines[find(lines, "set ")] = "set " + name;
    TestSupport::writeFile(dir.file("tables"), sealed(join(lines)));

    CapturingLogger logger;
    MelpeCodebookSource source(melpeShippedTablesText(), "shipped", dir.file("tables"));
    ASSERT_NE(source.get(), nullptr) << source.error();
    // The set keeps the name byte for byte; the replacement applies to the log line alone.
    EXPECT_EQ(source.get()->name, name);
    // Each unwanted byte becomes one question mark: one for the carriage return, then four for the
    // tab, 0x7f, 0xc2 and 0x9b. The last two count separately although together they are one UTF-8
    // character.
    const std::string logged = "forged?MELPe tables 'corvel-1'" + std::string(4, '?');
    EXPECT_EQ(logger.texts(ILogger::Level::info, "Melpe"),
              std::vector<std::string>{"MELPe tables '" + logged + "' sha256 " + source.get()->digestHex + " from " +
                                       dir.file("tables")});
}

TEST(MelpeCodebooksTest, SettingNamesTheProcessSetAndABadFileLeavesMelpeNotReady)
{
    // In this style googletest runs the binary again for each EXPECT_EXIT, so the child has loaded
    // no process-wide set before its statement runs. The environment changes stay in the child as
    // well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("bad"), "corvel-melpe-tables 1\nset x\nprovenance y\nsha256 00\n");
    // Each child reads the setting afresh, as a new process does.
    EXPECT_EXIT(
        {
            setenv(kMelpeTablesVariable, dir.file("bad").c_str(), 1);
            std::string error;
            const bool ready = melpeCodebooksReady(&error);
            MelpeEncoderState state;
            melpeEncoderInit(&state);
            std::fprintf(stderr, "ready=%d bound=%d error=%s\n", ready ? 1 : 0, state.codebooks != nullptr ? 1 : 0,
                         error.c_str());
            std::exit(ready ? 1 : 0);
        },
        testing::ExitedWithCode(0),
        "ready=0 bound=0 error=.*/bad:4: missing table melpeLsfCodebook2400.stage1");
    // With the setting removed, the process-wide set must load and init must bind that same
    // object. The exit codes are the reverse of the case above, so 0 is the wanted outcome in
    // both.
    EXPECT_EXIT(
        {
            unsetenv(kMelpeTablesVariable);
            std::string error;
            const bool ready = melpeCodebooksReady(&error);
            MelpeDecoderState state;
            melpeDecoderInit(&state);
            std::fprintf(stderr, "ready=%d bound=%d\n", ready ? 1 : 0, state.codebooks == melpeCodebooks() ? 1 : 0);
            std::exit(ready ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ready=1 bound=1");
}

TEST(MelpeCodebooksTest, InitBindsTheGivenSet)
{
    // The states keep a plain pointer to this set, so parse has to outlive both the encoder and
    // the decoder.
    const MelpeCodebookParse parse = parseMelpeCodebooks(shippedText(), "shipped");
    ASSERT_TRUE(parse.set);
    MelpeEncoderState encoder;
    melpeEncoderInitWith(&encoder, parse.set.get());
    EXPECT_EQ(encoder.codebooks, parse.set.get());
    MelpeDecoderState decoder;
    melpeDecoderInitWith(&decoder, parse.set.get());
    EXPECT_EQ(decoder.codebooks, parse.set.get());
    EXPECT_EQ(decoder.previousF0600, 8903);  // the rest of init still runs
}

}  // namespace
