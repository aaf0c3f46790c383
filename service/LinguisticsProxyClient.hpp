#pragma once

// The daemon's link to the translation back end for one pipeline (one
// session group): a TCP connection that carries the group's received speech,
// burst marks and text out, and the back end's translated speech and text
// back to two consumers.  The frames are those of LinguisticsProtocol.
//
// Threads:
//  - the caller's thread (the server's main queue, which also runs the 10 ms
//    audio tick): sendPcm, the burst notifications, sendText.  These never
//    wait on the network: they copy, build frames and queue them.
//  - the reader thread "liPrxClRdrTh": owns the socket.  It resolves,
//    connects, creates the pipeline, and is the only thread that reads or
//    writes the connection: it drains the send queue, inserts heartbeats
//    between frames, and destroys the pipeline when it leaves.  One writer
//    means frames can never interleave and nothing is ever written to a
//    descriptor that was closed or reused.
//  - the task queue "liPrxClQ": handles received frames one at a time, in
//    arrival order, and calls the consumers there.  The back end's
//    heartbeats, which carry nothing for a consumer, are logged by the reader
//    thread as it reads them: an idle connection wakes no second thread.
//
// Ordering: every frame the caller asks for leaves in the order asked, PCM
// and burst marks alike, and speech gathered below the 1600-byte threshold is
// sent ahead of OP_END_OF_BURST, so a burst's speech never leaks into the
// next one.  Every connection starts with OP_CREATE_PIPELINE; a burst still
// open when a connection comes up (the previous one went, or none was up when
// it began) is started again right behind it, since the back end takes speech
// only inside a burst.  A pipeline lost with its connection forgets every
// burst it had not answered, so the speech a connection wrote is kept (see
// KeptSpeech) and a lost connection gives the next one everything kept
// first, oldest burst first, each burst whole from its first kept frame.
// The protocol has no acknowledgement and no reply says which speech it
// answers, so the client does not judge by a reply's arrival which speech it
// answers: a burst's speech is kept until the burst has ended and every
// target has finished answering it (it answered, then stayed quiet longer
// than the pace it has shown allows), or until the keep bound passes after
// the burst first ended (Settings::kept).  A cut in the
// middle of a burst so makes the group hear again what the back end had
// answered of it: a phrase heard twice, never a phrase missed.
//
// Back-pressure: the send queue is bounded.  PCM that would take it past its
// backlog is dropped and counted (Statistics) instead of ever blocking the
// caller; burst marks and text have a small reserve of their own beyond it.
// Frames still queued when a connection ends are dropped and counted.
// Replies waiting for the consumer are bounded as well: the reader keeps
// reading, and beyond the bound the oldest waiting reply is dropped and
// counted (Settings::maxQueuedReplies).
//
// The link is plain, unauthenticated TCP, as the back end's protocol is: run
// the back end on the same host or on a trusted network.
//
// Log tag "liPrxClient"; every message starts with "[lpc=%p] " and the
// client's address.

#include "runtime/SmartBuffer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Sockets.hpp"
#include "service/KeptSpeech.hpp"
#include "service/ProxyBufferPool.hpp"
#include "runtime/RateLimitedLog.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

class LinguisticsProxyClient
{
public:
    // Translated speech for one target.  targetLanguageId is NUL-terminated;
    // pcm holds byteCount bytes (at least 2; possibly odd: the back end need
    // not send whole samples, and the consumer carries the odd byte).  The
    // pointers are valid only during the call.  Called on "liPrxClQ".
    using PcmConsumer = void (*)(LinguisticsProxyClient* client, const char* targetLanguageId, uint16_t targetIndex,
                                 const uint8_t* pcm, size_t byteCount, uint64_t context);
    // Translated text (a JSON text, NUL-terminated, not empty) for one
    // target.  Same rules as PcmConsumer.
    using JsonConsumer = void (*)(LinguisticsProxyClient* client, const char* targetLanguageId, uint16_t targetIndex,
                                  const char* json, uint64_t context);

