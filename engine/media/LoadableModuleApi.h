#ifndef CORVEL_LOADABLE_MODULE_API_H
#define CORVEL_LOADABLE_MODULE_API_H

/*
 * The binary interface of an external codec module: a shared object that
 * exports the entry symbol CorvelLM_XVT.  The engine calls the entry once
 * after loading, with a zeroed table; the module fills every member and
 * returns 0.  A module whose entry fails, whose table is not of this
 * version or size, or that leaves an entry null is refused and never called
 * again.  Plain C, so modules can be written in any language with a C ABI.
 *
 * The engine calls the entries on one thread at a time.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVEL_LM_API_VERSION 1u
#define CORVEL_LM_ENTRY_SYMBOL "CorvelLM_XVT"

typedef struct
{
    /* CORVEL_LM_API_VERSION of the headers the module was built with. */
    uint32_t version;
    /* sizeof(CorvelLmFunctionTable) as the module sees it. */
    uint32_t size;
    /* Configuration JSON text (the policy entry's "configuration"); 0 on
     * success. */
    int (*initializeModule)(const char* configurationJson);
    /* The module's descriptor, a JSON object text with "rtpPayloadType",
     * "samplingRate", "channels" and "rtpTsMultiplier"; owned by the module
     * and valid until shutdownModule. */
    const char* (*getModuleDescriptor)(void);
    void (*shutdownModule)(void);
} CorvelLmFunctionTable;

typedef int (*CorvelLmEntry_t)(CorvelLmFunctionTable* table);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_LOADABLE_MODULE_API_H */
