// A thread the system refuses while the server starts fails that start with
// the refusal's line, before the engine is touched, instead of ending the
// daemon or leaving it running without its queue or its clock.

#include "tests/service/QuendServerTestSupport.hpp"

#include "runtime/StartThread.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace
{

class ServerThreadRefusal : public ServerTest::Server
{
protected:
    void TearDown() override
    {
        StartThreadTesting::clear();
        ServerTest::Server::TearDown();
    }
};

TEST_F(ServerThreadRefusal, ARefusedThreadFailsTheStartBeforeTheEngineAndTheNextStartRuns)
{
    for (const char* thread : {"quendSrvMainQ", "cmdLauncher", "processMonitor", "mainTimer"}) {
        SCOPED_TRACE(thread);
        engine.reset();
        log.clear();
        StartThreadTesting::refuse(thread);
        EXPECT_FALSE(startWith("{}"));
        EXPECT_EQ(1, StartThreadTesting::refusedCount());
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "StartThread",
                                "cannot start thread \"" + std::string(thread) +
                                    "\": " + std::generic_category().message(EAGAIN)));
        EXPECT_TRUE(engine.callsNamed("corvelInitialize").empty()) << "the engine is not started";
        server.reset();

        EXPECT_TRUE(startWith("{}"));
        EXPECT_EQ(1u, engine.callsNamed("corvelStart").size());
        server.reset();
    }
}

} // namespace
