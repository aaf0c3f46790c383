#ifndef CORVEL_ENGINE_H
#define CORVEL_ENGINE_H

/*
 * The Corvel engine's C interface: the only way a host drives the engine and
 * hears from it.  Plain C with C linkage, so hosts in any language can bind
 * to it.
 *
 * Return codes (every function that returns a status):
 *    0  success; for functions that queue work: the work was queued
 *   -1  bad argument (unparseable JSON, unsupported value, null pointer)
 *   -2  not initialised
 *   -3  already initialised
 *   -4  refused or failed
 *   -5  not started, or already stopped or stopping
 *   -6  already started or starting
 *   -8  the crypto layer failed to initialise
 *   -9  already registered
 *
 * Threads: every callback of CorvelEventCallbacks and the log hook run on the
 * interface's one notification thread, one at a time, in the order the
 * engine raised them, never inside the host's own call into the engine.
 * corvelInitialize, corvelStart and corvelShutdown wait for the engine and
 * must not be called from a callback.
 *
 * Pointers handed to a callback stay valid only until it returns: a host
 * that needs the text or the bytes later copies them.
 */

#include <stddef.h>
#include <stdint.h>

#include "engine/devices/AudioDeviceControl.h"
#include "engine/net/NetworkDeviceControl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORVEL_RESULT_OK 0
#define CORVEL_RESULT_INVALID_PARAMETERS (-1)
#define CORVEL_RESULT_NOT_INITIALIZED (-2)
#define CORVEL_RESULT_ALREADY_INITIALIZED (-3)
#define CORVEL_RESULT_GENERAL_FAILURE (-4)
#define CORVEL_RESULT_NOT_STARTED (-5)
#define CORVEL_RESULT_ALREADY_STARTED (-6)
#define CORVEL_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED (-8)
#define CORVEL_RESULT_ALREADY_REGISTERED (-9)

/* Log levels of the hook and of corvelSetLogLevel / corvelLogMsg. */
#define CORVEL_LOG_LEVEL_FATAL 0
#define CORVEL_LOG_LEVEL_ERROR 1
#define CORVEL_LOG_LEVEL_WARNING 2
#define CORVEL_LOG_LEVEL_INFO 3
#define CORVEL_LOG_LEVEL_DEBUG 4

/* Callback shapes.  Every text is NUL-terminated and never null: an event
 * without JSON passes "". */
typedef void (*CorvelEventE_t)(const char* eventExtraJson);
typedef void (*CorvelEventI_t)(const char* id, const char* eventExtraJson);
typedef void (*CorvelEventD_t)(const char* id, const char* detailJson, const char* eventExtraJson);
typedef void (*CorvelEventC_t)(const char* id, uint64_t count, const char* eventExtraJson);
typedef void (*CorvelEventP_t)(const char* id, const char* infoJson, const uint8_t* payload,
                               uint64_t payloadSize, const char* eventExtraJson);
typedef void (*CorvelEventR_t)(const char* id, const uint8_t* payload, uint64_t payloadSize,
                               const char* eventExtraJson);
typedef void (*CorvelEventV_t)(const char* id, int16_t leftLevelPerc, int16_t rightLevelPerc,
                               const char* eventExtraJson);
typedef void (*CorvelEventT_t)(const char* id, uint32_t rtMs, uint32_t rtRating, const char* eventExtraJson);
/* Slots that carry no event; the library never calls them. */
typedef void (*CorvelEventReserved_t)(void);

/* The host's table: exactly 70 function pointers, in slot order.  Any entry
 * may be null (the event is then dropped). */
