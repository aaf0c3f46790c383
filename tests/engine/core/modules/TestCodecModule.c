/* External codec modules for the engine's module loading tests, one
 * variant per build definition:
 *   (none)                 a well-formed module
 *   CORVEL_TEST_NULL_ENTRY  leaves its shut-down entry null
 *   CORVEL_TEST_OLD_VERSION fills a table of another interface version
 *   CORVEL_TEST_NO_ENTRY    exports no entry symbol at all
 * A module appends what the engine asked of it to the file named by
 * CORVEL_TEST_MODULE_LOG; CORVEL_TEST_MODULE_SHUTDOWN_MS delays its
 * shut-down (a slow stop). */
#define _POSIX_C_SOURCE 200809L

#include "engine/media/LoadableModuleApi.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void note(const char* what, const char* text)
{
    const char* path = getenv("CORVEL_TEST_MODULE_LOG");
    FILE* file;
    if (path == NULL) {
        return;
    }
    file = fopen(path, "a");
    if (file != NULL) {
        fprintf(file, "%s %s %s\n", CORVEL_TEST_MODULE_NAME, what, text != NULL ? text : "");
        fclose(file);
    }
}

static int initializeModule(const char* configurationJson)
{
    note("initialize", configurationJson);
    return 0;
}

static const char* getModuleDescriptor(void)
{
    note("descriptor", NULL);
    return "{\"rtpPayloadType\":101,\"samplingRate\":8000,\"rtpTsMultiplier\":8}";
}

static void shutdownModule(void)
{
    const char* delay = getenv("CORVEL_TEST_MODULE_SHUTDOWN_MS");
    note("shutdown", NULL);
    if (delay != NULL) {
        long ms = atol(delay);
        struct timespec wait;
        wait.tv_sec = ms / 1000;
        wait.tv_nsec = (ms % 1000) * 1000000L;
        nanosleep(&wait, NULL);
    }
}

#ifndef CORVEL_TEST_NO_ENTRY
int CorvelLM_XVT(CorvelLmFunctionTable* table)
{
#ifdef CORVEL_TEST_OLD_VERSION
    table->version = CORVEL_LM_API_VERSION + 1;
#else
    table->version = CORVEL_LM_API_VERSION;
#endif
    table->size = sizeof(CorvelLmFunctionTable);
    table->initializeModule = initializeModule;
    table->getModuleDescriptor = getModuleDescriptor;
#ifdef CORVEL_TEST_NULL_ENTRY
    table->shutdownModule = NULL;
    (void)shutdownModule;
#else
    table->shutdownModule = shutdownModule;
#endif
    return 0;
}
#else
int notTheEntry(void);
int notTheEntry(void)
{
    (void)initializeModule;
    (void)getModuleDescriptor;
    (void)shutdownModule;
    return 0;
}
#endif
