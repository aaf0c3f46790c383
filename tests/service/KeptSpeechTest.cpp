// The speech a proxy client keeps for a lost connection, replayed against
// back ends as tables of events in simulated time.  Each back-end model
// answers what its connection hears, and gives, beside the replies the class
// sees, the truth it never sees: which chunk of the talker's speech each
// reply answers.  Every connection of a replay is checked on every tick of
// the owner's loop: a burst let go must have been heard whole by every
// target (a cut at that moment would otherwise lose it).  At cuts the speech
// handed on is compared frame by frame with that truth: nothing the
// listeners have not heard may be missing, and what they would hear twice
// stays within bounds.  Cuts fall every 250 ms through the first connection,
// and again through the connection after a cut, while the back end answers
// what went again.

#include "service/KeptSpeech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using Target = KeptSpeech::Target;

// The talker writes one OP_PCM frame of 500 ms every 500 ms; a back end
// answers each frame in five chunks of 100 ms.
constexpr int64_t kFrameMs = 500;
constexpr int kChunks = 5;
constexpr int64_t kChunkMs = kFrameMs / kChunks;
constexpr int64_t kBlocksPerChunk = 10;  // heard-twice figures count blocks of 10 ms
// Times start here, never at 0: a first end at 0 would read as "none".
constexpr int64_t kOpenMs = 1000;
// The speech begins 1.7 s after the pipeline was created.
constexpr int64_t kSpeechMs = kOpenMs + 1700;
// The client pauses this long after a lost connection before the next.
constexpr int64_t kReconnectMs = 500;
constexpr int64_t kTickMs = 10;
constexpr int64_t kCutStepMs = 250;
constexpr uint16_t kB = 1;
constexpr uint16_t kC = 2;

// A talker's burst: frame k covers [500k, 500k + 500) of its speech and is
// written 500 ms after that began; the end is written with the last frame.
// Silent frames carry nothing to translate (a talker's pause, the daemon's
// hold after the talker stopped, a cough answered with nothing): nothing of
// them can be lost or heard twice.
struct TalkBurst
{
    int64_t startMs = 0;
    int frames = 0;
    std::set<int> silent = {};
    // No end mark: the next talker keyed up inside the closing hold, and the
    // next burst's start, at endedAtMs, ends this one at the back end.
    bool endMark = true;
    int64_t endedAtMs = 0;
    // The back end finds nothing in it to translate and answers nothing:
    // nothing of it is heard, or missed.
    bool unanswered = false;
};
using Talk = std::vector<TalkBurst>;

int64_t liveMs(const TalkBurst& burst, int frame) { return burst.startMs + kFrameMs * (frame + 1); }
// When the back end sees the burst end: its end mark, or the next start.
int64_t endMs(const TalkBurst& burst)
{
    return burst.endedAtMs != 0 ? burst.endedAtMs : burst.startMs + kFrameMs * burst.frames;
}
bool silentThroughout(const TalkBurst& burst) { return burst.silent.size() == static_cast<size_t>(burst.frames); }

// A frame's bytes name it.  A silent frame's samples lie within the silent
// peak (burst and frame numbers below 32), a spoken one's do not.
std::vector<uint8_t> frameBytes(int burst, int frame, bool silent = false)
{
    if (silent) {
        return {static_cast<uint8_t>(burst), 0, static_cast<uint8_t>(frame), 0,
                static_cast<uint8_t>(0x15 ^ burst), 0, static_cast<uint8_t>(0x0A ^ frame), 0};
    }
    return {static_cast<uint8_t>(burst), static_cast<uint8_t>(frame), static_cast<uint8_t>(0xA5 ^ burst),
            static_cast<uint8_t>(0x5A ^ frame)};
}

std::pair<int, int> frameOf(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() == 8 && bytes[1] == 0 && bytes[3] == 0 && bytes[5] == 0 && bytes[7] == 0 &&
        bytes[4] == (0x15 ^ bytes[0]) && bytes[6] == (0x0A ^ bytes[2])) {
        return {bytes[0], bytes[2]};
    }
    EXPECT_EQ(bytes.size(), 4u);
    if (bytes.size() != 4 || bytes[2] != (0xA5 ^ bytes[0]) || bytes[3] != (0x5A ^ bytes[1])) {
        ADD_FAILURE() << "handed-on bytes are not a frame written";
        return {-1, -1};
    }
    return {bytes[0], bytes[1]};
}

// What a connection's back end hears, in order.
struct Heard
{
    enum Kind
    {
        started,
        written,
        ended,
        textForwarded,
    };
    Kind kind = started;
    int64_t atMs = 0;
    int burst = 0;
    int frame = 0;
    bool silent = false;
    bool held = false;             // written at the opening, held while the back end was away
    int64_t firstEndedAtMs = 0;    // an end of a burst going again
    bool again = false;            // speech going again
};
using Wire = std::vector<Heard>;

// A reply, and the truth behind it: the target's listeners now hear the
// translation of one chunk of one frame (text: of the burst's frames from
// `frame` to `chunk`, the whole burst when chunk is 0; the translation of a
// forwarded text, of no burst, when burst is negative).
struct Reply
{
    enum Kind
    {
        speech,
        text,
    };
    int64_t atMs = 0;
    uint16_t target = 0;
    int burst = 0;
    int frame = 0;
    int chunk = 0;
    Kind kind = speech;
};
using Replies = std::vector<Reply>;
// A back end's answers to what one connection heard, opened at openMs.
using Model = std::function<void(Replies& out, const Wire& wire, int64_t openMs)>;

// Speaks each frame's translation in real time, lag(heard, open) after the
// frame was heard: chunk c is due 100c later, and one chunk follows another,
// never two at once (speech written again all at once is spoken in real
// time).  skipSilence: a translator that answers nothing for silence, so the
// talker's pause becomes a pause in its answer.  Not paced: a back end that
// sends each frame's answer whole as soon as it is due, a millisecond a
// chunk.
Model speaking(uint16_t target, std::function<int64_t(int64_t, int64_t)> lag, bool skipSilence = false,
               bool paced = true)
{
    return [=](Replies& out, const Wire& wire, int64_t openMs) {
        int64_t free = 0;
        const int64_t chunkMs = paced ? kChunkMs : 1;
        for (const Heard& heard : wire) {
            if (heard.kind != Heard::written || (skipSilence && heard.silent)) {
                continue;
            }
            for (int c = 0; c < kChunks; ++c) {
                const int64_t at = std::max(heard.atMs + lag(heard.atMs, openMs) + chunkMs * c, free);
                out.push_back({at, target, heard.burst, heard.frame, c});
                free = at + chunkMs;
            }
        }
    };
}

Model atLag(uint16_t target, int64_t lagMs, bool skipSilence = false, bool paced = true)
{
    return speaking(target, [lagMs](int64_t, int64_t) { return lagMs; }, skipSilence, paced);
}

// Slower than real time: the lag grows 0.4 s for every second since the
// connection opened.
Model growingLag(uint16_t target)
{
    return speaking(target, [](int64_t heardMs, int64_t openMs) { return (heardMs - openMs) * 4 / 10; });
}

// Nothing until a burst's end, then the whole answer within a few ms.
Model atTheEnd(uint16_t target)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        std::map<int, std::vector<int>> frames;
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::written) {
                frames[heard.burst].push_back(heard.frame);
            } else if (heard.kind == Heard::ended) {
                int64_t at = heard.atMs + 2;
                for (const int frame : frames[heard.burst]) {
                    for (int c = 0; c < kChunks; ++c) {
                        out.push_back({at, target, heard.burst, frame, c});
                    }
                    ++at;
                }
            }
        }
    };
}

// A sentence translator: a burst's heard speech is cut into sentences of
// sentencesMs[n] for the n-th (the last repeating); a sentence ends with the
// frame that fills it, or with the burst's end.  Each is spoken in real time
// delayMs after it ended, one sentence after another.
Model bySentence(uint16_t target, std::vector<int64_t> sentencesMs, int64_t delayMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        int64_t free = 0;
        std::vector<std::pair<int, int>> sentence;  // (burst, frame)
        size_t number = 0;
        const auto speak = [&](int64_t endedMs) {
            int64_t at = std::max(free, endedMs + delayMs);
            for (const auto& [burst, frame] : sentence) {
                for (int c = 0; c < kChunks; ++c) {
                    out.push_back({at, target, burst, frame, c});
                    at += kChunkMs;
                }
            }
            free = at;
            sentence.clear();
            ++number;
        };
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::started) {
                number = 0;
            } else if (heard.kind == Heard::written) {
                sentence.emplace_back(heard.burst, heard.frame);
                const int64_t lengthMs = sentencesMs[std::min(number, sentencesMs.size() - 1)];
                if (kFrameMs * static_cast<int64_t>(sentence.size()) >= lengthMs) {
                    speak(heard.atMs);
                }
            } else if (!sentence.empty()) {
                speak(heard.atMs);
            }
        }
    };
}

// A target that wants text only: the burst's translated text delayMs after
// its end.
Model textAfterTheEnd(uint16_t target, int64_t delayMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::ended) {
                out.push_back({heard.atMs + delayMs, target, heard.burst, 0, 0, Reply::text});
            }
        }
    };
}

// Speaks each frame's translation lagMs behind in real time, as atLag does,
// and thinks longer before the last frame of burst b: its answer pauses
// pausesMs[b] after the talker stopped (measured from the answer before it,
// or the last speech written), longer from burst to burst, each pause within
// the quiet the pauses before it allow.
Model pausing(uint16_t target, int64_t lagMs, std::vector<int64_t> pausesMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        std::map<int, int> lastFrame;
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::written) {
                lastFrame[heard.burst] = std::max(lastFrame[heard.burst], heard.frame);
            }
        }
        int64_t free = 0;
        for (const Heard& heard : wire) {
            if (heard.kind != Heard::written) {
                continue;
            }
            const bool last = heard.frame == lastFrame[heard.burst];
            const size_t burst = static_cast<size_t>(heard.burst);
            // The frame before it is still spoken for the first 400 ms.
            const int64_t thinkMs = last && burst < pausesMs.size() ? pausesMs[burst] - kChunkMs : 0;
            for (int c = 0; c < kChunks; ++c) {
                const int64_t at = std::max(heard.atMs + lagMs + thinkMs + kChunkMs * c, free);
                out.push_back({at, target, heard.burst, heard.frame, c});
                free = at + kChunkMs;
            }
        }
    };
}

// Nothing until a burst's end, then waitMs later the burst spoken in real
// time, its silence left unanswered: the talker's pause becomes a pause in
// the answer, after the end.
Model atTheEndSpoken(uint16_t target, int64_t waitMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        std::map<int, std::vector<std::pair<int, bool>>> frames;
        int64_t free = 0;
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::written) {
                frames[heard.burst].emplace_back(heard.frame, heard.silent);
            } else if (heard.kind == Heard::ended) {
                int64_t at = std::max(free, heard.atMs + waitMs);
                for (const auto& [frame, silent] : frames[heard.burst]) {
                    for (int c = 0; c < kChunks && !silent; ++c) {
                        out.push_back({at + kChunkMs * c, target, heard.burst, frame, c});
                    }
                    at += kFrameMs;
                }
                free = at;
            }
        }
    };
}

// A target that wants text only and gets each sentence's text as the
// sentence ends (a sentence of sentencesMs, or the burst's end), delayMs
// later: text before the burst's end, and the last sentence's after it.
Model textBySentence(uint16_t target, int64_t sentenceMs, int64_t delayMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        std::map<int, int> firstFrame;  // of the sentence under way, per burst
        std::map<int, int> frames;      // heard of it so far
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::written) {
                if (frames[heard.burst]++ == 0) {
                    firstFrame[heard.burst] = heard.frame;
                }
                if (kFrameMs * frames[heard.burst] >= sentenceMs) {
                    out.push_back({heard.atMs + delayMs, target, heard.burst, firstFrame[heard.burst],
                                   heard.frame + 1, Reply::text});
                    frames[heard.burst] = 0;
                }
            } else if (heard.kind == Heard::ended && frames[heard.burst] > 0) {
                out.push_back({heard.atMs + delayMs, target, heard.burst, firstFrame[heard.burst],
                               firstFrame[heard.burst] + frames[heard.burst], Reply::text});
                frames[heard.burst] = 0;
            }
        }
    };
}

// Translates every text the daemon forwarded, delayMs later: of no burst.
Model translatingTexts(uint16_t target, int64_t delayMs)
{
    return [=](Replies& out, const Wire& wire, int64_t) {
        for (const Heard& heard : wire) {
            if (heard.kind == Heard::textForwarded) {
                out.push_back({heard.atMs + delayMs, target, -1, 0, 0, Reply::text});
            }
        }
    };
}

// Leaves the bursts the talk marks unanswered without an answer, as a back
// end that found nothing in them to translate.
Model leavingUnanswered(Model model, Talk talk)
{
    return [=](Replies& out, const Wire& wire, int64_t openMs) {
        Replies all;
        model(all, wire, openMs);
        for (const Reply& reply : all) {
            if (reply.burst < 0 || !talk[static_cast<size_t>(reply.burst)].unanswered) {
                out.push_back(reply);
            }
        }
    };
}