typedef struct
{
    CorvelEventE_t onEngineStarted;                    /* 0 */
    CorvelEventE_t onEngineStopped;                    /* 1 */
    CorvelEventI_t onVnLeafPausingConnectionAttempt;   /* 2 */
    CorvelEventI_t onVnLeafConnecting;                 /* 3 */
    CorvelEventI_t onVnLeafConnected;                  /* 4 */
    CorvelEventI_t onVnLeafDisconnected;               /* 5 */
    CorvelEventT_t onVnLeafRoundtripReport;            /* 6 */
    CorvelEventI_t onGroupCreated;                     /* 7 */
    CorvelEventI_t onGroupCreateFailed;                /* 8 */
    CorvelEventI_t onGroupDeleted;                     /* 9 */
    CorvelEventI_t onGroupConnected;                   /* 10 */
    CorvelEventI_t onGroupConnectFailed;               /* 11 */
    CorvelEventI_t onGroupDisconnected;                /* 12 */
    CorvelEventI_t onGroupJoined;                      /* 13 */
    CorvelEventI_t onGroupJoinFailed;                  /* 14 */
    CorvelEventI_t onGroupLeft;                        /* 15 */
    CorvelEventC_t onGroupMembershipCountChanged;      /* 16 */
    CorvelEventD_t onGroupNodeDiscovered;              /* 17 */
    CorvelEventD_t onGroupNodeRediscovered;            /* 18 */
    CorvelEventD_t onGroupNodeUndiscovered;            /* 19 */
    CorvelEventI_t onGroupRxStarted;                   /* 20 */
    CorvelEventI_t onGroupRxEnded;                     /* 21 */
    CorvelEventD_t onGroupRxSpeakersChanged;           /* 22 */
    CorvelEventI_t onGroupRxMuted;                     /* 23 */
    CorvelEventI_t onGroupRxUnmuted;                   /* 24 */
    CorvelEventI_t onGroupTxStarted;                   /* 25 */
    CorvelEventI_t onGroupTxEnded;                     /* 26 */
    CorvelEventI_t onGroupTxFailed;                    /* 27 */
    CorvelEventI_t onGroupTxUsurpedByPriority;         /* 28 */
    CorvelEventI_t onGroupMaxTxTimeExceeded;           /* 29 */
    CorvelEventI_t onGroupTxMuted;                     /* 30 */
    CorvelEventI_t onGroupTxUnmuted;                   /* 31 */
    CorvelEventD_t onGroupAssetDiscovered;             /* 32 */
    CorvelEventD_t onGroupAssetRediscovered;           /* 33 */
    CorvelEventD_t onGroupAssetUndiscovered;           /* 34 */
    CorvelEventReserved_t reserved35;                  /* 35 */
    CorvelEventReserved_t reserved36;                  /* 36 */
    CorvelEventReserved_t reserved37;                  /* 37 */
    CorvelEventI_t onGroupBlobSent;                    /* 38 */
    CorvelEventI_t onGroupBlobSendFailed;              /* 39 */
    CorvelEventP_t onGroupBlobReceived;                /* 40 */
    CorvelEventI_t onGroupRtpSent;                     /* 41 */
    CorvelEventI_t onGroupRtpSendFailed;               /* 42 */
    CorvelEventP_t onGroupRtpReceived;                 /* 43 */
    CorvelEventI_t onGroupRawSent;                     /* 44 */
    CorvelEventI_t onGroupRawSendFailed;               /* 45 */
    CorvelEventR_t onGroupRawReceived;                 /* 46 */
    CorvelEventD_t onGroupTimelineEventStarted;        /* 47 */
    CorvelEventD_t onGroupTimelineEventUpdated;        /* 48 */
    CorvelEventD_t onGroupTimelineEventEnded;          /* 49 */
    CorvelEventD_t onGroupTimelineReport;              /* 50 */
    CorvelEventI_t onGroupTimelineReportFailed;        /* 51 */
    CorvelEventD_t onGroupTimelineGroomed;             /* 52 */
    CorvelEventD_t onGroupHealthReport;                /* 53 */
    CorvelEventI_t onGroupHealthReportFailed;          /* 54 */
    CorvelEventI_t onBridgeCreated;                    /* 55 */
    CorvelEventI_t onBridgeCreateFailed;               /* 56 */
    CorvelEventI_t onBridgeDeleted;                    /* 57 */
    CorvelEventD_t onGroupStatsReport;                 /* 58 */
    CorvelEventI_t onGroupStatsReportFailed;           /* 59 */
    CorvelEventV_t onGroupRxVolumeChanged;             /* 60 */
    CorvelEventD_t onGroupRxDtmf;                      /* 61 */
    CorvelEventE_t onEngineAudioDevicesRefreshed;      /* 62 */
    CorvelEventI_t onGroupReconfigured;                /* 63 */
    CorvelEventI_t onGroupReconfigurationFailed;       /* 64 */
    CorvelEventReserved_t reserved65;                  /* 65 */
    CorvelEventReserved_t reserved66;                  /* 66 */
    CorvelEventReserved_t reserved67;                  /* 67 */
    CorvelEventE_t onEngineGroupByGroupPcmPowerLevels; /* 68 */
    CorvelEventE_t onEngineAudioDeviceEvent;           /* 69 */
} CorvelEventCallbacks;

