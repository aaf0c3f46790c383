// Argument logging of the advanced begin-transmission call: the parameters
// a group is handed are logged under "LogArg" when the filter selects their
// class, and not otherwise.

#include "engine/LogConfigArgs.hpp"
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

namespace
{

using GroupTest::GroupEngineTest;
using GroupTest::settle;

class EngineTxArgumentLoggingTest : public GroupEngineTest
{
protected:
    void TearDown() override
    {
        LogConfigArgs::setClassFilter("");
        GroupEngineTest::TearDown();
    }

    CapturingLogger _log;
};

TEST_F(EngineTxArgumentLoggingTest, TheAdvancedBeginLogsItsParametersWhenItsClassIsSelected)
{
    create("{talk}");
    settle(*_engine);
    const std::string params = R"({"alias":"unit 7","priority":3})";
    const std::string line = "func[bool Group::beginTxAdvanced(const char*, bool)], cls[AdvancedTxParams], cfg[" +
                             params + "]";
    struct Row
    {
        const char* filter;
        size_t lines;
    } rows[] = {{"[advancedtxparams]", 1}, {"[GROUP][AdvancedTxParams]", 1}, {"[*]", 1}, {"[GROUP]", 0}, {"", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        _log.clear();
        LogConfigArgs::setClassFilter(row.filter);
        _engine->beginGroupTxAdvanced("{talk}", params.c_str(), false);
        // A group that is not there takes no parameters, and nothing is logged for it.
        _engine->beginGroupTxAdvanced("{nobody}", params.c_str(), false);
        settle(*_engine);
        EXPECT_EQ(row.lines, _log.count(ILogger::Level::debug, "LogArg", line));
        EXPECT_EQ(row.lines, _log.texts(ILogger::Level::debug, "LogArg").size());
    }
}

} // namespace
