/* External codec modules for the engine's module tests, written against the
 * module interface alone (LoadableModuleApi.h).  One source, one variant per
 * build definition; each broken variant has exactly one fault:
 *   (none)                    a working 8000 Hz mono mu-law codec, PT 96
 *   CORVEL_TEST_NO_ENTRY       exports no entry symbol
 *   CORVEL_TEST_ENTRY_FAILS    its entry returns 1
 *   CORVEL_TEST_EMPTY_ENTRY    leaves one table entry 0: the one at the byte
 *                             offset in CORVEL_TEST_MODULE_EMPTY_OFFSET
 *                             (default 84, resetCodec)
 *   CORVEL_TEST_INIT_FAILS     initializeModule returns 1
 *   CORVEL_TEST_DESCRIPTOR_NULL / _EMPTY / _NOT_JSON / _NO_MULTIPLIER
 *                             a descriptor that is null, "", not JSON, or
 *                             lacks "rtpTsMultiplier"
 *   CORVEL_TEST_NO_CODEC       createCodec returns 0
 *   CORVEL_TEST_OVERSIZED      encode and decode claim more than they were
 *                             given room for (writing only what fits)
 * Every call is appended as one line "<variant> <call> <detail>" to the file
 * named by CORVEL_TEST_MODULE_LOG (when set); CORVEL_TEST_MODULE_SHUTDOWN_MS
 * delays deinitializeModule (a slow stop). */
#define _POSIX_C_SOURCE 200809L

#include "engine/media/LoadableModuleApi.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FRAME_SAMPLES 160 /* 20 ms at 8000 Hz */
/* Ten thousand two hundred and forty samples, 1.28 s of audio at 8000 Hz. */
#define MAX_BUFFERED (FRAME_SAMPLES * 64)

/* Taken from the exchange record by CorvelLM_XVT and used by initializeModule, so it stays NULL
   when the entry has not run or has turned the record down. */
static CorvelLmLog_t logCallback = NULL;

struct Codec
{
    int isEncoder;
    int framingMs;
    /* Samples waiting at the front of input, at most MAX_BUFFERED. appendCodecInput subtracts it
       from that limit and relies on the difference not going below zero. */
    size_t buffered;
    int16_t input[MAX_BUFFERED];
};

/* One line "<variant> <call> [details]" per call. */
static void note(const char* format, ...)
{
    const char* path = getenv("CORVEL_TEST_MODULE_LOG");
    FILE* file;
    va_list args;
    if (path == NULL) {
        return;
    }
    /* Opened in append mode and closed again on each call, so a line is out of the stdio buffer
       before the call returns and a test can read the log while the module is still loaded. */
    file = fopen(path, "a");
    if (file != NULL) {
        fprintf(file, "%s ", CORVEL_TEST_MODULE_NAME);
        va_start(args, format);
        vfprintf(file, format, args);
        va_end(args);
        fputc('\n', file);
        fclose(file);
    }
}

/* The entries are exported under their own names too, so a benchmark can
 * call them directly beside the calls through the table. */
int32_t initializeModule(const char* configurationJson);
void deinitializeModule(void);
const char* getModuleDescriptor(void);
uint64_t createCodec(const char* kind);
int32_t destroyCodec(uint64_t handle);
int32_t startCodec(uint64_t handle);
void resetCodec(uint64_t handle);
int32_t setCodecFramingMs(uint64_t handle, int framingMs);
int32_t appendCodecInput(uint64_t handle, const int16_t* samples, uint64_t count);
uint64_t encodeCodecFrame(uint64_t handle, uint8_t* output, uint64_t* samples);
int64_t decodeCodecFrame(uint64_t handle, const uint8_t* payload, uint64_t length, int16_t* pcm, uint64_t capacity);