#define CORVEL_EVENT_CALLBACK_SLOTS 70

/* The host's log hook: level 0 (fatal) .. 4 (debug), the tag, and the whole
 * line as the logger formatted it, header included. */
typedef void (*CorvelLogHook_t)(int level, const char* tag, const char* line);

/* ---- Life cycle -------------------------------------------------------- */

/* Creates the interface's queues and the engine and hands it the policy and
 * the identity (JSON texts) and the initialisation text.  Each may be null,
 * which counts as empty.  Blocks until the engine is initialised.
 * 0, -1, -3, -4, -8. */
int corvelInitialize(const char* enginePolicyJson, const char* userIdentityJson, const char* initializationText);
/* Starts the engine; blocks until its start task has run.  0, -2, -6. */
int corvelStart(void);
/* Queues the engine's stop; onEngineStopped follows.  0, -2, -5. */
int corvelStop(void);
/* Stops the engine when needed, deletes it and the queues.  From its start
 * every other call that reaches the engine or the queues is refused with -2
 * (corvelInitialize with -3), including calls from the host's own callbacks,
 * so a callback never waits for it; calls already inside finish first.
 * 0, -2; -4 when the stop did not finish in time (nothing is deleted) or
 * when made from inside another call on the same thread (a device control
 * callback run by a read). */
int corvelShutdown(void);
/* "1.263.9114"; needs no initialisation. */
const char* corvelGetVersion(void);
/* The device id text, valid until this thread's next text-returning call. */
const char* corvelGetDeviceId(void);

/* ---- Logging --------------------------------------------------------- */

/* 0 (fatal) .. 4 (debug); -1 above 4. */
int corvelSetLogLevel(unsigned int level);
/* Non-null: every log line goes to the hook (on the notification thread)
 * instead of the console.  Null: the console again.  0. */
int corvelSetLogHook(CorvelLogHook_t hook);
/* Text printed right after every line's tag; null or empty removes it.  0. */
int corvelSetLogTagExtension(const char* tagExtension);
/* 1: syslog on; anything else: off.  0. */
int corvelEnableSyslog(int enable);
/* Writes the host's message under its tag.  -1 for a null tag or message,
 * -2 when not initialised, else 0. */
int corvelLogMsg(unsigned int level, const char* tag, const char* msg);
/* Switches the engine queues' watchdogs on (non-zero) or off.  0, -2. */
int corvelEnableWatchdog(int enable);
/* Hands a JSON array of "CORVEL_PLATFORM_CHANGE_APP_..." texts to the
 * engine (null counts as empty).  0, -2. */
int corvelPlatformNotifyChanges(const char* changesJson);

/* ---- Events ------------------------------------------------------------ */

/* Copies all 70 entries of the table; may be called at any time, before
 * corvelInitialize too.  -1 for a null table, else 0. */
int corvelRegisterEventCallbacks(const CorvelEventCallbacks* callbacks);
/* Non-zero: deliver events; 0: drop them (with a warning each).  0. */
int corvelEnableNotifications(int enable);

/* ---- Groups ----------------------------------------------------------------
 * Each checks that the library is initialised (-2) and the engine started
 * (-5), copies its arguments (a null text counts as empty) and queues the
 * work; the outcome arrives as an event.  The topology calls (create, join,
 * leave) go through the call pacer and return -4 when it refuses them. */

int corvelCreateGroup(const char* groupJson);
int corvelDeleteGroup(const char* id);
int corvelJoinGroup(const char* id);
int corvelLeaveGroup(const char* id);
int corvelBeginGroupTx(const char* id, int32_t priority, uint32_t flags);
/* -4 when the parameters are empty or not JSON; "reBegin": true restarts a
 * transmission in progress. */
int corvelBeginGroupTxAdvanced(const char* id, const char* paramsJson);
int corvelEndGroupTx(const char* id);
int corvelSetGroupRxTag(const char* id, uint16_t tag);
int corvelMuteGroupRx(const char* id);
int corvelUnmuteGroupRx(const char* id);
int corvelMuteGroupTx(const char* id);
int corvelUnmuteGroupTx(const char* id);
/* Percentages. */
int corvelSetGroupRxVolume(const char* id, int32_t left, int32_t right);
int corvelSetGroupRules(const char* id, const char* rulesJson);
int corvelReconfigureGroup(const char* id, const char* groupJson);
/* Replaces this node's presence descriptor in the presence group id, or in
 * every presence group when id is empty; forceBeacon 1 sends it at once
 * (any other value does not). */
