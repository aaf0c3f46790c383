// Feeds arbitrary bytes to the Codec 2 decoder as an RTP payload.  The first
// input byte picks the rate (every frame size the library has), the rest goes
// to FuzzDecoderHarness.hpp, which says what must hold.
#include "bench/engine/media/FuzzDecoderHarness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const kNames[8] = {"ctC23200", "ctC22400", "ctC21600", "ctC21400",
                                          "ctC21300", "ctC21200", "ctC2700",  "ctC2450"};
    if (size < 1) {
        return 0;
    }
    FuzzDecoderHarness::run(kNames[data[0] % 8], data + 1, size - 1, data[0] % 8);
    return 0;
}
