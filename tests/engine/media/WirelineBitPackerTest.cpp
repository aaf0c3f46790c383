// The wireline packer and unpacker against a plain list of bits: the cases
// of the format as one table, reads that straddle bytes, and the refusals
// that keep both inside their arrays.
#include "engine/media/WirelineBitPacker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

// A frame of bits bits, as a codec lays it out: left-aligned bytes.
std::vector<uint8_t> patternFrame(uint32_t bits, uint32_t seed)
{
    std::vector<uint8_t> frame((bits + 7) / 8);
    std::mt19937 rng(seed);
    for (auto& b : frame) {
        b = static_cast<uint8_t>(rng());
    }
    if (bits % 8 != 0) {
        // The unused low bits are noise too: the packer must ignore them.
        frame.back() = static_cast<uint8_t>(frame.back() | ~WirelineBuffer::kTopBits[bits % 8 - 1]);
    }
    return frame;
}

// The reference: one bool per bit.
void appendBits(std::vector<bool>& bits, const std::vector<uint8_t>& frame, uint32_t count)
{
    for (uint32_t k = 0; k < count; ++k) {
        bits.push_back(((frame[k / 8] >> (7 - k % 8)) & 1) != 0);
    }
}

std::vector<uint8_t> toBytes(const std::vector<bool>& bits)
{
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t k = 0; k < bits.size(); ++k) {
        if (bits[k]) {
            bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] | (0x80 >> (k % 8)));
        }
    }
    return bytes;
}

// A frame as it reads back: its bits, the rest of the last byte zero.
std::vector<uint8_t> cleaned(std::vector<uint8_t> frame, uint32_t bits)
{
    if (bits % 8 != 0) {
        frame.back() = static_cast<uint8_t>(frame.back() & WirelineBuffer::kTopBits[bits % 8 - 1]);
    }
    return frame;
}

TEST(WirelineBitPackerTest, FormatTable)
{
    struct Case
    {
        uint32_t bitsPerFrame;
        uint32_t frames;
        size_t packedBytes;
        size_t unpackBytes;     // payload length handed to the unpacker
        uint32_t framesRead;    // whole frames it yields
        uint64_t bitsLeftOver;
    };
    const Case cases[] = {
        {28, 4, 14, 14, 4, 0},   // 700C: 112 bits in 14 bytes
        {52, 4, 26, 26, 4, 0},   // 1300: 208 bits, exactly 26 bytes, no padding
        {18, 4, 9, 9, 4, 0},     // 450: 72 bits
        {18, 4, 9, 10, 4, 8},    // a tenth byte is 8 bits short of a fifth frame
        {64, 4, 32, 32, 4, 0},   // 3200: whole bytes
        {48, 3, 18, 18, 3, 0},
        {56, 4, 28, 27, 3, 48},  // a byte short: the last frame is not there
        {1, 13, 2, 2, 16, 0},    // the fill reads as three more 1-bit frames
        {7, 9, 8, 8, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitsPerFrame) + " bits x " + std::to_string(c.frames));
        WirelineBitPacker packer;
        packer.reserve(uint64_t{c.bitsPerFrame} * c.frames);
        ASSERT_EQ(packer.length(), c.packedBytes);
        std::vector<std::vector<uint8_t>> frames;
        std::vector<bool> reference;
        for (uint32_t f = 0; f < c.frames; ++f) {
            frames.push_back(patternFrame(c.bitsPerFrame, f + 1));
            appendBits(reference, frames.back(), c.bitsPerFrame);
            ASSERT_TRUE(packer.pack(frames.back().data(), c.bitsPerFrame));
        }
        EXPECT_EQ(packer.bytesUsed(), c.packedBytes);
        const std::vector<uint8_t> packed(packer.data(), packer.data() + packer.length());
        EXPECT_EQ(packed, toBytes(reference));

        std::vector<uint8_t> payload = packed;
        payload.resize(c.unpackBytes, 0);
        WirelineBitUnpacker unpacker;
        unpacker.attach(payload.data(), payload.size());
        std::vector<uint8_t> out((c.bitsPerFrame + 7) / 8);
        uint32_t read = 0;
        while (unpacker.read(out.data(), c.bitsPerFrame)) {
            // Past the packed frames only the zero fill is left.
            const std::vector<uint8_t> expected =
                read < frames.size() ? cleaned(frames[read], c.bitsPerFrame) : std::vector<uint8_t>(out.size(), 0);
            EXPECT_EQ(out, expected) << "frame " << read;
            ++read;
        }
        EXPECT_EQ(read, c.framesRead);
        EXPECT_EQ(unpacker.bitsLeft(), c.bitsLeftOver);
    }

    // 28-bit frames: the second one begins in the low half of byte 3.
    const std::vector<uint8_t> first = {0x12, 0x34, 0x56, 0x70};
    const std::vector<uint8_t> second = {0x9A, 0xBC, 0xDE, 0xF0};
    WirelineBitPacker packer;
    packer.reserve(56);
    ASSERT_TRUE(packer.pack(first.data(), 28));
    ASSERT_TRUE(packer.pack(second.data(), 28));
    const std::vector<uint8_t> packed(packer.data(), packer.data() + packer.length());
    EXPECT_EQ(packed, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x79, 0xAB, 0xCD, 0xEF}));
}