/* G.711 mu-law, from the standard's segment arithmetic. */
static uint8_t ulawFromLinear(int16_t sample)
{
    const int bias = 0x84;
    /* Adding the bias to the clip gives 32767, so the biased value fits in 15 bits and 0x4000 is
       the highest bit the search below has to try. */
    const int clip = 32635;
    int value = sample;
    int sign = 0;
    int exponent = 7;
    int mantissa;
    int mask;
    if (value < 0) {
        /* Negated as an int, because 32768, the magnitude of the lowest sample, does not fit an
           int16_t. */
        value = -value;
        sign = 0x80;
    }
    if (value > clip) {
        value = clip;
    }
    value += bias;
    /* The exponent is the position of the highest set bit, counted from bit 7. Sample 1000 becomes
       1132 with the bias, its highest bit is 0x400, so the exponent is 3 and the mantissa (1132 >>
       6) & 15 = 1. */
    for (mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) {
        exponent--;
    }
    mantissa = (value >> (exponent + 3)) & 0x0F;
    /* The code goes out inverted: sample 1000 gives ~0x31 = 0xCE, and silence gives 0xFF. */
    return (uint8_t)~(sign | (exponent << 4) | mantissa);
}

/* Undoes ulawFromLinear up to the rounding of its segment. 0xCE inverts to 0x31, then (8 + 132) <<
   3 = 1120, less the bias 988, where 1000 went in. The low 4 in 0x84 puts the result in the middle
   of the quantisation step. */
static int16_t linearFromUlaw(uint8_t code)
{
    int value;
    code = (uint8_t)~code;
    value = ((code & 0x0F) << 3) + 0x84;
    value <<= (code & 0x70) >> 4;
    return (int16_t)((code & 0x80) != 0 ? 0x84 - value : value - 0x84);
}

int32_t initializeModule(const char* configurationJson)
{
    int level;
    note("initializeModule %s", configurationJson != NULL ? configurationJson : "(null)");
    if (logCallback != NULL) {
        /* Levels 0 to 5, and a text full of conversions passed as an
         * argument: the engine must print it, not interpret it. */
        for (level = 0; level <= 5; ++level) {
            logCallback(level, "TestModule", "level %d from %s", level, CORVEL_TEST_MODULE_NAME);
        }
        logCallback(3, "TestModule", "%s", "text %n%s%d stays text");
    }
#ifdef CORVEL_TEST_INIT_FAILS
    /* Fails only after the log calls above, so this variant exercises the callback too. */
    return 1;
#else
    return 0;
#endif
}

void deinitializeModule(void)
{
    const char* delay = getenv("CORVEL_TEST_MODULE_SHUTDOWN_MS");
    /* Noted before the wait, so the log shows that a slow stop has begun. */
    note("deinitializeModule");
    if (delay != NULL) {
        long ms = atol(delay);
        struct timespec wait;
        wait.tv_sec = ms / 1000;
        /* The nanoseconds hold only what is left over from whole seconds, as nanosleep refuses a
           billion or more: 1500 ms is 1 s and 500000000 ns. */
        wait.tv_nsec = (ms % 1000) * 1000000L;
        nanosleep(&wait, NULL);
    }
}

/* The texts are string literals owned by the module: the caller must not free them or use them
   once the module is unloaded. */
const char* getModuleDescriptor(void)
{
    note("getModuleDescriptor");
#if defined(CORVEL_TEST_DESCRIPTOR_NULL)
    return NULL;
#elif defined(CORVEL_TEST_DESCRIPTOR_EMPTY)
    return "";
#elif defined(CORVEL_TEST_DESCRIPTOR_NOT_JSON)
    return "rtpPayloadType=96";
#elif defined(CORVEL_TEST_DESCRIPTOR_NO_MULTIPLIER)
    return "{\"rtpPayloadType\":96,\"samplingRate\":8000,\"channels\":1}";
#else
    return "{\"rtpPayloadType\":96,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":8}";
#endif
}