int corvelUpdatePresenceDescriptor(const char* id, const char* descriptorJson, int32_t forceBeacon);
/* The bytes are copied before the call returns; -1 for a count of 0, a
 * count above 2^31 - 1 or a null pointer. */
int corvelSendGroupBlob(const char* id, const uint8_t* bytes, size_t count, const char* blobInfoJson);
int corvelSendGroupRtp(const char* id, const uint8_t* bytes, size_t count, const char* rtpHeaderJson);
int corvelSendGroupRaw(const char* id, const uint8_t* bytes, size_t count, const char* json);
int corvelRegisterGroupRtpHandler(const char* id, uint16_t payloadId);
int corvelUnregisterGroupRtpHandler(const char* id, uint16_t payloadId);
/* While any group is tracked the engine reports the tracked groups' PCM
 * power levels every 100 ms (onEngineGroupByGroupPcmPowerLevels). */
int corvelBeginGroupPcmPowerTracking(const char* id);
int corvelEndGroupPcmPowerTracking(const char* id);
/* The group's traffic counters arrive as onGroupStatsReport ({"groupStats":
 * ...}); an unknown group gives onGroupStatsReportFailed. */
int corvelQueryGroupStats(const char* id);
int corvelQueryGroupHealth(const char* id);
int corvelSetMissionId(const char* missionId);
/* Timeline: the group's stored events as onGroupTimelineReport (report
 * JSON), or onGroupTimelineReportFailed for an unknown group or one that
 * records no timeline.  queryJson: which events ("maxCount",
 * "mostRecentFirst", "onlyType", ...), or "sql": one read-only statement. */
int corvelQueryGroupTimeline(const char* id, const char* queryJson);
/* Timeline: adds an event of the host's own (its JSON body and, when bytes
 * is not null and count not 0, a copy of the bytes) and stores it at once.
 * -1 for bytes with a count above 2^31 - 1. */
int corvelAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, size_t count);
/* Timeline: accepted and queued; groups do not change stored events. */
int corvelUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, size_t count);
int corvelDeleteGroupTimelineEvent(const char* id, const char* eventId);

/* ---- Recordings (audio resources) --------------------------------------------
 * The default microphone recorded into a WAVE file in the engine's internal
 * format, at most 60 s (maxMs, default 60000).  Both calls check that the
 * library is initialised (-2) and the engine started (-5) and queue the work.
 * Outcomes arrive as onEngineAudioDeviceEvent (slot 69) documents
 * {"event": "onAudioRecordingStarted" | "onAudioRecordingFailed" |
 * "onAudioRecordingEnded", "id": <the request's id>}, a failure with a
 * "reason" text.  A begin under an id that is still recording ends that
 * recording first (its file written, its end reported). */
/* {"id": text, "fileName": text, "maxMs": number}. */
int corvelBeginFileRecording(const char* recordingRequestJson);
/* Writes the file and reports the end; an id not recording is ignored. */
int corvelEndFileRecording(const char* id);

/* ---- Bridges -----------------------------------------------------------------
 * What one bridged group receives is sent on the others.  Outcomes arrive as
 * onBridgeCreated / onBridgeCreateFailed (detail JSON with the status) and
 * onBridgeDeleted.  Creation goes through the call pacer (-4 when refused). */
int corvelCreateBridge(const char* bridgeJson);
int corvelDeleteBridge(const char* id);

/* ---- Platform services -----------------------------------------------------
 * Services the host found on the network (null texts count as empty): the
 * service JSON holds "id", "type", "name", "address" {"address", "port"},
 * "uri" and "configurationVersion".  While discovery runs it fetches the
 * configuration documents of a Kestrin core ("_hcxkestrincore._tcp") or
 * TrellisWare ("_cheetahs._tcp") service.  0, -2, -5. */
int corvelPlatformServiceDiscovered(const char* id, const char* serviceJson);
int corvelPlatformServiceRediscovered(const char* id, const char* serviceJson);
int corvelPlatformServiceUndiscovered(const char* id);

