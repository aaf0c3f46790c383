// Splitting a URL path into elements and a query into pairs, in place, and
// the same answers as python3's urllib.parse on ordinary inputs.
#include "runtime/utils/Url.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The elements, or {"<-1>"} for a refusal.
std::vector<std::string> pathElements(std::string text, int maxParts, bool nullText = false)
{
    // The splitter cuts the text in place, so it gets a writable copy with its own ending NUL.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // At least one slot is kept, so that maxParts 0 still passes a real array; a null array is a
    // separate case, answered with -1.
    std::vector<char*> parts(static_cast<size_t>(maxParts > 0 ? maxParts : 1), nullptr);
    const int count = Utils::splitUrlPath(nullText ? nullptr : buffer.data(), parts.data(), maxParts);
    if (count < 0) {
        // A marker element keeps a refusal apart from an empty list, which is a valid answer for a
        // path such as "/".
        return {"<-1>"};
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // Every element lies inside the caller's text.
        EXPECT_GE(parts[static_cast<size_t>(i)], buffer.data());
        EXPECT_LT(parts[static_cast<size_t>(i)], buffer.data() + buffer.size());
        // The parts point into buffer, which ends with this function, so they are copied out here.
        out.emplace_back(parts[static_cast<size_t>(i)]);
    }
    return out;
}

