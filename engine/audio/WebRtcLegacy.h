#pragma once

// The legacy gain control and voice activity detector of
// libwebrtc-audio-processing 0.3.  The library exports these C functions but
// its development package ships no header for them, so they are declared
// here, once, for the audio processors and the fvad shim only.  A test calls
// every one of them against the library, so a package whose ABI moves fails
// there instead of corrupting audio.
//
// Every function returns 0 on success and -1 on failure unless it says
// otherwise.  Instances are not thread safe: one thread at a time.

#include <cstddef>
#include <cstdint>

extern "C" {

// Gain control modes (WebRtcAgc_Init's agcMode).
enum : int16_t
{
    kWebRtcAgcModeUnchanged = 0,
    kWebRtcAgcModeAdaptiveAnalog = 1,
    kWebRtcAgcModeAdaptiveDigital = 2,
    kWebRtcAgcModeFixedDigital = 3,
};

// Passed by value to WebRtcAgc_set_config.
struct WebRtcAgcConfig
{
    int16_t targetLevelDbfs;    // target level below full scale, dB (0..31)
    int16_t compressionGaindB;  // fixed gain of the compressor, dB (0..90)
    uint8_t limiterEnable;      // 1: limit the output to the target level
};

// A new, uninitialised instance; null when memory runs out.
void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
// minLevel and maxLevel bound the (virtual) microphone level; fs in Hz
// (8000, 16000, 32000 or 48000).
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
// One 10 ms frame: `samples` per band (80 at 8000 Hz, 160 above), num_bands
// band pointers in and out.  inMicLevel/outMicLevel: the microphone level in
// and the level it should become; echo: 1 while the far end talks;
// saturationWarning: set to 1 when the input saturated.
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t num_bands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);

struct WebRtcVadInst;
// A new instance; WebRtcVad_Init must run before any other call.
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
// Resets the detector's state and its mode to 0.
int WebRtcVad_Init(WebRtcVadInst* handle);
// Aggressiveness 0..3; refused before WebRtcVad_Init.
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
// One frame of 10, 20 or 30 ms at fs (8000, 16000, 32000 or 48000 Hz):
// 1 voice, 0 no voice, -1 a bad rate, length or instance.
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
// 0 when the rate and frame length are ones WebRtcVad_Process takes.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);

} // extern "C"
