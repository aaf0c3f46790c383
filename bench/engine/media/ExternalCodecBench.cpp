// Cost per 20 ms frame of encoding and decoding through an external codec
// module's function table (ExternalEncoder / ExternalDecoder over
// LoadableModule), beside direct calls to the same module functions found
// with dlsym, on the same frames in the same run: the price of the table,
// the handle and the result checks.
//
// A plain main: one thread pinned to one core, measured and reference runs
// alternated over several rounds, the best round of each kept, wall and CPU
// time per frame printed with the ratio, and heap allocations per frame of
// the wrapper in steady state.  The load average is printed first: on a busy
// machine read the ratios, not the times.
#include "bench/engine/media/CodecBenchSupport.hpp"
#include "engine/media/ExternalCodec.hpp"
#include "engine/media/LoadableModule.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

using namespace CodecBenchSupport;

template <typename F>
F symbol(void* library, const char* name)
{
    void* found = dlsym(library, name);
    F function = nullptr;
    static_assert(sizeof(function) == sizeof(found));
    std::memcpy(&function, &found, sizeof(function));
    if (function == nullptr) {
        std::fprintf(stderr, "the module has no symbol %s\n", name);
        std::exit(1);
    }
    return function;
}

} // namespace

int main()
{
    beginRun();
    ConfigurationObjects::ExternalModule entry;
    entry.name = "bench";
    entry.file = CORVEL_BENCH_CODEC_MODULE;
    LoadableModule module(entry);
    if (!module.load() || module.functions().initializeModule("null") != 0) {
        std::fprintf(stderr, "cannot load %s\n", entry.file.c_str());
        return 1;
    }
    auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
    descriptor->rtpPayloadType = 96;
    descriptor->samplingRate = 8000;
    descriptor->channels = 1;
    descriptor->rtpTsMultiplier = 8;
    module.attachDescriptor(std::move(descriptor));

    // The same library (dlopen counts references), its functions called
    // directly on a handle of their own.
    void* library = dlopen(entry.file.c_str(), RTLD_LAZY);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto createCodec = symbol<CorvelLmCreateCodec_t>(library, "createCodec");
    auto destroyCodec = symbol<CorvelLmDestroyCodec_t>(library, "destroyCodec");
    auto appendCodecInput = symbol<CorvelLmAppendCodecInput_t>(library, "appendCodecInput");
    auto encodeCodecFrame = symbol<CorvelLmEncodeCodecFrame_t>(library, "encodeCodecFrame");
    auto decodeCodecFrame = symbol<CorvelLmDecodeCodecFrame_t>(library, "decodeCodecFrame");
    const uint64_t rawEncoder = createCodec("{\"type\":\"encoder\"}");
    const uint64_t rawDecoder = createCodec("{\"type\":\"decoder\"}");

    const std::vector<int16_t> pcm = signal(8000, 3.0);
    const size_t frames = pcm.size() / 160;
    ExternalEncoder encoder(module);
    encoder.setSampleRate(8000);
    encoder.setChannels(1);
    encoder.setInternalFormat(8000, 1);
    encoder.setFramingMs(20);
    ExternalDecoder decoder(module);
    if (!encoder.start() || !decoder.start()) {
        std::fprintf(stderr, "the module made no codec\n");
        return 1;
    }
    std::vector<uint8_t> out(encoder.getMaxEncodedBytes());
    std::vector<uint8_t> coded(pcm.size());
    uint64_t samples = 0;
    compare(
        "external module encode 20 ms", frames,
        [&](size_t f) {
            // The way the audio input drives an encoder: append, then encode
            // until nothing more comes.
            encoder.appendInput(pcm.data() + f * 160, 160);
            while (encoder.encode(out.data(), samples) != 0) {
            }
        },
        [&](size_t f) {
            appendCodecInput(rawEncoder, pcm.data() + f * 160, 160);
            while (encodeCodecFrame(rawEncoder, coded.data() + f * 160, &samples) != 0) {
            }
        });
    std::vector<int16_t> decoded(40000), rawDecoded(40000);
    compare(
        "external module decode 20 ms", frames,
        [&](size_t f) { gSink = int(decoder.decode(coded.data() + f * 160, 160, decoded.data(), decoded.size())); },
        [&](size_t f) {
            gSink = int(decodeCodecFrame(rawDecoder, coded.data() + f * 160, 160, rawDecoded.data(), rawDecoded.size()));
        });

    encoder.stop();
    decoder.stop();
    destroyCodec(rawEncoder);
    destroyCodec(rawDecoder);
    dlclose(library);
    module.functions().deinitializeModule();
    return 0;
}