    // Timings and bounds.  The defaults are the daemon's; tests shorten some.
    struct Settings
    {
        // Pause after a failure before the next attempt.
        int pauseMs = 500;
        // The reader's wait slice where it has nothing to sleep on: while a
        // name resolves, and on a connection when no wake-up descriptor
        // could be made.  A connected reader otherwise sleeps until its
        // socket, new output, a stop or its next heartbeat wakes it.
        int waitSliceMs = 10;
        // A heartbeat goes out once more than this much has passed since the
        // previous one.
        int heartbeatIntervalMs = 1000;
        // Bounds on name resolution and on one connection attempt, so a dead
        // name server or a silent address cannot hold the reader (and stop).
        int resolveTimeoutMs = 5000;
        int connectTimeoutMs = 5000;
        // A frame the back end started must be complete within this long;
        // otherwise the connection is given up as if the read had failed.
        int frameReadTimeoutMs = 10000;
        // A heartbeat that waits this long to be written means the back end
        // stopped reading: the connection is given up.  Five heartbeat
        // intervals.
        int writeStallLimitMs = 5000;
        // Bytes sent that the back end's TCP has not acknowledged for this
        // long, with none acknowledged meanwhile, mean the path to it died
        // silently: the connection is given up, so that the speech kept goes
        // again as soon as the back end can be reached.  The heartbeat keeps
        // bytes going out every second, so an idle connection is watched
        // too; acknowledgements come within a round trip on a live path.
        int deadPathLimitMs = 5000;
        // Send failures on the caller's thread while the back end is away,
        // and a back-end host name that does not resolve: the first is
        // logged, later ones are counted and reported at most once per this
        // many milliseconds.
        int64_t sendFailureLogIntervalMs = 60000;
        // PCM bytes that may wait in the send queue: 256 KiB is 16 s of
        // speech, far more than a healthy back end ever lets pile up.
        size_t pcmBacklogBytes = 256 * 1024;
        // Frames that may wait in all; burst marks and text may use
        // controlReserveFrames more, so they still go out while PCM is
        // being dropped.
        size_t maxQueuedFrames = 128;
        size_t controlReserveFrames = 32;
        // Bytes the kernel may hold for the connection that it has not sent
        // yet (TCP_NOTSENT_LOWAT): beyond them the socket reports itself full.
        // Live translation that arrives later is of no use, and a deep unsent
        // queue hides a back end that stopped reading (the kernel's own
        // buffer, megabytes, held half a minute of a pipeline's speech before
        // the heartbeat stalled); with 16 KiB a silent back end takes about
        // 20 KB, a second of speech, and the stall limit notices it within
        // writeStallLimitMs.  Bytes in flight to a back end that reads are
        // not limited, so the writer never waits for the back end's delayed
        // acknowledgements (a 16 KiB send buffer did: 50 times the wall time
        // of a blocking writer).  0 leaves the kernel's default.
        int socketUnsentLimitBytes = 16 * 1024;
        // Replies from the back end waiting for their consumer.  The reader
        // never stops reading, so a consumer that falls behind is met here:
        // beyond either bound the oldest waiting reply goes,
        // speech before text, counted and logged at most once per
        // sendFailureLogIntervalMs.  Heartbeats never wait (the reader logs
        // them as it reads them); other control frames carry nothing to lose
        // and are never dropped for room: a run of identical ones waits as
        // one entry.  A back end answers a burst all
        // at once (the simulator sends a 70 s burst's speech within a few
        // milliseconds), so the speech bound is the microphone side's own
        // backlog, 5 minutes: what arrives beyond it could not be kept there
        // either.  512 replies bound the buffers (64 KiB each at most) at
        // 32 MiB a client, reached only by a back end sending small replies
        // faster than the daemon hands them on.
        size_t replyBacklogPcmBytes = 5 * 60 * 16000;
        size_t maxQueuedReplies = 512;
        // What is kept of the speech written, for a next connection should
        // this one go (KeptSpeech::Settings): 90 s of it, each ended burst
        // until every target has finished answering it, judged by the pace
        // the back end has shown, or 30 s after its first end.  Held speech
        // (kept while the back end is away) is bounded apart, by
        // pcmBacklogBytes.  What goes for either bound is counted and logged.
        KeptSpeech::Settings kept;
        // The clock of the keep rule (steady milliseconds): when speech and
        // marks were written and a reply read.  Null: the steady clock.
        // Tests drive it by hand.
        int64_t (*answerClockMs)() = nullptr;
    };