Model both(Model first, Model second)
{
    return [=](Replies& out, const Wire& wire, int64_t openMs) {
        first(out, wire, openMs);
        second(out, wire, openMs);
    };
}

// What may be handed on at a cut, beside the rule that an ended burst may go
// again whole and an open one up to the cut.
enum class Expect
{
    inDoubt,
    // One burst: once every answer is over and the target's quiet has
    // passed, nothing goes again.
    nothingOnceQuiet,
    // A back end that answers at once, in a busy group: no more than the
    // burst under way and the last one that ended (and one more after a
    // cut, on the connection that wrote bursts again at once).
    twoNewest,
    // The same on the first connection only: the connection after a cut
    // begins with bursts written at once, whose answers tell less.
    twoNewestFirst,
};

struct Backend
{
    std::string name;
    std::vector<Target> targets;
    Talk talk;
    Model answer;
    Expect expect = Expect::inDoubt;
    // Cuts of this row beside the common ones (absolute times).
    std::vector<std::pair<std::string, int64_t>> extraCuts = {};
    // After a cut the back end speaks everything that went again in real
    // time, and in a busy group falls so far behind that it answers some
    // bursts only after their keep bound has passed.
    bool mayOutlastKeepBound = false;
    // Signs of life on the first connection: the back end echoes the
    // daemon's heartbeat every second (or sends none), until it hangs
    // (nothing more from it; its TCP still acknowledges) or its path dies
    // (nothing either way).  0: never.  The connection after a cut has a
    // fresh back end.
    bool heartbeats = true;
    int64_t hangAtMs = 0;
    int64_t deadAtMs = 0;
    // Then, this long after, a supervisor restarts it (or the path comes
    // back with a fresh back end): the first connection ends there.
    int64_t restartAfterMs = 0;
    // Cut every 250 ms as well as at the named cuts (long talks: the named
    // cuts only).
    bool sweeps = true;
    // Texts the daemon forwards on the first connection, when.
    std::vector<int64_t> textsForwardedAtMs = {};
};

std::string targetName(uint16_t target) { return target == kB ? "B" : "C"; }