TEST(SplitUrlPath, Table)
{
    struct Row
    {
        const char* path;
        int maxParts;
        std::vector<std::string> expected;
    };
    // Empty text is refused, while a path made only of slashes succeeds with zero elements. Once
    // the array is full the remaining elements are dropped, not joined to the last one, and
    // percent escapes stay as they are.
    const std::vector<Row> rows = {
        {"", 8, {"<-1>"}},
        {"a", 8, {"a"}},
        {"a/b", 8, {"a", "b"}},
        {"//a//b//", 8, {"a", "b"}},  // doubled and trailing slashes give no empty element
        {"/a/b/", 8, {"a", "b"}},
        {"///", 8, {}},
        {"/", 8, {}},
        {"a/b/c/d", 2, {"a", "b"}},   // stops once full
        {"a/b", 0, {}},
        {"a/b", 1, {"a"}},
        {"x y/%20/\xc3\xa9", 8, {"x y", "%20", "\xc3\xa9"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pathElements(row.path, row.maxParts), row.expected) << "'" << row.path << "' max " << row.maxParts;
    }
    EXPECT_EQ(pathElements("a", 4, true), std::vector<std::string>{"<-1>"});
    char text[] = "a/b";
    // The array is missing here although the limit is 4, which is refused just like missing text.
    EXPECT_EQ(Utils::splitUrlPath(text, nullptr, 4), -1);
}

TEST(SplitUrlPath, LeavesTheTextAfterTheLastStoredElement)
{
    char text[] = "a/b/c/d";
    char* parts[2] = {};
    ASSERT_EQ(Utils::splitUrlPath(text, parts, 2), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    // The slash at index 3 became the NUL that ends "b". Splitting stopped there, so the slash at
    // index 5 is still in place.
    EXPECT_STREQ(text + 4, "c/d");
}

struct Pair
{
    std::string name;
    std::string value;
    // Tells "b=" from a bare "b": both have an empty value here, but only the first has an '='.
    bool hasValue = false;
    bool operator==(const Pair&) const = default;
};

// Lets a failed comparison print readable pairs, and shows a missing value differently from an
// empty one.
std::ostream& operator<<(std::ostream& out, const Pair& pair)
{
    return out << pair.name << (pair.hasValue ? "=" + pair.value : std::string("(no value)"));
}

// Runs the parser on a private copy and returns owned pairs. The returned list is empty for -1 as
// well as for 0, so a caller that must tell them apart passes result to get the raw count.
std::vector<Pair> queryPairs(const std::string& text, char delimiter, int maxParams, int* result = nullptr)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<Utils::UrlQueryParam> params(static_cast<size_t>(maxParams > 0 ? maxParams : 1));
    const int count = Utils::parseUrlQuery(buffer.data(), delimiter, params.data(), maxParams);
    if (result != nullptr) {
        *result = count;
    }
    std::vector<Pair> out;
    for (int i = 0; i < count; ++i) {
        const Utils::UrlQueryParam& param = params[static_cast<size_t>(i)];
        // A null value must be caught before a std::string is built from it; hasValue keeps the
        // difference.
        out.push_back({param.name, param.value != nullptr ? param.value : "", param.value != nullptr});
    }
    return out;
}

TEST(ParseUrlQuery, Table)
{
    struct Row
    {
        const char* query;
        char delimiter;
        int maxParams;
        std::vector<Pair> expected;
    };
    // Unlike the path splitter, this one keeps empty items, so "&&" gives three nameless
    // parameters. The last free slot is not cut at the delimiter: with room for two, "a=1&b=2&c=3"
    // leaves "b=2&c=3" for the second, and its first '=' then gives the value "2&c=3".
    const std::vector<Row> rows = {
        {"a=1", '&', 8, {{"a", "1", true}}},
        {"a=1&b=2", '&', 8, {{"a", "1", true}, {"b", "2", true}}},
        {"a&b=", '&', 8, {{"a", "", false}, {"b", "", true}}},  // no '=' leaves the value null
        {"a=1=2", '&', 8, {{"a", "1=2", true}}},                // only the first '=' cuts
        {"a=1;b=2", ';', 8, {{"a", "1", true}, {"b", "2", true}}},
        {"a=1&b=2&c=3", '&', 2, {{"a", "1", true}, {"b", "2&c=3", true}}},  // the last keeps the rest
        {"a=1&b=2", '&', 1, {{"a", "1&b=2", true}}},
        {"&&", '&', 8, {{"", "", false}, {"", "", false}, {"", "", false}}},
        {"=v", '&', 8, {{"", "v", true}}},
        {"a=1&", '&', 8, {{"a", "1", true}, {"", "", false}}},
        {"a=1&b=2", '\0', 8, {{"a", "1&b=2", true}}},  // a NUL delimiter never matches
    };
    for (const Row& row : rows) {
        EXPECT_EQ(queryPairs(row.query, row.delimiter, row.maxParams), row.expected) << "'" << row.query << "'";
    }
    int result = 0;
    EXPECT_TRUE(queryPairs("", '&', 8, &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Utils::parseUrlQuery(nullptr, '&', nullptr, 4), -1);
    char text[] = "a=1";
    EXPECT_EQ(Utils::parseUrlQuery(text, '&', nullptr, 4), -1);
    Utils::UrlQueryParam one;
    // No room is not an error: with a real array and a limit of 0 the answer is 0, not -1.
    EXPECT_EQ(Utils::parseUrlQuery(text, '&', &one, 0), 0);
}

// On paths and queries without empty elements, percent escapes or '+',
// python3's urllib.parse splits them the same way.
TEST(UrlPathQueryPeers, AgreeWithPythonUrllib)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::vector<std::string> urls = {
        "https://h.example:8443/a/b?x=1&y=2#frag",
        "http://h//a///b//c/?only",
        "http://h/one?k=v=w&flag&z=",
        "http://h/dir/sub/file.json?name=Group%20A&n=7",
        "http://h/?a=1&b=2&c=3&d=4",
    };
    std::string input;
    for (const std::string& url : urls) {
        // The script splits the file on whitespace, so the URLs must not contain any.
        input += url + "\n";
    }
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("urls.txt"), input);
    // Prints two lines for each URL, path elements and then query parts, joined by '|'. Empty
    // pieces are filtered out, and '=' is printed only where the part had one: "k=v=w&flag&z="
    // becomes "k=v=w|flag|z=".
    const std::string script =
        "import sys, urllib.parse\n"
        "for line in open(sys.argv[1]).read().split():\n"
        "    u = urllib.parse.urlsplit(line)\n"
        "    print('|'.join(p for p in u.path.split('/') if p))\n"
        "    print('|'.join(k + ('=' + v if '=' in part else '') for part in u.query.split('&') if part\n"
        "                   for k, v in [part.split('=', 1) if '=' in part else (part, '')]))\n";
    TestSupport::writeFile(folder.file("split.py"), script);
    std::string expected;
    ASSERT_EQ(TestSupport::runCommand(TestSupport::python3() + " '" + folder.file("split.py") + "' '" +
                                          folder.file("urls.txt") + "'",
                                      &expected),
              0);

    std::string ours;
    for (const std::string& url : urls) {
        Utils::UrlParts parts;
        ASSERT_TRUE(Utils::splitUrl(url, parts)) << url;
        std::string line;
        // An empty path would be refused and add the "<-1>" marker to the line; skipping it leaves
        // the blank line that the script prints.
        if (!parts.path.empty()) {
            // Sixteen is more than any of these URLs needs, here and for the query below. A
            // smaller limit would drop elements or fold parameters together, which the script does
            // not do.
            for (const std::string& element : pathElements(std::string(parts.path), 16)) {
                line += (line.empty() ? "" : "|") + element;
            }
        }
        ours += line + "\n";
        line.clear();
        if (!parts.query.empty()) {
            for (const Pair& pair : queryPairs(std::string(parts.query), '&', 16)) {
                line += (line.empty() ? "" : "|") + pair.name + (pair.hasValue ? "=" + pair.value : "");
            }
        }
        // Written even when empty, so that both sides keep two lines for each URL and stay in
        // step.
        ours += line + "\n";
    }
    // The python side leaves percent escapes alone as well (no unquoting).
    EXPECT_EQ(ours, expected);
}

} // namespace
