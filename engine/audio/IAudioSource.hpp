#pragma once

#include <cstddef>
#include <cstdint>

// A pollable source of decoded audio: an output (speaker) polls each of its
// sources and mixes what they give.  Inbound processors are sources.
//
// Called on the thread that mixes the output (the engine's main queue); a
// source guards its own state against its producer.
class IAudioSource
{
public:
    virtual ~IAudioSource() = default;

    // Fills each non-null pointer with the source's current mix settings:
    // muted; left and right volume in percent (100 = unchanged); gain in
    // percent (0 = unchanged).  The result is the source's own; the mixer
    // ignores it.
    virtual bool getSettings(bool* muted, int32_t* leftPercent, int32_t* rightPercent, int32_t* gainPercent) = 0;

    // Produces up to count samples (all channels counted) of decoded audio in
    // the engine's internal format.  mixInto false: written into buffer;
    // mixInto true: added into buffer with 16-bit saturation
    // (AudioUtils::mixSaturated).  Returns the samples produced, 0 when the
    // source has none; samples of buffer beyond that are left as they were.
    virtual size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) = 0;
};