// Per target, how often each chunk of the talk was heard.
class HeardChunks
{
public:
    explicit HeardChunks(const Talk& talk) : _talk(&talk)
    {
        for (const TalkBurst& burst : talk) {
            _offsets.push_back(_size);
            _size += static_cast<size_t>(burst.frames) * kChunks;
        }
    }
    void add(const Reply& reply)
    {
        std::vector<uint8_t>& counts = countsOf(reply.target);
        if (reply.burst < 0) {
            return;  // a forwarded text's translation: of no burst
        }
        if (reply.kind == Reply::text) {
            // Text is of everything the burst said so far on the connection
            // (the whole burst, since what goes again goes whole), or of one
            // sentence of it.
            const int frames = (*_talk)[static_cast<size_t>(reply.burst)].frames;
            for (int frame = reply.frame; frame < (reply.chunk > 0 ? reply.chunk : frames); ++frame) {
                for (int c = 0; c < kChunks; ++c) {
                    counts[index(reply.burst, frame, c)] += 1;
                }
            }
            return;
        }
        counts[index(reply.burst, reply.frame, reply.chunk)] += 1;
    }
    int count(uint16_t target, int burst, int frame, int chunk) const
    {
        const auto found = _counts.find(target);
        return found == _counts.end() ? 0 : found->second[index(burst, frame, chunk)];
    }
    bool silent(int burst, int frame) const
    {
        const TalkBurst& talk = (*_talk)[static_cast<size_t>(burst)];
        return talk.unanswered || talk.silent.count(frame) != 0;
    }
    bool silentBurst(int burst) const { return silentThroughout((*_talk)[static_cast<size_t>(burst)]); }
    // Bursts given up by the keep bound before a target heard them whole,
    // counted across every copy of a replay.
    std::shared_ptr<int> givenUpUnheard = std::make_shared<int>(0);
    // Every chunk of the burst's frames (those written by now) with speech
    // in it heard by the target.
    bool heardWhole(uint16_t target, int burst, int frames) const
    {
        for (int frame = 0; frame < frames; ++frame) {
            for (int c = 0; c < kChunks && !silent(burst, frame); ++c) {
                if (count(target, burst, frame, c) == 0) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    size_t index(int burst, int frame, int chunk) const
    {
        return _offsets[static_cast<size_t>(burst)] + static_cast<size_t>(frame) * kChunks + static_cast<size_t>(chunk);
    }
    std::vector<uint8_t>& countsOf(uint16_t target)
    {
        std::vector<uint8_t>& counts = _counts[target];
        counts.resize(_size);
        return counts;
    }

    const Talk* _talk;
    std::vector<size_t> _offsets;
    size_t _size = 0;
    std::map<uint16_t, std::vector<uint8_t>> _counts;
};

int framesWritten(const TalkBurst& burst, int64_t atMs)
{
    int frames = 0;
    while (frames < burst.frames && liveMs(burst, frames) <= atMs) {
        ++frames;
    }
    return frames;
}

// The first connection hears the talk as it is spoken, and the texts
// forwarded at textsAtMs.
Wire firstWire(const Talk& talk, const std::vector<int64_t>& textsAtMs = {})
{
    Wire wire;
    for (size_t b = 0; b < talk.size(); ++b) {
        const TalkBurst& burst = talk[b];
        const int id = static_cast<int>(b);
        wire.push_back({Heard::started, burst.startMs, id});
        for (int k = 0; k < burst.frames; ++k) {
            wire.push_back({Heard::written, liveMs(burst, k), id, k, burst.silent.count(k) != 0});
        }
        if (burst.endMark) {
            wire.push_back({Heard::ended, endMs(burst), id});
        }
    }
    for (const int64_t at : textsAtMs) {
        wire.push_back({Heard::textForwarded, at, -1});
    }
    std::stable_sort(wire.begin(), wire.end(), [](const Heard& a, const Heard& b) { return a.atMs < b.atMs; });
    return wire;
}

// A connection opened at openMs after a cut at cutMs: what was handed on
// goes first (ended bursts with their first end), then the talker's rest,
// what was said while the back end was away at the opening.
Wire wireAfterCut(const Talk& talk, const std::vector<KeptSpeech::Burst>& ended,
                  const std::optional<KeptSpeech::Burst>& open, int64_t cutMs, int64_t openMs)
{
    Wire wire;
    int openBurst = -1;
    const auto resend = [&](const KeptSpeech::Burst& burst) {
        int id = -1;
        for (const KeptSpeech::Frame& frame : burst.frames) {
            const auto [b, k] = frameOf(frame.bytes);
            if (b < 0 || static_cast<size_t>(b) >= talk.size()) {
                return -1;
            }
            if (id < 0) {
                id = b;
                wire.push_back({Heard::started, openMs, id});
            }
            wire.push_back(
                {Heard::written, openMs, b, k, talk[static_cast<size_t>(b)].silent.count(k) != 0, false, 0, true});
        }
        if (burst.ended && id >= 0) {
            wire.push_back({Heard::ended, openMs, id, 0, false, false, burst.firstEndedAtMs});
        }
        return id;
    };
    for (const KeptSpeech::Burst& burst : ended) {
        resend(burst);
    }
    if (open) {
        openBurst = resend(*open);
    }
    for (size_t b = 0; b < talk.size(); ++b) {
        const TalkBurst& burst = talk[b];
        const int id = static_cast<int>(b);
        if (endMs(burst) <= cutMs) {
            continue;
        }
        if (id != openBurst) {
            wire.push_back({Heard::started, std::max(openMs, burst.startMs), id});
        }
        for (int k = framesWritten(burst, cutMs); k < burst.frames; ++k) {
            const int64_t live = liveMs(burst, k);
            wire.push_back({Heard::written, std::max(openMs, live), id, k, burst.silent.count(k) != 0, live <= openMs});
        }
        if (burst.endMark) {
            wire.push_back({Heard::ended, std::max(openMs, endMs(burst)), id});
        }
    }
    std::stable_sort(wire.begin(), wire.end(), [](const Heard& a, const Heard& b) { return a.atMs < b.atMs; });
    return wire;
}

// One connection of a replay, played on one KeptSpeech from its opening.
struct Connection
{
    int64_t openMs = 0;
    Wire wire;
    Replies replies;  // all the back end would say, in order of time
    int64_t lastReplyMs = 0;
    int64_t lastSpeechMs = 0;
    // The back end says nothing from silentFromMs on (hung, or its path
    // dead), and its TCP acknowledges nothing from deadFromMs on (0: never).
    int64_t silentFromMs = 0;
    int64_t deadFromMs = 0;
    // The connection ends here, the back end restarted (0: when it is cut).
    int64_t restartMs = 0;
    // The quiet the back end showed on the connections before this one: its
    // pace is kept across connections.
    int64_t earlierQuietMs = 0;
};

Connection connectionOf(const Backend& backend, Wire wire, int64_t openMs)
{
    Connection connection;
    connection.openMs = openMs;
    connection.wire = std::move(wire);
    backend.answer(connection.replies, connection.wire, openMs);
    if (openMs == kOpenMs) {
        connection.deadFromMs = backend.deadAtMs;
        connection.silentFromMs = backend.hangAtMs != 0 ? backend.hangAtMs : backend.deadAtMs;
        if (connection.silentFromMs != 0) {
            connection.restartMs = connection.silentFromMs + backend.restartAfterMs;
            std::erase_if(connection.replies,
                          [&connection](const Reply& reply) { return reply.atMs >= connection.silentFromMs; });
        }
    }
    std::stable_sort(connection.replies.begin(), connection.replies.end(),
                     [](const Reply& a, const Reply& b) { return a.atMs < b.atMs; });
    for (const Reply& reply : connection.replies) {
        connection.lastReplyMs = std::max(connection.lastReplyMs, reply.atMs);
    }
    for (const Heard& heard : connection.wire) {
        if (heard.kind == Heard::written) {
            connection.lastSpeechMs = std::max(connection.lastSpeechMs, heard.atMs);
        }
    }
    return connection;
}

// Plays a connection until untilMs: the talker's writes, then at the same
// millisecond the replies, then the owner's loop every 10 ms, after which
// every burst the class let go must have been heard whole by every target.
// afterTick(kept, heard, now) runs after each tick.
void play(KeptSpeech& kept, HeardChunks& heard, const Backend& backend, const Connection& connection, int64_t untilMs,
          const std::function<void(const KeptSpeech&, const HeardChunks&, int64_t)>& afterTick = {})
{
    // The bursts the class keeps on this connection, in the order they
    // began (those with speech), and how many of them it let go: it lets go
    // oldest first.
    std::vector<std::pair<int, int>> keptBursts;  // (burst, frames written of it so far)
    size_t letGo = 0;
    KeptSpeech::Counters seen = kept.counters();

    size_t nextWire = 0;
    size_t nextReply = 0;
    for (int64_t t = connection.openMs; t <= untilMs; t += kTickMs) {
        // Events up to this tick, writes before replies at one millisecond.
        for (;;) {
            const bool wireDue = nextWire < connection.wire.size() && connection.wire[nextWire].atMs <= t;
            const bool replyDue = nextReply < connection.replies.size() && connection.replies[nextReply].atMs <= t;
            if (!wireDue && !replyDue) {
                break;
            }
            if (wireDue && (!replyDue || connection.wire[nextWire].atMs <= connection.replies[nextReply].atMs)) {
                const Heard& event = connection.wire[nextWire++];
                switch (event.kind) {
                case Heard::started:
                    kept.burstStarted(event.atMs);
                    break;
                case Heard::written:
                    // A key-up of silence is no burst to keep.
                    if (!heard.silentBurst(event.burst) &&
                        (keptBursts.empty() || keptBursts.back().first != event.burst ||
                         keptBursts.size() <= letGo)) {
                        keptBursts.emplace_back(event.burst, 0);
                    }
                    if (!heard.silentBurst(event.burst)) {
                        keptBursts.back().second = std::max(keptBursts.back().second, event.frame + 1);
                    }
                    kept.speechWritten(frameBytes(event.burst, event.frame, event.silent), event.atMs, event.held,
                                       event.again);
                    break;
                case Heard::ended:
                    kept.burstEnded(event.atMs, event.firstEndedAtMs);
                    break;
                case Heard::textForwarded:
                    kept.textWritten(event.atMs);
                    break;
                }
            } else {
                const Reply& reply = connection.replies[nextReply++];
                heard.add(reply);
                kept.heardFromBackEnd(reply.atMs, false);
                if (reply.kind == Reply::text) {
                    kept.textAnswered(reply.target, reply.atMs);
                } else {
                    // The translation of silence is silence.
                    const TalkBurst& said = backend.talk[static_cast<size_t>(reply.burst)];
                    kept.speechAnswered(reply.target, reply.atMs, said.silent.count(reply.frame) != 0);
                }
            }
        }
        // The owner's loop reads the back end's heartbeat echo once a second
        // and its TCP's acknowledgements on every turn, while they come.
        if (backend.heartbeats && (connection.silentFromMs == 0 || t < connection.silentFromMs) &&
            (t - connection.openMs) % 1000 == 0) {
            kept.heardFromBackEnd(t, true);
        }
        if (connection.deadFromMs == 0 || t < connection.deadFromMs) {
            kept.pathAcknowledged(t);
        }
        kept.advance(t);
        const KeptSpeech::Counters now = kept.counters();
        const uint64_t answered = now.burstsAnswered - seen.burstsAnswered;
        const uint64_t givenUp = now.burstsGivenUp - seen.burstsGivenUp;
        const uint64_t overBound = now.burstsOverBound - seen.burstsOverBound;
        seen = now;
        for (uint64_t n = 0; n < answered + givenUp + overBound && letGo < keptBursts.size(); ++n, ++letGo) {
            const auto [burst, frames] = keptBursts[letGo];
            for (const Target& target : backend.targets) {
                if (heard.heardWhole(target.index, burst, frames)) {
                    continue;
                }
                if (givenUp > 0 && backend.mayOutlastKeepBound) {
                    // Its answer was to come more than the keep bound after
                    // its first end: given up, counted, by design.
                    ++*heard.givenUpUnheard;
                } else {
                    ADD_FAILURE() << "burst " << burst << " let go at " << t << " ms before target "
                                  << targetName(target.index) << " heard it whole";
                }
            }
        }
        if (afterTick) {
            afterTick(kept, heard, t);
        }
    }
}

struct Figures
{
    int64_t lost = 0;        // blocks of 10 ms not heard and not handed on
    int64_t heardTwice = 0;  // blocks handed on that were heard already
    int64_t bound = 0;       // the most that may be heard twice
};

// A cut at cutMs of a connection in the state `kept` is: checks what was
// handed on against the truth, and returns it (the ended bursts as the next
// connection, opening at openMs, takes them) for the next connection.
struct Cut
{
    std::vector<KeptSpeech::Burst> ended;
    std::optional<KeptSpeech::Burst> open;
    std::vector<Figures> figures;  // per target
};

// The quiet after which a back end that behaved as its replies show has
// finished answering, worked out from the truth the class never sees: its
// pace is the longest of each burst's delay (first speech written to the
// first reply to it) and the pauses between its replies (from the reply
// before, or the last speech written if later), and the quiet is the pace
// and half as much again, at least 500 ms more; the heartbeat echo that
// shows the back end alive comes once a second.  Independent of the class's
// own figures, so that a class slower to let go than the rule fails.
int64_t truthQuietMs(const Backend& backend, const Connection& connection)
{
    std::map<int, int64_t> firstSpeech;
    std::vector<int64_t> writes;
    for (const Heard& heard : connection.wire) {
        if (heard.kind == Heard::written) {
            firstSpeech.emplace(heard.burst, heard.atMs);
            writes.push_back(heard.atMs);
        }
    }
    int64_t pace = 0;
    for (const Target& target : backend.targets) {
        std::set<int> seen;
        int64_t previous = -1;
        for (const Reply& reply : connection.replies) {
            if (reply.target != target.index || reply.burst < 0) {
                continue;
            }
            if (seen.insert(reply.burst).second) {
                pace = std::max(pace, reply.atMs - firstSpeech[reply.burst]);
            }
            const auto later = std::upper_bound(writes.begin(), writes.end(), reply.atMs);
            const int64_t lastWrite = later == writes.begin() ? 0 : *std::prev(later);
            if (previous >= 0) {
                pace = std::max(pace, reply.atMs - std::max(previous, lastWrite));
            }
            previous = reply.atMs;
        }
    }
    return std::max(connection.earlierQuietMs, pace + std::max<int64_t>(500, pace / 2)) +
           (backend.heartbeats ? 1000 : 0);
}

Cut cutAndCheck(KeptSpeech& kept, const Backend& backend, const HeardChunks& heard, int64_t cutMs,
                const Connection& connection)
{
    const bool first = connection.openMs == kOpenMs;
    Cut cut;
    const size_t keptBytes = kept.keptBytes();
    const KeptSpeech::Counters before = kept.counters();
    cut.open = kept.connectionLost();
    cut.ended = kept.connectionOpened(cutMs + kReconnectMs);
    const KeptSpeech::Counters after = kept.counters();
    // What was handed on, less what passed its keep bound before the next
    // connection came.
    size_t handedBytes = cut.open ? cut.open->bytes() : 0;
    for (const KeptSpeech::Burst& burst : cut.ended) {
        handedBytes += burst.bytes();
    }
    EXPECT_EQ(handedBytes + (after.bytesGivenUp - before.bytesGivenUp), keptBytes);
    EXPECT_EQ(after.burstsHandedOn - before.burstsHandedOn,
              cut.ended.size() + (cut.open ? 1 : 0) + (after.burstsGivenUp - before.burstsGivenUp));
    EXPECT_EQ(after.burstsResent - before.burstsResent, cut.ended.size());
    EXPECT_EQ(kept.keptBytes(), 0u);
    EXPECT_EQ(kept.counters().burstsOverBound, 0u);

    // Whole bursts from their first frame, in the order they began, with
    // their ends; the open one last.
    std::map<int, std::set<int>> handed;
    int previous = -1;
    std::vector<const KeptSpeech::Burst*> all;
    for (const KeptSpeech::Burst& burst : cut.ended) {
        all.push_back(&burst);
    }
    if (cut.open) {
        all.push_back(&*cut.open);
    }
    for (const KeptSpeech::Burst* burst : all) {
        int id = -1;
        int expectFrame = 0;
        for (const KeptSpeech::Frame& frame : burst->frames) {
            const auto [b, k] = frameOf(frame.bytes);
            if (b < 0 || static_cast<size_t>(b) >= backend.talk.size()) {
                return cut;
            }
            if (id < 0) {
                id = b;
            }
            EXPECT_EQ(b, id) << "two bursts' speech in one handed-on burst";
            EXPECT_EQ(k, expectFrame) << "burst " << b
                                      << " handed on without its beginning, out of order or with a gap";
            expectFrame = k + 1;
            handed[b].insert(k);
        }
        if (id < 0) {
            ADD_FAILURE() << "a burst with no speech was handed on";
            continue;
        }
        EXPECT_GT(id, previous) << "bursts handed on out of order";
        previous = id;
        const TalkBurst& talk = backend.talk[static_cast<size_t>(id)];
        EXPECT_EQ(expectFrame, framesWritten(talk, cutMs)) << "burst " << id << " handed on without its last frames";
        const bool ended = endMs(talk) <= cutMs;
        EXPECT_EQ(burst->ended, ended) << "burst " << id;
        if (ended) {
            // First ended as the talker stopped, or, stopped while the back
            // end was away, as the next connection opened.
            EXPECT_GE(burst->firstEndedAtMs, endMs(talk)) << "burst " << id;
            EXPECT_LE(burst->firstEndedAtMs, endMs(talk) + kReconnectMs) << "burst " << id;
        } else {
            EXPECT_EQ(burst->firstEndedAtMs, 0) << "burst " << id;
        }
    }

    for (const Target& target : backend.targets) {
        Figures figures;
        for (size_t b = 0; b < backend.talk.size(); ++b) {
            const TalkBurst& talk = backend.talk[b];
            const int id = static_cast<int>(b);
            const int written = framesWritten(talk, cutMs);
            const auto found = handed.find(id);
            int64_t inDoubtMs = 0;
            // Given up by design: its answer was to come after its keep
            // bound had passed.
            const bool pastKeepBound = backend.mayOutlastKeepBound && endMs(talk) <= cutMs &&
                                       cutMs + kReconnectMs - endMs(talk) >= KeptSpeech::Settings{}.keepAfterEndMs;
            for (int k = 0; k < written; ++k) {
                if (heard.silent(id, k) || pastKeepBound) {
                    continue;
                }
                inDoubtMs += kFrameMs;
                const bool handedOn = found != handed.end() && found->second.count(k) != 0;
                for (int c = 0; c < kChunks; ++c) {
                    const bool heardIt = heard.count(target.index, id, k, c) > 0;
                    figures.lost += !heardIt && !handedOn ? kBlocksPerChunk : 0;
                    figures.heardTwice += heardIt && handedOn ? kBlocksPerChunk : 0;
                }
            }
            // An ended burst may go again whole within its keep bound, an
            // open one up to the cut.
            if (endMs(talk) > cutMs || cutMs + kReconnectMs - endMs(talk) < KeptSpeech::Settings{}.keepAfterEndMs) {
                figures.bound += inDoubtMs / (kChunkMs / kBlocksPerChunk);
            }
        }
        cut.figures.push_back(figures);
        SCOPED_TRACE("target " + targetName(target.index));
        EXPECT_EQ(figures.lost, 0) << "speech not yet heard was not handed on (heard twice " << figures.heardTwice
                                   << ", bound " << figures.bound << ")";
        EXPECT_LE(figures.heardTwice, figures.bound) << "more handed on again than was still in doubt";
    }

    const bool allEnded = std::all_of(backend.talk.begin(), backend.talk.end(),
                                      [cutMs](const TalkBurst& burst) { return endMs(burst) <= cutMs; });
    // A connection after a cut begins by writing bursts again at once, and
    // a run of answers that holds more than one cannot be split among them:
    // each burst after the first waits for a run of its own, a repeat of one
    // burst more.  So "nothing once quiet" holds there for one burst alone.
    if (backend.expect == Expect::nothingOnceQuiet && allEnded && (first || backend.talk.size() == 1)) {
        // Once every target's answer is over and its quiet has passed,
        // nothing is in doubt.
        const int64_t quietMs = truthQuietMs(backend, connection);
        if (cutMs > std::max(connection.lastReplyMs, connection.lastSpeechMs) + quietMs + kTickMs) {
            EXPECT_TRUE(handed.empty()) << handed.size() << " bursts handed on, every answer over "
                                        << cutMs - connection.lastReplyMs << " ms before the cut, its quiet "
                                        << quietMs << " ms";
        }
    }
    if (backend.expect == Expect::twoNewest || (backend.expect == Expect::twoNewestFirst && first)) {
        int begun = 0;
        for (const TalkBurst& burst : backend.talk) {
            begun += burst.startMs <= cutMs ? 1 : 0;
        }
        // After a cut, one burst more (above).
        const int newest = first ? 2 : 3;
        EXPECT_LE(handed.size(), static_cast<size_t>(newest))
            << "more than the burst under way and the last one ended handed on";
        for (const auto& [burst, frames] : handed) {
            EXPECT_GE(burst, begun - newest) << "burst " << burst << " handed on, answered long before";
        }
    }
    return cut;
}

// Plays the connection after a cut to its end: everything that went again
// is answered and let go, none of it before it was heard (checked on every
// tick), and nothing is kept after the keep bound.
void finishAfterCut(KeptSpeech kept, HeardChunks heard, const Backend& backend, const Cut& cut, int64_t cutMs)
{
    const int64_t openMs = cutMs + kReconnectMs;
    const Connection next =
        connectionOf(backend, wireAfterCut(backend.talk, cut.ended, cut.open, cutMs, openMs), openMs);
    const int64_t lastMs = std::max({next.lastReplyMs, next.lastSpeechMs, openMs});
    play(kept, heard, backend, next, lastMs + 1000);
    kept.advance(lastMs + 1000 + KeptSpeech::Settings{}.keepAfterEndMs);
    EXPECT_EQ(kept.keptBytes(), 0u) << "not let go by the keep bound on the next connection";
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_FALSE(kept.burstOpen());
    for (const Target& target : backend.targets) {
        for (size_t b = 0; b < backend.talk.size(); ++b) {
            EXPECT_TRUE(heard.heardWhole(target.index, static_cast<int>(b), backend.talk[b].frames))
                << "burst " << b << " never heard whole by " << targetName(target.index);
        }
    }
}

KeptSpeech fresh(const Backend& backend)
{
    KeptSpeech kept;
    kept.setTargets(backend.targets, true);
    EXPECT_TRUE(kept.connectionOpened(kOpenMs).empty());
    return kept;
}

int64_t untilAllOver(const Connection& connection)
{
    // A back end that fell silent is cut by its restart.
    if (connection.restartMs != 0) {
        return connection.restartMs;
    }
    return std::max(connection.lastReplyMs, connection.lastSpeechMs) + 5000;
}

// Figures of a sweep.
struct Sweep
{
    int cuts = 0;
    int64_t worstTwice = 0;
    int givenUpUnheard = 0;
};

// Plays the first connection of a fresh replay until every answer is long
// over, and hands the state every stepMs from the first start to onCut.
// Returns how often a burst was given up before it was heard.
int cutFirstConnectionEvery(
    const Backend& backend, int64_t stepMs,
    const std::function<void(const KeptSpeech&, const HeardChunks&, int64_t, const Connection&)>& onCut)
{
    KeptSpeech kept = fresh(backend);
    HeardChunks heard(backend.talk);
    const Connection first = connectionOf(backend, firstWire(backend.talk, backend.textsForwardedAtMs), kOpenMs);
    const int64_t fromMs = backend.talk.front().startMs;
    const std::shared_ptr<int> givenUpUnheard = heard.givenUpUnheard;
    play(kept, heard, backend, first, untilAllOver(first),
         [&](const KeptSpeech& now, const HeardChunks& heardNow, int64_t t) {
             if (t >= fromMs && (t - fromMs) % stepMs == 0) {
                 onCut(now, heardNow, t, first);
             }
         });
    return *givenUpUnheard;
}

// Cuts the first connection every 250 ms; each cut is checked, and the
// connection after it played to its end.
Sweep sweepFirstConnection(const Backend& backend)
{
    Sweep sweep;
    sweep.givenUpUnheard = cutFirstConnectionEvery(
        backend, kCutStepMs,
        [&](const KeptSpeech& now, const HeardChunks& heardNow, int64_t t, const Connection& first) {
            SCOPED_TRACE(backend.name + ": cut at " + std::to_string(t) + " ms");
            KeptSpeech copy = now;
            const Cut cut = cutAndCheck(copy, backend, heardNow, t, first);
            for (const Figures& figures : cut.figures) {
                sweep.worstTwice = std::max(sweep.worstTwice, figures.heardTwice);
            }
            ++sweep.cuts;
            finishAfterCut(copy, heardNow, backend, cut, t);
        });
    return sweep;
}

// Cuts the first connection every second, and the connection after each
// such cut again every 250 ms while it answers what went again: a second
// cut loses nothing either.
Sweep sweepSecondConnection(const Backend& backend)
{
    Sweep sweep;
    sweep.givenUpUnheard = cutFirstConnectionEvery(
        backend, 1000, [&](const KeptSpeech& now, const HeardChunks& heardNow, int64_t t, const Connection& first) {
            KeptSpeech second = now;
            HeardChunks heardSecond = heardNow;
            Cut cut;
            {
                SCOPED_TRACE(backend.name + ": first cut at " + std::to_string(t) + " ms");
                cut = cutAndCheck(second, backend, heardNow, t, first);
            }
            const int64_t openMs = t + kReconnectMs;
            Connection next =
                connectionOf(backend, wireAfterCut(backend.talk, cut.ended, cut.open, t, openMs), openMs);
            next.earlierQuietMs = truthQuietMs(backend, first) - (backend.heartbeats ? 1000 : 0);
            play(second, heardSecond, backend, next, std::min(untilAllOver(next), openMs + 15000),
                 [&](const KeptSpeech& again, const HeardChunks& heardAgain, int64_t u) {
                     if ((u - openMs) % kCutStepMs != 0 || u == openMs) {
                         return;
                     }
                     SCOPED_TRACE(backend.name + ": first cut at " + std::to_string(t) + " ms, second at " +
                                  std::to_string(u) + " ms");
                     KeptSpeech copy = again;
                     const Cut secondCut = cutAndCheck(copy, backend, heardAgain, u, next);
                     for (const Figures& figures : secondCut.figures) {
                         sweep.worstTwice = std::max(sweep.worstTwice, figures.heardTwice);
                     }
                     ++sweep.cuts;
                 });
        });
    return sweep;
}

struct NamedCut
{
    std::string name;
    int64_t atMs = 0;
};

// The common cuts: into the last burst, after its end, in its last answer,
// and once every answer is over and its quiet has passed (the quiet the
// class ended the first connection with).
std::vector<NamedCut> namedCuts(const Backend& backend, const Connection& first)
{
    const TalkBurst& last = backend.talk.back();
    const int64_t end = endMs(last);
    std::vector<NamedCut> cuts;
    for (const auto& [name, atMs] : backend.extraCuts) {
        cuts.push_back({name, atMs});
    }
    cuts.push_back({"early (3 s)", last.startMs + 3000});
    cuts.push_back({"9 s", last.startMs + 9000});
    cuts.push_back({"10 s", last.startMs + 10000});
    cuts.push_back({"11 s", last.startMs + 11000});
    cuts.push_back({"end + 300 ms", end + 300});
    cuts.push_back({"last answer half given", end + std::max<int64_t>(0, first.lastReplyMs - end) / 2});
    cuts.push_back(
        {"once quiet", std::max(first.lastReplyMs, first.lastSpeechMs) + truthQuietMs(backend, first) + 3 * kTickMs});
    // On the owner's loop, as a cut is noticed.
    for (NamedCut& cut : cuts) {
        cut.atMs = kOpenMs + (cut.atMs - kOpenMs) / kTickMs * kTickMs;
    }
    // A back end restarted ends the connection: no cut comes after that.
    if (first.restartMs != 0) {
        std::erase_if(cuts, [&first](const NamedCut& cut) { return cut.atMs > first.restartMs; });
    }
    return cuts;
}

// Every row: each named cut printed with its figures, then the sweeps.
void replay(const std::vector<Backend>& rows)
{
    for (const Backend& backend : rows) {
        const Connection first = connectionOf(backend, firstWire(backend.talk, backend.textsForwardedAtMs), kOpenMs);
        for (const NamedCut& cut : namedCuts(backend, first)) {
            SCOPED_TRACE(backend.name + ": cut " + cut.name + " at " + std::to_string(cut.atMs) + " ms");
            KeptSpeech kept = fresh(backend);
            HeardChunks heard(backend.talk);
            play(kept, heard, backend, first, cut.atMs);
            const Cut done = cutAndCheck(kept, backend, heard, cut.atMs, first);
            for (size_t i = 0; i < done.figures.size(); ++i) {
                const std::string who =
                    backend.targets.size() > 1 ? " (" + targetName(backend.targets[i].index) + ")" : "";
                std::printf("[ kept ] %s%s cut %s: lost %lld, heard twice %lld blocks of 10 ms, bound %lld\n",
                            backend.name.c_str(), who.c_str(), cut.name.c_str(),
                            static_cast<long long>(done.figures[i].lost),
                            static_cast<long long>(done.figures[i].heardTwice),
                            static_cast<long long>(done.figures[i].bound));
            }
        }
        if (!backend.sweeps) {
            continue;
        }
        const Sweep firstSweep = sweepFirstConnection(backend);
        const Sweep secondSweep = sweepSecondConnection(backend);
        std::printf("[ kept ] %s: %d cuts 250 ms apart, heard twice at most %lld blocks; %d second cuts while "
                    "the next connection answered, heard twice at most %lld blocks; %d times a burst was given up "
                    "by the keep bound before it was heard\n",
                    backend.name.c_str(), firstSweep.cuts, static_cast<long long>(firstSweep.worstTwice),
                    secondSweep.cuts, static_cast<long long>(secondSweep.worstTwice),
                    firstSweep.givenUpUnheard + secondSweep.givenUpUnheard);
        if (!backend.mayOutlastKeepBound) {
            EXPECT_EQ(firstSweep.givenUpUnheard + secondSweep.givenUpUnheard, 0);
        }
    }
}

Talk oneBurst() { return {{kSpeechMs, 24}}; }  // 12 s of speech

// A busy exchange whose next talker keys up within the closing hold: count
// bursts of speechFrames, each followed by gapMs before the next start,
// which ends it at the back end (no end mark but the last's).  holdFrames:
// the gap written as silence (the speaker side read through the hold), or
// nothing written in it.
Talk busyClose(int count, int speechFrames, int64_t gapMs, bool holdFrames)
{
    Talk talk;
    const int frames = speechFrames + (holdFrames ? static_cast<int>(gapMs / kFrameMs) : 0);
    const int64_t periodMs = kFrameMs * speechFrames + gapMs;
    for (int i = 0; i < count; ++i) {
        TalkBurst burst{kSpeechMs + periodMs * i, frames};
        for (int k = speechFrames; k < frames; ++k) {
            burst.silent.insert(k);
        }
        if (i + 1 < count) {
            burst.endMark = false;
            burst.endedAtMs = burst.startMs + periodMs;
        }
        talk.push_back(burst);
    }
    return talk;
}

const std::vector<Target> kSpeechB = {{kB, false}};
const std::vector<Target> kSpeechBC = {{kB, false}, {kC, false}};

// The pipeline's talk in a busy group: `count` bursts of speechFrames of
// speech and the daemon's 1 s hold (silence), a burst every periodMs.
Talk busy(int count, int speechFrames, int64_t periodMs)
{
    Talk talk;
    for (int i = 0; i < count; ++i) {
        talk.push_back({kSpeechMs + periodMs * i, speechFrames + 2, {speechFrames, speechFrames + 1}});
    }
    return talk;
}

} // namespace

// Back ends that answer a constant lag behind, at the burst's end, sentence
// by sentence, slower than real time, or per target.
TEST(KeptSpeech, EveryBackEndCutAnywhereLosesNoSpeech)
{
    std::vector<Backend> rows;
    for (const int64_t lag : {0, 300, 1000, 2500, 5000}) {
        rows.push_back({"lag " + std::to_string(lag) + " ms", kSpeechB, oneBurst(), atLag(kB, lag),
                        Expect::nothingOnceQuiet});
    }
    rows.push_back({"whole answer at the end", kSpeechB, oneBurst(), atTheEnd(kB), Expect::nothingOnceQuiet});
    rows.push_back({"sentences 1 s then 5 s", kSpeechB, oneBurst(), bySentence(kB, {1000, 5000}, 500),
                    Expect::nothingOnceQuiet});
    rows.push_back({"sentences 2 s then 4 s", kSpeechB, oneBurst(), bySentence(kB, {2000, 4000}, 500),
                    Expect::nothingOnceQuiet});
    // The answer before the last stretch is over 3.5 s before the end: an
    // answer that came before the end proves nothing of the end.
    rows.push_back({"sentences 1 s then 5 s, 6 s of speech", kSpeechB, {{kSpeechMs, 12}},
                    bySentence(kB, {1000, 5000}, 500), Expect::nothingOnceQuiet});
    // The first sentence is still spoken at the end, the last one begins
    // 0.5 s after it: a pause inside the answer after the end.
    rows.push_back({"sentences 1 s then 5 s, 1 s delay, 2.5 s of speech", kSpeechB, {{kSpeechMs, 5}},
                    bySentence(kB, {1000, 5000}, 1000), Expect::nothingOnceQuiet});
    rows.push_back({"lag growing 0.4 s a second", kSpeechB, oneBurst(), growingLag(kB), Expect::nothingOnceQuiet});
    rows.push_back({"targets B 0.5 s, C 4 s", kSpeechBC, oneBurst(), both(atLag(kB, 500), atLag(kC, 4000)),
                    Expect::nothingOnceQuiet});
    replay(rows);
}

// A translator that answers speech and nothing for silence, and a talker
// who pauses 3 s while keyed before the burst's last second: the back end
// falls quiet inside its answer for as long, after the burst has ended.  A
// sentence translator seconds behind each sentence, whose last sentence is
// 3 s longer than the one before: it falls quiet 3 s between the two
// answers, after the end.  Each quiet is longer than 2 s and shorter than
// the delay the back end shows before its first answer.
TEST(KeptSpeech, APauseInsideAnAnswerLongerThanTwoSecondsLosesNothing)
{
    const auto talkersPause = [] { return Talk{{kSpeechMs, 24, {16, 17, 18, 19, 20, 21}}}; };
    std::vector<Backend> rows;
    for (const int64_t lag : {2500, 5000}) {
        rows.push_back({"nothing for silence, lag " + std::to_string(lag) + " ms, talker pauses 3 s", kSpeechB,
                        talkersPause(), atLag(kB, lag, true), Expect::nothingOnceQuiet,
                        {{"in the answer's pause", endMs(talkersPause().front()) + lag - 1000 + 500}}});
    }
    for (const int64_t delay : {3000, 5000}) {
        rows.push_back({"sentences 3 s, 3 s, 6 s, each " + std::to_string(delay) + " ms after its end", kSpeechB,
                        oneBurst(), bySentence(kB, {3000, 3000, 6000}, delay), Expect::nothingOnceQuiet,
                        {{"between the last two answers", kSpeechMs + 6000 + delay + 3000 + 1500}}});
    }
    replay(rows);
}

// Several bursts: a cough answered with nothing before a burst, a first
// burst half answered when the next begins, and a talker who pauses 2 or 3 s
// between two bursts to back ends whose answer to the first runs on past the
// second burst's end and then falls quiet for longer than the quiet before
// the second answer begins.
TEST(KeptSpeech, BurstsCloseTogetherLoseNoSpeech)
{
    const auto twoBursts = [](int firstFrames, int64_t pauseMs, int secondFrames) {
        return Talk{{kSpeechMs, firstFrames}, {kSpeechMs + kFrameMs * firstFrames + pauseMs, secondFrames}};
    };
    const Talk partly{{kSpeechMs, 8}, {kSpeechMs + 5000, 24}};
    std::vector<Backend> rows{
        {"a cough answered with nothing, then a burst", kSpeechB, Talk{{kSpeechMs, 1, {0}}, {kSpeechMs + 3000, 24}},
         atLag(kB, 1000, true)},
        {"ended burst partly answered", kSpeechB, partly, atLag(kB, 2500), Expect::inDoubt,
         {{"first answer half given", endMs(partly[0]) + 1500}}},
        {"lag 2500 ms: 2 s, pause 2 s, 0.5 s", kSpeechB, twoBursts(4, 2000, 1), atLag(kB, 2500)},
        {"lag 5000 ms: 2 s, pause 3 s, 0.5 s", kSpeechB, twoBursts(4, 3000, 1), atLag(kB, 5000)},
        {"lag 5000 ms: 6 s, pause 3 s, 2 s", kSpeechB, twoBursts(12, 3000, 4), atLag(kB, 5000)},
        {"targets B 0.5 s, C 4 s: 2 s, pause 3 s, 0.5 s", kSpeechBC, twoBursts(4, 3000, 1),
         both(atLag(kB, 500), atLag(kC, 4000))},
        {"lag growing 0.4 s a second: 6 s, pause 3 s, 0.5 s", kSpeechB, twoBursts(12, 3000, 1), growingLag(kB)},
    };
    replay(rows);
}

// A busy group: 3 s bursts every 5 s to a back end that answers at once has
// each burst let go a short quiet after its answer, so a restart sends
// again no more than the burst under way and the last one ended; the same
// answers spoken in real time, and bursts of 4 s 1.8 s apart to a back end
// 5 s behind, whose answers run into each other, lose nothing and repeat at
// most what the keep bound holds.
TEST(KeptSpeech, ABusyGroupLosesNothingAndAFastBackEndRepeatsLittle)
{
    std::vector<Backend> rows{
        {"busy, at once", kSpeechB, busy(6, 6, 5000), atLag(kB, 0, false, false), Expect::twoNewest},
        // Spoken in real time, what went again puts it behind for a while.
        {"busy, at once, spoken in real time", kSpeechB, busy(6, 6, 5000), atLag(kB, 0)},
        {"busy, lag 5000 ms", kSpeechB, busy(6, 8, 5800), atLag(kB, 5000, false, false)},
        {"busy, lag 5000 ms, spoken in real time", kSpeechB, busy(6, 8, 5800), atLag(kB, 5000), Expect::inDoubt,
         {}, true},
    };
    replay(rows);
}

// Bursts of different lengths answered only after their end, by a back end
// that answers each at its end (told apart by then: a short quiet after each
// answer), by one 5 s behind that answers nothing for silence, every burst
// shorter than its delay and one with the talker's pause inside, and by a
// sentence translator whose first sentence outlasts them.
TEST(KeptSpeech, BurstsAnsweredOnlyAfterTheirEndLoseNoSpeech)
{
    const Talk varied{{kSpeechMs, 2}, {kSpeechMs + 6000, 10}, {kSpeechMs + 16000, 4}, {kSpeechMs + 24000, 16}};
    const Talk shortWithPause{{kSpeechMs, 2}, {kSpeechMs + 9000, 8, {2, 3, 4, 5}}, {kSpeechMs + 20000, 4}};
    Talk variedBusy;
    for (const int frames : {4, 8, 6, 10, 4, 8}) {
        variedBusy.push_back({kSpeechMs + 6000 * static_cast<int64_t>(variedBusy.size()), frames + 2,
                              {frames, frames + 1}});
    }
    std::vector<Backend> rows{
        {"at the end, bursts of 1 s, 5 s, 2 s, 8 s", kSpeechB, varied, atTheEnd(kB), Expect::nothingOnceQuiet},
        {"at the end, busy, bursts of 2 s to 5 s every 6 s", kSpeechB, variedBusy, atTheEnd(kB),
         Expect::twoNewestFirst},
        // Bursts of one length leave the delay standing: their answers, each
        // at an end, are closer together than it, and the bursts stay kept.
        {"at the end, busy, 3 s bursts every 5 s", kSpeechB, busy(6, 6, 5000), atTheEnd(kB)},
        {"5 s behind, nothing for silence, bursts of 1 s, 4 s with a 2 s pause, 2 s", kSpeechB, shortWithPause,
         atLag(kB, 5000, true)},
        // Answered 0.5 s after its last speech, like a back end that answers
        // at the end: the 3 s pause inside the second burst's answer is told
        // only by its delay from the first speech.
        {"5 s behind, nothing for silence, bursts of 4.5 s, the second with a 3 s pause", kSpeechB,
         Talk{{kSpeechMs, 9}, {kSpeechMs + 10000, 9, {2, 3, 4, 5, 6, 7}}, {kSpeechMs + 20000, 9}},
         atLag(kB, 5000, true)},
        {"sentences of 6 s, 2 s after each, bursts of 1 s, 5 s, 2 s, 8 s", kSpeechB, varied,
         bySentence(kB, {6000}, 2000)},
    };
    replay(rows);
}

// A target that wants text and no audio answers with text after the end:
// its burst is kept until then, and until its quiet has passed.  Text sent
// sentence by sentence is waited for as speech is (its delay counted from
// the first speech), and the translation of a text the daemon forwarded,
// during the burst or at its end, is no answer to it.
TEST(KeptSpeech, TextAnswersAreWaitedFor)
{
    const int64_t end = endMs(oneBurst().front());
    std::vector<Backend> rows{
        {"text only, 1.5 s after the end", {{kC, true}}, oneBurst(), textAfterTheEnd(kC, 1500),
         Expect::nothingOnceQuiet},
        {"speech 1 s behind and text only 4 s after the end", {{kB, false}, {kC, true}}, oneBurst(),
         both(atLag(kB, 1000), textAfterTheEnd(kC, 4000)), Expect::nothingOnceQuiet},
        {"text only, each 3 s sentence's text 0.5 s after it", {{kC, true}}, oneBurst(), textBySentence(kC, 3000, 500),
         Expect::nothingOnceQuiet},
        {"text only, 1.5 s after the end, forwarded texts translated 0.2 s after them", {{kC, true}}, oneBurst(),
         both(textAfterTheEnd(kC, 1500), translatingTexts(kC, 200)), Expect::nothingOnceQuiet},
        // A word said alone, which the forwarded text's translation would
        // show a pace of 0.2 s for.
        {"text only, a 0.5 s burst, 1.5 s after the end, a text forwarded at the end translated 0.2 s after it",
         {{kC, true}}, Talk{{kSpeechMs, 1}}, both(textAfterTheEnd(kC, 1500), translatingTexts(kC, 200)),
         Expect::nothingOnceQuiet},
    };
    rows[rows.size() - 2].textsForwardedAtMs = {kSpeechMs + 5000, end};
    rows.back().textsForwardedAtMs = {kSpeechMs - 2000, endMs(rows.back().talk.front())};
    // Shown alive on every turn of the owner's loop, so that nothing waits
    // for the next heartbeat echo.
    rows.back().heartbeats = false;
    replay(rows);
}

// A back end that hangs (nothing more from it, not even its heartbeat echo;
// its TCP still acknowledges) or whose path dies silently (nothing either
// way) is not finished, however long its quiet: what it had not yet
// answered stays kept until the connection goes.  Hangs at a burst's end
// and inside the second of three bursts, paths dying while the answer is on
// its way, with and without heartbeats (the acknowledgements alone show a
// dead path).
TEST(KeptSpeech, ABackEndThatStoppedHasNotFinished)
{
    const int64_t end = endMs(oneBurst().front());
    const Talk three{{kSpeechMs, 8}, {kSpeechMs + 6000, 8}, {kSpeechMs + 12000, 8}};
    const auto stopped = [](std::string name, Model model, Talk talk, int64_t atMs, bool hang, bool heartbeats,
                            int64_t restartAfterMs) {
        Backend row{name, kSpeechB, std::move(talk), std::move(model)};
        (hang ? row.hangAtMs : row.deadAtMs) = atMs;
        row.heartbeats = heartbeats;
        row.restartAfterMs = restartAfterMs;
        row.extraCuts = {{"while stopped", atMs + restartAfterMs / 2}, {"at the restart", atMs + restartAfterMs}};
        return row;
    };
    std::vector<Backend> rows{
        stopped("lag 1000 ms, hangs 10 s at the end", atLag(kB, 1000), oneBurst(), end, true, true, 10000),
        stopped("lag 3000 ms, hangs 10 s at the end", atLag(kB, 3000), oneBurst(), end, true, true, 10000),
        stopped("lag 1000 ms, hangs 15 s inside the second of three bursts", atLag(kB, 1000), three,
                kSpeechMs + 6000 + 2000, true, true, 15000),
        stopped("lag 1000 ms, path dead 0.6 s after the end for 10 s", atLag(kB, 1000), oneBurst(), end + 600, false,
                true, 10000),
        stopped("lag 1000 ms, path dead 1.3 s after the end for 10 s", atLag(kB, 1000), oneBurst(), end + 1300,
                false, true, 10000),
        stopped("lag 3000 ms, path dead 1.5 s after the end for 10 s", atLag(kB, 3000), oneBurst(), end + 1500,
                false, true, 10000),
        stopped("lag 1000 ms, no heartbeats, path dead 0.6 s after the end for 10 s", atLag(kB, 1000), oneBurst(),
                end + 600, false, false, 10000),
    };
    replay(rows);
}

// Bursts as the back end sees them: in a busy exchange whose next talker
// keys up inside the closing hold, each start begins a burst at the back
// end, and one that answers at once has each burst let go a short quiet
// after its answer: a cut repeats no more than the burst under way and the
// last one ended.  With the hold read as silence, a back end that answers
// nothing for silence pauses as the talkers do; slower ones lose nothing.
TEST(KeptSpeech, ABusyExchangeIsKeptBurstByBurst)
{
    std::vector<Backend> rows{
        {"eight 3 s bursts 1.5 s apart, at once", kSpeechB, busyClose(8, 6, 1500, false),
         atLag(kB, 0, false, false), Expect::twoNewest},
        {"eight 3 s bursts 1.5 s apart, the hold silent, at once, nothing for silence", kSpeechB,
         busyClose(8, 6, 1500, true), atLag(kB, 0, true, false), Expect::twoNewest},
        {"eight 3 s bursts 1.5 s apart, the hold silent, at once, its silence echoed", kSpeechB,
         busyClose(8, 6, 1500, true), atLag(kB, 0, false, false), Expect::twoNewest},
        {"eight 3 s bursts 1.5 s apart, lag 1000 ms", kSpeechB, busyClose(8, 6, 1500, false), atLag(kB, 1000)},
        {"twenty 3 s bursts 1.2 s apart, at once, spoken in real time", kSpeechB, busyClose(20, 6, 1000, false),
         atLag(kB, 0), Expect::inDoubt},
    };
    rows.back().sweeps = false;
    replay(rows);
}

// A key-up of silence needs no answer: the bursts after it are answered as
// ever and go a quiet after their answers.  A spoken burst the back end
// leaves unanswered shifts the answers after it only until the exchange
// pauses: once the burst still kept goes (the keep bound), a target quiet
// beyond its pace owes it nothing, and the next exchange goes as ever.
TEST(KeptSpeech, ABurstLeftUnansweredDoesNotShiftEveryLaterAnswer)
{
    Talk keyUp;
    for (int i = 0; i < 6; ++i) {
        keyUp.push_back({kSpeechMs + 6000 * i, 6});
    }
    keyUp[2].silent = {0, 1, 2, 3, 4, 5};
    Talk twoExchanges;
    for (const int64_t at : {0, 6000, 12000, 60000, 66000, 72000}) {
        twoExchanges.push_back({kSpeechMs + at, 6});
    }
    twoExchanges[1].unanswered = true;
    std::vector<Backend> rows{
        {"six 3 s bursts 3 s apart, the third a key-up of silence, lag 1000 ms, nothing for silence", kSpeechB,
         keyUp, atLag(kB, 1000, true), Expect::nothingOnceQuiet},
        {"a spoken burst left unanswered, a pause of 45 s, three more bursts", kSpeechB, twoExchanges,
         leavingUnanswered(atLag(kB, 1000), twoExchanges), Expect::nothingOnceQuiet},
    };
    rows.back().sweeps = false;
    replay(rows);
}

// Rows the rule's safety margins are needed for: without the margin, or
// without learning the pauses, a burst goes before its answer is over.
//  - A back end 0.3 s behind that pauses after the talker stopped, a little
//    longer each burst (0.6 s, 0.8 s, 1 s), each pause within the quiet the
//    ones before allow, also when a cut has made it answer the first burst
//    late and its pause shorter.
//  - A back end that answers each burst at its end, 0.3 s after it, in real
//    time, its silence left unanswered, over bursts under 2 s apart in
//    length: too close to tell it from one behind by more than its bursts,
//    so their delay counts, and the talker's 1.5 s pause in the last burst
//    is waited out.
// The heartbeat echo is left out: the acknowledgements on every turn of the
// owner's loop show the back end alive, and nothing waits for a heartbeat.
TEST(KeptSpeech, TheRulesMarginsAreNeeded)
{
    std::vector<Backend> rows{
        {"lag 300 ms, pauses of 0.6 s, 0.8 s, 1 s after the end", kSpeechB,
         Talk{{kSpeechMs, 6}, {kSpeechMs + 6000, 6}, {kSpeechMs + 12000, 6}}, pausing(kB, 300, {600, 800, 1000}),
         Expect::nothingOnceQuiet},
        {"at the end, spoken, bursts of 1 s, 2.5 s, 2.5 s with a 1.5 s pause", kSpeechB,
         Talk{{kSpeechMs, 2}, {kSpeechMs + 6000, 5}, {kSpeechMs + 14000, 5, {1, 2, 3}}}, atTheEndSpoken(kB, 300),
         Expect::nothingOnceQuiet},
    };
    for (Backend& row : rows) {
        row.heartbeats = false;
    }
    replay(rows);
}


namespace
{

// The talker's bursts written straight into the class, 500 ms frames.
void writeBurst(KeptSpeech& kept, int burst, int frames, int64_t startMs, bool end = true, int64_t firstEndedAtMs = 0)
{
    kept.burstStarted(startMs);
    for (int k = 0; k < frames; ++k) {
        kept.speechWritten(frameBytes(burst, k), startMs + kFrameMs * (k + 1));
    }
    if (end) {
        kept.burstEnded(startMs + kFrameMs * frames, firstEndedAtMs);
    }
}

// A handed-on burst as (burst, first frame, frames), read from its bytes.
struct Shape
{
    int burst = 0;
    int firstFrame = 0;
    int frames = 0;
    bool ended = false;
    bool operator==(const Shape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape)
{
    return out << "{burst " << shape.burst << " from frame " << shape.firstFrame << ", " << shape.frames << " frames"
               << (shape.ended ? ", ended}" : ", open}");
}

Shape shapeOf(const KeptSpeech::Burst& handed)
{
    Shape shape;
    shape.ended = handed.ended;
    shape.frames = static_cast<int>(handed.frames.size());
    for (size_t i = 0; i < handed.frames.size(); ++i) {
        const auto [burst, frame] = frameOf(handed.frames[i].bytes);
        if (i == 0) {
            shape.burst = burst;
            shape.firstFrame = frame;
        }
        EXPECT_EQ(burst, shape.burst);
        EXPECT_EQ(frame, shape.firstFrame + static_cast<int>(i)) << "a gap in burst " << burst;
    }
    return shape;
}

// Frames of 8000 bytes (500 ms of speech), for the size bound.
std::vector<uint8_t> bigFrame(int burst, int frame)
{
    std::vector<uint8_t> bytes(8000, static_cast<uint8_t>(burst * 31 + frame));
    bytes[0] = static_cast<uint8_t>(burst);
    bytes[1] = static_cast<uint8_t>(frame);
    bytes[2] = static_cast<uint8_t>(frame >> 8);
    return bytes;
}

std::tuple<int, int, int> bigShape(const KeptSpeech::Burst& handed)
{
    if (handed.frames.empty()) {
        return {-1, -1, 0};
    }
    const auto& first = handed.frames.front().bytes;
    return {first[0], first[1] | (first[2] << 8), static_cast<int>(handed.frames.size())};
}

} // namespace

// The keep bound runs from a burst's first end: going again on a next
// connection does not renew it.  Targets are not known here, so answers
// prove nothing and only the bound lets go.
TEST(KeptSpeech, KeepBoundRunsFromTheFirstEnd)
{
    KeptSpeech kept;
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, false);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 4, 2000);  // first ends at 4000
    for (int64_t t = 4100; t <= 4500; t += 100) {
        kept.speechAnswered(kB, t);
    }
    kept.advance(19990);
    EXPECT_EQ(kept.endedBursts(), 1u) << "unknown targets let a burst go before the keep bound";
    EXPECT_FALSE(kept.connectionLost().has_value());
    EXPECT_EQ(kept.handedOnBursts(), 1u);
    auto handed = kept.connectionOpened(20000);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].firstEndedAtMs, 4000);

    writeBurst(kept, 0, 4, 20100 - 4 * kFrameMs, true, handed[0].firstEndedAtMs);  // ends again at 20100
    writeBurst(kept, 1, 2, 21000);                                                   // first ends at 22000
    kept.advance(4000 + 30000 - 1);
    EXPECT_EQ(kept.endedBursts(), 2u);
    EXPECT_EQ(kept.counters().burstsGivenUp, 0u);
    kept.advance(4000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 1u) << "going again renewed the keep bound";
    EXPECT_EQ(kept.counters().burstsGivenUp, 1u);
    EXPECT_EQ(kept.counters().bytesGivenUp, 4 * frameBytes(0, 0).size());
    kept.advance(22000 + 30000 - 1);
    EXPECT_EQ(kept.endedBursts(), 1u);
    kept.advance(22000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_EQ(kept.counters().burstsGivenUp, 2u);
    EXPECT_EQ(kept.counters().burstsAnswered, 0u);
    EXPECT_EQ(kept.keptBytes(), 0u);

    // Bursts handed on past their bound by the time a next connection comes
    // are let go then, not written again.
    writeBurst(kept, 2, 2, 60000);  // ends 61000
    writeBurst(kept, 3, 2, 80000);  // ends 81000
    kept.connectionLost();
    const auto late = kept.connectionOpened(61000 + 30000);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].firstEndedAtMs, 81000);
    EXPECT_EQ(kept.counters().burstsGivenUp, 3u);
    EXPECT_EQ(kept.counters().burstsResent, 2u);
}

