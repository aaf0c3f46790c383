// Cost per 20 ms frame of each codec wrapper's encode and decode beside the
// raw library call on the same frames (target: within 1.1x), and of the
// resampler beside libsamplerate called directly on the same blocks.  CVSD,
// which has no library, is timed beside the u-law encoder on the same frames,
// and the wireline packer and unpacker beside memcpy of the same bytes.
//
// A plain main: one thread pinned to one core, measured and reference runs
// alternated over several rounds, the best round of each kept, wall and CPU
// time per frame printed with the ratio, and heap allocations per frame of
// the wrapper in steady state (must be 0).  The load average is printed
// first: on a busy machine read the ratios, not the times.
#include "bench/engine/media/CodecBenchSupport.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/media/Codec2Codec.hpp"
#include "engine/media/CvsdCodec.hpp"
#include "engine/media/G711.hpp"
#include "engine/media/G711Codec.hpp"
#include "engine/media/GsmCodec.hpp"
#include "engine/media/OpusCodec.hpp"
#include "engine/media/PcmCodec.hpp"

#include <codec2/codec2.h>
#include <gsm/gsm.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

using namespace CodecBenchSupport;

// Both callbacks take the same frame index, so wrapper and library work on identical audio.
// compare runs each callback over all frames once untimed, then seven times timed, so the codec
// objects carry on across passes instead of starting afresh for each one.
void benchG711()
{
    // Three seconds at 8000 Hz give 24000 samples, which split into 150 frames of 160 samples (20
    // ms).
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    auto encoder = make<G711Encoder>(8000, 1, 20, G711Encoder::kUlaw);
    // u-law makes one byte per sample: coded holds the whole signal, out a single 160-byte frame.
    std::vector<uint8_t> coded(pcm.size()), out(160);
    uint64_t samples = 0;
    compare(
        "G.711 u-law encode 20 ms", frames,
        [&](size_t f) {
            // Each append hands over exactly the 20 ms framing given to make, paired with one
            // encode. Changing the block size means changing the framing, the frame count and the
            // buffer together.
            encoder->appendInput(pcm.data() + f * 160, 160);
            encoder->encode(out.data(), samples);
        },
        [&](size_t f) { G711::encodeUlaw(160, pcm.data() + f * 160, coded.data() + f * 160); });
    // Codes the whole signal in one call, so the decode comparison has its input whatever the
    // encode callbacks left behind. u-law codes each sample on its own, so this gives the same
    // bytes as coding frame by frame.
    G711::encodeUlaw(static_cast<int64_t>(pcm.size()), pcm.data(), coded.data());
    auto decoder = make<G711Decoder>(8000, 1, 20, G711Encoder::kUlaw);
    std::vector<int16_t> decoded(40000), rawDecoded(160);
    compare(
        "G.711 u-law decode 20 ms", frames,
        [&](size_t f) { decoder->decode(coded.data() + f * 160, 160, decoded.data(), decoded.size()); },
        [&](size_t f) { G711::decodeUlaw(160, coded.data() + f * 160, rawDecoded.data()); });
}

// PCM has no codec library to time, so the reference is a plain copy of one frame's bytes. The
// ratio therefore shows the cost of the wrapper's buffering and sample handling over a bare
// memcpy.
void benchPcm()
{
    const std::vector<int16_t> pcm = signal(16000, 3.0);
    const size_t frames = pcm.size() / 320;
    auto encoder = make<PcmEncoder>(16000, 1, 20);
    // 320 samples of two bytes each make 640 bytes, the length the reference copies as well.
    std::vector<uint8_t> out(640);
    uint64_t samples = 0;
    compare(
        "PCM encode 20 ms 16 kHz", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 320, 320);
            encoder->encode(out.data(), samples);
        },
        [&](size_t f) { std::memcpy(out.data(), pcm.data() + f * 320, 640); });
}

