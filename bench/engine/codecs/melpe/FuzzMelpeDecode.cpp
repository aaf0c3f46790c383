// Feeds arbitrary bytes to the 2400 bit/s decoder as a stream of 7-byte
// frames (see FuzzMelpeStream.hpp): every call writes its 180 samples and
// nothing past them.
#include "FuzzMelpeStream.hpp"

namespace
{
MelpeDecoderState state;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzMelpeStream::decode<7, 180, 200>(state, 2400, data, size);
    return 0;
}
