#pragma once

// Two engines talking through a relayed group, whichever links they use.

#include "tests/engine/core/TwoEngineTestSupport.hpp"

namespace RelayTest
{

class RelayTalkTestBase : public GroupTest::TwoEngineGroupTest
{
protected:
    void TearDown() override
    {
        // The talker goes first: once it stopped nothing more is relayed to
        // the listener's link.
        if (talker.engine != nullptr) {
            talker.engine->stop();
            talker.engine->performCleanup();
            talker.engine.reset();
        }
        GroupTest::TwoEngineGroupTest::TearDown();
    }
};

} // namespace RelayTest
