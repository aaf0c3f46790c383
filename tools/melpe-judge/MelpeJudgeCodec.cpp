// Runs a whole 8000 Hz, 16-bit little-endian mono file through the MELPe
// encoder and decoder exactly as the media wrappers call them (noise
// pre-processor and post-filter on, the process's table set: the shipped one,
// or the file CORVEL_MELPE_TABLES names), for the judge's listening tests.
//
//   melpe-judge-codec [--no-preprocess] [--no-postfilter] RATE IN.raw OUT.raw
//
// The two options turn the pre-processor or the post-filter off, so the
// judge can tell what each costs or buys.  The last call's frame is padded
// with zeros; the output has the input's length plus that padding.

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct RateShape
{
    int16_t rate;
    int samples;
    int bytes;
};

bool shapeOf(const std::string& text, RateShape* out)
{
    static const RateShape kShapes[] = {{2400, 180, 7}, {1200, 540, 11}, {600, 720, 7}};
    for (const RateShape& s : kShapes) {
        if (text == std::to_string(s.rate)) {
            *out = s;
            return true;
        }
    }
    return false;
}

std::vector<int16_t> readPcm(const char* path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *ok = static_cast<bool>(in) || in.eof();
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        auto lo = static_cast<uint8_t>(bytes[2 * i]);
        auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    return pcm;
}

bool writePcm(const char* path, const std::vector<int16_t>& pcm)
{
    std::vector<char> bytes(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        auto v = static_cast<uint16_t>(pcm[i]);
        bytes[2 * i] = static_cast<char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    int skipPreprocess = 0;
    int skipPostfilter = 0;
    bool unknownOption = false;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--no-preprocess") == 0) {
            skipPreprocess = 1;
        } else if (std::strcmp(argv[first], "--no-postfilter") == 0) {
            skipPostfilter = 1;
        } else {
            unknownOption = true;
        }
    }
    RateShape shape{};
    if (unknownOption || argc - first != 3 || !shapeOf(argv[first], &shape)) {
        std::cerr << "usage: melpe-judge-codec [--no-preprocess] [--no-postfilter] 2400|1200|600 IN.raw OUT.raw\n";
        return 2;
    }
    const char* inPath = argv[first + 1];
    const char* outPath = argv[first + 2];
    std::string error;
    if (!melpeCodebooksReady(&error)) {
        std::cerr << "melpe-judge-codec: no MELPe table set: " << error << "\n";
        return 1;
    }
    bool ok = false;
    std::vector<int16_t> input = readPcm(inPath, &ok);
    if (!ok) {
        std::cerr << "melpe-judge-codec: cannot read " << inPath << "\n";
        return 1;
    }
    int32_t encoderSize = 0;
    int32_t decoderSize = 0;
    melpeEncoderStateSize(&encoderSize);
    melpeDecoderStateSize(&decoderSize);
    // The states are plain storage the codec lays out itself; max_align_t
    // covers every member it holds.
    auto encoderStorage = std::make_unique<std::max_align_t[]>(encoderSize / sizeof(std::max_align_t) + 1);
    auto decoderStorage = std::make_unique<std::max_align_t[]>(decoderSize / sizeof(std::max_align_t) + 1);
    auto* encoder = reinterpret_cast<MelpeEncoderState*>(encoderStorage.get());
    auto* decoder = reinterpret_cast<MelpeDecoderState*>(decoderStorage.get());
    melpeEncoderInit(encoder);
    melpeDecoderInit(decoder);

    const size_t calls = (input.size() + shape.samples - 1) / shape.samples;
    input.resize(calls * shape.samples, 0);
    std::vector<int16_t> output(input.size());
    std::vector<int16_t> frame(shape.samples);
    std::vector<uint8_t> bits(shape.bytes);
    for (size_t c = 0; c < calls; ++c) {
        std::memcpy(frame.data(), &input[c * shape.samples], shape.samples * sizeof(int16_t));
        melpeEncode(encoder, frame.data(), skipPreprocess, shape.rate, bits.data());
        melpeDecode(decoder, &output[c * shape.samples], skipPostfilter, shape.samples, shape.rate, bits.data());
    }
    if (!writePcm(outPath, output)) {
        std::cerr << "melpe-judge-codec: cannot write " << outPath << "\n";
        return 1;
    }
    return 0;
}