    // Counters since construction, and the queue as it stands.
    struct Statistics
    {
        uint64_t pipelinesCreated = 0;   // connections that got their OP_CREATE_PIPELINE out
        uint64_t framesSent = 0;         // caller and heartbeat frames written whole
        uint64_t bytesSent = 0;          // their bytes, headers included
        uint64_t pcmFramesSent = 0;
        uint64_t pcmBytesSent = 0;       // speech bytes in them (no ids)
        uint64_t pcmFramesDropped = 0;   // not sent: backlog full, no burst open while away, a stop,
                                         // or cut short with a connection that would take no more
        uint64_t pcmBytesDropped = 0;    // speech bytes in them (and a lone odd byte at a burst's end)
        uint64_t pcmFramesResent = 0;    // a lost connection's speech of an open or an unanswered
                                         // burst, sent again
        uint64_t pcmBytesResent = 0;     // speech bytes in them (not in pcmBytesSent again)
        uint64_t framesRefused = 0;      // burst marks and texts refused (no connection, queue full)
        uint64_t framesLost = 0;         // burst marks and texts queued but dropped at a stop, or cut
                                         // short with their connection
        uint64_t framesReceived = 0;     // whole frames read from the back end
        uint64_t queuedFrames = 0;       // waiting now
        uint64_t queuedPcmBytes = 0;     // speech bytes waiting now (not those going again)
        uint64_t readerWakeUps = 0;      // times the connected reader's wait ended
        uint64_t repliesDropped = 0;     // speech and text replies dropped unhandled for room
        uint64_t replyPcmBytesDropped = 0;  // speech bytes in them (and bytes skipped to keep samples whole)
        uint64_t queuedReplies = 0;      // replies and control frames waiting for "liPrxClQ" now
        uint64_t queuedReplyPcmBytes = 0;   // speech bytes in them
        uint64_t deliveryTasks = 0;      // tasks posted to "liPrxClQ" to hand replies on (heartbeats need none)
        // Speech kept for a next connection: what was let go, answered or
        // not, what was handed on and written again, and what is kept now.
        KeptSpeech::Counters kept;
    };

    // Stores the arguments and derives the pipeline id; starts nothing.
    // host: a name or an IPv4 address text; port: 1 to 65535.  The consumers
    // may be null (replies for them are then logged and dropped).
    LinguisticsProxyClient(std::string host, int port, std::string pipelineDescription, PcmConsumer pcmConsumer,
                           uint64_t pcmConsumerContext, JsonConsumer jsonConsumer, uint64_t jsonConsumerContext);
    LinguisticsProxyClient(std::string host, int port, std::string pipelineDescription, PcmConsumer pcmConsumer,
                           uint64_t pcmConsumerContext, JsonConsumer jsonConsumer, uint64_t jsonConsumerContext,
                           const Settings& settings);

    // Stops the client when it runs.  Must not run on "liPrxClQ" (a consumer).
    virtual ~LinguisticsProxyClient();

    LinguisticsProxyClient(const LinguisticsProxyClient&) = delete;
    LinguisticsProxyClient& operator=(const LinguisticsProxyClient&) = delete;