/* ---- Application audio devices (caller's thread; no run-state check) ----- */

/* The new device id (1 or more), -2 for a refused descriptor or when not
 * initialised. */
int corvelAudioDeviceRegister(const char* descriptorJson, CorvelAudioDeviceCtlFunc controlCallback);
/* 0 (also for an id nobody registered), -2 when not initialised. */
int corvelAudioDeviceUnregister(int16_t deviceId);
/* Copies the samples and hands them to the instance later: 0, or -1 when no
   buffer was available (a count too large for one included) or samples is
   null with a count.  Never waits. */
int corvelAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
/* Samples delivered (0 or more; 0 also when the engine could not serve the
   read within a few ticks), or -5 when no such instance exists. */
int corvelAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count);

/* ---- Audio device enumeration ---------------------------------------------- */

/* Queued: the engine lists its hardware, named and virtual devices again and
 * reports the whole list as onEngineAudioDevicesRefreshed.  -2 / -5 when not
 * initialised / not started. */
int corvelRefreshAudioDevices(void);
/* The engine's audio devices, {"list":[...]} in ascending id order, or the
 * empty text when not initialised.  Waits for the engine's main executor:
 * never call it from a callback the engine may be waiting on.  Valid until
 * this thread's next text-returning call. */
const char* corvelGetAudioDevices(void);

/* ---- Application network devices (caller's thread; no run-state check) --- */

/* The new device id (1 or more), or -2 for an empty or unparsable descriptor
 * or when not initialised.  The engine keeps the callback with the device and
 * drives it from the transport of any group connection naming the device. */
int corvelNetworkDeviceRegister(const char* descriptorJson, CorvelNetworkDeviceCtlFunc controlCallback);
/* 0 (also for an id nobody registered), -2 when not initialised.  A transport
 * already using the device goes on calling its callback until it stops. */
int corvelNetworkDeviceUnregister(int16_t deviceId);

/* ---- Host timer (caller's thread; the engine's part runs on apiCallQ) ---- */

/* Called on the engine's main executor three times per tick: phase 1, 2 and
 * 3 with the tick's ordinal.  Must return quickly. */
typedef void (*CorvelHighResTimerCallback)(uint32_t phase, uint64_t tickOrdinal);
/* 0; -9 while a registration exists; an interval of 0 or no callback
 * unregisters.  -2 / -5 when not initialised / not started. */
int corvelRegisterForHighResolutionTimerNative(uint32_t intervalMs, CorvelHighResTimerCallback callback);
/* 0, also when nothing was registered.  No tick reaches the host after it
 * returns (one already running on the engine's thread may finish). */
int corvelUnregisterFromHighResolutionTimerNative(void);

/* ---- Queries (caller's thread; no state check) -------------------------- */

/* {"list":[...]}: one entry per interface address the system reports (an
 * interface with a link layer and an IPv4 address gives two), or "{}" when
 * the list cannot be written.  Valid until this thread's next text-returning
 * call. */
const char* corvelGetNetworkInterfaceDevices(void);
/* Always the empty text. */
const char* corvelGetHardwareReport(void);

/* ---- Certificate store (caller's thread; no initialisation needed) --------
 * One store for the process, empty and closed until created or opened; the
 * engine and every "@certstore://" reference use it.  Passwords are hex texts
 * (null counts as empty).  Certificate and key arguments are PEM or a
 * reference ("@certstore://id", "@file://path", "@path"): they are the host's
 * configuration and references in them are followed.  Every change is saved
 * to the store's file at once.  Text results point into this thread's result
 * text, valid until its next text-returning call; passwords and keys are
 * never logged. */

/* A new empty store file, opened.  0, or -4 when it cannot be saved. */
int corvelCreateCertStore(const char* fileName, const char* passwordHex);
/* 0, or -4 (the reason is logged). */
int corvelOpenCertStore(const char* fileName, const char* passwordHex);
int corvelOpenCertStoreFromMemory(const uint8_t* image, size_t imageSize, const char* passwordHex);
/* Forgets every entry; the store is closed.  0. */
int corvelCloseCertStore(void);
/* Adds or replaces the entry; tags separated by blanks, commas, semicolons
 * or tabs.  0, or -4. */
int corvelSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                     const char* tags);
/* The certificate and key of a PKCS#12 bundle.  0, or -4. */
int corvelSetCertStoreCertificateFromBuffer(const char* id, const uint8_t* p12, size_t p12Size,
                                            const char* p12Password, const char* tags);
int corvelSetCertStoreCertificateTags(const char* id, const char* tags);
int corvelDeleteCertStoreCertificate(const char* id);
/* The entry's certificate PEM; "" when there is no such entry. */
const char* corvelGetCertStoreCertificatePem(const char* id);
/* The open store's descriptor JSON with certificate PEMs; a JSON object with
 * empty fields when no store is open. */
const char* corvelGetActiveCertStoreDescriptor(void);
/* The descriptor JSON of another store file; "" when it cannot be read. */
const char* corvelGetCertStoreFileDescriptor(const char* fileName, const char* passwordHex);
/* Copies the entry sourceId of another store file into the open store as
 * newId, with the given tags or, when null or empty, the entry's own.
 * 0, or -4. */
int corvelImportToCertStore(const char* newId, const char* sourceId, const char* sourceFileName,
                            const char* sourcePasswordHex, const char* tags);
/* The descriptor JSON of the text's first certificate, or a JSON array of
 * the descriptors of all of them; "" when it holds none (or pem is null). */
const char* corvelGetCertificateDescriptorFromPem(const char* pem);
const char* corvelGetArrayOfCertificateDescriptorsFromPem(const char* pem);

/* ---- Encryption and signatures (caller's thread) ---------------------------- */

/* AES-256-CBC with a key derived from the hex password, written as a 16-byte
 * IV then the ciphertext.  dst holds srcSize + 32 bytes (encryption) or
 * srcSize bytes (decryption).  The bytes written, or -4 (also for a
 * decryption that yields nothing). */
int corvelEncrypt(const uint8_t* src, size_t srcSize, uint8_t* dst, const char* passwordHex);
int corvelDecrypt(const uint8_t* src, size_t srcSize, uint8_t* dst, const char* passwordHex);
/* Signs the data (SHA-256) with {"certificate": ..., "key": ...} (PEM or
 * references) and returns {"certificate": <PEM>, "signature": <upper-case
 * hex>}; "" on any failure. */
const char* corvelSignDataUsingCertStore(const uint8_t* data, size_t size, const char* securityCertificateJson);
/* Checks {"certificate", "signature"} over the data; the certificate is taken
 * as PEM (a reference in it is not followed).  0 valid, -4 not valid, -1 for
 * a document that is not JSON or a certificate that does not load. */
int corvelVerifyDataSignature(const uint8_t* data, size_t size, const char* secureSignatureJson);

/* ---- Signed RIFF/WAVE files (caller's thread) -------------------------------- */

/* 0 when the file reads and its signature verifies with the certificate it
 * carries; -4 otherwise (missing, not WAVE, unsigned, damaged, bad signature). */
int corvelVerifyRiff(const char* fileName);
/* {"file","verified","channels","sampleCount","meta","certPem",
 * "certDescriptor","signature"} of the file; a missing or unreadable file
 * gives its path, verified false and empty fields. */
const char* corvelGetRiffDescriptor(const char* fileName);

/* ---- FIPS mode (caller's thread) ---------------------------------------------- */

/* {"enabled", "path", "debug", "curves", "ciphers"}: with enabled true the
 * crypto layer switches to the FIPS provider in path for the rest of the
 * process.  0 (also when enabled is false or absent), -1 for text that is
 * not JSON, -4 when the switch fails. */
int corvelSetFipsCrypto(const char* fipsSettingsJson);
/* 1 in FIPS mode, else 0. */
int corvelIsCryptoFipsValidated(void);

/* ---- Missions (wait for the call queue; not from a callback) -------------------- */

/* A sample mission JSON generated from the key phrase, seeded by the
 * engine's certificate and key; "" before corvelInitialize or on failure. */
const char* corvelGenerateMission(const char* keyPhrase, int groupCount, const char* relayHost,
                                  const char* missionName);
/* The same seeded by the entry certificateId (or the one tagged
 * "-enginedefault" when null or empty) of a certificate store file. */
const char* corvelGenerateMissionUsingCertStore(const char* keyPhrase, int groupCount, const char* relayHost,
                                                const char* missionName, const char* certStoreFileName,
                                                const char* certStorePasswordHex, const char* certificateId);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_ENGINE_H */
