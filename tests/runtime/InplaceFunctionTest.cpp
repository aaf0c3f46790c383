#include "runtime/InplaceFunction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace
{

using Function = InplaceFunction<int(), 64>;

// Counts its live copies, so a test sees every construction matched by one
// destruction whatever path a move takes.
struct Tracked
{
    explicit Tracked(int* live) : live(live) { ++*live; }
    Tracked(const Tracked& other) : live(other.live) { ++*live; }
    Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
};

// Captures of every size class the byte-wise move copies in (up to 16, up
// to 32, the whole storage), moved through a chain of functions the way a
// queued task moves (construct, move-construct, move-assign), still call
// with what they captured.
TEST(InplaceFunctionTest, PlainCapturesOfEverySizeSurviveMoves)
{
    int a = 7;
    std::array<int, 6> six{1, 2, 3, 4, 5, 6};                // 24 bytes
    std::array<long long, 8> eight{1, 2, 3, 4, 5, 6, 7, 8};  // 64 bytes
    Function small([a] { return a; });
    Function middle([six] { return six[0] + six[5]; });
    Function large([eight] { return static_cast<int>(eight[0] + eight[7]); });
    const std::pair<Function*, int> cases[] = {{&small, 7}, {&middle, 7}, {&large, 9}};
    for (const auto& [function, expected] : cases) {
        Function moved(std::move(*function));
        EXPECT_FALSE(*function);
        Function assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        ASSERT_TRUE(assigned);
        EXPECT_EQ(assigned(), expected);
    }
}

// Captures that own something (inline or, when too large, on the heap) are
// moved by their own constructors and destroyed exactly once, by reset,
// by assignment over them or with the last function holding them.
TEST(InplaceFunctionTest, OwningCapturesAreDestroyedOnce)
{
    int live = 0;
    {
        Function inlineHeld([t = Tracked(&live)] { return 1; });
        std::array<char, 100> padding{};
        Function heapHeld([t = Tracked(&live), padding] { return 2 + padding[0]; });
        EXPECT_EQ(live, 2);
        Function moved(std::move(inlineHeld));
        Function other(std::move(heapHeld));
        EXPECT_EQ(live, 2);
        EXPECT_EQ(moved(), 1);
        EXPECT_EQ(other(), 2);
        moved = std::move(other);
        EXPECT_EQ(live, 1);
        EXPECT_EQ(moved(), 2);
        moved.reset();
        EXPECT_EQ(live, 0);
        auto owned = std::make_unique<std::string>("kept");
        Function unique([p = std::move(owned)] { return static_cast<int>(p->size()); });
        Function last(std::move(unique));
        EXPECT_EQ(last(), 4);
    }
    EXPECT_EQ(live, 0);
}

// The inline storage keeps a pointer's alignment (a small capture then sits
// right behind the call table): a capture that needs more goes to the heap,
// where it still finds its alignment, and survives moves.
TEST(InplaceFunctionTest, OverAlignedCapturesLiveOnTheHeapAligned)
{
    struct alignas(32) Wide
    {
        int value;
    };
    Wide wide{41};
    auto call = [wide] {
        return reinterpret_cast<uintptr_t>(&wide) % alignof(Wide) == 0 ? wide.value + 1 : -1;
    };
    static_assert(!Function::fitsInline<decltype(call)>());
    Function first(std::move(call));
    Function moved(std::move(first));
    Function assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned(), 42);
}

} // namespace
