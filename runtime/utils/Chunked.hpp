#pragma once

// Decoding of an HTTP/1.1 chunked message body, in place and incrementally:
// the caller appends what it reads after the bytes not yet decoded and calls
// again with the same decoder.  Allocates nothing, never logs, never throws.

#include <cstddef>
#include <cstdint>

namespace Utils
{

// Kept by the caller between calls.  Start with every field zero except
// consumeTrailer, which the caller sets when the trailer section after the
// last chunk is to be consumed as well.
struct ChunkedDecoder
{
    // The states, in the order a body passes them.
    static constexpr uint8_t kChunkSize = 0;
    static constexpr uint8_t kChunkExtension = 1;  // up to the LF of the size line
    static constexpr uint8_t kChunkData = 2;
    static constexpr uint8_t kDataLineEnd = 3;     // the CR LF after a chunk's data
    static constexpr uint8_t kTrailerLineStart = 4;
    static constexpr uint8_t kTrailerLine = 5;

    uint64_t bytesLeftInChunk = 0;  // data bytes of the current chunk not yet passed
    uint8_t consumeTrailer = 0;
    uint8_t hexCount = 0;           // hex digits read of the current chunk size
    uint8_t state = kChunkSize;

    // True while the decoder is inside a chunk's data.
    bool isInData() const { return state == kChunkData; }
};

// Decodes buffer[0, *length) in place: the data bytes move to the front and
// *length becomes their count; any bytes not decoded yet follow them
// directly.  Returns
// - -1 when the body is malformed (a size line without hex digits, a size of
//   more than 16 hex digits, a byte other than CR or LF after a chunk's data);
// - -2 when the text ran out first: read more, append it at buffer + *length
//   and call again with the same decoder;
// - otherwise the body is complete and the result is the number of bytes
//   that followed it (the trailer section too when consumeTrailer is clear),
//   which now sit at buffer + *length.
int64_t decodeChunked(ChunkedDecoder* decoder, char* buffer, size_t* length);

} // namespace Utils
