/*
 * Exercises a growable typed buffer through its public calls and checks its contents, its capacity
 * and two counters, one for allocations and one for operations that fitted into the storage
 * already held. Tests build their own buffers, so no state passes from one to the next. Two
 * helpers support the content checks: one produces consecutive byte values, the other copies the
 * elements in use into a vector that can be compared whole. Together the tests cover owned storage
 * that grows, storage lent from outside, sources inside the buffer itself, and sizes too large to
 * allocate.
 */
#include "runtime/SmartBuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

namespace
{

// Copies length() elements, not capacity(), so spare room behind the data stays out of the
// comparison.
std::vector<uint8_t> contents(const SmartBuffer<uint8_t>& buffer)
{
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length());
}

// Consecutive values make a lost or misplaced element visible. The running value is a uint8_t, so
// it wraps to 0 after 255.
std::vector<uint8_t> sequence(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> values(n);
    std::iota(values.begin(), values.end(), first);
    return values;
}

TEST(SmartBufferTest, GrowthRuleAndCounters)
{
    SmartBuffer<uint8_t> buffer;
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);

    auto first = sequence(10);
    buffer.append(first.data(), 10);
    EXPECT_EQ(buffer.capacity(), 11u) << "the first allocation is one more than asked for";
    EXPECT_EQ(buffer.length(), 10u);
    EXPECT_EQ(buffer.allocationCount(), 1u);
    EXPECT_EQ(buffer.reuseCount(), 0u);

    // Ten elements sit in room for 11, so this one fills the block exactly and must count as a
    // reuse.
    const uint8_t eleventh = 10;
    buffer.append(&eleventh, 1);
    EXPECT_EQ(buffer.capacity(), 11u);
    EXPECT_EQ(buffer.reuseCount(), 1u);
    EXPECT_EQ(buffer.allocationCount(), 1u);

    // Now 16 elements are needed and 11 fit. The growth factor applies to the new length of 16,
    // not to the old capacity.
    auto more = sequence(5, 11);
    buffer.append(more.data(), 5);
    EXPECT_EQ(buffer.capacity(), 41u) << "floor(16 * 2.5 + 1)";
    EXPECT_EQ(buffer.length(), 16u);
    EXPECT_EQ(buffer.allocationCount(), 2u);
    EXPECT_EQ(contents(buffer), sequence(16)) << "the elements in use are carried into the new block";
}

