/*
 * Converts between 16-bit linear PCM and the 8-bit A-law and µ-law codes. The scalar conversions
 * compute one value each; the fill functions run them over every possible input, so the buffer
 * converters need only one lookup per element in tables shared by the whole process. Those
 * converters do not check that the tables are filled, so ensureTables has to come first.
 */
#include "engine/media/G711.hpp"

#include <mutex>

namespace G711
{

namespace
{

uint8_t gLinearToAlaw[65536];
uint8_t gLinearToUlaw[65536];
int16_t gAlawToLinear[256];
int16_t gUlawToLinear[256];

// Index of a sample: its 16 bits read as an unsigned number.
inline uint16_t index(int16_t sample)
{
    // Keeps negative samples inside the table: -1 maps to 65535 and -32768 to 32768.
    return static_cast<uint16_t>(sample);
}

} // namespace

uint8_t linearToAlaw(int16_t sample)
{
    static constexpr int32_t kSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    // Works on 13 bits, so the magnitude is at most 4095, the last segment end. For 1000, v is
    // 125, segment 2, step 15: 0x2F, sent as 0xFA after the mask.
    int32_t v = sample >> 3;
    int32_t mask = 0xD5;
    if (sample < 0) {
        mask = 0x55;
        // Ones' complement maps -1 to 0 and -4096 to 4095, so the lowest sample needs no clipping.
        v = -v - 1;
    }
    for (int32_t i = 0; i < 8; ++i) {
        if (v <= kSegmentEnds[i]) {
            const int32_t quant = (i < 2 ? v >> 1 : v >> i) & 0x0F;
            return static_cast<uint8_t>((i * 16 + quant) ^ mask);
        }
    }
    return static_cast<uint8_t>(0x7F ^ mask);
}

uint8_t linearToUlaw(int16_t sample)
{
    static constexpr int32_t kSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int32_t v = sample >> 2;
    int32_t mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    // The bias of 33 puts even a zero sample in segment 0. For 1000, v becomes 250 + 33 = 283,
    // segment 3, step 1: 0x31, sent as 0xCE.
    v = (v < 8159 ? v : 8159) + 33;
    for (int32_t i = 0; i < 8; ++i) {
        if (v <= kSegmentEnds[i]) {
            return static_cast<uint8_t>((i * 16 + ((v >> (i + 1)) & 0x0F)) ^ mask);
        }
    }
    // A clipped magnitude reaches 8192, one past the last segment end, and gets the top code here:
    // 0x80 for positive samples, 0x00 for negative ones.
    return static_cast<uint8_t>(0x7F ^ mask);
}

int16_t alawToLinear(uint8_t code)
{
    const int32_t a = code ^ 0x55;
    int32_t t = (a & 0x0F) * 16;
    const int32_t segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else if (segment == 1) {
        t += 0x108;
    } else {
        // 0xFA unmasks to 0xAF, segment 2, step 15: (240 + 264) << 1 = 1008 for an original 1000.
        t = (t + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

int16_t ulawToLinear(uint8_t code)
{
    const int32_t u = ~code & 0xFF;
    // 0xCE inverts to 0x31, segment 3, step 1: (8 + 132) << 3 = 1120, less the bias of 132 gives
    // 988.
    const int32_t t = ((u & 0x0F) * 8 + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

void fillLinearToAlawTable()
{
    // The counter is wider than a sample because an int16_t could never pass 32767 to end the
    // loop.
    for (int32_t s = -32768; s <= 32767; ++s) {
        gLinearToAlaw[index(static_cast<int16_t>(s))] = linearToAlaw(static_cast<int16_t>(s));
    }
}

void fillLinearToUlawTable()
{
    for (int32_t s = -32768; s <= 32767; ++s) {
        gLinearToUlaw[index(static_cast<int16_t>(s))] = linearToUlaw(static_cast<int16_t>(s));
    }
}

void fillAlawToLinearTable()
{
    for (int32_t c = 0; c < 256; ++c) {
        gAlawToLinear[c] = alawToLinear(static_cast<uint8_t>(c));
    }
}

void fillUlawToLinearTable()
{
    for (int32_t c = 0; c < 256; ++c) {
        gUlawToLinear[c] = ulawToLinear(static_cast<uint8_t>(c));
    }
}

void ensureTables()
{
    static std::once_flag filled;
    // A thread arriving during the fill waits here until all four tables are complete.
    std::call_once(filled, [] {
        fillLinearToAlawTable();
        fillLinearToUlawTable();
        fillAlawToLinearTable();
        fillUlawToLinearTable();
    });
}

void encodeAlaw(int64_t count, const int16_t* samples, uint8_t* bytes)
{
    for (int64_t i = 0; i < count; ++i) {
        bytes[i] = gLinearToAlaw[index(samples[i])];
    }
}

void encodeUlaw(int64_t count, const int16_t* samples, uint8_t* bytes)
{
    for (int64_t i = 0; i < count; ++i) {
        bytes[i] = gLinearToUlaw[index(samples[i])];
    }
}

void decodeAlaw(int64_t count, const uint8_t* bytes, int16_t* samples)
{
    for (int64_t i = 0; i < count; ++i) {
        samples[i] = gAlawToLinear[bytes[i]];
    }
}

void decodeUlaw(int64_t count, const uint8_t* bytes, int16_t* samples)
{
    for (int64_t i = 0; i < count; ++i) {
        samples[i] = gUlawToLinear[bytes[i]];
    }
}

} // namespace G711
