// The reading rules every record inherits: which JSON kinds each target type
// takes, how numbers narrow, what a default and a keep reader do with an
// absent or mistyped key, and the nested-record, list and serialise helpers.

#include "config/ConfigurationJson.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// One row: the JSON text stored under the key (null pointer: key absent) and
// the value a reader must take, or nullopt when it must fall back.
template <typename T>
struct ReadCase
{
    // A null pointer leaves the key out, while the text "null" stores a JSON null under it; these
    // are separate rows, although the readers refuse both.
    const char* value;
    // nullopt stands for a refusal, so this field sets the expected value and also the expected
    // return of the keep reader.
    std::optional<T> expected;
};

// Runs each row through both reader forms: the default reader must store the
// value or the default, the keep reader the value or leave the sentinel.
template <typename T>
void checkReads(const char* typeName, const std::vector<ReadCase<T>>& cases, T defaultValue, T sentinel)
{
    for (const auto& c : cases) {
        const json doc = c.value != nullptr ? json{{"k", json::parse(c.value)}} : json::object();
        SCOPED_TRACE(std::string(typeName) + " from " + (c.value != nullptr ? c.value : "(absent)"));

        // Starting from the sentinel shows whether the default was really stored: a refused int32
        // row must move from -5 to 77. Where sentinel and default are equal, as in the bool calls,
        // this difference cannot show.
        T withDefault = sentinel;
        readOptional("k", withDefault, doc, defaultValue);
        EXPECT_EQ(withDefault, c.expected.value_or(defaultValue));

        T kept = sentinel;
        EXPECT_EQ(readOptional("k", kept, doc), c.expected.has_value());
        EXPECT_EQ(kept, c.expected.value_or(sentinel));
    }
}

// The fixed underlying type lets a Kind_t hold numbers without an enumerator. Without it the range
// would end at 7, and the casts of 46 and 4294967295 further down would be undefined.
enum Kind_t : uint32_t
{
    kindNone = 0,
    kindSeven = 7,
};

// A small record family used to exercise the nested-record and list readers.
class Inner : public ConfigurationObjectBase
{
public:
    // These initialisers must match the defaults in from_json below, because the record and list
    // checks compare what was read with a freshly built Inner().
    int32_t x = 11;
    std::string name = "inner";
    bool operator==(const Inner&) const = default;
};

// The nested-record and list readers reach this through argument-dependent lookup. A j that is not
// an object does not throw, since readOptional then treats each key as absent and stores its
// default.
void from_json(const json& j, Inner& p)
{
    resetToDefaults(p);
    readOptional("x", p.x, j, 11);
    readOptional("name", p.name, j, "inner");
}

class Outer : public ConfigurationObjectBase
{
public:
    Inner inner;
    std::vector<Inner> items;
    std::vector<std::string> words;
    bool operator==(const Outer&) const = default;
};

} // namespace

TEST(ConfigFramework, BoolTakesOnlyBooleans)
{
    checkReads<bool>("bool",
                     {
                         {nullptr, std::nullopt},
                         {"true", true},
                         {"false", false},
                         {"1", std::nullopt},
                         {"0.0", std::nullopt},
                         {"\"true\"", std::nullopt},
                         {"null", std::nullopt},
                         {"{}", std::nullopt},
                         {"[true]", std::nullopt},
                     },
                     true, true);
    // With true as default and sentinel, wrongly taking 1 as true would look the same as refusing
    // it. False for both makes that row tell the two apart.
    checkReads<bool>("bool default false", {{"1", std::nullopt}, {"true", true}}, false, false);
}

TEST(ConfigFramework, StringTakesOnlyStrings)
{
    // An empty string is a value and replaces the default. The escape for e-acute arrives as the
    // two UTF-8 bytes C3 A9, so strings are held decoded.
    checkReads<std::string>("string",
                            {
                                {nullptr, std::nullopt},
                                {"\"abc\"", "abc"},
                                {"\"\"", ""},
                                {"5", std::nullopt},
                                {"true", std::nullopt},
                                {"null", std::nullopt},
                                {"[\"a\"]", std::nullopt},
                                {"\"caf\\u00e9\"", "caf\xc3\xa9"},
                            },
                            "dflt", "kept");
}

