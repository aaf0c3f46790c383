#pragma once

// The engine interface's library-wide state, shared by the files of this
// folder only (the host sees CorvelEngine.h).  One set per process: created
// by the load-time initialiser before main, torn down at exit.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class CertStore;
class ConsoleLogger;
class Engine;
class TaskExecutor;

namespace CorvelInterface
{

inline constexpr const char* kTag = "====CorvelInterface====";

// The run states, with the names the log prints.
enum RunState : int32_t
{
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3,
};
const char* runStateName(int32_t state);

// The host's tick registration (at most one); CorvelHostTimer.cpp.
class ApplicationHighResTimerNotification;

// What the interface keeps for the whole library.  Fields that threads
// share are atomics or carry their own lock.
class GlobalVars
{
public:
    GlobalVars();
    virtual ~GlobalVars();

    // Discovery takes it around its adverts, fetches and asset tables.
    std::recursive_mutex discoveryLock;
    // Discovery's configuration fetches (handles owned by discovery).
    std::set<void*> pendingFetches;
    std::list<void*> finishedFetches;
    // CORVEL_LOG_ARGS_CLASSES upper-cased; the engine core holds the copy its
    // argument logging reads.
    std::string logArgsClassFilter;
    // The process's certificate store; every "@certstore://" resolves here.
    std::unique_ptr<CertStore> certStore;
    std::atomic<int32_t> runState{rsStopped};
    // The engine's tick thread reads it while host threads fill and empty
    // it; the slot holds one reference on what it points to.
    std::atomic<ApplicationHighResTimerNotification*> hostTimerRegistration{nullptr};
};

// Drops the slot's reference on a registration taken out of it (null: nothing).
void releaseHostTimerRegistration(ApplicationHighResTimerNotification* registration);

// ---- Process globals ---------------------------------------------------------

extern std::atomic<bool> gInitialized;
extern std::atomic<bool> gQuiet;
extern std::atomic<bool> gGlobalSetupComplete;
extern std::atomic<bool> gNotificationsEnabled;
extern std::atomic<bool> gLogAllTraffic;
extern std::atomic<GlobalVars*> gState;
extern std::atomic<TaskExecutor*> gApiCallQ;
extern std::atomic<TaskExecutor*> gApiNotificationQ;
extern std::atomic<Engine*> gEngine;

// The one-time initialiser (true when ready) and the exit-time teardown.
bool internalInitializeGlobals();
void internalReleaseGlobals();

// Entry checks: 0, or the code with its warning ("not initialized in %s",
// "not started in %s"; silent while quiet).  checkStarted includes
// checkInitialized.
int checkInitialized(const char* function);
int checkStarted(const char* function);

// Moves the run state, logging the transition unless quiet or unchanged.
void setRunState(int32_t state);
int32_t getRunState();

// Stops the engine: 0, -2 (not initialised), -5 (stopped or stopping).
// With wait, returns once the run state is rsStopped, or -4 after
// waitLimitMs (the stop is then still under way).
int internalCorvelStop(bool wait, int64_t waitLimitMs);
// Called on engineMainQ when the engine stopped: raises onEngineStopped
// and moves to rsStopped.
void internalOnEngineStopped();

// The engine instance with its database-maintenance flag raised, or null.
Engine* flagEngineDatabaseForMaintenance();

// The calling thread's result text: every interface function that returns
// text returns a pointer into it, valid until the thread's next such call.
std::string& resultText();

// The log hook path (CorvelInterface.cpp).
void deliverBufferedLogLines();
void discardBufferedLogLines();

// Notification delivery (NotificationSinks.cpp).
class NotificationStatistics
{
public:
    // Events and log lines dropped because the notification queue was full.
    static uint64_t droppedEvents();
    static uint64_t droppedLogLines();
    // Of the dropped events, the received payloads refused by the byte
    // budget; and the payload bytes the queue holds now.
    static uint64_t droppedPayloads();
    static uint64_t queuedPayloadBytes();
};

} // namespace CorvelInterface
