/*
 * Builds and reads the frames of a binary protocol: a fixed header, then a payload whose length
 * the header gives. On the way out, the append functions add whole frames to a caller's buffer,
 * either with a plain payload or with an id, a NUL and data. On the way in, feedFrame gathers one
 * frame from a byte stream, asking examineFrame before each copy how much is still wanted, and
 * splitPrefixedPayload then parts id from data. Nothing is remembered between calls: a
 * half-gathered frame lives wholly in the caller's buffer.
 */
#include "service/LinguisticsProtocol.hpp"

#include "runtime/ByteReader.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace LinguisticsProtocol
{

namespace
{
// SmartBuffer::append reads a null source with a count of 0 as "free the
// storage", and an empty span or view may well have a null pointer: append
// only what is there, or the header just written would go with it.
void appendBytes(SmartBuffer<uint8_t>& out, const void* bytes, size_t count)
{
    if (count > 0) {
        out.append(static_cast<const uint8_t*>(bytes), count);
    }
}
} // namespace

// The names are string literals, so the pointer stays valid for good and must not be freed.
const char* opName(uint16_t op)
{
    switch (op) {
    case OP_CREATE_PIPELINE:
        return "OP_CREATE_PIPELINE";
    case OP_DESTROY_PIPELINE:
        return "OP_DESTROY_PIPELINE";
    case OP_PCM:
        return "OP_PCM";
    case OP_CONSUME_TARGET_PCM:
        return "OP_CONSUME_TARGET_PCM";
    case OP_HEARTBEAT:
        return "OP_HEARTBEAT";
    case OP_START_OF_BURST:
        return "OP_START_OF_BURST";
    case OP_END_OF_BURST:
        return "OP_END_OF_BURST";
    case OP_CONSUME_TARGET_JSON:
        return "OP_CONSUME_TARGET_JSON";
    case OP_TEXT:
        return "OP_TEXT";
    default:
        return "OP_UNDEFINED";
    }
}

// The caller provides room for nine bytes. Fields of 16 bits go high byte first: a payload length
// of 300 is written as 0x01, 0x2C.
void encodeHeader(uint16_t op, uint16_t targetIndex, uint16_t payloadLength, uint8_t* out)
{
    out[0] = kVersion;
    out[1] = 0;
    out[2] = 0;
    out[3] = static_cast<uint8_t>(op >> 8);
    out[4] = static_cast<uint8_t>(op);
    out[5] = static_cast<uint8_t>(targetIndex >> 8);
    out[6] = static_cast<uint8_t>(targetIndex);
    out[7] = static_cast<uint8_t>(payloadLength >> 8);
    out[8] = static_cast<uint8_t>(payloadLength);
}

bool decodeHeader(std::span<const uint8_t> bytes, FrameHeader& out)
{
    ByteReader reader(bytes);
    FrameHeader header;
    if (!reader.readU8(header.version) || !reader.readU16(header.reserved) || !reader.readU16(header.op) ||
        !reader.readU16(header.targetIndex) || !reader.readU16(header.payloadLength)) {
        return false;
    }
    // Copied only after every field was read, so a short input leaves the caller's header as it
    // was.
    out = header;
    return true;
}

bool appendFrame(SmartBuffer<uint8_t>& out, uint16_t op, std::span<const uint8_t> payload, uint16_t targetIndex)
{
    // Checked before anything is appended, so a refusal leaves the buffer unchanged.
    if (payload.size() > kMaxPayloadBytes) {
        return false;
    }
    uint8_t header[kHeaderBytes];
    encodeHeader(op, targetIndex, static_cast<uint16_t>(payload.size()), header);
    appendBytes(out, header, kHeaderBytes);
    appendBytes(out, payload.data(), payload.size());
    return true;
}

bool appendPrefixedFrame(SmartBuffer<uint8_t>& out, uint16_t op, std::string_view prefix,
                         std::span<const uint8_t> data, uint16_t targetIndex)
{
    // Each term is checked on its own so the sum cannot wrap.
    if (prefix.size() > kMaxPayloadBytes || data.size() > kMaxPayloadBytes - prefix.size() ||
        prefix.size() + data.size() + 1 > kMaxPayloadBytes) {
        return false;
    }
    // The NUL counts towards the payload length. The prefix must not contain a NUL itself, since
    // splitPrefixedPayload ends the id at the first one.
    const size_t payloadLength = prefix.size() + 1 + data.size();
    uint8_t header[kHeaderBytes];
    encodeHeader(op, targetIndex, static_cast<uint16_t>(payloadLength), header);
    const uint8_t nul = 0;
    appendBytes(out, header, kHeaderBytes);
    appendBytes(out, prefix.data(), prefix.size());
    appendBytes(out, &nul, 1);
    appendBytes(out, data.data(), data.size());
    return true;
}

size_t maxPcmBytesPerFrame(size_t idLength)
{
    if (idLength + 1 + kMinDeliveredPcmBytes > kMaxPayloadBytes) {
        return 0;
    }
    size_t room = kMaxPayloadBytes - idLength - 1;
    if (room > kMaxPcmBytesPerFrame) {
        room = kMaxPcmBytesPerFrame;
    }
    // Clearing the lowest bit rounds down to an even count, so no 16-bit sample is split across
    // frames: 101 becomes 100.
    return room & ~size_t{1};
}

bool splitPrefixedPayload(std::span<const uint8_t> payload, PrefixedPayload& out)
{
    const void* nul = payload.empty() ? nullptr : std::memchr(payload.data(), 0, payload.size());
    if (nul == nullptr) {
        return false;
    }
    const size_t idLength = static_cast<size_t>(static_cast<const uint8_t*>(nul) - payload.data());
    // The id points into the payload and is not copied, so it is valid only as long as those bytes
    // are.
    out.id = reinterpret_cast<const char*>(payload.data());
    out.idLength = idLength;
    out.data = payload.subspan(idLength + 1);
    return true;
}

// With "aé" (61 C3 A9) and a limit of 2, the cut falls on A9, moves back to C3, and 1 is returned.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text.size();
    }
    // The byte at the cut starts the first character left out.  While it is
    // a continuation byte (10xxxxxx) the cut would split a character: move
    // back to its lead byte.  A character is at most 4 bytes, so more than 3
    // steps back means the bytes were never UTF-8; cut where asked then.
    size_t cut = maxBytes;
    for (int steps = 0; cut > 0 && steps < 4; ++steps) {
        const auto byte = static_cast<uint8_t>(text[cut]);
        if ((byte & 0xC0) != 0x80) {
            return cut;
        }
        --cut;
    }
    // The loop stops before looking at byte 0. A lead byte there means that not even the first
    // character fits, so the result is 0 and a caller cutting text in a loop makes no progress.
    if (cut == 0 && (static_cast<uint8_t>(text[0]) & 0xC0) != 0x80) {
        return 0;
    }
    return maxBytes;
}

