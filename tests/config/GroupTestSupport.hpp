#pragma once

// Helpers shared by the group definition and relay entry tests.

#include "config/ConfigurationJson.hpp"
#include "config/GroupDefinition.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace GroupTestSupport
{

inline nlohmann::json loadGroupFixture(const std::string& name)
{
    const std::string path = TestSupport::sourceDir() + "/tests/config/fixtures/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

inline nlohmann::json writtenGroup(const ConfigurationObjects::Group& group)
{
    nlohmann::json out;
    to_json(out, group);
    return out;
}

// The minimal definition with extra keys merged in.
inline nlohmann::json definitionWith(const nlohmann::json& extra)
{
    nlohmann::json doc{{"type", 1}, {"id", "g1"}};
    doc.update(extra);
    return doc;
}

// Reads a definition that must be accepted.
inline ConfigurationObjects::Group readGroup(const nlohmann::json& doc)
{
    ConfigurationObjects::Group group;
    EXPECT_NO_THROW(from_json(doc, group)) << doc.dump();
    return group;
}

// Equal as text: catches a float written where an integer belongs, a missing
// or extra key, and a value that differs; the JSON patch names the spot.
inline testing::AssertionResult sameJson(const nlohmann::json& expected, const nlohmann::json& actual)
{
    if (expected.dump() == actual.dump()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "patch from expected to actual: "
                                       << nlohmann::json::diff(expected, actual).dump(1);
}

} // namespace GroupTestSupport

namespace ConfigurationObjects
{
// Shows a definition in failure messages by its written text.
inline void PrintTo(const Group& group, std::ostream* os)
{
    *os << serialize(group, -1) << " hasRtpProfile=" << group.hasRtpProfile
        << " outputGain=" << group.audio.outputGain;
}
} // namespace ConfigurationObjects