TEST(ConfigFramework, NarrowIntegersTakeBooleansAndKeepLowBits)
{
    // The fraction is dropped toward zero first, then the low 32 bits are kept: -2.9 gives -2,
    // 4294967297 is 2^32 + 1 and gives 1, 2147483648 is 2^31 and becomes the minimum, and 2^64 - 1
    // becomes -1. Out-of-range numbers are thus taken, not refused.
    checkReads<int32_t>("int32",
                        {
                            {nullptr, std::nullopt},
                            {"true", 1},
                            {"false", 0},
                            {"2.9", 2},
                            {"-2.9", -2},
                            {"-0.5", 0},
                            {"4294967297", 1},
                            {"2147483648", std::numeric_limits<int32_t>::min()},
                            {"-1", -1},
                            {"18446744073709551615", -1},
                            {"\"5\"", std::nullopt},
                            {"null", std::nullopt},
                            {"[]", std::nullopt},
                        },
                        77, -5);
    // -1.5 is cut to -1 and then wraps to 2^32 - 1, the same result as -1; 4294967296 has none of
    // the low 32 bits set and gives 0.
    checkReads<uint32_t>("uint32",
                         {
                             {"-1", 4294967295u},
                             {"-1.5", 4294967295u},
                             {"4294967296", 0u},
                             {"true", 1u},
                             {"7.99", 7u},
                             {"\"7\"", std::nullopt},
                         },
                         512u, 9u);
    // 300 is 256 + 44, so 44 remains. 255.9 loses its fraction before narrowing and still fits.
    checkReads<uint8_t>("uint8", {{"300", uint8_t(44)}, {"-1", uint8_t(255)}, {"true", uint8_t(1)}, {"255.9", uint8_t(255)}},
                        uint8_t(0), uint8_t(9));
    checkReads<int16_t>("int16", {{"65535", int16_t(-1)}, {"32768", int16_t(-32768)}, {"false", int16_t(0)}},
                        int16_t(3), int16_t(9));
    checkReads<uint16_t>("uint16", {{"65537", uint16_t(1)}, {"true", uint16_t(1)}}, uint16_t(3), uint16_t(9));
}

