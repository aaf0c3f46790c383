#pragma once

// The framing of the link to the translation back end, with no sockets,
// threads or clocks inside, so that the proxy client's I/O glue, the tests
// and the fuzz target all go through the same bytes-in, bytes-out code.
//
// Every message in both directions is one frame: a 9-byte header (version,
// reserved, op, targetIndex, payloadLength; unsigned, network byte order)
// followed by exactly payloadLength bytes.  There is no other delimiter, so
// a single wrong length desynchronises the stream for good: every reader here
// checks each length against the bytes it really has, and every writer
// refuses a payload that the 16-bit length cannot describe instead of
// letting it wrap.
//
// PCM, in both directions, is signed 16-bit little-endian samples, mono,
// 8000 per second; the header's byte order does not apply to it.
//
// Thread safety: the free functions are reentrant.  A FrameReader belongs to
// one reading thread.

#include "runtime/SmartBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace LinguisticsProtocol
{

constexpr uint8_t kVersion = 3;
constexpr size_t kHeaderBytes = 9;
constexpr size_t kMaxPayloadBytes = 65535;
constexpr size_t kMaxFrameBytes = kHeaderBytes + kMaxPayloadBytes;  // 65544
// The most speech the daemon puts into one OP_PCM frame; the pipeline id and
// its NUL come on top.
constexpr size_t kMaxPcmBytesPerFrame = 32768;
// Outbound speech waits until this much (100 ms at 8 kHz) has gathered, so a
// burst travels in a few large frames rather than many small ones.
constexpr size_t kPcmGatherBytes = 1600;
// A reply frame with less speech than one sample is not delivered.
constexpr size_t kMinDeliveredPcmBytes = 2;
// A receive buffer this large takes any frame without growing (two bytes of
// slack over the largest frame, as the message buffers have always had).
constexpr size_t kReceiveBufferBytes = kMaxFrameBytes + 2;  // 65546

enum Op : uint16_t
{
    OP_CREATE_PIPELINE = 1,      // daemon -> back end: the pipeline description (JSON text)
    OP_DESTROY_PIPELINE = 2,     // daemon -> back end: the pipeline id
    OP_PCM = 3,                  // daemon -> back end: pipeline id, NUL, 1..32768 bytes of PCM
    OP_CONSUME_TARGET_PCM = 4,   // back end -> daemon: target language, NUL, translated PCM
    OP_HEARTBEAT = 5,            // both ways, empty
    OP_START_OF_BURST = 6,       // daemon -> back end, empty
    OP_END_OF_BURST = 7,         // daemon -> back end, empty
    OP_CONSUME_TARGET_JSON = 9,  // back end -> daemon: target language, NUL, JSON text
    OP_TEXT = 10,                // daemon -> back end: UTF-8 text, no NUL
};

// "OP_PCM" and so on; "OP_UNDEFINED" for codes the protocol does not define.
const char* opName(uint16_t op);

struct FrameHeader
{
    uint8_t version = 0;
    uint16_t reserved = 0;
    uint16_t op = 0;
    uint16_t targetIndex = 0;
    uint16_t payloadLength = 0;
};

// Writes a 9-byte header (version 3, reserved 0) to out, which must have
// room for kHeaderBytes.
void encodeHeader(uint16_t op, uint16_t targetIndex, uint16_t payloadLength, uint8_t* out);

// Reads the first 9 bytes as a header, in host order.  False, with out
// untouched, when fewer than 9 bytes are given.  The version is not judged.
bool decodeHeader(std::span<const uint8_t> bytes, FrameHeader& out);

// Appends one whole frame (header, then the payload) to out.  False, with
// out unchanged, when the payload exceeds kMaxPayloadBytes.
bool appendFrame(SmartBuffer<uint8_t>& out, uint16_t op, std::span<const uint8_t> payload, uint16_t targetIndex = 0);

// Appends one frame whose payload is prefix, one NUL byte and data: the shape
// of OP_PCM (pipeline id) and of the back end's replies (language id).  False,
// with out unchanged, when the payload would exceed kMaxPayloadBytes.
bool appendPrefixedFrame(SmartBuffer<uint8_t>& out, uint16_t op, std::string_view prefix,
                         std::span<const uint8_t> data, uint16_t targetIndex = 0);

// The most PCM bytes one OP_PCM frame may carry behind a pipeline id of
// idLength bytes: 32768, or less when the id leaves less room, always whole
// samples.  0 when the id leaves no room for one sample.
size_t maxPcmBytesPerFrame(size_t idLength);

// A received payload of the form "<id> NUL <data>".
struct PrefixedPayload
{
    // Points into the payload; NUL-terminated there, so it is usable as text.
    const char* id = nullptr;
    size_t idLength = 0;
    std::span<const uint8_t> data;
};

// Splits at the first NUL.  False when the payload holds no NUL: the id would
// run past the payload, so such a frame is dropped.
bool splitPrefixedPayload(std::span<const uint8_t> payload, PrefixedPayload& out);

// The length of the longest prefix of text that is at most maxBytes long and
// does not end inside a UTF-8 multi-byte sequence: a cut never leaves half a
// character behind.  Bytes that are not valid UTF-8 are not repaired, only
// never split further.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

// The pipeline id the daemon derives from its own description: the string
// "id" of a JSON object; "******" for JSON that is not an object or an object
// without "id"; empty when the text is not JSON or "id" is not a string.
std::string derivePipelineId(std::string_view description);

// What the bytes gathered so far make of the frame being read.
enum class FrameStatus
{
    needMore,    // `wanted` more bytes complete the header or the payload
    complete,    // header and payload are all there
    badVersion,  // the header's version is not 3: nothing after it can be framed
};

struct FrameProgress
{
    FrameStatus status = FrameStatus::needMore;
    // Bytes still missing from the frame; 0 unless needMore.  Never more
    // than the rest of the frame, so a reader that asks for exactly this
    // much never reads into the next frame.
    size_t wanted = 0;
    // Valid once at least kHeaderBytes were gathered.
    FrameHeader header;
    bool headerComplete = false;
};

// Looks at the bytes of one frame gathered so far (from its first header
// byte).  Pure: call it after every read.
FrameProgress examineFrame(std::span<const uint8_t> gathered);

// Appends to frame as many bytes of input as the frame still wants (none
// once it is complete or its version is bad) and returns how many it took.
// The rest of input belongs to the next frame.
size_t feedFrame(SmartBuffer<uint8_t>& frame, std::span<const uint8_t> input);

} // namespace LinguisticsProtocol