// The size bound (90 s) keeps the newest speech: whole ended bursts go
// first, oldest first, then the oldest frames of the one burst left, each
// burst counted once.  No answers come and no time passes, so only the
// bound lets go.
TEST(KeptSpeech, SizeBoundLetsTheOldestGo)
{
    struct Case
    {
        const char* name;
        std::vector<int> frames;  // per burst, 1 s apart
        bool lastOpen;
        std::vector<std::tuple<int, int, int>> handed;  // (burst, first frame, frames)
        uint64_t burstsOverBound;
        int framesOverBound;
    };
    const Case cases[] = {
        {"one burst of 100 s, open", {200}, true, {{0, 20, 180}}, 1, 20},
        {"one burst of 100 s, ended", {200}, false, {{0, 20, 180}}, 1, 20},
        {"40 s, 40 s, 30 s", {80, 80, 60}, false, {{1, 0, 80}, {2, 0, 60}}, 1, 80},
        {"25 s, 60 s", {50, 120}, false, {{0, 0, 50}, {1, 0, 120}}, 0, 0},
        {"25 s, 60 s open", {50, 120}, true, {{0, 0, 50}, {1, 0, 120}}, 0, 0},
        {"20 s, then 100 s open", {40, 200}, true, {{1, 20, 180}}, 2, 60},
        {"10 s, 30 s, 30 s, 31 s: the oldest ended go, not the newest", {20, 60, 60, 62}, false,
         {{2, 0, 60}, {3, 0, 62}}, 2, 80},
        {"30 s, 10 s, 51 s open", {60, 20, 102}, true, {{1, 0, 20}, {2, 0, 102}}, 1, 60},
    };
    // The keep bound out of the way: only the size bound lets go.
    KeptSpeech::Settings settings;
    settings.keepAfterEndMs = 3600000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptSpeech kept(settings);
        const Target targets[] = {{kB, false}};
        kept.setTargets(targets, true);
        kept.connectionOpened(1000);
        int64_t startMs = 2000;
        for (size_t b = 0; b < c.frames.size(); ++b) {
            kept.burstStarted(startMs);
            for (int k = 0; k < c.frames[b]; ++k) {
                kept.speechWritten(bigFrame(static_cast<int>(b), k), startMs + kFrameMs * (k + 1));
            }
            if (!(c.lastOpen && b + 1 == c.frames.size())) {
                kept.burstEnded(startMs + kFrameMs * c.frames[b]);
            }
            startMs += kFrameMs * c.frames[b] + 1000;
            EXPECT_LE(kept.keptBytes(), 90u * 16000u);
        }
        EXPECT_EQ(kept.counters().burstsOverBound, c.burstsOverBound);
        EXPECT_EQ(kept.counters().bytesOverBound, static_cast<uint64_t>(c.framesOverBound) * 8000);
        std::optional<KeptSpeech::Burst> open = kept.connectionLost();
        std::vector<std::tuple<int, int, int>> handed;
        for (const KeptSpeech::Burst& burst : kept.connectionOpened(startMs)) {
            handed.push_back(bigShape(burst));
        }
        if (open) {
            handed.push_back(bigShape(*open));
        }
        EXPECT_EQ(handed, c.handed);
    }
}

