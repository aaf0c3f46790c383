// The pure pieces of bridging: the PCM ring of a bridging transmitter, the
// undirected graph and the loop check a new bridge must pass, and the
// bridge's copy of its definition.
#include "engine/groups/Bridge.hpp"
#include "engine/groups/SafeRingBuffer.hpp"
#include "engine/groups/UndirectedGraph.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace
{

using Ring = SafeRingBuffer<short, 8000ul>;

// Counts up by one from the given start, so a sample's value tells its place in the sequence. The
// tests stay within short: the longest run, 8500 from -20000, ends at -11501.
std::vector<short> ramp(short from, size_t n)
{
    std::vector<short> out(n);
    std::iota(out.begin(), out.end(), from);
    return out;
}

// Brings a ring to holding `held` samples with its read index at `readAt`
// (the values held are readAt-based, so what comes out names where it was).
void fillTo(Ring& ring, size_t readAt, size_t held)
{
    // Putting and then taking the same number of samples moves both indices forward and leaves the
    // ring empty. That only works for readAt up to the capacity of 8000, which is also the size of
    // the sink.
    std::vector<short> sink(8000);
    const auto skip = ramp(0, readAt);
    ring.put(skip.data(), skip.size());
    ASSERT_TRUE(ring.take(sink.data(), readAt));
    // Held sample i has the value 1000 + i whatever readAt is, and the expected output relies on
    // this.
    const auto values = ramp(static_cast<short>(1000), held);
    ring.put(values.data(), values.size());
}

} // namespace

// One row of the put table: the ring's state before a put, the size of the put, and what must be
// left afterwards.
struct RingCase
{
    const char* name;
    size_t readAt;  // read index before the put
    size_t held;    // samples held before the put
    size_t put;     // samples put
    size_t count;   // expected count after
    size_t dropped; // of the held samples
};

TEST(SafeRingBufferTest, PutDropsTheOldestAndWrapsAsATable)
{
    // In each row dropped is what exceeds the capacity, counting at most 8000 of the put: 7990
    // held and 20 put give 8010, so 10 go; 50 held and 8500 put give 8050, so all 50 go.
    const RingCase cases[] = {
        {"7990 held, 20 more: the 10 oldest go, ring full", 0, 7990, 20, 8000, 10},
        {"exactly the free room", 0, 7990, 10, 8000, 0},
        {"empty ring, put wraps past the end", 7995, 0, 10, 10, 0},
        {"held data straddles the end, overflow wraps the read index", 7000, 7990, 20, 8000, 10},
        {"full ring, one more", 3, 8000, 1, 8000, 1},
        {"put of exactly the capacity into a half ring", 4000, 4000, 8000, 8000, 4000},
        {"oversized put keeps only its newest 8000", 100, 50, 8500, 8000, 50},
        {"empty put", 10, 5, 0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring;
        fillTo(ring, c.readAt, c.held);
        // Incoming samples are negative and held ones start at 1000, so the two can't be confused
        // in the output.
        const auto incoming = ramp(static_cast<short>(-20000), c.put);
        ring.put(incoming.data(), incoming.size());
        EXPECT_EQ(ring.count(), c.count);
        // An oversized put moves the write index by 8000, not by its full length: from 150, a put
        // of 8500 ends at 150 again.
        EXPECT_EQ(ring.writeIndex(), (c.readAt + c.held + std::min<size_t>(c.put, 8000)) % 8000);
        // In a full ring both indices are equal, just as in an empty one, so the count is what
        // tells them apart.
        EXPECT_EQ((ring.readIndex() + ring.count()) % 8000, ring.writeIndex());

        // What comes out: the surviving held samples, then the newest of the
        // put, oldest first.
        std::vector<short> expected;
        for (size_t i = c.dropped; i < c.held; ++i)
            expected.push_back(static_cast<short>(1000 + i));
        const size_t keep = std::min<size_t>(c.put, 8000);
        // For the put of 8500 this starts at index 500, so the first 500 incoming samples must
        // never come out.
        for (size_t i = c.put - keep; i < c.put; ++i)
            expected.push_back(incoming[i]);
        std::vector<short> out(ring.count());
        ASSERT_TRUE(ring.take(out.data(), out.size()));
        EXPECT_EQ(out, expected);
        EXPECT_EQ(ring.count(), 0u);
    }
}

TEST(SafeRingBufferTest, TakeRefusesMoreThanHeldAndResetEmpties)
{
    Ring ring;
    const auto values = ramp(1, 30);
    ring.put(values.data(), values.size());
    // The filler 7 differs from the ring's first sample, 1, so a refused take that still wrote to
    // the buffer would show.
    std::vector<short> out(40, 7);
    EXPECT_FALSE(ring.take(out.data(), 31));
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(ring.count(), 30u);
    // The write index stands at 30 here, so the zeros below show that reset rewinds the indices as
    // well as dropping the samples.
    ring.reset();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.readIndex(), 0u);
    EXPECT_EQ(ring.writeIndex(), 0u);
}

// The caller owns the releasing flag and passes it to each call, which gives hysteresis: 320
// samples held yield nothing while the flag is false, but a frame once release has begun at 480.
TEST(SafeRingBufferTest, ReleasingStartsAtThreeFramesAndStopsBelowOne)
{
    Ring ring;
    const auto frame = ramp(0, 160);
    std::vector<short> out(160);
    bool releasing = false;
    ring.put(frame.data(), 160);
    ring.put(frame.data(), 160);
    EXPECT_EQ(ring.takeWhenReleasing(out.data(), 160, 480, releasing), 0u);
    EXPECT_FALSE(releasing);
    ring.put(frame.data(), 160);
    // Three frames: release them one per call, then hold again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ring.takeWhenReleasing(out.data(), 160, 480, releasing), 160u) << i;
    // The ring is empty now, less than one frame, so this call returns nothing and clears the
    // flag.
    EXPECT_EQ(ring.takeWhenReleasing(out.data(), 160, 480, releasing), 0u);
    EXPECT_FALSE(releasing);
    // An end asks for one frame only.
    ring.put(frame.data(), 160);
    // The flag is false again, so it is the start threshold of 160 instead of 480 that lets this
    // single frame out.
    EXPECT_EQ(ring.takeWhenReleasing(out.data(), 160, 160, releasing), 160u);
}

