/*
 * Plays both ends the daemon talks to, the engine and the back end, so tests can run the host's
 * logic without either. Entries in the table from calls() find the live FakeEngine through
 * current(), note the call and return the answer set beforehand; begin, end and stop then call
 * back into the host on the caller's own thread. Speaker samples pass from a per-device queue to
 * the host, and what the host writes gathers per device. One non-recursive mutex guards the
 * recordings, so host callbacks run only after it is released. The FakeEngine must exist before an
 * entry is called and outlive the last call.
 */
#pragma once

// An engine of the tests' own behind the daemon's engine table: it records
// every call in order, answers with codes the test sets, keeps the host's
// callback table, device callback and tick so the test can play the
// engine's part, and serves speaker reads from a queue of samples.  One
// FakeEngine at a time (the table holds plain functions, which reach it
// through a process-wide pointer).

#include "service/EngineCalls.hpp"
#include "service/LinguisticsProxyClient.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeEngine
{
public:
    struct Call
    {
        std::string name;
        std::string text;   // first text argument (group id, JSON)
        std::string extra;  // blob info / policy
        int64_t number = 0;  // count or device id
    };

    // Destroying an instance clears the pointer whichever instance set it, so the old one must be
    // gone before the next is built.
    FakeEngine() { current() = this; }
    ~FakeEngine() { current() = nullptr; }

    static FakeEngine*& current()
    {
        static FakeEngine* engine = nullptr;
        return engine;
    }

    // The lambdas capture nothing, which is what lets them become plain function pointers; each
    // therefore looks up current() when called, not when the table is built. Entries not replaced
    // here keep what unavailableEngineCalls() put there.
    EngineSeam::EngineCalls calls() const
    {
        EngineSeam::EngineCalls c = EngineSeam::unavailableEngineCalls();
        // Copies the whole table, so the host's own may go away afterwards. This call is not in
        // the log, nor are the log level, device id, read and write entries.
        c.corvelRegisterEventCallbacks = [](const CorvelEventCallbacks* table) {
            std::lock_guard<std::mutex> hold(current()->lock);
            current()->callbacks = *table;
            return 0;
        };
        c.corvelSetLogLevel = [](unsigned level) { return level > 4 ? -1 : 0; };
        c.corvelGetDeviceId = []() -> const char* { return "00112233445566778899AABBCCDDEEFF"; };
        c.corvelOpenCertStore = [](const char* file, const char*) {
            return current()->record("corvelOpenCertStore", file, "", 0, current()->openCertStoreResult);
        };
        c.corvelInitialize = [](const char* policy, const char*, const char*) {
            return current()->record("corvelInitialize", policy, "", 0, current()->initializeResult);
        };
        c.corvelStart = [] {
            FakeEngine* self = current();
            const int code = self->record("corvelStart", "", "", 0, self->startResult);
            return code;
        };
        // The stopped callback arrives before this call returns, so a host holding a lock its
        // handler also takes would block itself. With reportStopped off the test sends the event
        // itself, or withholds it.
        c.corvelStop = [] {
            FakeEngine* self = current();
            const int code = self->record("corvelStop", "", "", 0, 0);
            if (self->reportStopped) {
                CorvelEventE_t stopped = self->callbacks.onEngineStopped;
                if (stopped != nullptr) {
                    stopped("{}");
                }
            }
            return code;
        };
        c.corvelShutdown = [] { return current()->record("corvelShutdown", "", "", 0, 0); };
        c.corvelCreateGroup = [](const char* json) { return current()->record("corvelCreateGroup", json, "", 0, 0); };
        c.corvelJoinGroup = [](const char* id) { return current()->record("corvelJoinGroup", id, "", 0, 0); };
        c.corvelBeginGroupTx = [](const char* id, int32_t priority, uint32_t flags) {
            FakeEngine* self = current();
            // Packs two arguments into one number: priority 5 with flags 2 is logged as 5002. The
            // two can be told apart only while flags stay below 1000.
            const int code = self->record("corvelBeginGroupTx", id, "", priority * 1000 + flags, 0);
            // As the engine does: unmuted, then started (or nothing, when the
            // test answers itself).
            if (self->answerBegin && self->callbacks.onGroupTxStarted != nullptr) {
                // Both events reach the host inside its own begin call, before it has seen the
                // return code.
                self->callbacks.onGroupTxUnmuted(id, "");
                self->callbacks.onGroupTxStarted(id, "{\"groupTxDetail\":{\"status\":1}}");
            }
            return code;
        };
        c.corvelEndGroupTx = [](const char* id) {
            FakeEngine* self = current();
            const int code = self->record("corvelEndGroupTx", id, "", 0, 0);
            if (self->answerBegin && self->callbacks.onGroupTxEnded != nullptr) {
                self->callbacks.onGroupTxEnded(id, "{\"groupTxDetail\":{\"status\":2}}");
            }
            return code;
        };
        // The payload is copied by size, so zero bytes survive. Three bytes "abc" with info "{}"
        // are logged as "abc|{}" with number 3; the number tells where the payload ends if it
        // holds a "|" itself.
        c.corvelSendGroupBlob = [](const char* id, const uint8_t* payload, uint64_t size, const char* info) {
            return current()->record("corvelSendGroupBlob", id,
                                     std::string(reinterpret_cast<const char*>(payload), size) + "|" + info,
                                     static_cast<int64_t>(size), 0);
        };
        c.corvelQueryGroupStats = [](const char* id) {
            return current()->record("corvelQueryGroupStats", id, "", 0, 0);
        };
        c.corvelAudioDeviceRegister = [](const char* descriptor, EngineSeam::AudioDeviceCallback callback) {
            FakeEngine* self = current();
            int result;
            {
                // This scope must close before record(), which takes the same mutex.
                std::lock_guard<std::mutex> hold(self->lock);
                self->deviceCallback = callback;
                // Scripted results go first and leave the counter alone: with -1 queued, the first
                // registration gets -1, the second 101, the third 102.
                if (!self->registerResults.empty()) {
                    result = self->registerResults.front();
                    self->registerResults.pop_front();
                } else {
                    result = ++self->lastDeviceId;
                }
            }
            return self->record("corvelAudioDeviceRegister", descriptor, "", result, result);
        };
        c.corvelAudioDeviceReadBuffer = [](int16_t deviceId, int16_t, int16_t* buffer, uint32_t samples) {
            FakeEngine* self = current();
            // Called before the lock is taken, so the hook may itself call queueSpeakerSamples()
            // and feed this very read.
            if (self->onRead) {
                self->onRead();
            }
            std::lock_guard<std::mutex> hold(self->lock);
            self->reads.push_back(deviceId);
            auto& queue = self->speakerSamples[deviceId];
            uint32_t n = 0;
            // A short queue gives a short read: 160 samples asked with 100 queued returns 100 and
            // leaves the rest of the buffer untouched; an empty queue returns 0.
            while (n < samples && !queue.empty()) {
                buffer[n++] = queue.front();
                queue.pop_front();
            }
            return static_cast<int>(n);
        };
        c.corvelAudioDeviceWriteBuffer = [](int16_t deviceId, int16_t, const int16_t* samples, uint32_t count) {
            FakeEngine* self = current();
            std::lock_guard<std::mutex> hold(self->lock);
            auto& out = self->written[deviceId];
            // Successive writes are joined, so only writeCalls tells how many there were.
            out.insert(out.end(), samples, samples + count);
            self->writeCalls += 1;
            return 0;
        };
        // No timer runs: time advances only when the test calls the stored tick. The period is
        // logged as the call's number.
        c.corvelRegisterForHighResolutionTimerNative = [](uint32_t ms, EngineSeam::TickCallback callback) {
            FakeEngine* self = current();
            {
                std::lock_guard<std::mutex> hold(self->lock);
                self->tick = callback;
            }
            return self->record("corvelRegisterForHighResolutionTimerNative", "", "", ms, 0);
        };
        c.corvelUnregisterFromHighResolutionTimerNative = [] {
            return current()->record("corvelUnregisterFromHighResolutionTimerNative", "", "", 0, 0);
        };
        return c;
    }

    // Back to the answers of a new engine, with an empty log.
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        log.clear();
        openCertStoreResult = 0;
        initializeResult = 0;
        startResult = 0;
        registerResults.clear();
        // The next unscripted id is 101 again. Registered callbacks, the tick, queued speaker
        // samples, reads and writeCalls survive a reset.
        lastDeviceId = 100;
        written.clear();
    }

    // Takes the lock itself, so callers must not hold it. The result is passed straight through,
    // letting an entry log and answer in one expression; null text is stored as empty.
    int record(const char* name, const char* text, const std::string& extra, int64_t number, int result)
    {
        std::lock_guard<std::mutex> hold(lock);
        log.push_back(Call{name, text != nullptr ? text : "", extra, number});
        return result;
    }

    // Returns copies in call order, which stay valid while other threads go on logging.
    std::vector<Call> callsNamed(const std::string& name)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Call> found;
        for (const Call& call : log) {
            if (call.name == name) {
                found.push_back(call);
            }
        }
        return found;
    }

    // A device never written to yields an empty vector.
    std::vector<int16_t> writtenTo(int16_t deviceId)
    {
        std::lock_guard<std::mutex> hold(lock);
        return written[deviceId];
    }

    void queueSpeakerSamples(int16_t deviceId, const std::vector<int16_t>& samples)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto& queue = speakerSamples[deviceId];
        queue.insert(queue.end(), samples.begin(), samples.end());
    }

    // Tests that read the fields below directly, while another thread uses the table, must hold
    // this.
    std::mutex lock;
    std::vector<Call> log;
    CorvelEventCallbacks callbacks{};
    EngineSeam::AudioDeviceCallback deviceCallback = nullptr;
    EngineSeam::TickCallback tick = nullptr;
    int openCertStoreResult = 0;
    int initializeResult = 0;
    int startResult = 0;
    bool reportStopped = true;
    // Begins are answered at once with a start, ends with an end.
    bool answerBegin = true;
    std::deque<int> registerResults;
    int lastDeviceId = 100;
    std::map<int16_t, std::deque<int16_t>> speakerSamples;
    std::map<int16_t, std::vector<int16_t>> written;
    std::vector<int16_t> reads;
    // Runs at the start of every speaker read, outside the lock.
    std::function<void()> onRead;
    int writeCalls = 0;
};

