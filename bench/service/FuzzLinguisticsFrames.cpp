// Feeds an arbitrary byte stream from the translation back end to the frame
// reader, cut into pieces of a size the input chooses, and every completed
// frame to the payload helpers.  The reader must never take a byte of the
// next frame, every frame must be exactly header + payloadLength, the id of a
// reply must lie inside its payload, and a frame re-encoded from its parts
// must give the same bytes.
#include "service/LinguisticsProtocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace LinguisticsProtocol;

namespace
{
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// One completed frame, copied to a block of exactly its size so that the
// address sanitizer sees any read past its end.
void examineCompleted(const SmartBuffer<uint8_t>& gathered)
{
    const std::vector<uint8_t> frame(gathered.data(), gathered.data() + gathered.length());
    FrameHeader header;
    check(decodeHeader(frame, header));
    check(header.version == kVersion);
    check(frame.size() == kHeaderBytes + header.payloadLength);
    const std::span<const uint8_t> payload(frame.data() + kHeaderBytes, header.payloadLength);

    PrefixedPayload parts;
    if (splitPrefixedPayload(payload, parts)) {
        check(parts.idLength + 1 + parts.data.size() == payload.size());
        check(reinterpret_cast<const uint8_t*>(parts.id) == payload.data());
        check(parts.id[parts.idLength] == 0);

        SmartBuffer<uint8_t> again;
        check(appendPrefixedFrame(again, header.op, std::string_view(parts.id, parts.idLength), parts.data,
                                  header.targetIndex));
        check(again.length() == frame.size());
        const uint8_t* original = frame.data();
        for (size_t i = 0; i < frame.size(); ++i) {
            // The reserved field is not written back: it is 0 in every frame we send.
            check(i == 1 || i == 2 || again.data()[i] == original[i]);
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    for (size_t limit : {size_t{0}, size_t{1}, payload.size() / 2, payload.size()}) {
        const size_t cut = utf8PrefixLength(text, limit);
        check(cut <= limit || cut == text.size());
        check(cut <= text.size());
    }
    if (header.op == OP_CREATE_PIPELINE) {
        derivePipelineId(text);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks how the stream is cut: 1 to 64 bytes per read.
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    SmartBuffer<uint8_t> frame;
    size_t offset = 0;
    while (offset < stream.size()) {
        const size_t n = piece < stream.size() - offset ? piece : stream.size() - offset;
        std::span<const uint8_t> input = stream.subspan(offset, n);
        while (!input.empty()) {
            const size_t taken = feedFrame(frame, input);
            check(taken <= input.size());
            const FrameProgress progress = examineFrame(std::span<const uint8_t>(frame.data(), frame.length()));
            if (progress.status == FrameStatus::badVersion) {
                // Nothing after a bad version can be framed: the link drops here.
                check(taken == 0 || frame.length() == kHeaderBytes);
                return 0;
            }
            if (progress.status == FrameStatus::complete) {
                examineCompleted(frame);
                frame.clear();
            } else {
                check(taken == input.size());
            }
            input = input.subspan(taken);
        }
        offset += n;
    }
    return 0;
}
