/* A host written in plain C: it registers a full callback table that keeps
 * a copy of every event it receives, and runs the engine's life cycle. */
#ifndef CORVEL_TEST_CHOST_H
#define CORVEL_TEST_CHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
    int slot;
    char* id;
    char* detail;
    char* json;
    uint64_t count;
    uint8_t* payload;
    uint64_t payloadSize;
    int16_t left;
    int16_t right;
    uint32_t rtMs;
    uint32_t rating;
    unsigned long thread;
} ChostEvent;

/* Registers the table (every event slot set; the reserved ones null). */
int chost_register(void);
/* Registers a table with only the given slot set. */
int chost_register_only(int slot);
/* Forgets every recorded event. */
void chost_reset(void);
size_t chost_event_count(void);
/* A copy of event i, valid until chost_reset. */
ChostEvent chost_event(size_t i);
/* Waits until at least count events arrived or timeoutMs passed; returns
 * the number of events. */
size_t chost_wait_events(size_t count, int timeoutMs);
/* While blocked, the next callback waits until chost_unblock. */
void chost_block(void);
void chost_unblock(void);

/* The life cycle with every misuse, the codes in call order.  Returns the
 * number of codes written. */
int chost_lifecycle(const char* policyJson, int* codes, int maxCodes);

#ifdef __cplusplus
}
#endif

#endif