    // Starts "liPrxClQ" and the reader thread; nothing when running.  Refuses
    // (logged, nothing started) a port outside 1..65535 or a description too
    // long for one frame; a thread the system refuses leaves it stopped too
    // (logged), and a later start tries again.  Owner's thread only, not
    // racing stop.
    virtual void start();
    // Stops "liPrxClQ" (received frames not yet handled are dropped), then
    // joins the reader thread, which drops the frames still queued, sends
    // OP_DESTROY_PIPELINE when connected and closes.  Nothing when stopped.
    // After it returns no consumer is called.  Owner's thread only; never on
    // "liPrxClQ".
    virtual void stop();

    // The send operations: one caller thread at a time (the server's main
    // queue).  None of them waits on the network.

    // Takes a copy of count bytes of PCM (signed 16-bit little-endian, 8 kHz
    // mono).  Gathers until 1600 bytes are there, then queues them as
    // OP_PCM frames of at most 32768 speech bytes, whole samples only (an odd
    // last byte waits for the next call).  Between connections, speech of an
    // open burst is held in the same queue for the next connection, inside
    // its bursts.  PCM that cannot be queued (backlog full, no burst open
    // while the back end is away, stopped) is dropped and counted.  Always
    // true.
    virtual bool sendPcm(const uint8_t* bytes, size_t count);
    // Queues OP_START_OF_BURST.  True when it was queued behind everything
    // asked for before; false (logged) when no pipeline is connected or the
    // queue is full.  Either way the burst is open until
    // sendEndOfBurstNotification: a connection made meanwhile starts it again.
    virtual bool sendStartOfBurstNotification();
    // Queues the gathered speech, whatever its amount, then
    // OP_END_OF_BURST.  Result as sendStartOfBurstNotification.
    virtual bool sendEndOfBurstNotification();
    // Queues OP_TEXT with text's bytes (up to its NUL).  A text longer than
    // a frame carries is cut at a UTF-8 character boundary (logged).  False
    // for a null or empty text, and as sendStartOfBurstNotification.
    virtual bool sendText(const char* text);

    // Any thread.
    Statistics getStatistics();

    // False once a stop has begun: from then on no further received frame
    // reaches the consumer.
    bool isDeliveringFrames() const { return _queue.isRunning(); }
    // A pipeline is created on a live connection (frames are being accepted).
    bool isConnected();
    const std::string& pipelineId() const { return _pipelineId; }

private:
    // A frame waiting to be written.
    struct OutFrame
    {
        // Its bytes: a pooled buffer, or, for speech going again, bytes of
        // its own.  A lost connection may hand on a minute and a half of
        // speech at once; in pooled buffers (32 KiB each at least, for
        // frames of 8 KiB, and kept idle once sent) it would hold four
        // times its size, and the pool would keep much of that for good.
        ProxyBufferPool::Lease frame;
        uint16_t op = 0;
        // Speech bytes in an OP_PCM frame, else 0.
        size_t pcmBytes = 0;
        // Speech a lost connection's back end took of a burst still open,
        // or of one it had not answered, going again on the next connection
        // (counted apart once sent).
        bool resend = false;
        // Speech held while the back end was away (KeptSpeech::Frame::held).
        bool held = false;
        // The end mark of a kept burst going again: when the burst first
        // ended (on the keep rule's clock), so that its keep bound is not
        // renewed by every replay.  0 for any other frame.
        int64_t firstEndedAtMs = 0;
        // The bytes of a frame going again, when frame is empty.
        std::vector<uint8_t> owned = {};
        const uint8_t* data() const { return frame ? frame->data() : owned.data(); }
        size_t length() const { return frame ? static_cast<size_t>(frame->length()) : owned.size(); }
    };

    // A received frame waiting to be handled on "liPrxClQ".
    struct Reply
    {
        // The whole frame; empty for a control frame (its op is all it says).
        ProxyBufferPool::Lease frame;
        uint16_t op = 0;
        uint16_t targetIndex = 0;
        // Speech bytes of an OP_CONSUME_TARGET_PCM frame, else 0.
        size_t pcmBytes = 0;
        // Identical control frames received in a row.
        uint64_t repeats = 1;
        // The connection this speech came on ended after it with an odd
        // byte count for the target: the next connection's speech starts on
        // a whole sample, so once this reply is handled or dropped the
        // target owes one byte more.
        bool streamEndsOdd = false;
    };

