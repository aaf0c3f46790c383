// Cost per 20 ms frame of the AMR-NB, Speex and G.729 wrappers' encode and
// decode beside the raw library calls on the same frames in the same run
// (opencore-amr, libspeex, bcg729), with heap allocations per frame of the
// wrapper in steady state (must be 0).  A plain main like bench_codecs: one
// pinned thread, best of several rounds, wall and CPU time with the ratio,
// the load average first.
#include "bench/engine/media/CodecBenchSupport.hpp"
#include "engine/media/AmrNbCodec.hpp"
#include "engine/media/G729Codec.hpp"
#include "engine/media/SpeexNbCodec.hpp"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <speex/speex.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cstring>
#include <vector>

namespace
{

using namespace CodecBenchSupport;

// The decode half feeds on the encode half: the payloads kept while the wrapper encodes are what
// both decoders later read, so the two compare calls cannot swap places.
void benchAmrNb()
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    // Whole frames only: 3 s at 8000 Hz is 24000 samples, or 150 frames. The division drops a
    // partial tail, so f * 160 + 160 stays within pcm.
    const size_t frames = pcm.size() / 160;
    auto encoder = make<AmrNbEncoder>(8000, 1, 20, false, 7);
    // The 0 turns discontinuous transmission off, so the raw side codes each frame as speech at
    // full cost.
    void* raw = Encoder_Interface_init(0);
    std::vector<std::vector<uint8_t>> payloads(frames);
    std::vector<uint8_t> out(AmrNb::kMaxPayloadBytes);
    std::vector<int16_t> frame(160);
    uint64_t samples = 0;
    compare(
        "AMR-NB 12.2 encode 20 ms", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 160, 160);
            const size_t n = encoder->encode(out.data(), samples);
            // Only a slot still empty is filled. Later rounds therefore skip the copy and its
            // allocation, and the decoders get payloads that no longer change although the
            // encoder's state runs on from round to round.
            if (payloads[f].empty()) {
                payloads[f].assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
            }
        },
        [&](size_t f) {
            // opencore writes into its input: the raw caller copies too.
            std::memcpy(frame.data(), pcm.data() + f * 160, 320);
            // Writes from the second byte of the shared buffer, the same offset at which the raw
            // decoder below starts reading a payload. Overwriting out is harmless because the
            // wrapper's bytes were copied to payloads within its own call.
            gSink = Encoder_Interface_Encode(raw, MR122, frame.data(), out.data() + 1, 0);
        });
    Encoder_Interface_exit(raw);
    auto decoder = make<AmrNbDecoder>(8000, 1, 20);
    void* rawDecoder = Decoder_Interface_init();
    std::vector<int16_t> decoded(40000), rawDecoded(160);
    compare(
        "AMR-NB 12.2 decode 20 ms", frames,
        [&](size_t f) { decoder->decode(payloads[f].data(), payloads[f].size(), decoded.data(), decoded.size()); },
        [&](size_t f) { Decoder_Interface_Decode(rawDecoder, payloads[f].data() + 1, rawDecoded.data(), 0); });
    Decoder_Interface_exit(rawDecoder);
}

