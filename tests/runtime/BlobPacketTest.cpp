/*
 * Checks how a packet owns, reuses and frees its payload, and how the scratch buffer for a cipher
 * is sized before a transform. Owned storage may grow or be kept, while attached storage belongs
 * to the caller and is neither overwritten nor replaced by a larger block. The transform tests
 * stay on the refusal paths, where payload and scratch must come out unchanged.
 */
#include "runtime/BlobPacket.hpp"
#include "runtime/PooledPacket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Builds the text from the reported size, so a wrong length fails the comparison even when the
// bytes are right.
std::string payloadText(BlobPacket& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

TEST(BlobPacketTest, ConstructAndAssign)
{
    BlobPacket empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);

    BlobPacket packet("blob body", 9);
    EXPECT_EQ(payloadText(packet), "blob body");
    EXPECT_EQ(packet.payload().capacity(), 10u) << "length + 1";

    packet.assign("other", 5);
    EXPECT_EQ(payloadText(packet), "other");
    // "other" needs 5 + 1 = 6 elements and the storage holds 10, so the block is kept and counted
    // as one reuse.
    EXPECT_EQ(packet.payload().reuseCount(), 1u);

    packet.assign(nullptr, 100);
    EXPECT_EQ(packet.data(), nullptr) << "a null source frees rather than reserves";
    EXPECT_EQ(packet.payload().capacity(), 0u);

    packet.assign("again", 5);
    packet.assign("ignored", 0);
    EXPECT_EQ(packet.data(), nullptr) << "a length of 0 frees as well";
}

TEST(BlobPacketTest, AssignOnLentStorage)
{
    // Declared before the packet, so the lent bytes outlive the payload that points at them.
    uint8_t lent[] = {'l', 'e', 'n', 't'};
    BlobPacket packet;
    packet.payload().attach(lent, sizeof(lent));
    packet.assign("replace", 7);
    EXPECT_EQ(payloadText(packet), "lent") << "lent contents are fixed";
    packet.assign(nullptr, 0);
    EXPECT_FALSE(packet.payload().attached()) << "the free form lets go of lent storage";
    EXPECT_EQ(lent[0], 'l');
    packet.assign("own", 3);
    EXPECT_EQ(payloadText(packet), "own");
}

TEST(BlobPacketTest, TransformWithoutATransformerLeavesThePayload)
{
    BlobPacket packet("clear", 5);
    SmartBuffer<unsigned char> scratch;
    EXPECT_FALSE(packet.transform(nullptr, scratch));
    EXPECT_EQ(payloadText(packet), "clear");
    EXPECT_EQ(scratch.capacity(), 0u) << "nothing is prepared for a call that cannot run";
}

TEST(BlobPacketTest, CipherScratchGrowsOrRefuses)
{
    struct Case
    {
        const char* name;
        bool attached;
        uint64_t scratchCapacity; // 0 = no storage
        uint64_t input;
        bool ready;
        uint64_t capacityAfter;
    };
    // The scratch must hold the input plus 32, and growing reserves one more: for 100 bytes, 132
    // is enough, while 131 grows to 133. In the last case adding 32 would wrap round to 23 and
    // look like a small request, so it has to be refused before any storage is taken.
    const Case cases[] = {
        {"empty owned scratch grows to input + 33", false, 0, 100, true, 133},
        {"owned scratch one short grows", false, 131, 100, true, 133},
        {"owned scratch exactly big enough is kept", false, 132, 100, true, 132},
        {"empty input still needs the margin", false, 0, 0, true, 33},
        {"attached scratch one short is refused", true, 131, 100, false, 131},
        {"attached scratch big enough is used", true, 132, 100, true, 132},
        {"input too large to describe is refused", false, 0, UINT64_MAX - 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> lent(c.scratchCapacity, 0x5A);
        SmartBuffer<unsigned char> scratch;
        if (c.attached) {
            scratch.attach(lent.data(), lent.size());
        } else if (c.scratchCapacity > 0) {
            // Reserving n gives a capacity of n + 1, so one less is asked for to land exactly on
            // the case's capacity.
            scratch.reserve(c.scratchCapacity - 1);
        }
        EXPECT_EQ(prepareCipherScratch(scratch, c.input), c.ready);
        EXPECT_EQ(scratch.capacity(), c.capacityAfter);
        // A refusal must leave lent storage attached, not swap it for an owned block.
        EXPECT_EQ(scratch.attached(), c.attached);
    }
}

TEST(BlobPacketTest, TransformRefusesAnAttachedScratchThatIsTooSmall)
{
    // The transformer is never reached on this path, so a stand-in address
    // is enough to get past the null check.
    int standIn = 0;
    auto* transformer = reinterpret_cast<Crypto::Transformer*>(&standIn);
    std::vector<unsigned char> lent(40, 0x5A);
    SmartBuffer<unsigned char> scratch;
    scratch.attach(lent.data(), lent.size());

    // The temporary string is gone after this statement, so the later payload check also relies on
    // the packet having copied its bytes.
    BlobPacket packet(std::string(20, 'p').data(), 20);
    EXPECT_FALSE(packet.transform(transformer, scratch)) << "20 + 32 bytes do not fit in 40 lent bytes";
    EXPECT_EQ(lent, std::vector<unsigned char>(40, 0x5A)) << "nothing written into the lent scratch";
    EXPECT_EQ(payloadText(packet), std::string(20, 'p'));
    EXPECT_EQ(scratch.data(), lent.data());
}

} // namespace