// A back-end client that runs nothing and records what the server asks of it.
class RecordingProxyClient : public LinguisticsProxyClient
{
public:
    // The base is built before the member, so it must be given the parameter, which hides the
    // member of the same name here.
    explicit RecordingProxyClient(const std::string& description)
        : LinguisticsProxyClient("127.0.0.1", 1, description, nullptr, 0, nullptr, 0), description(description)
    {
    }
    void start() override { started = true; }
    void stop() override {}
    // Sends of 320 and 160 bytes leave the events "pcm:320" and "pcm:160" and 480 joined bytes in
    // pcm. Like the other sends it reports success, so the caller's failure path is not exercised.
    bool sendPcm(const uint8_t* bytes, size_t count) override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("pcm:" + std::to_string(count));
        pcm.insert(pcm.end(), bytes, bytes + count);
        return true;
    }
    bool sendStartOfBurstNotification() override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("start");
        return true;
    }
    bool sendEndOfBurstNotification() override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("end");
        return true;
    }
    bool sendText(const char* text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(std::string("text:") + text);
        return true;
    }
    std::vector<std::string> eventsSoFar()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    // Parses anew on each call and throws if the description is not valid JSON; the constructor
    // does not check it.
    nlohmann::json json() const { return nlohmann::json::parse(description); }

    std::string description;
    bool started = false;
    std::mutex lock;
    // One list for all kinds of send, so a test can check that audio falls between its start and
    // end notifications.
    std::vector<std::string> events;
    std::vector<uint8_t> pcm;
};
