// Feeds arbitrary bytes to the MELPe decoder over the real core as an RTP
// payload.  The first input byte picks the bit rate (2400, 1200 or 600), the
// rest goes to FuzzDecoderHarness.hpp, which says what must hold: a payload
// of more frames than fit must never be decoded past the caller's buffer.  The
// decoder is made directly, not through the registry, so every rate is
// covered whether or not its row is live yet.
#include "bench/engine/media/FuzzDecoderHarness.hpp"
#include "engine/media/MelpeWrapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int32_t kRates[3] = {2400, 1200, 600};
    if (size < 1) {
        return 0;
    }
    const int32_t bitRate = kRates[data[0] % 3];
    FuzzDecoderHarness::runMade(
        [bitRate](int32_t rate, int32_t channels) {
            auto decoder = std::make_unique<MelpeDecoder>(bitRate);
            decoder->setSampleRate(rate);
            decoder->setChannels(channels);
            decoder->setInternalFormat(rate, channels);
            return std::unique_ptr<IDecoder>(std::move(decoder));
        },
        data + 1, size - 1, data[0] % 3,
        // A frame's synthesis costs far more than any other codec's, and a
        // buffer of 40000 samples took over two hundred of them per input;
        // the refusal of a payload past the buffer is the same at any size.
        FuzzDecoderHarness::kFewFramesCapacity);
    return 0;
}
