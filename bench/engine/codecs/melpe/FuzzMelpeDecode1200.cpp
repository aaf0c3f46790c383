// Feeds arbitrary bytes to the 1200 bit/s decoder as a stream of 11-byte
// superframes (see FuzzMelpeStream.hpp): contradictory voicing fields,
// uncorrectable gain codes and invalid pitch codes must all decode to 540
// samples without reading or writing outside the buffers.
#include "FuzzMelpeStream.hpp"

namespace
{
MelpeDecoderState state;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzMelpeStream::decode<11, 540, 100>(state, 1200, data, size);
    return 0;
}