    enum class QueueResult
    {
        queued,
        notConnected,
        full,
        // No connection, kept for the next one.
        held,
    };

    // Reader thread.
    void mainThread();
    bool ipAddressOfHost(std::string& address);
    bool connectSocket(const std::string& address);
    bool sendCreatePipeline();
    // The connected loop; returns when the connection is to be left: true
    // when the failure calls for a pause before the pipeline is destroyed.
    bool runConnection();
    // Reports the latest acknowledgement to the kept speech, and watches
    // bytes left unacknowledged (unackedSinceMs: since when, 0 for none).
    // False once they have waited deadPathLimitMs: the path is dead.
    bool watchAcknowledgements(int64_t& unackedSinceMs);
    // Once the connection stops accepting frames, under _sendLock: the frames
    // callers queued and this connection did not write stay queued for the
    // next one, as a sequence a new pipeline can take (a partly written
    // front frame is set aside for leaveConnection to finish, heartbeats
    // go).
    void keepQueuedForNextConnection();
    // After keepQueuedForNextConnection: finishes a partly written frame,
    // sends OP_DESTROY_PIPELINE (unless the connection cannot take it) and
    // closes.  Stopping, drops what is queued.
    void leaveConnection(bool stopping);
    // Drops every queued frame, counted (a stop: nothing may go to the next
    // start), and the speech kept of the burst open on the wire.
    void dropQueued();
    // Under _sendLock: a frame written whole goes into the counters (speech
    // that goes again apart).
    void countWritten(const OutFrame& out);
    // The frame's speech bytes in Statistics::queuedPcmBytes: speech going
    // again is bounded apart and was counted once, when first sent.
    static size_t waitingBytes(const OutFrame& out) { return out.resend ? 0 : out.pcmBytes; }
    // Under _sendLock: a frame written whole (or cut short with its
    // connection) is a wire event of the kept speech.  True for speech the
    // kept speech took (written inside a burst).
    bool noteWritten(const OutFrame& out);
    int64_t answerNowMs() const;
    // Under _sendLock: what the kept speech let go for its bounds since the
    // last call, for logging (outside the lock).
    struct KeptChange
    {
        uint64_t burstsGivenUp = 0;
        uint64_t bytesGivenUp = 0;
        uint64_t burstsOverBound = 0;
        uint64_t bytesOverBound = 0;
    };
    KeptChange syncKeptCounters();
    // Outside _sendLock: logs what syncKeptCounters found: a burst beyond the
    // bound once each, bursts given up the first time at once and later at
    // most once per sendFailureLogIntervalMs with a count.
    void logKeptChange(const KeptChange& change);
    // Under _sendLock: OP_PCM frames of a kept burst, to go again, put at
    // the front of the send queue.
    void pushFrontKeptSpeech(const KeptSpeech::Burst& burst);
    // Under _sendLock, on a new pipeline: the ended bursts the lost
    // connection had kept go first, each whole, oldest first.
    size_t resendKeptBursts(const std::vector<KeptSpeech::Burst>& bursts);
    // Under _sendLock, on a new pipeline: burst marks after the queued frames
    // so that the back end's burst ends up as the caller's is.
    void reconcileBurst();
    // Under _sendLock: a burst mark made by the client (a restarted or
    // closed burst), not asked for by a caller, counted as queued; and the
    // same put at the back of the queue.
    OutFrame ownMark(uint16_t op);
    void queueOwnMark(uint16_t op);
    bool sendDestroyPipeline();
    // Reads what has arrived, never past the end of the frame being read
    // (kept in rx between calls); completed frames go to _queue.  False when
    // the connection failed (closed, error, bad version).
    bool readSocketMessage(ProxyBufferPool::Lease& rx, int64_t& frameStartedMs);
    // Writes queued frames until the queue is empty or the socket is full.
    // False when a write failed; failedOp is the op of the frame it hit.
    bool writeQueued(uint16_t& failedOp);
    // Queues a heartbeat at the front (behind a partly written frame).
    void sendHeartbeat();
    // Writes all of data within limitMs (the socket is non-blocking).
    bool writeAllWithin(const uint8_t* data, size_t length, int limitMs);
    void logSendFailure(uint16_t op);
    // Waits pauseMs, or less when stop is called.
    void pause();
    void drainWake();