// The next connection writes everything kept, then the speech held while
// the back end was away, at once: the held speech has room of its own (the
// owner's bound on it) and never pushes a burst going again out.  New
// speech after it is bounded as before.
TEST(KeptSpeech, HeldSpeechNeverPushesOutWhatGoesAgain)
{
    KeptSpeech::Settings settings;
    settings.keepAfterEndMs = 3600000;
    KeptSpeech kept(settings, 16 * 16000);
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    // 60 s and 25 s ended, 5 s of the open burst: 90 s.
    int64_t t = 2000;
    for (const int frames : {120, 50}) {
        kept.burstStarted(t);
        for (int k = 0; k < frames; ++k) {
            kept.speechWritten(bigFrame(frames == 120 ? 0 : 1, k), t += kFrameMs);
        }
        kept.burstEnded(t);
    }
    kept.burstStarted(t);
    for (int k = 0; k < 10; ++k) {
        kept.speechWritten(bigFrame(2, k), t += kFrameMs);
    }
    ASSERT_EQ(kept.keptBytes(), 90u * 16000u);
    std::optional<KeptSpeech::Burst> open = kept.connectionLost();
    ASSERT_TRUE(open.has_value());
    std::vector<KeptSpeech::Burst> again = kept.connectionOpened(t + 500);
    ASSERT_EQ(again.size(), 2u);

    // The next connection: both ended bursts again, the open one's kept
    // speech, then 16 s held while away.
    t += 500;
    for (const KeptSpeech::Burst& burst : again) {
        kept.burstStarted(t);
        for (const KeptSpeech::Frame& frame : burst.frames) {
            kept.speechWritten(frame.bytes, t, frame.held);
        }
        kept.burstEnded(t, burst.firstEndedAtMs);
    }
    kept.burstStarted(t);
    for (const KeptSpeech::Frame& frame : open->frames) {
        kept.speechWritten(frame.bytes, t, frame.held);
    }
    for (int k = 10; k < 42; ++k) {
        kept.speechWritten(bigFrame(2, k), t, true);
    }
    EXPECT_EQ(kept.counters().burstsOverBound, 0u) << "a burst going again dropped for held speech";
    EXPECT_EQ(kept.keptBytes(), 106u * 16000u);
    EXPECT_EQ(kept.endedBursts(), 2u);

    // New speech is bounded: the oldest burst goes whole.
    kept.speechWritten(bigFrame(2, 42), t + 500);
    EXPECT_EQ(kept.counters().burstsOverBound, 1u);
    EXPECT_EQ(kept.endedBursts(), 1u);
    EXPECT_EQ(kept.keptBytes(), (106u - 60u) * 16000u + 8000u);
}

