/*
 * Packs bit runs of any length back to back into a byte buffer, and takes them out again in the
 * same order. Bits run from the top of each byte down, and a run shorter than a byte sits at the
 * top of its byte on both sides. Each class keeps a byte position, the bits open in that byte and
 * a running total. Range checks sit in the public calls, so put and take rely on them having
 * passed. The packer needs zeroed bytes ahead of its cursor, which reserve and clear provide.
 */
#include "engine/media/WirelineBitPacker.hpp"

#include <cstring>

WirelineBuffer::~WirelineBuffer() = default;

// The length drops with the buffer because clear and attach go by it to tell whether there are
// bytes to touch.
void WirelineBuffer::release()
{
    _bytes.reset();
    _length = 0;
}

// Rounds up to whole bytes: 12 bits take 2 bytes, and the last 4 bits stay zero as padding. The
// limit for writes remains 12, not 16.
void WirelineBitPacker::reserve(uint64_t bitCount)
{
    _length = (bitCount + 7) / 8;
    _bytes = _length > 0 ? std::make_unique<uint8_t[]>(_length) : nullptr;  // value-initialised: zeroed
    _reservedBits = bitCount;
    rewind();
}

// Moves the cursor but leaves the bytes, so clear zeroes them first: put merges with OR, and old
// bits would show through.
void WirelineBitPacker::rewind()
{
    _position = 0;
    _bitsFree = 8;
    _bitsWritten = 0;
}

void WirelineBitPacker::clear()
{
    if (_length > 0) {
        std::memset(_bytes.get(), 0, _length);
    }
    rewind();
}

void WirelineBitPacker::release()
{
    WirelineBuffer::release();
    // With nothing reserved and nothing written, any later write of at least one bit is refused
    // before it reaches the missing buffer.
    _reservedBits = 0;
    rewind();
}

// Needs count from 1 to 8 and room for it. With 3 bits already in the byte as 0xA0, putting 6 bits
// of 0xFF masks them to 0xFC, merges 0x1F to make 0xBF, and spills 1 bit as 0x80 into the next
// byte, leaving 7 free.
void WirelineBitPacker::put(uint8_t value, uint8_t count)
{
    const auto bits = static_cast<uint8_t>(value & kTopBits[count - 1]);
    _bytes[_position] = static_cast<uint8_t>(_bytes[_position] | (bits >> (8 - _bitsFree)));
    if (count < _bitsFree) {
        _bitsFree = static_cast<uint8_t>(_bitsFree - count);
    } else {
        const auto spill = static_cast<uint8_t>(count - _bitsFree);
        // After the last reserved byte fills exactly, this points one past the end. Nothing is
        // stored there, since the spill is 0 and the next write finds no room.
        ++_position;
        if (spill > 0) {
            // The byte is untouched since the last clear, so assigning is
            // the same as merging.
            _bytes[_position] = static_cast<uint8_t>(bits << _bitsFree);
        }
        _bitsFree = static_cast<uint8_t>(8 - spill);
    }
    _bitsWritten += count;
}

bool WirelineBitPacker::writeBits(uint8_t value, uint8_t count)
{
    // The subtraction cannot wrap, because no write passes the reserved count.
    if (count < 1 || count > 8 || count > _reservedBits - _bitsWritten) {
        return false;
    }
    put(value, count);
    return true;
}

bool WirelineBitPacker::pack(const uint8_t* bytes, uint64_t bitCount)
{
    // Both checks come before the first store, so a refused call changes nothing. Zero bits
    // succeed even from a null pointer.
    if (bitCount > _reservedBits - _bitsWritten || (bytes == nullptr && bitCount > 0)) {
        return false;
    }
    const uint64_t whole = bitCount / 8;
    const auto rest = static_cast<uint8_t>(bitCount % 8);
    if (_bitsFree == 8) {
        // Byte-aligned: whole bytes go over as they are.
        if (whole > 0) {
            std::memcpy(_bytes.get() + _position, bytes, whole);
            _position += whole;
            _bitsWritten += whole * 8;
        }
    } else {
        // Eight bits go in per round, so the number of free bits stays the same throughout. With 3
        // used, each byte gives 5 bits to the current byte and 3 to the next.
        const auto used = static_cast<uint8_t>(8 - _bitsFree);
        for (uint64_t i = 0; i < whole; ++i) {
            // The byte straddles two: its top part ends the current byte,
            // its low part begins the next (untouched since the clear).
            _bytes[_position] = static_cast<uint8_t>(_bytes[_position] | (bytes[i] >> used));
            ++_position;
            _bytes[_position] = static_cast<uint8_t>(bytes[i] << _bitsFree);
        }
        _bitsWritten += whole * 8;
    }
    if (rest > 0) {
        // The leftover bits are the top ones of the next source byte: 20 bits are 2 whole bytes,
        // then the top 4 of the third.
        put(bytes[whole], rest);
    }
    return true;
}