TEST(ConfigFramework, WideIntegersRefuseBooleans)
{
    // Whole numbers and floating-point numbers differ at the edge. An integer beyond the range
    // wraps, so 2^63 becomes the minimum and 2^64 - 1 becomes -1, while a floating-point number
    // such as 1e30 is clamped to the nearest limit.
    checkReads<int64_t>("int64",
                        {
                            {"true", std::nullopt},
                            {"false", std::nullopt},
                            {"90.5", 90},
                            {"-90.5", -90},
                            {"9223372036854775808", std::numeric_limits<int64_t>::min()},
                            {"18446744073709551615", -1},
                            {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                            {"1e30", std::numeric_limits<int64_t>::max()},
                            {"-1e30", std::numeric_limits<int64_t>::min()},
                            {"\"1\"", std::nullopt},
                        },
                        2592000, 4);
    // 1e19 and 2^63 written with a decimal point lie above the int64 range yet arrive exact, so
    // the conversion must not clamp at the int64 limit. An integer -1 wraps to the maximum; 1e30
    // is clamped to it.
    checkReads<uint64_t>("uint64",
                         {
                             {"true", std::nullopt},
                             {"-1", std::numeric_limits<uint64_t>::max()},
                             {"1e19", 10000000000000000000ull},
                             {"9223372036854775808.0", 9223372036854775808ull},
                             {"1e30", std::numeric_limits<uint64_t>::max()},
                             {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                         },
                         0ull, 4ull);
}

TEST(ConfigFramework, EnumerationsTakeNumbersOnlyAndStoreUnchecked)
{
    // Unlike the uint32 the enum rests on, true is refused here. Numbers are cut and wrapped in
    // the same way, and 46 is stored although no enumerator has it, so code that switches on such
    // a value has to expect unknown ones.
    checkReads<Kind_t>("enum",
                       {
                           {"7", kindSeven},
                           {"2.9", static_cast<Kind_t>(2)},
                           {"46.7", static_cast<Kind_t>(46)},
                           {"-1", static_cast<Kind_t>(4294967295u)},
                           {"true", std::nullopt},
                           {"\"7\"", std::nullopt},
                           {"null", std::nullopt},
                       },
                       static_cast<Kind_t>(64), kindNone);

    TxPriority_t priority = priBestEffort;
    for (const char* text : {R"({"priority": "5"})", R"({"priority": false})", R"({"Priority": 1})", "[]"}) {
        priority = priBestEffort;
        readTxPriority(priority, json::parse(text));
        EXPECT_EQ(priority, 3u) << text;
    }
    readTxPriority(priority, json::parse(R"({"priority": 1.9})"));
    EXPECT_EQ(priority, 1u);
}

TEST(ConfigFramework, FloatsRoundToSinglePrecision)
{
    // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216. 1e300 is clamped
    // to FLT_MAX instead of becoming infinite.
    checkReads<float>("float",
                      {
                          {"true", 1.0f},
                          {"false", 0.0f},
                          {"3", 3.0f},
                          {"0.7", 0.7f},
                          {"16777217", 16777216.0f},
                          {"1e300", FLT_MAX},
                          {"-1e300", -FLT_MAX},
                          {"\"0.5\"", std::nullopt},
                      },
                      1.0f, -3.0f);
    // Double sides with the 64-bit integers: true is refused, although float takes it as 1.
    checkReads<double>("double", {{"true", std::nullopt}, {"0.7", 0.7}, {"5", 5.0}}, 2.5, -1.0);

    // Values built in code can be non-finite; they count as unreadable.
    float f = -3.0f;
    readOptional("k", f, json{{"k", std::nan("")}}, 1.0f);
    EXPECT_EQ(f, 1.0f);
    int32_t i = 0;
    // Infinity is not clamped to the int32 limit as a large finite number is for int64; it is
    // refused and the default 5 is stored.
    readOptional("k", i, json{{"k", INFINITY}}, 5);
    EXPECT_EQ(i, 5);
}

TEST(ConfigFramework, KeysAreExactAndDocumentsMustBeObjects)
{
    // The first document has near misses, one in case and one with a trailing space; the string
    // document equals the key itself. None of them may match "level".
    const json docs[] = {json::parse(R"({"Level": 5, "level ": 6})"), json::array({1, 2}), json("level"), json(),
                         json(5)};
    for (const auto& doc : docs) {
        int32_t level = 1;
        readOptional("level", level, doc, 4);
        EXPECT_EQ(level, 4) << doc.dump();
        level = 1;
        EXPECT_FALSE(readOptional("level", level, doc));
        EXPECT_EQ(level, 1);
    }
}

TEST(ConfigFramework, StringListsAreTakenWholeOrNotAtAll)
{
    struct Case
    {
        const char* value;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> previous{"old"};
    // One wrong element refuses the whole list: ["a", 1] keeps "old" rather than storing "a". An
    // empty array is a valid value and clears the list.
    const Case cases[] = {
        {R"(["a", "b"])", {"a", "b"}},
        {"[]", {}},
        {R"(["a", 1])", previous},
        {R"("a")", previous},
        {"null", previous},
        {R"({"0": "a"})", previous},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = previous;
        readOptional("w", words, json{{"w", json::parse(c.value)}});
        EXPECT_EQ(words, c.expected) << c.value;
    }
    std::vector<std::string> words = previous;
    EXPECT_FALSE(readOptional("w", words, json::object()));
    EXPECT_EQ(words, previous);
}

TEST(ConfigFramework, RecordListsKeepEveryElementAndReplaceWhole)
{
    // Three elements are there beforehand, so a reader that appended would end with seven instead
    // of four.
    std::vector<Inner> items(3);
    readOptional("items", items, json::parse(R"({"items": [1, {"x": 2}, null, {"name": 5}]})"));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], Inner());
    EXPECT_EQ(items[1].x, 2);
    EXPECT_EQ(items[1].name, "inner");
    EXPECT_EQ(items[2], Inner());
    EXPECT_EQ(items[3], Inner());

    // Not an array: the list keeps its content, and readList reports the
    // library's own type error to callers that want it.
    readOptional("items", items, json::parse(R"({"items": {"x": 1}})"));
    EXPECT_EQ(items.size(), 4u);
    try {
        readList(json::object(), items);
        FAIL() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos) << e.what();
    }
    EXPECT_EQ(items.size(), 4u);

    readOptional("items", items, json::parse(R"({"items": []})"));
    EXPECT_TRUE(items.empty());
}

TEST(ConfigFramework, PresentNestedKeyResetsTheRecord)
{
    Inner inner;
    inner.x = 99;
    inner.name = "changed";

    // Absent: untouched.
    EXPECT_FALSE(readOptional("inner", inner, json::parse(R"({"other": {"x": 1}})")));
    EXPECT_EQ(inner.x, 99);

    // Present but not an object: every key absent, so all defaults.
    for (const char* value : {"7", "null", "\"x\"", "[]", "{}"}) {
        inner.x = 99;
        inner.name = "changed";
        // Presence alone makes the return true, even for 7 or null. A list given a value of the
        // wrong kind keeps its content, but a record is reset.
        EXPECT_TRUE(readOptional("inner", inner, json{{"inner", json::parse(value)}}));
        EXPECT_EQ(inner, Inner()) << value;
    }

    inner.x = 99;
    // x goes from 99 to 11: a partial record is completed from the defaults, not merged into the
    // old values.
    readOptional("inner", inner, json::parse(R"({"inner": {"name": "n"}})"));
    EXPECT_EQ(inner.x, 11);
    EXPECT_EQ(inner.name, "n");
}