// What counts as a burst's speech: only speech inside a burst, a burst only
// if something was said in it (a key-up of silence is no burst to answer),
// and a start inside a burst ends it and begins another, as the back end
// takes it.  While the back end is away, the open burst handed back still
// counts as kept.
TEST(KeptSpeech, OnlySpeechInsideABurstIsKept)
{
    KeptSpeech kept;
    kept.setTargets({}, false);
    kept.connectionOpened(1000);
    kept.speechWritten(frameBytes(9, 0), 1500);
    EXPECT_EQ(kept.keptBytes(), 0u) << "speech before any start";

    kept.burstStarted(1600);
    kept.speechWritten({}, 1700);
    kept.burstEnded(2200);
    EXPECT_EQ(kept.endedBursts(), 0u) << "a burst with no speech";
    kept.speechWritten(frameBytes(9, 1), 2300);
    EXPECT_EQ(kept.keptBytes(), 0u) << "speech after an end";

    // Silence within the silent peak, and a lone odd byte, are nothing said;
    // one sample beyond it is.
    const std::vector<uint8_t> hush = {32, 0, 0xE0, 0xFF, 5, 0, 0x7F};  // 32, -32, 5, odd byte
    kept.burstStarted(2400);
    kept.speechWritten(hush, 2500);
    kept.speechWritten(hush, 3000);
    kept.burstEnded(3000);
    EXPECT_EQ(kept.endedBursts(), 0u) << "a key-up of silence was kept";
    EXPECT_EQ(kept.keptBytes(), 0u);
    const std::vector<uint8_t> whisper = {32, 0, 0xDF, 0xFF};  // 32, -33
    kept.burstStarted(3100);
    kept.speechWritten(whisper, 3200);
    kept.burstEnded(3300);
    EXPECT_EQ(kept.endedBursts(), 1u) << "a quiet talker passed for silence";
    kept.clear();

    kept.burstStarted(3400);
    kept.speechWritten(frameBytes(0, 0), 3500);
    kept.burstStarted(3600);  // the next talker keyed up inside the closing hold
    kept.speechWritten(frameBytes(1, 0), 4000);
    kept.speechWritten(frameBytes(1, 1), 4500);
    kept.burstEnded(4500);
    kept.burstStarted(5000);
    kept.speechWritten(frameBytes(2, 0), 5500);
    EXPECT_TRUE(kept.burstOpen());
    EXPECT_EQ(kept.endedBursts(), 2u);
    EXPECT_EQ(kept.keptBytes(), 4 * frameBytes(0, 0).size());
    std::optional<KeptSpeech::Burst> open = kept.connectionLost();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(kept.counters().bytesKept, 4 * frameBytes(0, 0).size()) << "the open burst uncounted while away";
    std::vector<Shape> shapes;
    for (const KeptSpeech::Burst& burst : kept.connectionOpened(6000)) {
        shapes.push_back(shapeOf(burst));
    }
    shapes.push_back(shapeOf(*open));
    EXPECT_EQ(shapes, (std::vector<Shape>{{0, 0, 1, true}, {1, 0, 2, true}, {2, 0, 1, false}}));
    EXPECT_EQ(kept.counters().burstsHandedOn, 3u);
    EXPECT_EQ(kept.counters().bytesHandedOn, 4 * frameBytes(0, 0).size());
    EXPECT_EQ(kept.counters().bytesKept, 0u) << "what goes again is counted as it is written";
    EXPECT_FALSE(kept.burstOpen());
    EXPECT_FALSE(kept.connectionLost().has_value()) << "nothing is kept after a loss";
    EXPECT_TRUE(kept.connectionOpened(7000).empty());
}