uint64_t createCodec(const char* kind)
{
    struct Codec* codec;
    /* The kind is compared as exact text, not parsed, so even an added space makes createCodec
       return 0. */
    int isEncoder = strcmp(kind, "{\"type\":\"encoder\"}") == 0;
    note("createCodec %s", kind);
#ifdef CORVEL_TEST_NO_CODEC
    return 0;
#endif
    if (!isEncoder && strcmp(kind, "{\"type\":\"decoder\"}") != 0) {
        return 0;
    }
    /* Zeroed memory means nothing is buffered, so a new codec takes input without a resetCodec
       first. */
    codec = calloc(1, sizeof(*codec));
    if (codec == NULL) {
        return 0;
    }
    codec->isEncoder = isEncoder;
    return (uint64_t)(uintptr_t)codec;
}

int32_t destroyCodec(uint64_t handle)
{
    note("destroyCodec");
    /* A handle of 0 does nothing here, whereas the calls that read the codec's fields need a live
       one. */
    free((void*)(uintptr_t)handle);
    return 0;
}

int32_t startCodec(uint64_t handle)
{
    (void)handle;
    note("startCodec");
    return 0;
}

void resetCodec(uint64_t handle)
{
    struct Codec* codec = (struct Codec*)(uintptr_t)handle;
    note("resetCodec");
    /* Dropping the count is enough: the old samples stay in input until the next append writes
       over them. */
    codec->buffered = 0;
}

int32_t setCodecFramingMs(uint64_t handle, int framingMs)
{
    struct Codec* codec = (struct Codec*)(uintptr_t)handle;
    note("setCodecFramingMs %d", framingMs);
    codec->framingMs = framingMs;
    return 0;
}

int32_t appendCodecInput(uint64_t handle, const int16_t* samples, uint64_t count)
{
    struct Codec* codec = (struct Codec*)(uintptr_t)handle;
    note("appendCodecInput %llu", (unsigned long long)count);
    /* What does not fit is cut off and the call still returns 0: with 10200 samples waiting, 40 of
       100 are kept. The log line above has the count as asked. */
    if (count > MAX_BUFFERED - codec->buffered) {
        count = MAX_BUFFERED - codec->buffered;
    }
    memcpy(codec->input + codec->buffered, samples, (size_t)count * sizeof(int16_t));
    codec->buffered += (size_t)count;
    return 0;
}

/* Encodes one frame per call and returns 0 once less than a frame is waiting, so a caller repeats
   it to drain the input: 400 samples give two frames and leave 80. */
uint64_t encodeCodecFrame(uint64_t handle, uint8_t* output, uint64_t* samples)
{
    struct Codec* codec = (struct Codec*)(uintptr_t)handle;
    size_t i;
    *samples = 0;
    if (codec->buffered < FRAME_SAMPLES) {
        note("encodeCodecFrame 0");
        return 0;
    }
    for (i = 0; i < FRAME_SAMPLES; ++i) {
        output[i] = ulawFromLinear(codec->input[i]);
    }
    codec->buffered -= FRAME_SAMPLES;
    /* The regions overlap when more than one frame remains, hence memmove. The count is lowered
       first because it is the length to move. */
    memmove(codec->input, codec->input + FRAME_SAMPLES, codec->buffered * sizeof(int16_t));
    *samples = FRAME_SAMPLES;
    note("encodeCodecFrame %d", FRAME_SAMPLES);
#ifdef CORVEL_TEST_OVERSIZED
    /* Only FRAME_SAMPLES bytes were written; the claim alone is too large. */
    return 65507 + 1;
#else
    return FRAME_SAMPLES;
#endif
}

int64_t decodeCodecFrame(uint64_t handle, const uint8_t* payload, uint64_t length, int16_t* pcm,
                                uint64_t capacity)
{
    uint64_t i;
    uint64_t n = length < capacity ? length : capacity;
    (void)handle;
    note("decodeCodecFrame %llu %llu", (unsigned long long)length, (unsigned long long)capacity);
    for (i = 0; i < n; ++i) {
        pcm[i] = linearFromUlaw(payload[i]);
    }
#ifdef CORVEL_TEST_OVERSIZED
    return (int64_t)capacity + 1;
#else
    /* One byte is one sample. A payload longer than the capacity returns 0, though pcm has been
       filled up to the capacity by then. */
    return length <= capacity ? (int64_t)length : 0;
#endif
}