    // Caller's thread.
    // Queues the gathered speech as OP_PCM frames of whole samples.  At a
    // burst's end a lone odd byte is dropped (counted) rather than carried
    // into the next burst.
    void _internal_sendPcm(bool endOfBurst);
    QueueResult queueFrame(uint16_t op, ProxyBufferPool::Lease frame, size_t pcmBytes);
    // Under _sendLock, with no connection: holds an OP_PCM frame of an open
    // burst for the next connection, inside marks of the burst it belongs to.
    QueueResult holdPcm(ProxyBufferPool::Lease frame, size_t pcmBytes);
    bool queueControlFrame(uint16_t op, ProxyBufferPool::Lease frame, const char* operation);
    // "<operation> TCP send failure", the first of a run at once, later ones
    // counted into a line at most once per sendFailureLogIntervalMs.  kept:
    // a burst mark the next connection makes up for, a warning in a run of
    // its own; anything else is lost, an error.
    void logCallerSendFailure(const char* operation, bool kept);
    // Something was queued on a connection: a run of kept marks is over,
    // and what it did not report is said in one line.
    void endMarkFailureRun();

    void wakeReader();

    // Reader thread, once a connection is left: the targets whose speech on
    // it ended halfway through a sample are marked on their last waiting
    // reply, or owe a byte at once when none waits.
    void endReplyStream();
    // Reader thread: a complete frame joins the replies waiting for
    // "liPrxClQ"; over the bounds the oldest reply goes.  rx is left empty,
    // ready for the next frame.
    void queueReply(ProxyBufferPool::Lease& rx);
    // Drops the oldest speech reply, else the oldest text; false when only
    // control frames wait.  _replyLock held.
    bool dropOldestReply();
    // Records one more byte of the target's speech that the consumer never
    // got: an odd number of them owes the next delivery its first byte.
    // _replyLock held.
    void toggleOwedByte(uint16_t targetIndex);
    // Drops every waiting reply (stop).
    void clearReplies();
    // Posts deliverNextReply to "liPrxClQ"; _deliveryQueued set, _replyLock not held.
    void submitDelivery();

    // "liPrxClQ".
    // Handles the oldest waiting reply, then queues itself again while more wait.
    void deliverNextReply();
    void handleFrame(const ProxyBufferPool::Buffer& frame, bool skipFirstPcmByte);
    void handle_OP_HEARTBEAT();
    void handle_OP_CONSUME_TARGET_JSON(uint16_t targetIndex, std::span<const uint8_t> payload);
    void handle_OP_CONSUME_TARGET_PCM(uint16_t targetIndex, std::span<const uint8_t> payload,
                                      bool skipFirstPcmByte);

    // Set at construction.
    const std::string _host;
    const int _port;
    const std::string _pipelineDescription;
    std::string _pipelineId;
    const Settings _settings;

    TaskExecutor _queue;
    std::thread _readerThread;
    std::atomic<bool> _running{false};
    // The current connection; read, written and closed by the reader thread only.
    SocketHandle _socket;

    PcmConsumer _pcmConsumer;
    uint64_t _pcmConsumerContext;
    // Speech gathered until a frame is worth sending; caller's thread only.
    SmartBuffer<uint8_t> _pcmGather;
    JsonConsumer _jsonConsumer;
    uint64_t _jsonConsumerContext;

