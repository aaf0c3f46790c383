/*
 * Adapts codecs supplied by a loadable module to the engine's encoder and decoder interfaces. Each
 * instance holds one module handle, with 0 meaning not started: start creates it, the coding calls
 * pass it through the module's function table, and stop or destruction gives it back. Audio goes
 * straight to the module and results come straight back, with no conversion here; rate and
 * channels are read from the module's descriptor. Returned sizes are checked against the buffer
 * limits before callers see them.
 */
#include "engine/media/ExternalCodec.hpp"

#include "engine/media/LoadableModule.hpp"
#include "runtime/Logger.hpp"

#include <cstring>

namespace
{

constexpr const char* kEncoderTag = "ExternalEncoder";
constexpr const char* kDecoderTag = "ExternalDecoder";
// The kinds createCodec is asked for, exactly as modules compare them.
constexpr const char* kEncoderKind = "{\"type\":\"encoder\"}";
constexpr const char* kDecoderKind = "{\"type\":\"decoder\"}";

// The pointer to member lets one null check serve each field that is read: a module without a
// descriptor yields -1.
int32_t descriptorValue(const LoadableModule& module, int32_t ConfigurationObjects::ExternalCodecDescriptor::*field)
{
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor = module.descriptor();
    return descriptor != nullptr ? descriptor->*field : -1;
}

// A new handle of the kind; false when the module is not loaded or makes
// none.
bool createHandle(LoadableModule& module, uint64_t& handle, const char* tag, const void* self, const char* kind)
{
    if (!module.isLoaded()) {
        return false;
    }
    // The short word in kind is also what the log lines print; here it selects the JSON text that
    // the module expects.
    handle = module.functions().createCodec(std::strcmp(kind, "encoder") == 0 ? kEncoderKind : kDecoderKind);
    if (handle == 0) {
        return false;
    }
    LOGD(tag, "{%p} created %s '%s'", self, kind, module.entry().name.c_str());
    return true;
}

// Ends the instance's handle: the one place both classes give it back, so a
// second stop (or the destructor after a stop) never destroys it twice.
void destroyHandle(LoadableModule& module, uint64_t& handle, const char* tag, const void* self, const char* kind)
{
    if (handle == 0) {
        return;
    }
    LOGD(tag, "{%p} destroyed %s '%s'", self, kind, module.entry().name.c_str());
    // A module may lack this function. The handle is cleared in either case, so the instance
    // counts as stopped and can be started again.
    if (module.functions().destroyCodec != nullptr) {
        module.functions().destroyCodec(handle);
    }
    handle = 0;
}

} // namespace

// ---- Encoder -------------------------------------------------------------------------

ExternalEncoder::ExternalEncoder(LoadableModule& module) : _module(module)
{
    _logTag = kEncoderTag;
}

ExternalEncoder::~ExternalEncoder()
{
    // The module is held by reference and used here, so it must outlive this object.
    destroyHandle(_module, _handle, kEncoderTag, this, "encoder");
}

bool ExternalEncoder::start()
{
    if (_handle != 0) {
        return true;  // started already: a second handle would leak the first
    }
    if (!createHandle(_module, _handle, kEncoderTag, this, "encoder")) {
        return false;
    }
    const LoadableModule::Functions& table = _module.functions();
    // The multiplier and the framing are set before startCodec, so the module starts with its
    // framing already known.
    setRtpTsMultiplier(static_cast<uint16_t>(descriptorValue(_module, &ConfigurationObjects::ExternalCodecDescriptor::rtpTsMultiplier)));
    table.setCodecFramingMs(_handle, static_cast<int>(getFramingMs()));
    table.startCodec(_handle);
    return true;
}

void ExternalEncoder::stop()
{
    destroyHandle(_module, _handle, kEncoderTag, this, "encoder");
}

void ExternalEncoder::reset()
{
    // The handle survives a reset, so coding can go on without another start. The base class is
    // reset even when no handle exists.
    if (_handle != 0) {
        _module.functions().resetCodec(_handle);
    }
    IEncoder::reset();
}

// Samples go directly into the module's own input rather than the base class's buffer, so the
// module decides when it has enough for a frame. Before start they are dropped.
void ExternalEncoder::appendInput(const int16_t* samples, size_t count)
{
    if (_handle == 0 || samples == nullptr || count == 0) {
        return;
    }
    _module.functions().appendCodecInput(_handle, samples, count);
}

size_t ExternalEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    if (_handle == 0 || output == nullptr) {
        return 0;
    }
    // A separate variable keeps the caller's samples at 0 when the result is discarded below.
    uint64_t covered = 0;
    const uint64_t bytes = _module.functions().encodeCodecFrame(_handle, output, &covered);
    if (bytes > kMaxEncodedBytes) {
        // Logged once per instance, as a faulty module could repeat this on each frame; later
        // frames are still discarded, silently.
        if (!_faultLogged) {
            _faultLogged = true;
            LOGE(kEncoderTag, "{%p} module '%s' returned %llu bytes for a %zu-byte buffer - frame discarded", this,
                 _module.entry().name.c_str(), static_cast<unsigned long long>(bytes), kMaxEncodedBytes);
        }
        return 0;
    }
    samples = covered;
    return static_cast<size_t>(bytes);
}

int32_t ExternalEncoder::getCodecSampleRate()
{
    return descriptorValue(_module, &ConfigurationObjects::ExternalCodecDescriptor::samplingRate);
}

int32_t ExternalEncoder::getCodecChannels()
{
    return descriptorValue(_module, &ConfigurationObjects::ExternalCodecDescriptor::channels);
}

// ---- Decoder -------------------------------------------------------------------------

ExternalDecoder::ExternalDecoder(LoadableModule& module) : _module(module) {}

ExternalDecoder::~ExternalDecoder()
{
    destroyHandle(_module, _handle, kDecoderTag, this, "decoder");
}

bool ExternalDecoder::start()
{
    // Returning early also avoids a second startCodec on a running decoder.
    if (_handle != 0) {
        return true;  // started already: a second handle would leak the first
    }
    if (!createHandle(_module, _handle, kDecoderTag, this, "decoder")) {
        return false;
    }
    _module.functions().startCodec(_handle);
    return true;
}

void ExternalDecoder::stop()
{
    destroyHandle(_module, _handle, kDecoderTag, this, "decoder");
}

void ExternalDecoder::reset()
{
    if (_handle != 0) {
        _module.functions().resetCodec(_handle);
    }
}

int64_t ExternalDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    if (_handle == 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    const int64_t got = _module.functions().decodeCodecFrame(_handle, payload, length, pcm, capacity);
    // The sign is tested first because a negative result cast to unsigned would look like a huge
    // count. With a capacity of 960, a result of 961 is refused whole, while 960 passes.
    if (got > 0 && static_cast<uint64_t>(got) > capacity) {
        if (!_faultLogged) {
            _faultLogged = true;
            LOGE(kDecoderTag, "{%p} module '%s' returned %lld samples for a capacity of %zu - payload discarded", this,
                 _module.entry().name.c_str(), static_cast<long long>(got), capacity);
        }
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // Zero and negative results reach the caller as the module gave them.
    return got;
}

int32_t ExternalDecoder::getCodecSampleRate()
{
    // Read from the descriptor on each call, so it needs no handle and also answers before start.
    return descriptorValue(_module, &ConfigurationObjects::ExternalCodecDescriptor::samplingRate);
}

int32_t ExternalDecoder::getCodecChannels()
{
    return descriptorValue(_module, &ConfigurationObjects::ExternalCodecDescriptor::channels);
}