#ifndef CORVEL_TEST_NO_ENTRY
static void put(unsigned char* table, unsigned offset, void (*function)(void))
{
    /* Copied bytewise because a table offset need not be aligned for a pointer; 84, for one, is
       not a multiple of 8. */
    memcpy(table + offset, &function, sizeof(function));
}

intptr_t CorvelLM_XVT(const void* exchange, void* tableBuffer, size_t capacity);
/* Returns 0 with the table filled, 2 for a record or table of the wrong size, and 1 in the failing
   variant. The sizes are checked before the callback is taken or the table written. */
intptr_t CorvelLM_XVT(const void* exchange, void* tableBuffer, size_t capacity)
{
    const unsigned char* record = exchange;
    unsigned char* table = tableBuffer;
    uint32_t length = 0;
    memcpy(&length, record, sizeof(length));
    note("CorvelLM_XVT %u %zu", length, capacity);
    if (length != 12 || capacity < CORVEL_LM_TABLE_BYTES) {
        return 2;
    }
    /* The callback follows the 4-byte length, which makes 12 bytes with an 8-byte pointer. It is
       saved before initializeModule can be reached through the table, since that logs through it. */
    memcpy(&logCallback, record + 4, sizeof(logCallback));
#ifdef CORVEL_TEST_ENTRY_FAILS
    return 1;
#endif
    put(table, CORVEL_LM_AT_INITIALIZE_MODULE, (void (*)(void))initializeModule);
    put(table, CORVEL_LM_AT_DEINITIALIZE_MODULE, (void (*)(void))deinitializeModule);
    put(table, CORVEL_LM_AT_GET_MODULE_DESCRIPTOR, (void (*)(void))getModuleDescriptor);
    put(table, CORVEL_LM_AT_CREATE_CODEC, (void (*)(void))createCodec);
    put(table, CORVEL_LM_AT_DESTROY_CODEC, (void (*)(void))destroyCodec);
    put(table, CORVEL_LM_AT_START_CODEC, (void (*)(void))startCodec);
    put(table, CORVEL_LM_AT_RESET_CODEC, (void (*)(void))resetCodec);
    put(table, CORVEL_LM_AT_SET_CODEC_FRAMING_MS, (void (*)(void))setCodecFramingMs);
    put(table, CORVEL_LM_AT_APPEND_CODEC_INPUT, (void (*)(void))appendCodecInput);
    put(table, CORVEL_LM_AT_ENCODE_CODEC_FRAME, (void (*)(void))encodeCodecFrame);
    put(table, CORVEL_LM_AT_DECODE_CODEC_FRAME, (void (*)(void))decodeCodecFrame);
#ifdef CORVEL_TEST_EMPTY_ENTRY
    {
        /* Runs after the puts, which would otherwise fill the cleared entry again. */
        const char* at = getenv("CORVEL_TEST_MODULE_EMPTY_OFFSET");
        unsigned offset = at != NULL ? (unsigned)atoi(at) : CORVEL_LM_AT_RESET_CODEC;
        if (offset + 8 <= CORVEL_LM_TABLE_BYTES) {
            memset(table + offset, 0, 8);
        }
    }
#endif
    return 0;
}
#else
/* Built in place of CorvelLM_XVT, so looking up the entry symbol finds nothing while the codec
   functions are still there. */
int notTheEntry(void);
int notTheEntry(void)
{
    (void)initializeModule;
    (void)deinitializeModule;
    (void)getModuleDescriptor;
    (void)createCodec;
    (void)destroyCodec;
    (void)startCodec;
    (void)resetCodec;
    (void)setCodecFramingMs;
    (void)appendCodecInput;
    (void)encodeCodecFrame;
    (void)decodeCodecFrame;
    return 0;
}
#endif