    // Wakes the reader's wait when frames are queued or stop is called
    // (an eventfd; -1 when none could be made: the reader then notices
    // within one wait slice).
    int _wakeFd = -1;
    std::mutex _pauseLock;
    std::condition_variable _pauseSignal;

    // The send queue.  Callers append; only the reader thread writes,
    // removes and inserts heartbeats.
    std::mutex _sendLock;
    std::deque<OutFrame> _sendQueue;      // guarded by _sendLock
    size_t _frontWritten = 0;             // guarded: bytes of the front frame already on the wire
    bool _accepting = false;              // guarded: a pipeline exists on a live connection
    bool _heartbeatQueued = false;        // guarded
    int64_t _heartbeatQueuedAtMs = 0;     // guarded: steady clock
    bool _droppingPcm = false;            // guarded: inside a run of dropped PCM (logged once)
    bool _burstOpen = false;              // guarded: a start was asked for and its end not yet
    uint64_t _burstSerial = 0;            // guarded: starts asked for so far
    // guarded: whether a burst is open after the last queued frame, as the
    // back end would see once everything queued is written, and which start
    // opened it (so that speech held across an end and a new start asked
    // for while away does not run the two bursts into one).
    bool _queuedOpen = false;
    uint64_t _queuedSerial = 0;
    // guarded: the speech this connection wrote that its back end may not
    // have finished answering (the burst open on the wire, and ended bursts
    // waiting for their answers), and what a lost connection handed on to
    // the next one.  Its burstOpen() says whether a burst is open after the
    // last frame this connection's back end got.  A back end whose
    // connection goes forgets what it did not answer: the next connection
    // gets it again ahead of the rest.
    KeptSpeech _kept;
    KeptSpeech::Counters _keptSeen;       // guarded: the counters last logged
    // guarded: OP_PCM frames going again in the send queue.  The kept
    // speech's own bound limits them, so the caller's bound on queued frames
    // counts the others only: speech going again never crowds out new speech.
    size_t _queuedResendFrames = 0;
    bool _holdingLogged = false;          // guarded: "holding speech" said for this time away
    OutFrame _partial;                    // reader thread: a frame cut short with its connection
    size_t _partialWritten = 0;           // reader thread
    bool _partialKept = false;            // reader thread: its speech went into the kept speech
    RateLimitedLog _sendFailureLog;       // caller's thread only
    RateLimitedLog _markFailureLog;       // caller's thread only: burst marks kept while away
    RateLimitedLog _resolveFailureLog;    // reader thread only
    RateLimitedLog _keptGivenUpLog;       // reader thread only

    Statistics _stats;                    // guarded

    // Received frames waiting for "liPrxClQ": the reader appends and drops,
    // the queue's one delivery task at a time takes from the front.
    std::mutex _replyLock;
    std::deque<Reply> _replies;           // guarded by _replyLock
    bool _deliveryQueued = false;         // guarded: a deliverNextReply task is on _queue
    // Targets whose speech received on the current connection has an odd
    // byte count; reader thread only.
    std::vector<uint16_t> _oddStreamTargets;
    // Targets out of step by one byte: their speech the consumer never got
    // (dropped, a lone byte) has an odd count, or a connection ended halfway
    // through a sample.  The next reply delivered for one skips its first
    // byte, so the consumer, which pairs bytes across replies, stays on
    // whole samples.
    std::vector<uint16_t> _oddDropTargets;  // guarded
    RateLimitedLog _replyDropLog;         // guarded
    uint64_t _queuedDataReplies = 0;      // guarded: speech and text replies in _replies
    struct ReplyCounters
    {
        uint64_t dropped = 0;
        uint64_t pcmBytesDropped = 0;
        uint64_t queued = 0;
        uint64_t queuedPcmBytes = 0;
        uint64_t deliveryTasks = 0;
    } _replyCounters;                     // guarded
};
