// Feeds arbitrary bytes to the 600 bit/s decoder as a stream of 7-byte
// superframes (see FuzzMelpeStream.hpp): every 54-bit pattern is a frame of
// some mode, and each must decode to 720 samples without reading or writing
// outside the buffers, whatever pitch memory the superframes before it left.
#include "FuzzMelpeStream.hpp"

namespace
{
MelpeDecoderState state;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzMelpeStream::decode<7, 720, 100>(state, 600, data, size);
    return 0;
}