// Works on a copy because take alters the bytes it reads. The caller's buffer stays unchanged and
// need not outlive the call; an equal length reuses the allocation.
void WirelineBitUnpacker::attach(const uint8_t* bytes, uint64_t length)
{
    if (bytes == nullptr) {
        length = 0;
    }
    if (length != _length || (length > 0 && _bytes == nullptr)) {
        _bytes = length > 0 ? std::make_unique<uint8_t[]>(length) : nullptr;
        _length = length;
    }
    if (length > 0) {
        std::memcpy(_bytes.get(), bytes, length);
    }
    rewind();
}

// Moves the cursor only; bits that take has shifted out come back through a new attach.
void WirelineBitUnpacker::rewind()
{
    _position = 0;
    _bitsUnread = 8;
    _bitsConsumed = 0;
}

void WirelineBitUnpacker::release()
{
    WirelineBuffer::release();
    rewind();
}

// Keeps the unread bits at the top of the current byte. From 0xB6, 0xC0, taking 3 returns 0xA0 and
// leaves 0xB0; taking 8 then joins 0xB0 with 0xC0 >> 5 = 0x06 into 0xB6, with 5 bits left unread.
uint8_t WirelineBitUnpacker::take(uint8_t count)
{
    const uint8_t current = _bytes[_position];
    uint8_t result = 0;
    if (count < _bitsUnread) {
        result = static_cast<uint8_t>(current & kTopBits[count - 1]);
        _bytes[_position] = static_cast<uint8_t>(current << count);
        _bitsUnread = static_cast<uint8_t>(_bitsUnread - count);
    } else {
        // The rest of this byte, then the top of the next one when the count
        // reaches into it.
        const auto need = static_cast<uint8_t>(count - _bitsUnread);
        result = static_cast<uint8_t>(current & kTopBits[_bitsUnread - 1]);
        _bytes[_position] = 0;
        ++_position;
        if (need > 0) {
            const uint8_t next = _bytes[_position];
            // The shifted byte can bring more bits than asked for, so the mask cuts the result to
            // count.
            result = static_cast<uint8_t>((result | (next >> _bitsUnread)) & kTopBits[count - 1]);
            _bytes[_position] = static_cast<uint8_t>(next << need);
        }
        _bitsUnread = static_cast<uint8_t>(8 - need);
    }
    _bitsConsumed += count;
    return result;
}

uint8_t WirelineBitUnpacker::readBits(uint8_t count)
{
    // A refusal returns 0, which zero bits in the data also give, so callers that must tell them
    // apart check bitsLeft first.
    if (count < 1 || count > 8 || count > bitsLeft()) {
        return 0;
    }
    return take(count);
}

bool WirelineBitUnpacker::read(uint8_t* output, uint64_t bitCount)
{
    if (bitCount > bitsLeft() || (output == nullptr && bitCount > 0)) {
        return false;
    }
    const uint64_t whole = bitCount / 8;
    const auto rest = static_cast<uint8_t>(bitCount % 8);
    if (_bitsUnread == 8) {
        // Byte-aligned: whole bytes come over as they are.
        if (whole > 0) {
            std::memcpy(output, _bytes.get() + _position, whole);
            _position += whole;
            _bitsConsumed += whole * 8;
        }
    } else {
        for (uint64_t i = 0; i < whole; ++i) {
            output[i] = take(8);
        }
    }
    if (rest > 0) {
        // The last bits land at the top of their output byte with zeros below, the layout pack
        // expects.
        output[whole] = take(rest);
    }
    return true;
}