TEST(WirelineBitPackerTest, ReadsThatStraddleBytes)
{
    const uint8_t payload[] = {0xA5, 0x3C, 0xF0};
    WirelineBitUnpacker unpacker;
    unpacker.attach(payload, sizeof payload);
    EXPECT_EQ(unpacker.readBits(3), 0xA0);  // 101
    // 8 bits from mid-byte: the low part of 0xA5 then the top of 0x3C.
    EXPECT_EQ(unpacker.readBits(8), 0x29);  // 00101 001
    EXPECT_EQ(unpacker.bitsConsumed(), 11u);
    uint8_t out[2] = {0xFF, 0xFF};
    ASSERT_TRUE(unpacker.read(out, 9));     // 11100 1111
    EXPECT_EQ(out[0], 0xE7);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(unpacker.bitsLeft(), 4u);
    // Too few left: nothing read, nothing written.
    out[0] = 0x11;
    EXPECT_FALSE(unpacker.read(out, 5));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(unpacker.readBits(5), 0);
    EXPECT_EQ(unpacker.bitsLeft(), 4u);
    EXPECT_EQ(unpacker.readBits(4), 0x00);
    EXPECT_EQ(unpacker.bitsLeft(), 0u);
    EXPECT_FALSE(unpacker.read(out, 1));
    EXPECT_TRUE(unpacker.read(out, 0));

    // Packing bit by bit builds the same bytes as packing whole strings.
    WirelineBitPacker packer;
    packer.reserve(24);
    ASSERT_TRUE(packer.writeBits(0xA0, 3));
    ASSERT_TRUE(packer.writeBits(0x29, 8));
    ASSERT_TRUE(packer.writeBits(0xE7, 8));
    ASSERT_TRUE(packer.writeBits(0x80, 1));
    ASSERT_TRUE(packer.writeBits(0x00, 4));
    EXPECT_EQ(std::vector<uint8_t>(packer.data(), packer.data() + 3), (std::vector<uint8_t>{0xA5, 0x3C, 0xF0}));

    // Attaching again starts over on a fresh copy, and reading never
    // changed the caller's bytes.
    unpacker.attach(payload, sizeof payload);
    EXPECT_EQ(unpacker.readBits(8), 0xA5);
    EXPECT_EQ(payload[0], 0xA5);
    unpacker.attach(nullptr, 5);
    EXPECT_EQ(unpacker.length(), 0u);
    EXPECT_FALSE(unpacker.read(out, 1));
}

TEST(WirelineBitPackerTest, PacksBeyondTheReservedBitsAreRefusedWritingNothing)
{
    const std::vector<uint8_t> frame = patternFrame(28, 7);
    WirelineBitPacker packer;
    packer.reserve(4 * 28);
    for (int f = 0; f < 4; ++f) {
        ASSERT_TRUE(packer.pack(frame.data(), 28));
    }
    const std::vector<uint8_t> full(packer.data(), packer.data() + packer.length());
    // Bits reserve made room for, not bytes: the last byte's free half is
    // not there to write either.
    EXPECT_FALSE(packer.pack(frame.data(), 28));
    EXPECT_FALSE(packer.pack(frame.data(), 1));
    EXPECT_FALSE(packer.writeBits(0xFF, 1));
    EXPECT_EQ(std::vector<uint8_t>(packer.data(), packer.data() + packer.length()), full);
    EXPECT_EQ(packer.bitsWritten(), 112u);

    // A string longer than what is left goes in whole or not at all.
    const std::vector<uint8_t> longer = patternFrame(112, 9);
    packer.clear();
    EXPECT_TRUE(std::all_of(packer.data(), packer.data() + packer.length(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(packer.pack(longer.data(), 100));
    EXPECT_FALSE(packer.pack(longer.data(), 13));
    EXPECT_EQ(packer.bitsWritten(), 100u);
    EXPECT_TRUE(packer.pack(longer.data(), 12));
    EXPECT_FALSE(packer.writeBits(0xFF, 0));
    EXPECT_FALSE(packer.writeBits(0xFF, 9));

    // Nothing reserved, nothing packed; release forgets the room.
    WirelineBitPacker empty;
    EXPECT_FALSE(empty.pack(frame.data(), 1));
    EXPECT_TRUE(empty.pack(frame.data(), 0));
    packer.release();
    EXPECT_EQ(packer.length(), 0u);
    EXPECT_EQ(packer.reservedBits(), 0u);
    EXPECT_FALSE(packer.pack(frame.data(), 1));
}

TEST(WirelineBitPackerTest, RandomStringsRoundTripAtEveryAlignment)
{
    std::mt19937 rng(38);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<uint8_t>> strings;
        std::vector<uint32_t> lengths;
        std::vector<bool> reference;
        uint64_t total = 0;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const uint32_t bits = rng() % 80;
            lengths.push_back(bits);
            strings.push_back(patternFrame(bits == 0 ? 1 : bits, rng()));
            appendBits(reference, strings.back(), bits);
            total += bits;
        }
        WirelineBitPacker packer;
        packer.reserve(total);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(packer.pack(strings[i].data(), lengths[i]));
        }
        ASSERT_EQ(std::vector<uint8_t>(packer.data(), packer.data() + packer.length()), toBytes(reference));
        WirelineBitUnpacker unpacker;
        unpacker.attach(packer.data(), packer.length());
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> out(strings[i].size() + 1, 0xEE);
            ASSERT_TRUE(unpacker.read(out.data(), lengths[i]));
            const size_t used = (lengths[i] + 7) / 8;
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used)),
                      cleaned(std::vector<uint8_t>(strings[i].begin(), strings[i].begin() + static_cast<std::ptrdiff_t>(used)),
                              lengths[i]));
            EXPECT_EQ(out[used], 0xEE) << "read wrote past its string";
        }
        EXPECT_LT(unpacker.bitsLeft(), 8u);
    }
}

} // namespace