// Which answers let an ended burst go.  The burst (2 s, frames written at
// 2500 .. 4000) ends at 4000 unless a row says; each target answers in
// chunks every 100 ms.
// The pace a target shows is its delay from the burst's first speech (2500)
// to its first answer, or its longest pause since the last answer or speech
// written; its answer is over once it has been quiet for the pace plus half
// of it, at least plus 500 ms.
TEST(KeptSpeech, OnlyEveryTargetsFinishedAnswerLetsGo)
{
    struct Answer
    {
        uint16_t target;
        int64_t fromMs;
        int64_t toMs;  // chunks every 100 ms
        bool text = false;
    };
    struct Case
    {
        const char* name;
        std::vector<Target> targets;
        bool known;
        std::vector<Answer> answers;
        int64_t keptUntilMs;  // still kept here; let go 1 ms later (0: only by the keep bound)
        int64_t endMs = 4000;  // the end mark: later when a hold wrote nothing after the last speech
    };
    const Case cases[] = {
        {"no target answers", {}, true, {}, 3999},
        {"answered at once, the end mark a second after the last speech: let go with it, the quiet counted from "
         "the last speech", {{kB}}, true, {{kB, 2500, 4000}}, 4999, 5000},
        {"answered at once, from the first speech on: 100 ms between chunks, quiet 600 ms after the last", {{kB}},
         true, {{kB, 2500, 4000}}, 4600},
        {"answered 1 s behind: 1.5 s after the answer", {{kB}}, true, {{kB, 3500, 5000}}, 6500},
        {"answered 4 s behind: 6 s after the answer", {{kB}}, true, {{kB, 6500, 8000}}, 14000},
        {"answered 1 s behind, then pauses of 1.4 s and 2 s after the end: each raises the quiet", {{kB}}, true,
         {{kB, 3500, 4500}, {kB, 5900, 6000}, {kB, 8000, 8000}}, 8000 + 2000 + 1000},
        {"never answered", {{kB}}, true, {}, 0},
        {"targets not known", {{kB}}, false, {{kB, 3500, 5000}}, 0},
        {"a target not in the description answers", {{kB}}, true, {{kC, 3500, 5000}}, 0},
        {"one of two targets answers", {{kB}, {kC}}, true, {{kB, 3500, 5000}}, 0},
        {"both targets answer, the slower sets the time", {{kB}, {kC}}, true, {{kB, 3000, 4500}, {kC, 5000, 6500}},
         6500 + 2500 + 1250},
        {"text answers no speech target", {{kB}}, true, {{kB, 4500, 4500, true}}, 0},
        {"a text-only target: text after the end, its delay from the first speech, then its quiet", {{kB, true}},
         true, {{kB, 4800, 4800, true}}, 4800 + 2300 + 1150},
        {"a text-only target: text before the end proves nothing", {{kB, true}}, true, {{kB, 3600, 3600, true}}, 0},
        {"a text-only target: speech answers no text target", {{kB, true}}, true, {{kB, 4500, 5000}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptSpeech kept;
        kept.setTargets(c.targets, c.known);
        kept.connectionOpened(1000);
        std::vector<std::tuple<int64_t, uint16_t, bool>> replies;
        for (const Answer& answer : c.answers) {
            for (int64_t t = answer.fromMs; t <= answer.toMs; t += 100) {
                replies.emplace_back(t, answer.target, answer.text);
            }
        }
        std::sort(replies.begin(), replies.end());
        kept.burstStarted(2000);
        size_t next = 0;
        const int64_t lastMs = c.keptUntilMs == 0 ? 33999 : c.keptUntilMs;
        for (int64_t t = 2000; t <= lastMs + 1; ++t) {
            if (t > 2000 && t <= 4000 && (t - 2000) % kFrameMs == 0) {
                kept.speechWritten(frameBytes(0, static_cast<int>((t - 2000) / kFrameMs - 1)), t);
            }
            if (t == c.endMs) {
                kept.burstEnded(t);
                EXPECT_EQ(kept.endedBursts(), 1u) << "let go before the owner's loop came by";
            }
            for (; next < replies.size() && std::get<0>(replies[next]) == t; ++next) {
                if (std::get<2>(replies[next])) {
                    kept.textAnswered(std::get<1>(replies[next]), t);
                } else {
                    kept.speechAnswered(std::get<1>(replies[next]), t);
                }
            }
            kept.advance(t);
            if (t <= lastMs && t >= c.endMs) {
                ASSERT_EQ(kept.endedBursts(), 1u) << "let go at " << t << " ms";
            }
        }
        EXPECT_EQ(kept.endedBursts(), 0u) << "still kept after " << lastMs << " ms";
        EXPECT_EQ(kept.counters().burstsAnswered, c.keptUntilMs == 0 ? 0u : 1u);
        EXPECT_EQ(kept.counters().burstsGivenUp, c.keptUntilMs == 0 ? 1u : 0u);
    }
}

// The pace is learnt from the delay before a burst's first answer, before
// any pause inside that answer; a pause across the talker's silence between
// two bursts (no speech written) is not the back end's; an answer that may
// be a later burst's measures nothing; and a new connection keeps what was
// learnt.
TEST(KeptSpeech, PaceIsLearntBeforeItIsNeededAndKeptAcrossConnections)
{
    KeptSpeech kept;
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    EXPECT_FALSE(kept.paceOf(kB).has_value());
    EXPECT_FALSE(kept.quietFor(kB).has_value());
    EXPECT_FALSE(kept.paceOf(kC).has_value()) << "a target not described";

    writeBurst(kept, 0, 4, 2000);  // speech from 2500, ends 4000
    kept.speechAnswered(kB, 5500);  // 3 s after the first speech
    EXPECT_EQ(kept.paceOf(kB), 3000);
    EXPECT_EQ(kept.quietFor(kB), 4500);
    kept.speechAnswered(kB, 6000);
    kept.speechAnswered(kB, 8500);  // a pause of 2.5 s: less than the delay
    EXPECT_EQ(kept.paceOf(kB), 3000);
    kept.advance(8500 + 4500);
    EXPECT_EQ(kept.endedBursts(), 1u) << "let go within the quiet";
    kept.advance(8500 + 4501);
    EXPECT_EQ(kept.endedBursts(), 0u);

    // The talker is silent for 20 s: the back end's next answer comes 20 s
    // after its last, but 3 s after the next speech written.
    writeBurst(kept, 1, 2, 28000);  // speech from 28500
    kept.speechAnswered(kB, 31500);
    EXPECT_EQ(kept.paceOf(kB), 3000) << "the talker's silence between bursts taken for the back end's";

    // A pause inside an answer, after the speech written, longer than the
    // delay raises the pace.
    kept.speechAnswered(kB, 31600);
    kept.speechAnswered(kB, 31600 + 4000);
    EXPECT_EQ(kept.paceOf(kB), 4000);
    EXPECT_EQ(kept.quietFor(kB), 6000);

    // Two bursts begun before the first answer: the answer may be the
    // second's, so the delay is not measured, however long.
    kept.advance(100000);
    EXPECT_EQ(kept.endedBursts(), 0u);
    writeBurst(kept, 2, 2, 110000);
    writeBurst(kept, 3, 2, 125000);  // speech from 125500
    kept.speechAnswered(kB, 125500 + 1000);
    EXPECT_EQ(kept.paceOf(kB), 4000) << "a delay measured from the burst before";

    kept.connectionLost();
    kept.connectionOpened(120000);
    EXPECT_EQ(kept.paceOf(kB), 4000) << "a restarted back end is the same service";
    EXPECT_EQ(kept.quietFor(kB), 6000);
}

// Until a target has shown its pace, nothing it answers is judged over: a
// cough answered with nothing, then a burst whose answer may be the cough's
// (so it shows no delay), keep both until a later burst's first answer
// shows the pace.
TEST(KeptSpeech, NothingIsJudgedBeforeThePaceIsShown)
{
    KeptSpeech kept;
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 1, 2000);  // the cough: speech at 2500, ends 2500
    writeBurst(kept, 1, 4, 5000);  // speech from 5500, ends 7000
    for (int64_t t = 6500; t <= 8000; t += 100) {
        kept.speechAnswered(kB, t);
    }
    EXPECT_FALSE(kept.paceOf(kB).has_value());
    kept.advance(2500 + 30000 - 1);
    EXPECT_EQ(kept.endedBursts(), 2u) << "judged with no pace shown";
    kept.advance(7000 + 30000);
    EXPECT_EQ(kept.counters().burstsGivenUp, 2u);
    EXPECT_EQ(kept.counters().burstsAnswered, 0u);
}

// A target that wants text only answers a burst with text after its end:
// text during the burst is of what was said so far, and proves nothing of
// the rest.
TEST(KeptSpeech, TextBeforeTheEndAnswersNothing)
{
    KeptSpeech kept;
    const Target targets[] = {{kC, true}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 2, 2000);  // speech from 2500, ends 3000
    kept.textAnswered(kC, 3300);
    ASSERT_EQ(kept.quietFor(kC), 1300) << "a text's delay is measured from the burst's first speech";
    kept.advance(3300 + 1301);
    ASSERT_EQ(kept.endedBursts(), 0u);

    writeBurst(kept, 1, 8, 10000, false);  // speech from 10500
    kept.textAnswered(kC, 12000);          // a sentence's text, mid-burst
    kept.burstEnded(14000);
    kept.advance(14000 + 5000);
    EXPECT_EQ(kept.endedBursts(), 1u) << "text before the end taken for the burst's answer";
    kept.textAnswered(kC, 19500);
    const int64_t quietMs = kept.quietFor(kC).value_or(0);
    kept.advance(19500 + quietMs);
    EXPECT_EQ(kept.endedBursts(), 1u);
    kept.advance(19500 + quietMs + 1);
    EXPECT_EQ(kept.endedBursts(), 0u);
}

// The pace is what a target showed in the last ten minutes: a delay of 6 s
// once keeps later bursts that long for ten minutes, then no longer, and a
// target whose pace was forgotten is judged again from its next first
// answer.
TEST(KeptSpeech, PaceIsWhatTheLastTenMinutesShowed)
{
    KeptSpeech kept;
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 20, 2000);  // speech from 2500, ends 12000
    kept.speechAnswered(kB, 8500);  // 6 s behind
    kept.speechAnswered(kB, 18000);
    EXPECT_EQ(kept.paceOf(kB), 6000);
    kept.advance(18000 + 9000 + 1);
    EXPECT_EQ(kept.endedBursts(), 0u);

    // Nine minutes later a burst answered 1 s behind still waits out the
    // quiet of the 6 s delay.
    const int64_t later = 9 * 60000;
    writeBurst(kept, 1, 4, later);  // speech from later + 500, ends later + 2000
    kept.speechAnswered(kB, later + 1500);
    kept.speechAnswered(kB, later + 3000);
    EXPECT_EQ(kept.paceOf(kB), 6000);
    kept.advance(later + 3000 + 9000);
    EXPECT_EQ(kept.endedBursts(), 1u);
    kept.advance(later + 3000 + 9001);
    EXPECT_EQ(kept.endedBursts(), 0u);

    // Past ten minutes the 6 s delay is forgotten; the 1 s one of nine
    // minutes ago is not.
    const int64_t muchLater = 12 * 60000;
    kept.advance(muchLater);
    EXPECT_EQ(kept.paceOf(kB), 1000);
    EXPECT_EQ(kept.quietFor(kB), 1500);

    // With everything forgotten, the next first answer shows the pace again.
    const int64_t idle = 30 * 60000;
    kept.advance(idle);
    EXPECT_FALSE(kept.paceOf(kB).has_value());
    writeBurst(kept, 2, 8, idle);  // speech from idle + 500, ends idle + 4000
    kept.speechAnswered(kB, idle + 3500);
    EXPECT_EQ(kept.paceOf(kB), 3000);
}