TEST(UndirectedGraphTest, CyclesAsATable)
{
    struct Case
    {
        const char* name;
        size_t vertices;
        std::vector<std::pair<size_t, size_t>> edges;
        bool cyclic;
    };
    // Parallel edges count as a cycle, so a search may not simply ignore every edge back to the
    // vertex it came from. The cycle in the second component shows that starting from vertex 0
    // alone is not enough.
    const Case cases[] = {
        {"no vertices", 0, {}, false},
        {"isolated vertices", 3, {}, false},
        {"a path", 4, {{0, 1}, {1, 2}, {2, 3}}, false},
        {"a star", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, false},
        {"a triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
        {"a self-edge", 2, {{1, 1}}, true},
        {"the same edge twice", 2, {{0, 1}, {1, 0}}, true},
        {"a cycle in a second component", 6, {{0, 1}, {2, 3}, {3, 4}, {4, 2}}, true},
        {"a forest", 6, {{0, 1}, {2, 3}, {3, 4}, {5, 2}}, false},
        {"an edge out of range is ignored", 2, {{0, 1}, {1, 7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UndirectedGraph graph;
        graph.init(c.vertices);
        for (auto [a, b] : c.edges)
            graph.addEdge(a, b);
        EXPECT_EQ(graph.isCyclic(), c.cyclic);
        // The same graph object is initialised again with the same vertex count, so a cyclic row
        // fails here if old edges survive.
        graph.init(c.vertices);
        EXPECT_FALSE(graph.isCyclic()) << "init drops the edges";
    }
}

namespace
{

ConfigurationObjects::Bridge bridge(const std::string& id, std::vector<std::string> groups)
{
    ConfigurationObjects::Bridge b;
    b.id = id;
    b.name = id + " name";
    b.groups = std::move(groups);
    return b;
}

} // namespace

TEST(BridgeLoopCheckTest, NewBridgesAsATable)
{
    // The table stores pointers to these three, so they must outlive it.
    const auto ab = bridge("ab", {"A", "B"});
    const auto bc = bridge("bc", {"B", "C"});
    const auto cde = bridge("cde", {"C", "D", "E"});
    struct Case
    {
        const char* name;
        std::vector<const ConfigurationObjects::Bridge*> existing;
        ConfigurationObjects::Bridge candidate;
        int32_t status;
    };
    // Groups are the vertices. A bridge of three or more groups has to count as a star, not as all
    // pairs: as pairs, cde alone would be a triangle and joining it through {B,C} could not give
    // 0. {X,A,C,E} fails because C and E are already connected through cde.
    const Case cases[] = {
        {"{A,C} closes A-B-C", {&ab, &bc}, bridge("ac", {"A", "C"}), -9},
        {"{C,D} extends the chain", {&ab, &bc}, bridge("cd", {"C", "D"}), 0},
        {"a second bridge over the same two groups", {&ab}, bridge("ab2", {"A", "B"}), -9},
        {"the same two groups in the other order", {&ab}, bridge("ba", {"B", "A"}), -9},
        {"a bridge naming one group twice is a self-edge", {}, bridge("aa", {"A", "A"}), -9},
        {"the first bridge", {}, bridge("ab", {"A", "B"}), 0},
        {"a star joining two chains", {&ab, &cde}, bridge("bc", {"B", "C"}), 0},
        {"a star that reaches one chain twice", {&ab, &cde}, bridge("x", {"X", "A", "C", "E"}), -9},
        {"ids are compared exactly", {&ab}, bridge("ab-lower", {"a", "b"}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        EXPECT_EQ(Bridge::closesLoop(c.existing, c.candidate), c.status != 0);
        EXPECT_EQ(Bridge::checkForLoop(c.existing, c.candidate), c.status);
        // The count covers both calls above, so a rejected candidate is logged once in total. A
        // logger per row keeps earlier rows out of it.
        EXPECT_EQ(log.count(ILogger::Level::error, "Bridge", "createBridge/local loop detected"),
                  c.status != 0 ? 1u : 0u);
    }
}

// The second definition shares no group with the first and is shorter, so merged or leftover
// groups would show. The code is set to 5 before each call to prove that configure writes the 0
// itself.
TEST(BridgeTest, ConfigureReplacesTheWholeDefinition)
{
    auto* live = new Bridge();
    // The bridge is reference counted: the test takes one reference here and gives it up with
    // release at the end instead of deleting the object.
    live->addRef();
    EXPECT_TRUE(live->configuration().enabled);
    EXPECT_TRUE(live->configuration().active);
    int32_t code = 5;
    auto first = bridge("b1", {"A", "B", "C"});
    EXPECT_TRUE(live->configure(first, code));
    EXPECT_EQ(code, 0);
    auto second = bridge("b1", {"D", "E"});
    second.enabled = false;
    code = 5;
    EXPECT_TRUE(live->configure(second, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(live->groupIds(), (std::vector<std::string>{"D", "E"}));
    EXPECT_FALSE(live->configuration().enabled);
    EXPECT_EQ(live->id(), "b1");
    live->release();
}