void benchSpeex()
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    auto encoder = make<SpeexNbEncoder>(8000, 1, 20, false, false, 15000);
    void* raw = speex_encoder_init(&speex_nb_mode);
    spx_int32_t value = 8000;
    // The sampling rate goes in before the bit rate, since libspeex works out a mode's bit rate
    // from it when it picks the mode for the requested figure.
    speex_encoder_ctl(raw, SPEEX_SET_SAMPLING_RATE, &value);
    value = 15000;
    speex_encoder_ctl(raw, SPEEX_SET_BITRATE, &value);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<uint8_t>> payloads(frames);
    std::vector<uint8_t> out(SpeexNb::kMaxPayloadBytes);
    uint64_t samples = 0;
    compare(
        "Speex 15 kbit/s encode 20 ms", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 160, 160);
            const size_t n = encoder->encode(out.data(), samples);
            if (payloads[f].empty()) {
                payloads[f].assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
            }
        },
        [&](size_t f) {
            // Without the reset, each frame's bits would be appended to those of the frames before
            // it.
            speex_bits_reset(&bits);
            speex_encode_int(raw, const_cast<spx_int16_t*>(pcm.data() + f * 160), &bits);
            gSink = speex_bits_write(&bits, reinterpret_cast<char*>(out.data()), static_cast<int>(out.size()));
        });
    speex_encoder_destroy(raw);
    auto decoder = make<SpeexNbDecoder>(8000, 1, 20);
    void* rawDecoder = speex_decoder_init(&speex_nb_mode);
    value = 1;
    // The perceptual enhancer adds work to each decoded frame, so this setting bears directly on
    // the ratio.
    speex_decoder_ctl(rawDecoder, SPEEX_SET_ENH, &value);
    std::vector<int16_t> decoded(40000), rawDecoded(160);
    compare(
        "Speex 15 kbit/s decode 20 ms", frames,
        [&](size_t f) { decoder->decode(payloads[f].data(), payloads[f].size(), decoded.data(), decoded.size()); },
        [&](size_t f) {
            // The same loop a payload of frames needs: read, decode until
            // the bits run out.
            speex_bits_read_from(&bits, reinterpret_cast<char*>(payloads[f].data()),
                                 static_cast<int>(payloads[f].size()));
            // At 15 kbit/s a 20 ms frame takes 300 bits, which fill 37.5 bytes, so 38 bytes leave
            // 4 bits over. The loop then tries once more, and the negative result for too few bits
            // ends it.
            while (speex_bits_remaining(&bits) > 0 && speex_decode_int(rawDecoder, &bits, rawDecoded.data()) >= 0) {
            }
        });
    speex_decoder_destroy(rawDecoder);
    // Freed only here because the raw encoder and the raw decoder share this one bit buffer.
    speex_bits_destroy(&bits);
}

// Unlike the other two benchmarks, the decoders here read what the raw encoder wrote, not the
// wrapper's output, so the raw encode must have run over all frames first.
void benchG729()
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    auto encoder = make<G729Encoder>(8000, 1, 20);
    // The 0 disables voice activity detection. Each 10 ms frame then codes to 10 bytes, which the
    // fixed f * 20 offsets into coded depend on.
    bcg729EncoderChannelContextStruct* raw = initBcg729EncoderChannel(0);
    std::vector<uint8_t> coded(frames * 20), out(20);
    uint64_t samples = 0;
    compare(
        "G.729 encode 20 ms", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 160, 160);
            encoder->encode(out.data(), samples);
        },
        [&](size_t f) {
            uint8_t length = 0;
            bcg729Encoder(raw, pcm.data() + f * 160, coded.data() + f * 20, &length);
            // bcg729 codes 80 samples per call, so 20 ms takes two: samples 0 to 79 go to bytes 0
            // to 9, samples 80 to 159 to bytes 10 to 19.
            bcg729Encoder(raw, pcm.data() + f * 160 + 80, coded.data() + f * 20 + 10, &length);
        });
    closeBcg729EncoderChannel(raw);
    auto decoder = make<G729Decoder>(8000, 1, 20);
    bcg729DecoderChannelContextStruct* rawDecoder = initBcg729DecoderChannel();
    std::vector<int16_t> decoded(40000), rawDecoded(160);
    compare(
        "G.729 decode 20 ms", frames,
        [&](size_t f) { decoder->decode(coded.data() + f * 20, 20, decoded.data(), decoded.size()); },
        [&](size_t f) {
            // The three zeros mark an ordinary voice frame: not erased, not a silence descriptor,
            // not RFC 3389 comfort noise.
            bcg729Decoder(rawDecoder, coded.data() + f * 20, 10, 0, 0, 0, rawDecoded.data());
            bcg729Decoder(rawDecoder, coded.data() + f * 20 + 10, 10, 0, 0, 0, rawDecoded.data() + 80);
        });
    closeBcg729DecoderChannel(rawDecoder);
}

} // namespace

// Each benchmark creates and frees its own codec states, so one can be left out or moved without
// affecting the others. No figure changes the exit status: a poor ratio or a nonzero allocation
// count has to be read from the output.
int main()
{
    beginRun();
    benchAmrNb();
    benchSpeex();
    benchG729();
    return 0;
}
