#ifndef CORVEL_LOADABLE_MODULE_API_H
#define CORVEL_LOADABLE_MODULE_API_H

/*
 * The binary interface of an external codec module: a shared object that
 * exports the entry symbol CorvelLM_XVT.  Modules are built elsewhere and
 * compiled against this layout, so it is fixed byte for byte.  Plain C, so
 * a module can be written in any language with a C ABI.
 *
 * Entry: CorvelLM_XVT(exchange, table, tableCapacity) -> 0 on success.
 *   exchange       12 bytes: bytes 0-3 a uint32 12 (the record's length),
 *                  bytes 4-11 the address of the engine's log callback
 *                  (CorvelLmLog_t).  Valid while the module is loaded.
 *   table          a zeroed buffer of tableCapacity bytes (at least 512); the
 *                  module writes its function addresses (8 bytes each) at the
 *                  CORVEL_LM_AT_... offsets below.  The offsets are 4-byte
 *                  aligned only, so both sides copy the addresses with memcpy
 *                  rather than through a struct.
 * The engine refuses a module whose table leaves any of the eleven entries 0.
 *
 * Call order a module sees: the entry; initializeModule with its
 * configuration (compact JSON text, "null" when none); getModuleDescriptor;
 * per codec instance createCodec, setCodecFramingMs (encoders), startCodec,
 * then any appendCodecInput / encodeCodecFrame / decodeCodecFrame /
 * resetCodec, and destroyCodec; deinitializeModule at engine stop, then the
 * library is closed.  Calls on different codec handles may come from
 * different threads at once.
 *
 * Results the engine checks: a byte count above the buffer it gave
 * encodeCodecFrame, or a sample count above the capacity it gave
 * decodeCodecFrame, is a module fault; the engine discards that frame.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVEL_LM_ENTRY_SYMBOL "CorvelLM_XVT"
/* Length of the exchange record, and where its callback address sits. */
#define CORVEL_LM_EXCHANGE_LENGTH 12u
#define CORVEL_LM_EXCHANGE_AT_LOG 4u
/* The least table capacity the engine hands to the entry, in bytes. */
#define CORVEL_LM_TABLE_MIN_BYTES 512u

/* Byte offsets of the function table's entries. */
#define CORVEL_LM_AT_INITIALIZE_MODULE 4u
#define CORVEL_LM_AT_DEINITIALIZE_MODULE 12u
#define CORVEL_LM_AT_GET_MODULE_DESCRIPTOR 20u
#define CORVEL_LM_AT_CREATE_CODEC 28u
#define CORVEL_LM_AT_DESTROY_CODEC 36u
#define CORVEL_LM_AT_START_CODEC 52u
#define CORVEL_LM_AT_RESET_CODEC 84u
#define CORVEL_LM_AT_SET_CODEC_FRAMING_MS 92u
#define CORVEL_LM_AT_APPEND_CODEC_INPUT 100u
#define CORVEL_LM_AT_ENCODE_CODEC_FRAME 108u
#define CORVEL_LM_AT_DECODE_CODEC_FRAME 116u
/* Bytes of the table in use. */
#define CORVEL_LM_TABLE_BYTES 124u

/* The engine's log callback.  level: 2 and 4 debug, 3 info, anything else
 * error.  tag names the module's lines; format and its arguments as for
 * printf (the formatted text is cut at 32767 bytes). */
typedef void (*CorvelLmLog_t)(int level, const char* tag, const char* format, ...);

/* Entry: returns 0 when the table is filled. */
typedef intptr_t (*CorvelLmEntry_t)(const void* exchange, void* table, size_t tableCapacity);

/* configurationJson: NUL-terminated; 0 on success. */
typedef int32_t (*CorvelLmInitializeModule_t)(const char* configurationJson);
typedef void (*CorvelLmDeinitializeModule_t)(void);
/* NUL-terminated JSON object with the integers "rtpPayloadType",
 * "samplingRate", "channels" and "rtpTsMultiplier" (RTP timestamp units per
 * ms of audio; required).  Owned by the module, read once. */
typedef const char* (*CorvelLmGetModuleDescriptor_t)(void);
/* kind: {"type":"encoder"} or {"type":"decoder"}; 0 on failure. */
typedef uint64_t (*CorvelLmCreateCodec_t)(const char* kind);
/* The int results of these are ignored. */
typedef int32_t (*CorvelLmDestroyCodec_t)(uint64_t handle);
typedef int32_t (*CorvelLmStartCodec_t)(uint64_t handle);
typedef void (*CorvelLmResetCodec_t)(uint64_t handle);
typedef int32_t (*CorvelLmSetCodecFramingMs_t)(uint64_t handle, int framingMs);
/* PCM at the engine's rate and channel count, count samples (all channels). */
typedef int32_t (*CorvelLmAppendCodecInput_t)(uint64_t handle, const int16_t* samples, uint64_t count);
/* Writes one frame into output and the samples it covers into *samples;
 * returns its bytes, 0 while no whole frame is buffered. */
typedef uint64_t (*CorvelLmEncodeCodecFrame_t)(uint64_t handle, uint8_t* output, uint64_t* samples);
/* Writes at most capacity samples into pcm; returns the samples written. */
typedef int64_t (*CorvelLmDecodeCodecFrame_t)(uint64_t handle, const uint8_t* payload, uint64_t length,
                                               int16_t* pcm, uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_LOADABLE_MODULE_API_H */
