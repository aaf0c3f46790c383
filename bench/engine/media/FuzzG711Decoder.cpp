// Feeds arbitrary bytes to the G.711 decoder (µ-law; A-law shares the code
// path) as an RTP payload; see FuzzDecoderHarness.hpp for what must hold.
#include "bench/engine/media/FuzzDecoderHarness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoderHarness::run("ctG711ulaw", data, size);
    return 0;
}
