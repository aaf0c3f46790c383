#include "secure/BlobPacket.hpp"
#include "crypto/Transformer.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/PooledPacket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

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
            scratch.reserve(c.scratchCapacity - 1);
        }
        EXPECT_EQ(prepareCipherScratch(scratch, c.input), c.ready);
        EXPECT_EQ(scratch.capacity(), c.capacityAfter);
        EXPECT_EQ(scratch.attached(), c.attached);
    }
}

TEST(BlobPacketTest, TransformRefusesAnAttachedScratchThatIsTooSmall)
{
    const uint8_t key[32] = {7};
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key, 256);
    Crypto::Transformer* transformer = encryptor.get();
    std::vector<unsigned char> lent(40, 0x5A);
    SmartBuffer<unsigned char> scratch;
    scratch.attach(lent.data(), lent.size());

    BlobPacket packet(std::string(20, 'p').data(), 20);
    EXPECT_FALSE(packet.transform(transformer, scratch)) << "20 + 32 bytes do not fit in 40 lent bytes";
    EXPECT_EQ(lent, std::vector<unsigned char>(40, 0x5A)) << "nothing written into the lent scratch";
    EXPECT_EQ(payloadText(packet), std::string(20, 'p'));
    EXPECT_EQ(scratch.data(), lent.data());
}

TEST(BlobPacketTest, TransformOfALentPayloadFailsAndLeavesItAsItIs)
{
    // A lent payload cannot be replaced by the ciphertext: success here would
    // send clear bytes on as if sealed (or sealed bytes on as if opened).
    uint8_t key[32] = {3};
    const std::string clear = "lent clear blob";
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        SCOPED_TRACE(cipher);
        auto encryptor = Crypto::newEncryptor(cipher, key, 256);
        std::vector<uint8_t> lent(clear.begin(), clear.end());
        BlobPacket packet;
        packet.payload().attach(lent.data(), lent.size());
        SmartBuffer<unsigned char> scratch;
        EXPECT_FALSE(packet.transform(encryptor.get(), scratch));
        EXPECT_TRUE(packet.payload().attached());
        EXPECT_EQ(packet.data(), lent.data());
        EXPECT_EQ(payloadText(packet), clear);
        EXPECT_EQ(std::string(lent.begin(), lent.end()), clear) << "the lender's bytes are untouched";
    }
}

TEST(BlobPacketTest, ReturnsThroughItsPool)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    BlobPacket* packet = pool.get();
    ASSERT_NE(packet, nullptr);
    const char text[] = "first payload";
    packet->assign(text, sizeof(text));
    const uint64_t footprint = packet->footprint();
    EXPECT_EQ(footprint, packet->payload().capacity() + sizeof(BlobPacket));
    packet->releaseToPool();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.pooledBytes, footprint);

    BlobPacket* again = pool.get();
    ASSERT_EQ(again, packet);
    ASSERT_EQ(again->size(), sizeof(text)) << "a reused blob keeps its payload until assigned";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again->data())), "first payload");
    again->releaseToPool();

    // Without a pool the packet deletes itself (LeakSanitizer checks).
    auto* loose = new BlobPacket(text, sizeof(text));
    loose->releaseToPool();
}

TEST(BlobPacketTest, TransformEncryptsAndDecryptsThroughScratch)
{
    // Both ciphers: the payload is replaced by the framed ciphertext, and a
    // decryptor with the same key gives the clear text back.
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const std::string clear = "translated text blob for the group";
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        auto encryptor = Crypto::newEncryptor(cipher, key, 256);
        auto decryptor = Crypto::newDecryptor(cipher, key, 256);
        BlobPacket packet(clear.data(), clear.size());
        SmartBuffer<unsigned char> scratch;
        ASSERT_TRUE(packet.transform(encryptor.get(), scratch)) << cipher;
        EXPECT_NE(payloadText(packet), clear);
        // AES-CBC: 16-byte IV + padded blocks; ChaCha20: 16-byte IV + stream.
        const uint64_t expected = cipher == Crypto::kCipherAes256Cbc ? 16 + (clear.size() / 16 + 1) * 16
                                                                     : 16 + clear.size();
        EXPECT_EQ(packet.size(), expected) << cipher;
        ASSERT_TRUE(packet.transform(decryptor.get(), scratch)) << cipher;
        EXPECT_EQ(payloadText(packet), clear) << cipher;

        // A wrong key fails (AES: bad padding) or gives other bytes (ChaCha20
        // has no check); a damaged AES packet leaves the payload unchanged.
        ASSERT_TRUE(packet.transform(encryptor.get(), scratch));
        const std::string sealed = payloadText(packet);
        uint8_t otherKey[32] = {1};
        auto wrong = Crypto::newDecryptor(cipher, otherKey, 256);
        if (cipher == Crypto::kCipherAes256Cbc) {
            BlobPacket truncated(sealed.data(), 20);
            EXPECT_FALSE(truncated.transform(decryptor.get(), scratch)) << "shorter than IV + one block";
            EXPECT_EQ(payloadText(truncated), sealed.substr(0, 20));
        }
        if (packet.transform(wrong.get(), scratch)) {
            EXPECT_NE(payloadText(packet), clear);
        } else {
            EXPECT_EQ(payloadText(packet), sealed);
        }
    }
}

} // namespace
