// Feeds arbitrary bytes to the AMR-NB decoder as an RTP payload; see
// FuzzDecoderHarness.hpp for what must hold.
#include "bench/engine/media/FuzzDecoderHarness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoderHarness::run("ctAmrNb12200", data, size);
    return 0;
}
