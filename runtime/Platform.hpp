#pragma once

// The platform layer's C-style entry points: process-wide set-up, thread
// names, application-state changes, the audio-availability flag, the ALSA
// device names and the process abort.
//
// Elsewhere: the system CA locations and their loading into an OpenSSL store
// are in crypto/PlatformCa.hpp (they need OpenSSL); the secret store is in
// secure/PlatformSecrets.hpp (it needs the crypto layer).
//
// Environment read here (a flag is true when its value starts with Y, y, T,
// t or 1):
//   CORVEL_PLATFORM_DEBUG_ON_ABORT        PlatformAbort raises SIGTRAP for a
//                                         debugger instead of aborting
//   CORVEL_PLATFORM_USE_FILE_SECRETS      secrets are files in the working
//                                         directory
//   CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME   ALSA capture device ("default")
//   CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME  ALSA playback device ("default")

#include <cstddef>

// ---- Set-up ------------------------------------------------------------------

// Called first thing in main and again by the engine interface; always true.
// Every call seeds the C random generator with the time, re-reads the two
// flags above and marks audio available.  Only the first call of the
// process ignores SIGPIPE for the whole process and reads the ALSA device
// names, so the names never change under a device that reads them.  Call it
// during start-up, before other threads read the platform state.
bool PlatformInitialize();
// Counts one PlatformInitialize down, never below 0; undoes nothing else.
void PlatformDeinitialize();
// PlatformInitialize calls not yet matched by PlatformDeinitialize.
int PlatformGetInitCount();

// ---- Application state -------------------------------------------------------

// True after PlatformInitialize until "..._AUDIO_SYSTEM_OFFLINE"; any thread.
bool PlatformIsAudioAvailable();

// Applies one application-state change code (the nineteen
// "CORVEL_PLATFORM_CHANGE_APP_..." texts).  All are accepted; only
// "CORVEL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE" and "..._ONLINE" change
// anything (audio availability).  Null and unknown texts are ignored.
// Called on the engine's main queue.
void PlatformNotifyChange(const char* code);

// ---- Device names and switches -------------------------------------------------

// The ALSA device names read by the first PlatformInitialize: at most 63
// characters, "default" when the variable is unset, empty when it is set
// but empty.  The texts stay valid for the life of the process and are
// written only by that first call.
const char* PlatformGetAlsaInputDeviceName();
const char* PlatformGetAlsaOutputDeviceName();

// The flags as the last PlatformInitialize read them.
bool PlatformIsDebugOnAbort();
bool PlatformUsesFileSecrets();

// ---- Threads -------------------------------------------------------------------

// Names the calling thread (a null name counts as the empty name).  The kernel
// keeps at most 15 characters; a longer name is cut to its first 15, so log
// headers show what the kernel shows.
void PlatformSetThreadName(const char* name);

// Zero-fills buffer, then copies the calling thread's name into it (cut to
// size - 1 characters).  The name is cached per thread after the first read
// and refreshed after each PlatformSetThreadName on that thread.
void PlatformGetThreadName(char* buffer, size_t size);

// While it lives, PlatformGetThreadName on the calling thread, and so every
// log header written there, reads name (cut to 15 characters) instead of
// the thread's own; the kernel's name is left alone, and the reading before
// the loan comes back when the object goes.  For a thread that runs a
// queue's task on the queue's behalf: the task's lines name the queue, as
// they would on its worker, and the loan costs no system call.  The object
// belongs to the thread that made it; loans nest.
class PlatformLendThreadName
{
public:
    explicit PlatformLendThreadName(const char* name);
    ~PlatformLendThreadName();
    PlatformLendThreadName(const PlatformLendThreadName&) = delete;
    PlatformLendThreadName& operator=(const PlatformLendThreadName&) = delete;

private:
    char _savedName[16];
    bool _savedValid;
};

// ---- Abort ---------------------------------------------------------------------

// Ends the process: abort(), or, with CORVEL_PLATFORM_DEBUG_ON_ABORT, a
// debugger trap (SIGTRAP), which ends the process the same way when no
// debugger is attached and returns here when an attached debugger lets the
// process continue.  Watchdogs and fatal paths end the process through here
// and must handle that return.
void PlatformAbort();
