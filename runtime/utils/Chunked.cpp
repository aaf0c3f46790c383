/*
 * A resumable state machine that strips the chunk framing out of a buffer. What must outlive a
 * call is kept in the ChunkedDecoder, while source and destination are offsets into the current
 * buffer only. The destination never passes the source, so data always moves towards the front,
 * over framing already read. States run on into one another by fallthrough or another turn of the
 * outer loop, which ends only by a return.
 */
#include "runtime/utils/Chunked.hpp"

#include "runtime/utils/Text.hpp"

#include <cstring>

namespace Utils
{

int64_t decodeChunked(ChunkedDecoder* decoder, char* buffer, size_t* length)
{
    // A null buffer is accepted with length 0.
    if (decoder == nullptr || length == nullptr || (buffer == nullptr && *length != 0)) {
        return -1;
    }
    const size_t size = *length;
    size_t source = 0;
    size_t destination = 0;

    // The body ended at `source`: what follows it moves up behind the data.
    auto complete = [&]() -> int64_t {
        // With "3\r\nabc\r\n0\r\nXY" and no trailer wanted, source is 11 and destination 3: "XY"
        // moves to offset 3, the length becomes 3 and the result is 2.
        const size_t rest = size - source;
        if (rest != 0 && destination != source) {
            std::memmove(buffer + destination, buffer + source, rest);
        }
        *length = destination;
        return static_cast<int64_t>(rest);
    };

    while (true) {
        switch (decoder->state) {
        case ChunkedDecoder::kChunkSize:
            // The digit count and partial size live in the decoder, so a size may be split between
            // calls: "1" and then "0\r\n" gives 16.
            for (;; ++source) {
                if (source == size) {
                    *length = destination;
                    return -2;
                }
                const int value = hexDigitValue(buffer[source]);
                if (value < 0) {
                    if (decoder->hexCount == 0) {
                        return -1;
                    }
                    // Leaves the for loop, not the switch. The byte that ended the digits stays
                    // unread for the next state.
                    break;
                }
                // Sixteen digits fill 64 bits; a seventeenth would overflow.
                if (decoder->hexCount == 16) {
                    return -1;
                }
                ++decoder->hexCount;
                decoder->bytesLeftInChunk = decoder->bytesLeftInChunk * 16 + static_cast<uint64_t>(value);
            }
            decoder->hexCount = 0;
            decoder->state = ChunkedDecoder::kChunkExtension;
            [[fallthrough]];
        case ChunkedDecoder::kChunkExtension:
            // Skips the CR and any extension text unexamined; only the LF matters.
            for (;; ++source) {
                if (source == size) {
                    *length = destination;
                    return -2;
                }
                if (buffer[source] == '\n') {
                    break;
                }
            }
            ++source;
            if (decoder->bytesLeftInChunk == 0) {
                if (decoder->consumeTrailer != 0) {
                    decoder->state = ChunkedDecoder::kTrailerLineStart;
                    // Leaves the switch, so the outer loop enters the trailer state.
                    break;
                }
                // Size and digit count are already 0 here, so the decoder is ready for another
                // body.
                decoder->state = ChunkedDecoder::kChunkSize;
                return complete();
            }
            decoder->state = ChunkedDecoder::kChunkData;
            [[fallthrough]];
        case ChunkedDecoder::kChunkData: {
            const size_t available = size - source;
            // Compared in 64 bits before any narrowing, so a huge size only means that more data
            // is awaited. An exact fit takes the path below, which keeps the remaining count above
            // 0 whenever this state is carried over to another call.
            if (available < decoder->bytesLeftInChunk) {
                if (destination != source) {
                    std::memmove(buffer + destination, buffer + source, available);
                }
                destination += available;
                decoder->bytesLeftInChunk -= available;
                *length = destination;
                return -2;
            }
            const size_t chunk = static_cast<size_t>(decoder->bytesLeftInChunk);
            if (destination != source) {
                std::memmove(buffer + destination, buffer + source, chunk);
            }
            source += chunk;
            destination += chunk;
            // The next size is accumulated onto this field, so it must start from 0.
            decoder->bytesLeftInChunk = 0;
            decoder->state = ChunkedDecoder::kDataLineEnd;
        }
            [[fallthrough]];
        case ChunkedDecoder::kDataLineEnd:
            // Passes any run of CRs, even an empty one. The state is kept when the text runs out,
            // so CR and LF may arrive in separate calls.
            for (;; ++source) {
                if (source == size) {
                    *length = destination;
                    return -2;
                }
                if (buffer[source] != '\r') {
                    break;
                }
            }
            if (buffer[source] != '\n') {
                return -1;
            }
            ++source;
            decoder->state = ChunkedDecoder::kChunkSize;
            break;
        case ChunkedDecoder::kTrailerLineStart:
        case ChunkedDecoder::kTrailerLine:
            // An LF at a line start ends the body. In "A: b\r\n\r\n" the "A" enters the line, the
            // first LF returns to a line start, the CR is passed over and the second LF completes.
            while (true) {
                if (source == size) {
                    *length = destination;
                    return -2;
                }
                const char c = buffer[source++];
                if (decoder->state == ChunkedDecoder::kTrailerLineStart) {
                    if (c == '\r') {
                        continue;
                    }
                    if (c == '\n') {
                        decoder->state = ChunkedDecoder::kChunkSize;
                        return complete();
                    }
                    decoder->state = ChunkedDecoder::kTrailerLine;
                } else if (c == '\n') {
                    decoder->state = ChunkedDecoder::kTrailerLineStart;
                }
            }
        default:
            return -1;
        }
    }
}

} // namespace Utils