TEST(ConfigFramework, BaseCarriesAttachedValueAndExampleFlag)
{
    Outer source;
    EXPECT_FALSE(source.isExample());
    EXPECT_TRUE(source._attached.isNull());
    EXPECT_EQ(source.toString(), "");
    source.initForExample();
    source._attached = json::parse(R"({"translation": {"lang": "fr"}})");
    source.inner.x = 3;

    Outer copy(source);
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy._attached.get()["translation"]["lang"], "fr");
    EXPECT_EQ(copy, source);

    // Deep copy: changing the copy leaves the source alone.
    copy._attached.mutableValue()["translation"]["lang"] = "de";
    EXPECT_EQ(source._attached.get()["translation"]["lang"], "fr");

    Outer assigned;
    assigned = source;
    EXPECT_TRUE(assigned.isExample());
    EXPECT_EQ(assigned._attached, source._attached);

    // A reset to defaults keeps the base part, as every clear does.
    resetToDefaults(assigned);
    EXPECT_EQ(assigned.inner.x, 11);
    EXPECT_TRUE(assigned.isExample());
    EXPECT_FALSE(assigned._attached.isNull());

    // A moved-from JsonValue is null, never a dangling value.
    JsonValue moved(std::move(assigned._attached));
    EXPECT_FALSE(moved.isNull());
    EXPECT_TRUE(assigned._attached.isNull());
    EXPECT_TRUE(assigned._attached.get().is_null());
}

TEST(ConfigFramework, SerializeRendersOrFallsBackToEmptyObject)
{
    // The keys are given as b, a but come out as a, b, because the library's default object type
    // sorts them.
    const json value = json::parse(R"({"b": [1, 2.5], "a": "caf\u00e9"})");
    EXPECT_EQ(serializeJson(value, -1), "{\"a\":\"caf\xc3\xa9\",\"b\":[1,2.5]}");
    EXPECT_EQ(serializeJson(value, -7), serializeJson(value, -1));
    EXPECT_EQ(serializeJson(value, 2), "{\n  \"a\": \"caf\xc3\xa9\",\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
    // The byte FF cannot occur in UTF-8, and the C3 in the next line starts a two-byte character
    // that is cut off. The library throws when dumping such text, and serializeJson turns this
    // into "{}".
    EXPECT_EQ(serializeJson(json{{"a", std::string("bad \xff utf-8")}}, -1), "{}");
    EXPECT_EQ(serializeJson(json{{"a", std::string("bad \xc3")}}, 4), "{}");
}

TEST(ConfigFramework, FreeValuesAreCopiedOnlyWhenShallowEnough)
{
    // nested(2) gives [[1]]: the scalar in the middle adds no level.
    auto nested = [](size_t levels) {
        return json::parse(std::string(levels, '[') + "1" + std::string(levels, ']'));
    };
    EXPECT_TRUE(nestingWithin(json(5), 0));
    EXPECT_TRUE(nestingWithin(json::object(), 1));
    // An empty object already counts as one level, so a limit of 0 admits scalars alone.
    EXPECT_FALSE(nestingWithin(json::object(), 0));
    // Four levels: the outer object, the array under a, the object in it and the empty array under
    // b. The deepest branch decides.
    EXPECT_TRUE(nestingWithin(json::parse(R"({"a": [1, {"b": []}], "c": {}})"), 4));
    EXPECT_FALSE(nestingWithin(json::parse(R"({"a": [1, {"b": []}], "c": {}})"), 3));

    JsonValue target = json("previous");
    EXPECT_TRUE(readFreeValue(nested(kMaxFreeValueDepth), target));
    EXPECT_TRUE(nestingWithin(target.get(), kMaxFreeValueDepth));
    target = json("previous");
    EXPECT_FALSE(readFreeValue(nested(kMaxFreeValueDepth + 1), target));
    // Too deep reads as null, never as the previous value.
    EXPECT_TRUE(target.isNull());
}