// The encode comparison must come first: its raw callback fills coded, 33 bytes per 160-sample
// frame, and both decoders then read those bytes.
void benchGsm()
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    auto encoder = make<GsmEncoder>(8000, 1, 20);
    gsm raw = gsm_create();
    // The wrapper writes to out and the library to coded, so the decode input comes from the
    // library alone.
    std::vector<uint8_t> coded(frames * 33), out(33);
    std::vector<int16_t> frame(160);
    uint64_t samples = 0;
    compare(
        "GSM 06.10 encode 20 ms", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 160, 160);
            encoder->encode(out.data(), samples);
        },
        [&](size_t f) {
            // libgsm reads its input non-const: the raw caller copies too.
            std::memcpy(frame.data(), pcm.data() + f * 160, 320);
            gsm_encode(raw, frame.data(), coded.data() + f * 33);
        });
    auto decoder = make<GsmDecoder>(8000, 1, 20);
    std::vector<int16_t> decoded(40000), rawDecoded(160);
    compare(
        "GSM 06.10 decode 20 ms", frames,
        [&](size_t f) { decoder->decode(coded.data() + f * 33, 33, decoded.data(), decoded.size()); },
        [&](size_t f) { gsm_decode(raw, coded.data() + f * 33, rawDecoded.data()); });
    // The handle is used by both comparisons, so it can be released only after the second one.
    gsm_destroy(raw);
}

// Encodes at 16000 Hz, where 20 ms is 320 samples, and keeps the library's packets as the input of
// both decoders. The encode comparison must therefore run before the decode one.
void benchOpus()
{
    const std::vector<int16_t> pcm = signal(16000, 3.0);
    const size_t frames = pcm.size() / 320;
    auto encoder = make<OpusCodecEncoder>(16000, 1, 20, 24000);
    int error = 0;
    OpusEncoder* raw = opus_encoder_create(16000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    // The raw encoder gets the same 24000 bit/s as the wrapper. At different rates the two would
    // do different amounts of work and the ratio would not show the wrapper's cost.
    opus_encoder_ctl(raw, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(raw, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    opus_encoder_ctl(raw, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    // Opus packets can differ in length, so each frame has a vector of its own rather than a fixed
    // stride as with GSM. At 24000 bit/s a 20 ms packet averages about 60 bytes.
    std::vector<std::vector<uint8_t>> packets(frames);
    std::vector<uint8_t> out(2048);
    uint64_t samples = 0;
    compare(
        "Opus 24 kbit/s encode 20 ms 16 kHz", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 320, 320);
            encoder->encode(out.data(), samples);
        },
        [&](size_t f) {
            const int n = opus_encode(raw, pcm.data() + f * 320, 320, out.data(), 2048);
            // Stores a packet only the first time its frame is coded, normally in compare's
            // untimed pass, so the timed rounds do not pay for the allocation and copy. The stored
            // packets then form one continuous stream from a fresh encoder. A negative n is an
            // error code and must not be used as a length.
            if (packets[f].empty() && n > 0) {
                packets[f].assign(out.begin(), out.begin() + n);
            }
        });
    opus_encoder_destroy(raw);
    auto decoder = make<OpusCodecDecoder>(16000, 1, 20);
    OpusDecoder* rawDecoder = opus_decoder_create(16000, 1, &error);
    std::vector<int16_t> decoded(40000), rawDecoded(40000);
    compare(
        "Opus decode 20 ms 16 kHz", frames,
        [&](size_t f) {
            decoder->decode(packets[f].data(), packets[f].size(), decoded.data(), decoded.size());
        },
        [&](size_t f) {
            // 40000 is the room for output in samples per channel, not the expected frame length,
            // and the final 0 turns off forward error correction.
            gSink = opus_decode(rawDecoder, packets[f].data(), static_cast<opus_int32>(packets[f].size()),
                                rawDecoded.data(), 40000, 0);
        });
    opus_decoder_destroy(rawDecoder);
}

// Each side keeps one converter for all blocks, so filter history passes from block to block as in
// a running stream. Rates must divide by 50 for a block to be exactly 20 ms: 48000 Hz gives 960
// samples.
void benchResampler(int32_t inRate, int32_t outRate)
{
    const std::vector<int16_t> pcm = signal(inRate, 3.0);
    const size_t block = static_cast<size_t>(inRate / 50);  // 20 ms
    const size_t frames = pcm.size() / block;
    AudioUtils::Resampler ours(inRate, 1, outRate, 1);
    // Eight times the input block leaves ample room: 8000 to 16000 Hz turns 160 samples into about
    // 320, against space for 1280.
    std::vector<int16_t> out(block * 8);
    int error = 0;
    SRC_STATE* raw = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    // The cast comes before the division, since integer division would turn 16000/48000 into 0
    // instead of about 0.333.
    const double ratio = static_cast<double>(outRate) / inRate;
    src_set_ratio(raw, ratio);
    std::vector<float> in(block), rawOut(block * 8);
    std::vector<int16_t> rawShorts(block * 8);
    const std::string name = "resample " + std::to_string(inRate / 1000) + "k->" + std::to_string(outRate / 1000) +
                             "k 20 ms";
    compare(
        name.c_str(), frames, [&](size_t f) { ours.process(pcm.data() + f * block, block, out.data(), out.size()); },
        [&](size_t f) {
            // libsamplerate works on floats, so the conversions in and out belong to the
            // reference's timed work, as the wrapper also takes and returns 16-bit samples.
            src_short_to_float_array(pcm.data() + f * block, in.data(), static_cast<int>(block));
            // Zeroing the request leaves end_of_input at 0, which tells the converter that more
            // blocks follow.
            SRC_DATA request{};
            request.data_in = in.data();
            request.data_out = rawOut.data();
            request.input_frames = static_cast<long>(block);
            request.output_frames = static_cast<long>(rawOut.size());
            request.src_ratio = ratio;
            src_process(raw, &request);
            // Converts only the frames actually produced. That count can differ from block times
            // ratio, because the filter holds samples back between calls.
            src_float_to_short_array(rawOut.data(), rawShorts.data(), static_cast<int>(request.output_frames_gen));
        });
    src_delete(raw);
}

// The measured side encodes and decodes while the reference only encodes, and the reference is
// itself a wrapper. The ratio places CVSD's cost on a known scale and is not a wrapper overhead
// like the others.
void benchCvsd()
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    auto encoder = make<CVSDEncoder>(8000, 1, 20);
    auto decoder = make<CVSDDecoder>(8000, 1, 20);
    auto ulaw = make<G711Encoder>(8000, 1, 20, G711Encoder::kUlaw);
    // CVSD spends one bit per sample, so 160 samples fit in 20 bytes; u-law needs 160.
    std::vector<uint8_t> bits(20), codes(160);
    std::vector<int16_t> decoded(40000);
    uint64_t samples = 0;
    compare(
        "CVSD encode+decode 20 ms vs u-law", frames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * 160, 160);
            encoder->encode(bits.data(), samples);
            decoder->decode(bits.data(), 20, decoded.data(), decoded.size());
        },
        [&](size_t f) {
            ulaw->appendInput(pcm.data() + f * 160, 160);
            ulaw->encode(codes.data(), samples);
        });
}

