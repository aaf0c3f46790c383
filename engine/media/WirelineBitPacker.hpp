#pragma once

// Bit-level packing of codec frames into one payload.  Frames whose size is
// not a whole number of bytes (Codec 2's 28-, 52- or 18-bit frames) go onto
// the wire one after the other with no gap: the first bit of the payload is
// the most significant bit of byte 0, every frame's bits follow in order, and
// the last byte is filled with zero bits.  A frame is handed over and read
// back as the codec library lays it out: first bit in the most significant
// bit of its first byte, a last partial byte left-aligned.
//
// Thread safety: none.  A packer or unpacker belongs to one codec object.

#include <cstddef>
#include <cstdint>
#include <memory>

// An owned byte array and its length.
class WirelineBuffer
{
public:
    // Byte masks of the top k bits, k = 1..8 at index k - 1.
    static constexpr uint8_t kTopBits[8] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

    WirelineBuffer() = default;
    virtual ~WirelineBuffer();
    WirelineBuffer(const WirelineBuffer&) = delete;
    WirelineBuffer& operator=(const WirelineBuffer&) = delete;

    // Frees the array; the length becomes 0.
    virtual void release();

    // Length of the array in bytes.
    uint64_t length() const { return _length; }
    const uint8_t* data() const { return _bytes.get(); }

protected:
    uint64_t _length = 0;
    std::unique_ptr<uint8_t[]> _bytes;
};

// Appends bit strings to an array sized once by reserve.  No allocation
// after reserve, so a codec packs every payload into the same array.
class WirelineBitPacker : public WirelineBuffer
{
public:
    // Replaces the array by ceil(bitCount / 8) zeroed bytes with room for
    // exactly bitCount bits; writing starts at the top of byte 0.
    void reserve(uint64_t bitCount);
    // Zeroes the array and starts writing at the top of byte 0 again.
    void clear();
    // Appends bitCount bits of bytes, most significant bit first; a last
    // partial byte gives its top bits.  False, with nothing written, when
    // the bits would not fit what reserve made room for: the array is never
    // written past its end, and a payload is never left half-packed.
    bool pack(const uint8_t* bytes, uint64_t bitCount);
    // Appends the top count (1 to 8) bits of value; false, with nothing
    // written, for another count or when they would not fit.
    bool writeBits(uint8_t value, uint8_t count);
    void release() override;

    // Bits written since the last clear or reserve.
    uint64_t bitsWritten() const { return _bitsWritten; }
    // Bits reserve made room for.
    uint64_t reservedBits() const { return _reservedBits; }
    // Whole bytes the written bits occupy (the last one zero-filled).
    uint64_t bytesUsed() const { return (_bitsWritten + 7) / 8; }

private:
    // Appends without the room check.
    void put(uint8_t value, uint8_t count);
    // Writing starts over at the top of byte 0.
    void rewind();

    uint8_t _bitsFree = 8;       // in the current byte; 8 = untouched
    uint64_t _position = 0;      // the current byte
    uint64_t _bitsWritten = 0;
    uint64_t _reservedBits = 0;
};

// Reads bit strings back from its own copy of a payload.  Reading shifts the
// consumed bits out of the current byte, so its unread bits always sit at the
// top.  Every read checks the bits left first: a payload can never make it
// read past its copy.
class WirelineBitUnpacker : public WirelineBuffer
{
public:
    // Copies the payload (reallocating only when its length differs from the
    // last one) and starts reading at the top of byte 0.  A null payload is
    // taken as empty.
    void attach(const uint8_t* bytes, uint64_t length);
    // Writes the next bitCount bits to output, most significant bit first, a
    // last partial byte left-aligned with zero bits below, and returns true;
    // with fewer bits left, reads nothing and returns false.  output holds
    // ceil(bitCount / 8) bytes.
    bool read(uint8_t* output, uint64_t bitCount);
    // The next count (1 to 8) bits at the top of a byte; 0 and nothing read
    // for another count or when fewer bits are left.
    uint8_t readBits(uint8_t count);
    void release() override;

    uint64_t bitsConsumed() const { return _bitsConsumed; }
    uint64_t bitsLeft() const { return _length * 8 - _bitsConsumed; }

private:
    // Reads without the bounds check.
    uint8_t take(uint8_t count);
    // Reading starts over at the top of byte 0.
    void rewind();

    uint64_t _position = 0;      // the current byte
    uint8_t _bitsUnread = 8;     // in the current byte; 8 = whole byte unread
    uint64_t _bitsConsumed = 0;
};
