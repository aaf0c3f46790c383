#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A forward-only reader over bytes that came from outside the process (a
// datagram, a file).  Every read checks offset + need <= size first; a read
// that does not fit returns false, reads nothing and leaves the offset where
// it was, so a parser can refuse the input without ever touching a byte past
// its end.  Multi-byte values are read in network byte order.
//
// Thread safety: none; a reader belongs to the parse that created it.  The
// bytes are lent to the reader and must outlive it.
class ByteReader
{
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : _bytes(bytes) {}

    size_t offset() const { return _offset; }
    size_t size() const { return _bytes.size(); }
    size_t remaining() const { return _bytes.size() - _offset; }

    // True when n more bytes can be read.  Written so that a huge n cannot
    // wrap the comparison.
    bool canRead(size_t n) const { return n <= remaining(); }

    bool readU8(uint8_t& out)
    {
        if (!canRead(1)) {
            return false;
        }
        out = _bytes[_offset];
        _offset += 1;
        return true;
    }

    bool readU16(uint16_t& out)
    {
        if (!canRead(2)) {
            return false;
        }
        out = static_cast<uint16_t>((_bytes[_offset] << 8) | _bytes[_offset + 1]);
        _offset += 2;
        return true;
    }

    bool readU32(uint32_t& out)
    {
        if (!canRead(4)) {
            return false;
        }
        out = (static_cast<uint32_t>(_bytes[_offset]) << 24) | (static_cast<uint32_t>(_bytes[_offset + 1]) << 16) |
              (static_cast<uint32_t>(_bytes[_offset + 2]) << 8) | static_cast<uint32_t>(_bytes[_offset + 3]);
        _offset += 4;
        return true;
    }

    // Hands out a view of the next n bytes and moves past them.
    bool readBytes(size_t n, std::span<const uint8_t>& out)
    {
        if (!canRead(n)) {
            return false;
        }
        out = _bytes.subspan(_offset, n);
        _offset += n;
        return true;
    }

    bool skip(size_t n)
    {
        if (!canRead(n)) {
            return false;
        }
        _offset += n;
        return true;
    }

private:
    std::span<const uint8_t> _bytes;
    size_t _offset = 0;
};