// One payload of four frames: the wrapper against the library calls it
// makes, on the same audio.
void benchCodec2(int32_t bitRate)
{
    const std::vector<int16_t> pcm = signal(8000, 3.0);
    auto encoder = make<Codec2Encoder>(8000, 1, 0, bitRate);
    auto* c2 = encoder.get();
    const auto spf = static_cast<size_t>(c2->samplesPerFrame());
    // Rounds up to whole bytes, since the library starts each frame on a byte boundary: 28 bits
    // take (28 + 7) / 8 = 4 bytes, 64 bits take 8.
    const auto frameBytes = static_cast<size_t>(c2->bitsPerFrame() + 7) / 8;
    const size_t perPayload = 4 * spf;
    // A tail too short for a full payload is dropped. With 160 samples per frame a payload is 640
    // samples, so 24000 samples give 37 payloads and leave 320 unused. compare divides by this
    // count, so the printed times are per payload of four frames.
    const size_t payloads = pcm.size() / perPayload;
    CODEC2* raw = codec2_create(Codec2Rates::modeForBitrate(bitRate));
    std::vector<uint8_t> out(encoder->getMaxEncodedBytes());
    std::vector<std::vector<uint8_t>> coded(payloads);
    std::vector<uint8_t> rawFrames(payloads * 4 * frameBytes);
    std::vector<int16_t> input(perPayload);
    uint64_t samples = 0;
    const std::string name = "Codec 2 " + std::to_string(bitRate) + " encode 4 frames";
    compare(
        name.c_str(), payloads,
        [&](size_t p) {
            encoder->appendInput(pcm.data() + p * perPayload, perPayload);
            const size_t n = encoder->encode(out.data(), samples);
            // Keeps the first payload coded for each position, so the copy's allocation normally
            // falls in the untimed pass and stays out of the wrapper's allocation figure.
            if (coded[p].empty()) {
                coded[p].assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
            }
        },
        [&](size_t p) {
            // libcodec2 reads its input non-const: the raw caller copies too.
            std::memcpy(input.data(), pcm.data() + p * perPayload, perPayload * 2);
            for (size_t f = 0; f < 4; ++f) {
                codec2_encode(raw, rawFrames.data() + (p * 4 + f) * frameBytes, input.data() + f * spf);
            }
        });
    auto decoder = make<Codec2Decoder>(8000, 1, 0, bitRate);
    std::vector<int16_t> decoded(40000), rawDecoded(perPayload);
    const std::string decodeName = "Codec 2 " + std::to_string(bitRate) + " decode 4 frames";
    compare(
        decodeName.c_str(), payloads,
        [&](size_t p) { decoder->decode(coded[p].data(), coded[p].size(), decoded.data(), decoded.size()); },
        [&](size_t p) {
            for (size_t f = 0; f < 4; ++f) {
                codec2_decode(raw, rawDecoded.data() + f * spf, rawFrames.data() + (p * 4 + f) * frameBytes);
            }
        });
    codec2_destroy(raw);
}

