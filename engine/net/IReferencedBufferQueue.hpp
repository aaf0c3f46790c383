#pragma once

// Where the relay link sends its outbound messages: the TLS/WebSocket/QUIC
// writer or the shared-key UDP streamer, whichever carries the link's
// traffic at the moment.

class ReferencedBuffer;

// Threads: every operation may be called from any thread.
class IReferencedBufferQueue
{
public:
    virtual ~IReferencedBufferQueue() = default;

    // Queues the buffer for sending.  The queue keeps what it needs (a
    // reference of its own, or a copy of the bytes); the caller keeps its
    // own reference and releases it afterwards.  A queue that is not
    // running ignores the buffer.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;

    // True when nothing waits to be sent; a queue that is not running
    // reports true.
    virtual bool isQueueEmpty() = 0;
};