// A burst answered only after its end shows a delay as long as the burst:
// a back end behind by more than its bursts, which can pause that long
// inside an answer, looks so at first; one that answers each burst whole at
// its end looks the same.  Bursts of different lengths tell them apart: the
// one behind waits a constant delay after a burst's first speech, the other
// a constant delay after its last, and only that wait then counts.
TEST(KeptSpeech, ABackEndThatAnswersAtTheEndIsToldFromOneFarBehind)
{
    struct Case
    {
        const char* name;
        int64_t behindMs;  // 0: answers each burst at its end, 100 ms after it
        std::vector<int> frames;  // the bursts, 10 s apart
        std::vector<int64_t> paces;  // after each burst's first answer
    };
    const Case cases[] = {
        {"at the end", 0, {2, 10, 4}, {600, 100, 100}},
        {"at the end, bursts of one length: the delay stands", 0, {4, 4, 4}, {1600, 1600, 1600}},
        {"5 s behind, every burst shorter", 5000, {2, 10, 4}, {5000, 5000, 5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptSpeech kept;
        const Target targets[] = {{kB, false}};
        kept.setTargets(targets, true);
        kept.connectionOpened(1000);
        for (size_t b = 0; b < c.frames.size(); ++b) {
            const int64_t startMs = 2000 + 10000 * static_cast<int64_t>(b);
            writeBurst(kept, static_cast<int>(b), c.frames[b], startMs);
            const int64_t lastSpeechMs = startMs + kFrameMs * c.frames[b];
            const int64_t answerMs = c.behindMs == 0 ? lastSpeechMs + 100 : startMs + kFrameMs + c.behindMs;
            kept.speechAnswered(kB, answerMs);
            EXPECT_EQ(kept.paceOf(kB), c.paces[b]) << "burst " << b;
            kept.advance(answerMs + 5999 + kFrameMs * c.frames[b]);
        }
    }
}

// The bursts a new connection writes again at once, whole before the back
// end begins to answer, are answered in one run, which cannot be split
// among them: it lets the first go, and each burst after it waits for a run
// of its own after it (a repeat of one burst more at a cut, never a burst
// let go before any answer of its own came), or for the keep bound.
TEST(KeptSpeech, BurstsWrittenWholeBeforeARunWaitForAnswersOfTheirOwn)
{
    KeptSpeech kept;
    const Target targets[] = {{kB, false}};
    kept.setTargets(targets, true);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 2, 2000);   // ends 3000
    kept.speechAnswered(kB, 3200);  // a delay of 700 ms: the pace
    EXPECT_EQ(kept.quietFor(kB), 1200);
    kept.advance(4401);
    ASSERT_EQ(kept.endedBursts(), 0u);
    writeBurst(kept, 1, 2, 4000);   // ends 5000, not answered
    writeBurst(kept, 2, 2, 5500);   // ends 6500, not answered
    writeBurst(kept, 3, 1, 7000, false);
    kept.connectionLost();
    const std::vector<KeptSpeech::Burst> again = kept.connectionOpened(8000);
    ASSERT_EQ(again.size(), 2u);

    // Written again at once, then the open burst's speech and its rest.
    for (const KeptSpeech::Burst& burst : again) {
        kept.burstStarted(8000);
        for (const KeptSpeech::Frame& frame : burst.frames) {
            kept.speechWritten(frame.bytes, 8000);
        }
        kept.burstEnded(8000, burst.firstEndedAtMs);
    }
    kept.burstStarted(8000);
    kept.speechWritten(frameBytes(3, 0), 8000);
    kept.speechWritten(frameBytes(3, 1), 8500);
    for (int64_t t = 8300; t <= 9000; t += 100) {
        kept.speechAnswered(kB, t);
    }
    kept.burstEnded(9000);
    kept.advance(9000 + 1201);
    EXPECT_EQ(kept.endedBursts(), 2u) << "one run let go more than the first burst written again";
    EXPECT_EQ(kept.counters().burstsAnswered, 2u);
    kept.advance(20000);
    EXPECT_EQ(kept.endedBursts(), 2u);

    // The next run finishes one more: the one after it waits on.
    writeBurst(kept, 4, 2, 25000);  // ends 26000
    kept.speechAnswered(kB, 26200);
    kept.advance(26200 + 1201);
    EXPECT_EQ(kept.endedBursts(), 2u);
    EXPECT_EQ(kept.counters().burstsAnswered, 3u);
    // The keep bound lets the rest go, and the target, quiet beyond its pace
    // then, owes the next burst nothing.
    kept.advance(9000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 1u);
    EXPECT_EQ(kept.counters().burstsGivenUp, 1u);
    kept.advance(26000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_EQ(kept.counters().burstsGivenUp, 2u);
    writeBurst(kept, 5, 2, 60000);  // ends 61000
    kept.speechAnswered(kB, 61200);
    kept.advance(61200 + 1201);
    EXPECT_EQ(kept.endedBursts(), 0u) << "a burst given up while its target was quiet shifted the next answer";
}

// A burst let go without an answer (keep bound, size bound) while its
// target was still answering is not an answer: the late rest of that answer
// must not finish the next burst, which still needs an answer of its own
// after it.  A target quiet beyond its pace when the burst went owes it
// nothing: its next answer is the next burst's.
TEST(KeptSpeech, ABurstLetGoUnansweredIsNoAnswer)
{
    struct Case
    {
        const char* name;
        bool bySize;
        bool stillAnswering;  // a trickle of answers, 1 s apart, up to the next burst's end
    };
    for (const Case& c : {Case{"keep bound", false, true}, Case{"size bound", true, true},
                          Case{"keep bound, target quiet", false, false}}) {
        SCOPED_TRACE(c.name);
        KeptSpeech::Settings settings;
        settings.keptBytes = 20 * 8000;
        KeptSpeech kept(settings);
        const Target targets[] = {{kB, false}};
        kept.setTargets(targets, true);
        kept.connectionOpened(1000);
        // A first burst answered 1 s behind: the pace is 1 s.
        writeBurst(kept, 0, 2, 2000);
        kept.speechAnswered(kB, 3500);
        kept.speechAnswered(kB, 4000);
        kept.advance(6000);
        ASSERT_EQ(kept.endedBursts(), 0u);
        ASSERT_EQ(kept.paceOf(kB), 1000);

        // Burst 1 is not answered in time; burst 2 follows.
        int64_t trickleMs = 10500;
        const auto trickleUntil = [&](int64_t untilMs) {
            for (; c.stillAnswering && trickleMs <= untilMs; trickleMs += 1000) {
                kept.speechAnswered(kB, trickleMs);
            }
        };
        const auto writeBig = [&](int burst, int64_t fromMs) {
            kept.burstStarted(fromMs);
            for (int k = 0; k < 12; ++k) {
                trickleUntil(fromMs + kFrameMs * k);
                kept.speechWritten(bigFrame(burst, k), fromMs + kFrameMs * k);
            }
            kept.burstEnded(fromMs + kFrameMs * 11);
            return fromMs + kFrameMs * 11;
        };
        int64_t lastSpeechMs = writeBig(1, 10000);
        if (c.bySize) {
            lastSpeechMs = writeBig(2, lastSpeechMs + 1000);  // pushes burst 1 out
            EXPECT_EQ(kept.counters().burstsOverBound, 1u);
        } else {
            trickleUntil(lastSpeechMs + 30000);
            kept.advance(lastSpeechMs + 30000);
            EXPECT_EQ(kept.counters().burstsGivenUp, 1u);
            lastSpeechMs = writeBig(2, lastSpeechMs + 31000);
        }
        trickleUntil(lastSpeechMs);
        ASSERT_EQ(kept.endedBursts(), 1u);
        // Then a short answer, then quiet: burst 1's late rest, not burst
        // 2's answer, while it was still answering when burst 1 went.
        kept.speechAnswered(kB, lastSpeechMs + 300);
        kept.speechAnswered(kB, lastSpeechMs + 400);
        if (!c.stillAnswering) {
            kept.advance(lastSpeechMs + 400 + kept.quietFor(kB).value_or(0) + 1);
            EXPECT_EQ(kept.endedBursts(), 0u) << "a burst given up while its target was quiet shifted the next answer";
            continue;
        }
        ASSERT_EQ(kept.quietFor(kB), 1500);
        kept.advance(lastSpeechMs + 400 + 1501);
        EXPECT_EQ(kept.endedBursts(), 1u) << "a late answer to a burst let go unanswered finished the next";
        // Burst 2's own answer after it lets it go, a quiet later.
        const int64_t answerMs = lastSpeechMs + 400 + 1700;
        kept.speechAnswered(kB, answerMs);
        const int64_t quietMs = kept.quietFor(kB).value_or(0);
        EXPECT_GE(quietMs, 1500);
        kept.advance(answerMs + quietMs);
        EXPECT_EQ(kept.endedBursts(), 1u);
        kept.advance(answerMs + quietMs + 1);
        EXPECT_EQ(kept.endedBursts(), 0u);
        EXPECT_EQ(kept.counters().burstsAnswered, 2u);
    }
}

// Which targets of a pipeline description answer, and with what.
TEST(KeptSpeech, TargetsOfADescription)
{
    struct Case
    {
        const char* name;
        const char* description;
        std::optional<std::vector<Target>> targets;
    };
    const Case cases[] = {
        {"audio and text", R"({"targets":[{"idx":5,"wantAudio":true,"wantText":true},{"idx":7}]})",
         std::vector<Target>{{5, false}, {7, false}}},
        {"wantAudio false, text wanted: answers with text",
         R"({"targets":[{"idx":5,"wantAudio":false,"wantText":true},{"idx":7,"wantAudio":false}]})",
         std::vector<Target>{{5, true}, {7, true}}},
        {"wants neither: answers nothing", R"({"targets":[{"idx":5,"wantAudio":false,"wantText":false}]})",
         std::vector<Target>{}},
        {"a flag that is no boolean says nothing", R"({"targets":[{"idx":5,"wantAudio":0}]})",
         std::vector<Target>{{5, false}}},
        {"a repeated idx counts once", R"({"targets":[{"idx":5},{"idx":5,"wantAudio":false}]})",
         std::vector<Target>{{5, false}}},
        {"no targets listed", R"({"targets":[]})", std::vector<Target>{}},
        {"idx missing", R"({"targets":[{"idx":5},{"wantAudio":true}]})", std::nullopt},
        {"idx negative", R"({"targets":[{"idx":-1}]})", std::nullopt},
        {"idx beyond 16 bits", R"({"targets":[{"idx":65536}]})", std::nullopt},
        {"idx a string", R"({"targets":[{"idx":"5"}]})", std::nullopt},
        {"a target that is no object", R"({"targets":[5]})", std::nullopt},
        {"targets not a list", R"({"targets":{"idx":5}})", std::nullopt},
        {"no targets key", R"({"id":"p-g1"})", std::nullopt},
        {"not an object", R"([1,2])", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeptSpeech::targetsOf(c.description), c.targets);
    }
}

// A stop drops everything: nothing goes to a later start.
TEST(KeptSpeech, ClearDropsEverything)
{
    KeptSpeech kept;
    kept.setTargets({}, false);
    kept.connectionOpened(1000);
    writeBurst(kept, 0, 2, 2000);
    writeBurst(kept, 1, 2, 4000, false);
    ASSERT_EQ(kept.keptBytes(), 4 * frameBytes(0, 0).size());
    kept.clear();
    EXPECT_EQ(kept.keptBytes(), 0u);
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_FALSE(kept.burstOpen());
    kept.speechWritten(frameBytes(1, 2), 6000);
    EXPECT_EQ(kept.keptBytes(), 0u) << "the open burst went with the stop";
    EXPECT_FALSE(kept.connectionLost().has_value());
    EXPECT_TRUE(kept.connectionOpened(7000).empty());
    kept.advance(100000);
    EXPECT_EQ(kept.counters().burstsGivenUp, 0u);
    EXPECT_EQ(kept.counters().burstsHandedOn, 0u);
    writeBurst(kept, 2, 1, 8000);
    EXPECT_EQ(kept.endedBursts(), 1u) << "a burst after the stop is kept";
}