// Four frames of bits each packed into one payload and read back, beside
// memcpy of the same frame bytes; many rounds of the same payload, as a
// codec packs one per encode.
void benchWireline(uint32_t bits)
{
    constexpr size_t kPayloads = 20000;
    const size_t frameBytes = (bits + 7) / 8;
    // Room for 16 different payloads of four frames, reused in turn by all 20000 calls, so the
    // data stays small while the bytes change from call to call.
    std::vector<uint8_t> frames(4 * frameBytes * 16);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The cast keeps the low eight bits: i = 7 gives 270, stored as 14. The multiplier is odd,
        // so 256 bytes in a row are all different.
        frames[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    WirelineBitPacker packer;
    // Must come before payload is sized from packer.length() below. Reserving here, outside the
    // callbacks, also keeps this set-up out of the timing.
    packer.reserve(4 * bits);
    std::vector<uint8_t> copy(4 * frameBytes), payload(packer.length());
    // Start of frame f in payload p. With 28-bit frames of 4 bytes, at(17, 2) wraps to payload 1
    // and gives offset (1 * 4 + 2) * 4 = 24.
    const auto at = [&](size_t p, size_t f) { return frames.data() + ((p % 16) * 4 + f) * frameBytes; };
    const std::string packName = "wireline pack 4 x " + std::to_string(bits) + " bits vs memcpy";
    compare(
        packName.c_str(), kPayloads,
        [&](size_t p) {
            packer.clear();
            for (size_t f = 0; f < 4; ++f) {
                packer.pack(at(p, f), bits);
            }
            std::memcpy(payload.data(), packer.data(), packer.bytesUsed());
            gSink = payload[0];
        },
        [&](size_t p) {
            for (size_t f = 0; f < 4; ++f) {
                std::memcpy(copy.data() + f * frameBytes, at(p, f), frameBytes);
            }
            std::memcpy(payload.data(), copy.data(), payload.size());
            gSink = payload[0];
        });
    WirelineBitUnpacker unpacker;
    std::vector<uint8_t> frame(frameBytes);
    const std::string unpackName = "wireline unpack 4 x " + std::to_string(bits) + " bits vs memcpy";
    compare(
        unpackName.c_str(), kPayloads,
        [&](size_t p) {
            // Reads the test bytes directly as if they were a packed payload, so unpacking does
            // not depend on the pack comparison's output. The loop ends when read reports no
            // further frame, so the payload length, not a counter, sets the number of reads.
            unpacker.attach(at(p, 0), payload.size());
            while (unpacker.read(frame.data(), bits)) {
                gSink = frame[0];
            }
        },
        [&](size_t p) {
            std::memcpy(copy.data(), at(p, 0), payload.size());
            for (size_t f = 0; f < 4; ++f) {
                std::memcpy(frame.data(), copy.data() + f * frameBytes, frameBytes);
                gSink = frame[0];
            }
        });
}

} // namespace

// The ratios are only printed, never checked: the exit code is 0 even when one exceeds the target.
int main()
{
    beginRun();
    benchG711();
    benchPcm();
    benchGsm();
    benchOpus();
    benchResampler(16000, 8000);
    benchResampler(8000, 16000);
    benchResampler(48000, 16000);
    benchCvsd();
    benchCodec2(3200);
    benchCodec2(700);
    // Four 28-bit frames packed end to end start at bits 0, 28, 56 and 84, so two begin in
    // mid-byte; 64-bit frames all start on byte boundaries. The pair covers both the shifting and
    // the aligned case.
    benchWireline(28);
    benchWireline(64);
    return 0;
}