TEST(SmartBufferTest, AssignReplacesAndGrowsWithoutCopyingOldContents)
{
    struct Case
    {
        const char* name;
        size_t before;   // elements appended first
        size_t assigned; // elements assigned then
        uint64_t capacity;
        uint64_t allocations;
        uint64_t reuses;
    };
    const Case cases[] = {
        {"empty buffer: n + 1", 0, 8, 9, 1, 0},
        {"fits: storage reused", 20, 21, 21, 1, 1},
        {"grows: floor(n * 2.5 + 1)", 4, 10, 26, 2, 0},
        {"grows odd: floor(7 * 2.5 + 1)", 2, 7, 18, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmartBuffer<uint8_t> buffer;
        // Old values start at 100 and replacements at 1, so a leftover old element would show in
        // the final comparison.
        auto old = sequence(c.before, 100);
        // With a count of 0 this is the free form on an empty buffer. It must not touch the
        // counters, since the first row expects a single allocation, the one made by assign.
        buffer.append(old.empty() ? nullptr : old.data(), c.before);
        auto replacement = sequence(c.assigned, 1);
        buffer.assign(replacement.data(), c.assigned);
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(buffer.allocationCount(), c.allocations);
        EXPECT_EQ(buffer.reuseCount(), c.reuses);
        EXPECT_EQ(contents(buffer), replacement);
    }
}

TEST(SmartBufferTest, NullFormsFreeOrReserve)
{
    SmartBuffer<uint8_t> buffer;
    auto values = sequence(5);
    buffer.reserve(19); // capacity 20
    buffer.append(values.data(), 5);

    buffer.append(nullptr, 8);
    EXPECT_EQ(buffer.capacity(), 20u) << "a reservation that fits changes nothing";
    EXPECT_EQ(contents(buffer), values);

    SmartBuffer<uint8_t> small;
    small.append(values.data(), 3); // capacity 4
    // Growing by reservation uses n + 1 even when storage exists: 8 gives 9, where the factor of
    // 2.5 would have given 21.
    small.append(nullptr, 8);
    EXPECT_EQ(small.capacity(), 9u);
    EXPECT_EQ(small.length(), 0u) << "a growing reservation drops the contents";

    // The non-null pointer is what separates this no-op from the free form below, which has the
    // same count.
    small.append(values.data(), 0);
    EXPECT_EQ(small.capacity(), 9u) << "elements with a count of 0 do nothing";

    small.append(nullptr, 0);
    EXPECT_EQ(small.data(), nullptr) << "the free form releases the storage";
    EXPECT_EQ(small.capacity(), 0u);
    EXPECT_EQ(small.length(), 0u);
}

TEST(SmartBufferTest, AttachedStorageIsBorrowedAndFixed)
{
    // The lender's storage: if the buffer ever freed it, AddressSanitizer
    // would report a mismatched or double free when the vector goes.
    std::vector<int16_t> lent = {1, 2, 3, 4, 5, 6};
    {
        SmartBuffer<int16_t> buffer;
        const int16_t owned[] = {9, 9};
        buffer.append(owned, 2); // freed by attach: LeakSanitizer checks
        buffer.attach(lent.data(), lent.size());
        EXPECT_TRUE(buffer.attached());
        EXPECT_EQ(buffer.length(), 6u);
        EXPECT_EQ(buffer.capacity(), 6u);

        const int16_t extra[] = {7, 8, 9, 10, 11, 12, 13, 14};
        buffer.append(extra, 8);
        // Two elements would fit into the lent six, yet assign is refused too: attached storage is
        // fixed in content as well as in size.
        buffer.assign(extra, 2);
        buffer.reserve(100);
        buffer.append(nullptr, 0);
        buffer.clear();
        buffer.setLength(1);
        EXPECT_EQ(buffer.consume(3), 0u);
        EXPECT_TRUE(buffer.attached());
        EXPECT_EQ(buffer.data(), lent.data());
        EXPECT_EQ(buffer.length(), 6u);
        // The one allocation is the append made before attach; none of the refused calls added
        // another.
        EXPECT_EQ(buffer.allocationCount(), 1u);
    }
    EXPECT_EQ(lent, (std::vector<int16_t>{1, 2, 3, 4, 5, 6})) << "destroying the buffer leaves lent storage alone";

    SmartBuffer<int16_t> buffer;
    buffer.attach(lent.data(), lent.size());
    // freeStorage is the call that lets go of lent storage; the null append with a count of 0
    // above left the buffer attached.
    buffer.freeStorage();
    EXPECT_FALSE(buffer.attached());
    EXPECT_EQ(buffer.data(), nullptr);
    const int16_t after[] = {42};
    buffer.append(after, 1);
    EXPECT_EQ(buffer.capacity(), 2u) << "after letting go the buffer allocates its own storage";
    EXPECT_EQ(lent[0], 1);
}

TEST(SmartBufferTest, AppendingItsOwnStorageCopiesBeforeFreeing)
{
    // Growth path: the source is the block that is about to be replaced.
    SmartBuffer<uint8_t> buffer;
    auto values = sequence(10);
    buffer.append(values.data(), 10); // capacity 11
    // 20 elements do not fit into 11, so the growth rule asks for a block of 51, which leaves room
    // for the next append.
    buffer.append(buffer.data(), buffer.length());
    EXPECT_EQ(buffer.allocationCount(), 2u);
    auto doubled = values;
    doubled.insert(doubled.end(), values.begin(), values.end());
    EXPECT_EQ(contents(buffer), doubled);

    // Fitting path: source and destination lie in the same block.
    buffer.append(buffer.data() + 2, 4);
    EXPECT_EQ(buffer.reuseCount(), 1u);
    EXPECT_EQ(buffer.length(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.data() + 20, buffer.data() + 24), (std::vector<uint8_t>{2, 3, 4, 5}));

    // Assign of a part of its own contents.
    buffer.assign(buffer.data() + 3, 5);
    // Source elements 3 to 7 overlap destination elements 0 to 4, so this holds only if the copy
    // tolerates overlap.
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{3, 4, 5, 6, 7}));
}

TEST(SmartBufferTest, ConsumeMovesTheRestToTheFront)
{
    SmartBuffer<float> buffer;
    const float values[] = {1, 2, 3, 4, 5};
    buffer.append(values, 5);
    // The return value is the number taken. The remaining 3, 4, 5 slide down, so data() again
    // points at the first unconsumed element.
    EXPECT_EQ(buffer.consume(2), 2u);
    ASSERT_EQ(buffer.length(), 3u);
    EXPECT_EQ(buffer.data()[0], 3.0f);
    EXPECT_EQ(buffer.data()[2], 5.0f);
    EXPECT_EQ(buffer.consume(10), 3u) << "consuming more than is there takes what is there";
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 6u) << "the storage stays";
}

TEST(SmartBufferTest, SetLengthIsCappedAtTheCapacity)
{
    SmartBuffer<uint8_t> buffer;
    // Reserving 7 gives a capacity of 8 by the n + 1 rule, which is why the cap below is 8.
    buffer.reserve(7);
    buffer.setLength(5);
    EXPECT_EQ(buffer.length(), 5u);
    buffer.setLength(100);
    EXPECT_EQ(buffer.length(), 8u);
}

TEST(SmartBufferTest, ImpossibleSizesThrowAndLeaveTheBufferAsItWas)
{
    SmartBuffer<uint8_t> buffer;
    // Only four bytes stand behind this pointer, so the huge append must throw before it reads
    // from the source.
    auto values = sequence(4);
    buffer.append(values.data(), 4);
    // Sizes whose n + 1 or growth arithmetic would wrap around.
    EXPECT_THROW(buffer.append(values.data(), UINT64_MAX), std::bad_alloc);
    EXPECT_THROW(buffer.reserve(UINT64_MAX), std::bad_alloc);
    // Here n + 1 still fits into 64 bits, as UINT64_MAX, and the call must fail in the same way.
    EXPECT_THROW(buffer.append(nullptr, UINT64_MAX - 1), std::bad_alloc);
    EXPECT_EQ(contents(buffer), values);
    EXPECT_EQ(buffer.allocationCount(), 1u);
}

} // namespace
