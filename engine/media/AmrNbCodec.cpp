#include "engine/media/AmrNbCodec.hpp"

#include "runtime/Logger.hpp"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

size_t AmrNb::storageFrameBytes(unsigned frameType)
{
    // Speech bits of modes 0-7 and the silence descriptor (3GPP TS 26.101),
    // in whole bytes, plus the header byte.
    static constexpr size_t kBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
    return frameType < 16 ? kBytes[frameType] : 0;
}

namespace
{

// The entries of the table of contents at the front of length bytes (0 when
// it runs off their end or lists a reserved frame type), and in speechBytes
// the bytes of speech its frames take after it.
size_t listFrames(const uint8_t* payload, size_t length, size_t& speechBytes)
{
    speechBytes = 0;
    size_t entries = 0;
    for (bool more = true; more; ++entries) {
        const size_t frameBytes = entries < length ? AmrNb::storageFrameBytes((payload[entries] >> 3) & 0x0F) : 0;
        if (frameBytes == 0) {
            speechBytes = 0;
            return 0;
        }
        speechBytes += frameBytes - 1;
        more = (payload[entries] & 0x80) != 0;
    }
    return entries;
}

} // namespace

AmrNbEncoder::AmrNbEncoder(bool dtx, int32_t mode) : _mode(mode), _dtx(dtx)
{
    _logTag = "AmrNbEncoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
}

AmrNbEncoder::~AmrNbEncoder()
{
    AmrNbEncoder::stop();
}

bool AmrNbEncoder::start()
{
    if (_state == nullptr) {
        _state = Encoder_Interface_init(_dtx ? 1 : 0);
        if (_state == nullptr) {
            LOGE("AmrNbEncoder", "failed to create encoder");
            return false;
        }
        LOGD("AmrNbEncoder", "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void AmrNbEncoder::stop()
{
    if (_state != nullptr) {
        Encoder_Interface_exit(_state);
        _state = nullptr;
        LOGD("AmrNbEncoder", "{%p} destroyed encoder", this);
    }
}

void AmrNbEncoder::setFramingMs(uint16_t /*ms*/)
{
    IEncoder::setFramingMs(20);
}

size_t AmrNbEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    if (_state == nullptr || output == nullptr || n == 0 || bufferedSamples() < n) {
        return 0;
    }
    // opencore writes into the samples it is given: only our own buffered
    // input or the resampler's scratch ever reach it, and both are consumed.
    int16_t* pcm = nextCodecFrame(n, AmrNb::kFrameSamples);
    if (pcm == nullptr) {
        return 0;
    }
    output[0] = AmrNb::kNoModeRequest;
    const int written = Encoder_Interface_Encode(_state, static_cast<Mode>(_mode), pcm, output + 1, 0);
    finishCodecFrame(n);
    if (written <= 0) {
        return 0;
    }
    samples = AmrNb::kFrameSamples;
    return 1 + static_cast<size_t>(written);
}

AmrNbDecoder::AmrNbDecoder() = default;

AmrNbDecoder::~AmrNbDecoder()
{
    AmrNbDecoder::stop();
}

bool AmrNbDecoder::start()
{
    if (_state == nullptr) {
        _state = Decoder_Interface_init();
        if (_state == nullptr) {
            LOGE("AmrNbDecoder", "failed to create decoder");
            return false;
        }
        LOGD("AmrNbDecoder", "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void AmrNbDecoder::stop()
{
    if (_state != nullptr) {
        Decoder_Interface_exit(_state);
        _state = nullptr;
        LOGD("AmrNbDecoder", "{%p} destroyed decoder", this);
    }
}

int64_t AmrNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // 0xF0 is a reserved frame type as a header byte, so a leading one can
    // only be the mode request.  A peer asking us for mode 0-7 sends the mode
    // in the top four bits instead; read as a header, such a byte announces
    // a reserved type or a frame marked damaged, which no encoder sends, so
    // it is taken as a request when the table after it lists frames that
    // fill the payload exactly.  Otherwise it would refuse the peer's audio
    // or play its table as speech bits.
    size_t speechBytes = 0;
    bool modeRequest = payload[0] == AmrNb::kNoModeRequest;
    if (!modeRequest && (payload[0] & 0x0F) == 0 && (payload[0] >> 4) <= 7) {
        const size_t listed = listFrames(payload + 1, length - 1, speechBytes);
        modeRequest = listed > 0 && listed + speechBytes == length - 1;
    }
    if (modeRequest) {
        ++payload;
        --length;
    }
    // The octet-aligned form lists one table-of-contents byte per frame, its
    // top bit set while another entry follows, and then the frames' speech
    // bits in the same order; a lone frame is its own one-entry table.
    // Senders that pack a run of frames into a payload (ffmpeg packs up to
    // a second) would otherwise have their second entry onwards played as
    // speech bits.  The whole table and every frame must be present and fit
    // before anything is decoded.
    const size_t entries = listFrames(payload, length, speechBytes);
    if (entries == 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    if (length - entries < speechBytes || entries > capacity / AmrNb::kFrameSamples ||
        !fits(entries * AmrNb::kFrameSamples, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // opencore takes a frame as its header byte followed by its speech bits.
    uint8_t frame[AmrNb::kMaxPayloadBytes];
    const uint8_t* speech = payload + entries;
    for (size_t i = 0; i < entries; ++i) {
        const size_t frameBytes = AmrNb::storageFrameBytes((payload[i] >> 3) & 0x0F);
        frame[0] = static_cast<uint8_t>(payload[i] & 0x7F);
        std::memcpy(frame + 1, speech, frameBytes - 1);
        speech += frameBytes - 1;
        Decoder_Interface_Decode(_state, frame, pcm + i * AmrNb::kFrameSamples, 0);
    }
    return convertInPlace(pcm, entries * AmrNb::kFrameSamples, capacity);
}
