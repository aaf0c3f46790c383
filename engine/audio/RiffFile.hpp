#pragma once

// The engine's audio files: RIFF/WAVE files of 16-bit PCM that may also carry
// a JSON description of the audio, the PEM certificate of the signer and a
// signature over the file.  Recordings and audio timeline events are written
// here; cached audio, the file microphone and the engine interface's RIFF
// descriptor and verification read them.
//
// Layout (little-endian; a chunk is 4 id bytes, a 32-bit size, the data):
//
//   "RIFF" size(file length - 8) "WAVE"
//   "json"  the JSON text and its NUL                  (optional)
//   "fmt "  16 bytes: format 1, channels, rate, byte rate, block align, 16
//   "data"  the samples, channels interleaved
//   "cert"  the signer's certificate PEM and its NUL   (signed files)
//   "sig "  the signature as hex text and its NUL      (signed files)
//
// The writer pads a chunk of odd length with one zero byte and counts it in
// the size field, so its size fields are always even.  Other tools follow
// the RIFF rule instead (odd size field, pad byte not counted); the reader
// takes both.  Signed: "WAVE" and every chunk before "sig " (header, data,
// pad byte) in file order; neither the "RIFF" header nor "sig " is.
//
// Files are outside input: the reader checks every chunk size against what
// is left of the file and against the limits below before it allocates or
// reads anything, and a file whose signature does not verify is refused.
//
// Stateless functions, any thread; each call opens and closes its own file.
// Every failure logs one error line under "RiffUtils" naming the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class ISigner;
class IVerifier;

namespace RiffUtils
{

inline constexpr const char* kTag = "RiffUtils";

// Largest "json", "cert" or "sig " chunk read, in bytes.  Descriptions,
// certificate chains and hex signatures are kilobytes; the limit keeps a
// hostile size field from making the reader allocate its whole file.
inline constexpr uint32_t kMaxTextChunkBytes = 1u << 20;
// Largest audio the reader holds, over all "data" chunks, in bytes: 256 MiB
// is 4.6 hours of 8 kHz mono and 23 minutes of 48 kHz stereo, far beyond a
// recording or a timeline event, and bounds the memory a file can claim.
inline constexpr uint64_t kMaxAudioBytes = 256ull << 20;

// Writes the file: sampleCount 16-bit values (all channels), the JSON text
// when not null, and with a signer (started by the caller on its
// certificate and key) the "cert" and "sig " chunks.  The file is built
// whole, written to a new file beside path, flushed and renamed over path
// (mode 0666 less the process umask, as a plain create gives), so a failure
// at any step leaves an existing file at path untouched and no partial or
// temporary file behind.  False, logged, on any failure.
bool writeRiff(const char* path, int32_t channels, int32_t sampleRate, const int16_t* samples, size_t sampleCount,
               const char* json, ISigner* signer);

// Reads the file.  Every output may be null.  With a verifier the file must
// carry a certificate and a signature that verifies; the verifier is started
// here on the file's certificate.  The sample count counts 16-bit values (all
// data chunks, joined in order).  Texts are taken up to their first NUL.
// With synthesise, a file without a "json" chunk gets a made-up description
// in json: {"corvelEvent":{...,"uri":"file://<path>"}} (built with the JSON
// writer, so any path reads back).  On failure the samples are dropped;
// outputs already filled (channels, rate, json, certificate, signature) keep
// what was read.  keepGoing, when given, is asked before each megabyte of
// audio is read: false ends the read there (logged at debug level, not as
// an error) and the result is false.
bool readRiff(const char* path, int32_t* channels, int32_t* sampleRate, std::vector<int16_t>* samples,
              size_t* sampleCount, std::string* json, IVerifier* verifier, bool synthesise,
              std::string* certificatePem, std::string* signatureHex,
              const std::function<bool()>& keepGoing = nullptr);

// The reader over a file image in memory (name stands for the path in
// messages); as readRiff without the synthesised description.
bool readRiffBytes(std::span<const uint8_t> bytes, const char* name, int32_t* channels, int32_t* sampleRate,
                   std::vector<int16_t>* samples, size_t* sampleCount, std::string* json, IVerifier* verifier,
                   std::string* certificatePem, std::string* signatureHex);

} // namespace RiffUtils