std::string derivePipelineId(std::string_view description)
{
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    const nlohmann::json document = nlohmann::json::parse(description, nullptr, false);
    if (document.is_discarded()) {
        return std::string();
    }
    if (!document.is_object()) {
        return "******";
    }
    const auto found = document.find("id");
    if (found == document.end()) {
        return "******";
    }
    // An id that is not a string gives an empty result, as get would throw on it.
    return found->is_string() ? found->get<std::string>() : std::string();
}

FrameProgress examineFrame(std::span<const uint8_t> gathered)
{
    FrameProgress progress;
    if (gathered.size() < kHeaderBytes) {
        progress.wanted = kHeaderBytes - gathered.size();
        return progress;
    }
    decodeHeader(gathered, progress.header);
    progress.headerComplete = true;
    if (progress.header.version != kVersion) {
        // Its length field cannot be trusted: reading on would only guess.
        progress.status = FrameStatus::badVersion;
        return progress;
    }
    // Bytes beyond this length do not matter: the frame still counts as complete.
    const size_t frameBytes = kHeaderBytes + progress.header.payloadLength;
    if (gathered.size() < frameBytes) {
        progress.wanted = frameBytes - gathered.size();
        return progress;
    }
    progress.status = FrameStatus::complete;
    return progress;
}

// Takes no byte beyond the current frame. Given 20 bytes that begin with a frame of 5 payload
// bytes, it copies 9, learns the length, copies 5 and returns 14. The caller must then examine the
// frame and empty it before feeding the rest, because a complete or bad frame takes nothing more.
size_t feedFrame(SmartBuffer<uint8_t>& frame, std::span<const uint8_t> input)
{
    size_t taken = 0;
    while (taken < input.size()) {
        const FrameProgress progress = examineFrame(std::span<const uint8_t>(frame.data(), frame.length()));
        if (progress.status != FrameStatus::needMore) {
            break;
        }
        const size_t n = progress.wanted < input.size() - taken ? progress.wanted : input.size() - taken;
        appendBytes(frame, input.data() + taken, n);
        taken += n;
    }
    return taken;
}

} // namespace LinguisticsProtocol
