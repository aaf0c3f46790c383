// The speech a proxy client keeps for a lost connection, replayed against
// back ends as tables of events in simulated time.  Each back-end model
// gives, beside the replies the class sees, the truth it never sees: which
// of the talker's speech each reply answers.  At a cut the speech handed on
// is compared frame by frame with that truth: nothing the listeners have not
// heard may be missing, and what they would hear twice stays within bounds.

#include "service/KeptSpeech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace
{

// The talker writes one OP_PCM frame of 500 ms (8000 bytes) every 500 ms.
constexpr int64_t kFrameMs = 500;
constexpr size_t kFrameBytes = 8000;
constexpr int64_t kChunkMs = 100;  // translated speech arrives in chunks of this much
constexpr int64_t kBlockMs = 10;   // heard-twice figures count blocks of 10 ms
// Times start here, never at 0: a first end at 0 would read as "none".
constexpr int64_t kOpenMs = 1000;
// The speech begins 1.7 s after the pipeline was created.
constexpr int64_t kSpeechMs = kOpenMs + 1700;
constexpr uint16_t kB = 1;
constexpr uint16_t kC = 2;

struct TalkBurst
{
    int64_t startMs = 0;  // start mark written
    int frames = 0;       // frame k covers [500k, 500k + 500) of the burst's speech
};

int64_t writtenMs(const TalkBurst& burst, int frame) { return burst.startMs + kFrameMs * (frame + 1); }
int64_t endedMs(const TalkBurst& burst) { return burst.startMs + kFrameMs * burst.frames; }

// Every frame's bytes differ from every other frame's, so a handed-on frame
// names itself.
std::vector<uint8_t> frameSpeech(int burst, int frame)
{
    std::vector<uint8_t> speech(kFrameBytes);
    speech[0] = static_cast<uint8_t>(burst);
    speech[1] = static_cast<uint8_t>(frame & 0xff);
    speech[2] = static_cast<uint8_t>(frame >> 8);
    for (size_t i = 3; i < speech.size(); ++i) {
        speech[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(frame) * 13 + static_cast<size_t>(burst) * 101);
    }
    return speech;
}

// A reply of translated speech, and the truth behind it: with it the
// target's listeners have heard the translation of the burst up to
// answeredToMs of its speech.  speech false: the answer carried no speech
// (text only), which the class is never told of.
struct Reply
{
    int64_t atMs = 0;
    uint16_t target = 0;
    int burst = 0;
    int64_t answeredToMs = 0;
    bool speech = true;
};

using Replies = std::vector<Reply>;
using Talk = std::vector<TalkBurst>;

// Every frame answered lagMs after it was written, its translation spoken in
// real time.
void answerAtLag(Replies& out, uint16_t target, int64_t lagMs, const Talk& talk, size_t fromBurst = 0)
{
    for (size_t b = fromBurst; b < talk.size(); ++b) {
        for (int k = 0; k < talk[b].frames; ++k) {
            for (int64_t at = 0; at < kFrameMs; at += kChunkMs) {
                out.push_back(
                    {writtenMs(talk[b], k) + lagMs + at, target, static_cast<int>(b), kFrameMs * k + at + kChunkMs});
            }
        }
    }
}

// Nothing until the burst's end, then the whole answer within a few ms.
void answerAtEnd(Replies& out, uint16_t target, const Talk& talk)
{
    for (size_t b = 0; b < talk.size(); ++b) {
        for (int k = 0; k < talk[b].frames; ++k) {
            out.push_back({endedMs(talk[b]) + 2 + k, target, static_cast<int>(b), kFrameMs * (k + 1)});
        }
    }
}

// A sentence translator: each stretch of heard speech (stretchSecs[n] for
// the n-th of a burst, the last repeating; the burst's end ends the stretch
// in progress) is answered only once it has ended, spoken in real time
// delayMs after that, one sentence after another.
void answerBySentence(Replies& out, uint16_t target, std::vector<int64_t> stretchSecs, int64_t delayMs,
                      const Talk& talk)
{
    int64_t spokenUntilMs = 0;
    for (size_t b = 0; b < talk.size(); ++b) {
        const int64_t lengthMs = kFrameMs * talk[b].frames;
        size_t n = 0;
        for (int64_t from = 0; from < lengthMs; ++n) {
            const int64_t to = std::min(lengthMs, from + 1000 * stretchSecs[std::min(n, stretchSecs.size() - 1)]);
            // Stretches end on frame edges: the back end has heard up to
            // `to` once the frame ending there was written.
            const int64_t stretchEndMs = talk[b].startMs + to;
            const int64_t startMs = std::max(spokenUntilMs, stretchEndMs + delayMs);
            for (int64_t at = from; at < to; at += kChunkMs) {
                out.push_back({startMs + (at - from), target, static_cast<int>(b), at + kChunkMs});
            }
            spokenUntilMs = startMs + (to - from);
            from = to;
        }
    }
}

// Slower than real time: the lag grows 0.4 s for every second since the
// connection opened.
void answerGrowingLag(Replies& out, uint16_t target, const Talk& talk)
{
    for (size_t b = 0; b < talk.size(); ++b) {
        for (int k = 0; k < talk[b].frames; ++k) {
            for (int64_t at = 0; at < kFrameMs; at += kChunkMs) {
                const int64_t heardMs = writtenMs(talk[b], k) + at;
                out.push_back({heardMs + (heardMs - kOpenMs) * 4 / 10, target, static_cast<int>(b),
                               kFrameMs * k + at + kChunkMs});
            }
        }
    }
}

struct Backend
{
    std::string name;
    std::vector<uint16_t> targets;
    Talk talk;
    std::function<void(Replies&, const Talk&)> answer;
    // Cuts of this model beside the common ones (absolute times).
    std::vector<std::pair<std::string, int64_t>> extraCuts;
};

std::string targetName(uint16_t target) { return target == kB ? "B" : "C"; }

Replies repliesOf(const Backend& backend)
{
    Replies replies;
    backend.answer(replies, backend.talk);
    std::stable_sort(replies.begin(), replies.end(), [](const Reply& a, const Reply& b) { return a.atMs < b.atMs; });
    return replies;
}

// One wire event of a connection.  At one millisecond the talker's writes
// come first, then the replies, then the owner's loop.
struct Wire
{
    enum Kind
    {
        started,
        written,
        ended,
        answered,
        ticked
    };
    int64_t atMs = 0;
    Kind kind = ticked;
    int burst = 0;
    int frame = 0;
    uint16_t target = 0;
    int64_t firstEndedAtMs = 0;
};

void play(KeptSpeech& kept, std::vector<Wire> wire, int64_t fromMs, int64_t untilMs,
          const std::function<void(int64_t)>& afterTick = {})
{
    // The owner's loop lets time pass every 10 ms.
    for (int64_t t = fromMs; t <= untilMs; t += 10) {
        wire.push_back({t, Wire::ticked});
    }
    // The talker's writes keep their order; at one millisecond the replies
    // follow them and the loop comes last.
    const auto rank = [](const Wire& event) { return std::max<int>(event.kind - Wire::ended, 0); };
    std::stable_sort(wire.begin(), wire.end(), [&rank](const Wire& a, const Wire& b) {
        return a.atMs != b.atMs ? a.atMs < b.atMs : rank(a) < rank(b);
    });
    for (const Wire& event : wire) {
        if (event.atMs > untilMs) {
            break;
        }
        switch (event.kind) {
        case Wire::started:
            kept.burstStarted();
            break;
        case Wire::written: {
            const auto speech = frameSpeech(event.burst, event.frame);
            kept.speechWritten(speech);
            break;
        }
        case Wire::ended:
            kept.burstEnded(event.atMs, event.firstEndedAtMs);
            break;
        case Wire::answered:
            kept.speechAnswered(event.target, event.atMs);
            break;
        case Wire::ticked:
            kept.advance(event.atMs);
            if (afterTick) {
                afterTick(event.atMs);
            }
            break;
        }
    }
}

// The first connection, from its opening to the cut.
KeptSpeech firstConnection(const Backend& backend, const Replies& replies, int64_t cutMs,
                           const std::function<void(const KeptSpeech&, int64_t)>& afterTick = {})
{
    KeptSpeech kept;
    kept.setAudioTargets(backend.targets, true);
    kept.connectionOpened();
    std::vector<Wire> wire;
    for (size_t b = 0; b < backend.talk.size(); ++b) {
        const TalkBurst& burst = backend.talk[b];
        wire.push_back({burst.startMs, Wire::started, static_cast<int>(b)});
        for (int k = 0; k < burst.frames; ++k) {
            wire.push_back({writtenMs(burst, k), Wire::written, static_cast<int>(b), k});
        }
        wire.push_back({endedMs(burst), Wire::ended, static_cast<int>(b)});
    }
    for (const Reply& reply : replies) {
        if (reply.speech) {
            wire.push_back({reply.atMs, Wire::answered, reply.burst, 0, reply.target});
        }
    }
    play(kept, std::move(wire), kOpenMs, cutMs, [&kept, &afterTick](int64_t nowMs) {
        if (afterTick) {
            afterTick(kept, nowMs);
        }
    });
    return kept;
}

// What the target's listeners had heard of each burst at the cut.
std::map<int, int64_t> answeredAt(const Replies& replies, uint16_t target, int64_t cutMs)
{
    std::map<int, int64_t> answered;
    for (const Reply& reply : replies) {
        if (reply.target == target && reply.atMs <= cutMs) {
            answered[reply.burst] = std::max(answered[reply.burst], reply.answeredToMs);
        }
    }
    return answered;
}

int64_t lastReplyMs(const Replies& replies)
{
    int64_t last = 0;
    for (const Reply& reply : replies) {
        last = std::max(last, reply.atMs);
    }
    return last;
}

int framesWritten(const TalkBurst& burst, int64_t cutMs)
{
    int frames = 0;
    while (frames < burst.frames && writtenMs(burst, frames) <= cutMs) {
        ++frames;
    }
    return frames;
}

struct Figures
{
    int64_t lost = 0;        // blocks of 10 ms the target had not finished answering, not handed on
    int64_t heardTwice = 0;  // blocks of 10 ms handed on that the target had already answered
    int64_t bound = 0;       // the most heard twice may be
};

// Checks the shape of what was handed on (whole bursts from their first
// frame, in order, with their ends), and returns the frames handed on, per
// burst.
std::map<int, std::set<int>> checkHandedOn(const Backend& backend, const std::vector<KeptSpeech::Burst>& handed,
                                           int64_t cutMs)
{
    std::map<int, std::set<int>> frames;
    int previousBurst = -1;
    for (const KeptSpeech::Burst& out : handed) {
        size_t offset = 0;
        int burst = -1;
        int expectFrame = 0;
        for (const uint32_t bytes : out.frameBytes) {
            EXPECT_EQ(bytes, kFrameBytes);
            if (bytes != kFrameBytes || offset + bytes > out.speech.size()) {
                return frames;
            }
            const int frame = out.speech[offset + 1] | (out.speech[offset + 2] << 8);
            const int of = out.speech[offset];
            const auto expected = frameSpeech(of, frame);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.speech.begin() + static_cast<long>(offset)))
                << "frame bytes of burst " << of << " frame " << frame << " are not the frame written";
            if (burst < 0) {
                burst = of;
                // No row comes near the size bound: every burst goes whole.
                EXPECT_EQ(frame, 0) << "burst " << of << " handed on without its beginning";
                expectFrame = frame;
            }
            EXPECT_EQ(of, burst) << "two bursts' speech in one handed-on burst";
            EXPECT_EQ(frame, expectFrame) << "burst " << burst << " handed on out of order or with a gap";
            expectFrame = frame + 1;
            frames[burst].insert(frame);
            offset += bytes;
        }
        EXPECT_EQ(offset, out.speech.size());
        if (burst < 0) {
            ADD_FAILURE() << "a burst with no speech was handed on";
            continue;
        }
        if (static_cast<size_t>(burst) >= backend.talk.size()) {
            ADD_FAILURE() << "speech of burst " << burst << " was never written";
            continue;
        }
        EXPECT_GT(burst, previousBurst) << "bursts handed on out of order";
        previousBurst = burst;
        const TalkBurst& talk = backend.talk[static_cast<size_t>(burst)];
        EXPECT_EQ(expectFrame, framesWritten(talk, cutMs)) << "burst " << burst << " handed on without its last frames";
        const bool ended = endedMs(talk) <= cutMs;
        EXPECT_EQ(out.ended, ended) << "burst " << burst;
        EXPECT_EQ(out.firstEndedAtMs, ended ? endedMs(talk) : 0) << "burst " << burst;
    }
    return frames;
}

Figures figuresFor(const Backend& backend, const Replies& replies, const std::map<int, std::set<int>>& handed,
                   uint16_t target, int64_t cutMs)
{
    Figures figures;
    const auto answered = answeredAt(replies, target, cutMs);
    bool allEnded = true;
    bool allAnswered = true;
    for (size_t b = 0; b < backend.talk.size(); ++b) {
        const TalkBurst& talk = backend.talk[b];
        const int written = framesWritten(talk, cutMs);
        const auto found = answered.find(static_cast<int>(b));
        const int64_t answeredMs = found == answered.end() ? 0 : found->second;
        const auto kept = handed.find(static_cast<int>(b));
        allEnded = allEnded && endedMs(talk) <= cutMs;
        allAnswered = allAnswered && answeredMs >= kFrameMs * talk.frames;
        for (int k = 0; k < written; ++k) {
            const bool handedOn = kept != handed.end() && kept->second.count(k) != 0;
            const int64_t heardMs = std::clamp<int64_t>(answeredMs - kFrameMs * k, 0, kFrameMs);
            if (!handedOn && heardMs < kFrameMs) {
                figures.lost += (kFrameMs - heardMs) / kBlockMs;
            }
            if (handedOn) {
                figures.heardTwice += heardMs / kBlockMs;
            }
        }
        // A cut inside a burst may repeat it up to the cut plus 1 s, a cut
        // after its end that burst.
        if (written > 0) {
            figures.bound += endedMs(talk) <= cutMs ? kFrameMs * talk.frames / kBlockMs
                                                    : (kFrameMs * written + 1000) / kBlockMs;
        }
    }
    // Late, every answer finished long before: nothing of the first burst
    // goes again.  A later burst may: when its answer ran on from the one
    // before it, nothing tells where one ended and the other began, so it
    // waits for an answer of its own or the keep bound.
    if (allEnded && allAnswered && lastReplyMs(replies) + 5000 <= cutMs) {
        figures.bound = 0;
        for (size_t b = 1; b < backend.talk.size(); ++b) {
            figures.bound += kFrameMs * backend.talk[b].frames / kBlockMs;
        }
    }
    return figures;
}

// The connection after the cut: what was handed on goes again (ended bursts
// with their first end), the talker goes on, and a back end 300 ms behind
// answers it all.  Everything is let go once answered, nothing before.
void secondConnection(KeptSpeech& kept, const Backend& backend, const std::vector<KeptSpeech::Burst>& handed,
                      int64_t cutMs)
{
    const int64_t openMs = cutMs + 100;
    kept.connectionOpened();
    std::vector<Wire> wire;
    std::map<int, int> resumeAt;  // the talker's next frame per burst
    for (const KeptSpeech::Burst& out : handed) {
        const int burst = out.speech.empty() ? 0 : out.speech[0];
        wire.push_back({openMs, Wire::started, burst});
        for (size_t offset = 0; offset < out.speech.size(); offset += kFrameBytes) {
            wire.push_back({openMs, Wire::written, burst, out.speech[offset + 1] | (out.speech[offset + 2] << 8)});
        }
        if (out.ended) {
            wire.push_back({openMs, Wire::ended, burst, 0, 0, out.firstEndedAtMs});
        }
    }
    for (size_t b = 0; b < backend.talk.size(); ++b) {
        const TalkBurst& talk = backend.talk[b];
        if (endedMs(talk) <= cutMs) {
            continue;
        }
        const int burst = static_cast<int>(b);
        const bool handedOn = std::any_of(handed.begin(), handed.end(), [burst](const KeptSpeech::Burst& out) {
            return !out.speech.empty() && out.speech[0] == burst;
        });
        if (!handedOn) {
            wire.push_back({std::max(openMs, talk.startMs), Wire::started, burst});
        }
        for (int k = framesWritten(talk, cutMs); k < talk.frames; ++k) {
            wire.push_back({std::max(openMs, writtenMs(talk, k)), Wire::written, burst, k});
        }
        wire.push_back({std::max(openMs, endedMs(talk)), Wire::ended, burst});
    }
    std::stable_sort(wire.begin(), wire.end(), [](const Wire& a, const Wire& b) { return a.atMs < b.atMs; });
    int64_t lastMs = openMs;
    std::vector<Wire> replies;
    for (const uint16_t target : backend.targets) {
        int64_t previous = 0;
        for (const Wire& event : wire) {
            if (event.kind != Wire::written) {
                continue;
            }
            for (int64_t at = 0; at < kFrameMs; at += kChunkMs) {
                previous = std::max(event.atMs + 300 + at, previous + kChunkMs);
                replies.push_back({previous, Wire::answered, event.burst, 0, target});
                lastMs = std::max(lastMs, previous);
            }
        }
    }
    wire.insert(wire.end(), replies.begin(), replies.end());
    if (wire.empty()) {
        return;
    }
    size_t keptBeforeLastReply = 0;
    play(kept, wire, openMs, lastMs + 3000, [&](int64_t nowMs) {
        if (nowMs < lastMs) {
            keptBeforeLastReply = kept.keptBytes();
        }
    });
    EXPECT_GT(keptBeforeLastReply, 0u) << "let go before its last answer on the next connection";
    // The replayed bursts and the talker's rest are answered in one run of
    // speech: the oldest is let go once it is over, a later one waits for an
    // answer of its own, or for the keep bound.
    EXPECT_LT(kept.endedBursts(), std::max<size_t>(1, backend.talk.size())) << "the oldest not let go once answered";
    kept.advance(lastMs + 3000 + KeptSpeech::Settings{}.keepAfterEndMs);
    EXPECT_EQ(kept.keptBytes(), 0u) << "not let go by the keep bound on the next connection";
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_FALSE(kept.burstOpen());
}

Talk oneBurst() { return {{kSpeechMs, 24}}; }  // 12 s of speech

std::vector<Backend> backends()
{
    std::vector<Backend> all;
    for (const int64_t lag : {0, 300, 1000, 2500, 5000}) {
        all.push_back({"lag " + std::to_string(lag) + " ms", {kB}, oneBurst(),
                       [lag](Replies& out, const Talk& talk) { answerAtLag(out, kB, lag, talk); }, {}});
    }
    all.push_back({"whole answer at the end", {kB}, oneBurst(),
                   [](Replies& out, const Talk& talk) { answerAtEnd(out, kB, talk); }, {}});
    all.push_back({"sentences 1 s then 5 s", {kB}, oneBurst(),
                   [](Replies& out, const Talk& talk) { answerBySentence(out, kB, {1, 5}, 500, talk); }, {}});
    all.push_back({"sentences 2 s then 4 s", {kB}, oneBurst(),
                   [](Replies& out, const Talk& talk) { answerBySentence(out, kB, {2, 4}, 500, talk); }, {}});
    // The answer before the last stretch is over 3.5 s before the end: an
    // answer that came before the end proves nothing of the end.
    all.push_back({"sentences 1 s then 5 s, 6 s of speech", {kB}, {{kSpeechMs, 12}},
                   [](Replies& out, const Talk& talk) { answerBySentence(out, kB, {1, 5}, 500, talk); }, {}});
    // The first sentence is still spoken at the end, the last one begins
    // 0.5 s after it: a pause inside the answer after the end.
    all.push_back({"sentences 1 s then 5 s, 1 s delay, 2.5 s of speech", {kB}, {{kSpeechMs, 5}},
                   [](Replies& out, const Talk& talk) { answerBySentence(out, kB, {1, 5}, 1000, talk); }, {}});
    all.push_back({"lag growing 0.4 s a second", {kB}, oneBurst(),
                   [](Replies& out, const Talk& talk) { answerGrowingLag(out, kB, talk); }, {}});
    all.push_back({"targets B 0.5 s, C 4 s", {kB, kC}, oneBurst(), [](Replies& out, const Talk& talk) {
                       answerAtLag(out, kB, 500, talk);
                       answerAtLag(out, kC, 4000, talk);
                   }, {}});
    // A cough answered with text only, then 12 s of speech 1 s behind: the
    // first burst's answer has no speech to count.
    all.push_back({"no speech in an answer, then a burst", {kB}, {{kSpeechMs, 1}, {kSpeechMs + 3000, 24}},
                   [](Replies& out, const Talk& talk) {
                       out.push_back({endedMs(talk[0]) + 200, kB, 0, kFrameMs * talk[0].frames, false});
                       answerAtLag(out, kB, 1000, talk, 1);
                   }, {}});
    // 4 s answered 2.5 s behind; the next burst begins 1 s after its end.
    // The extra cut falls while the first burst is half answered.
    const Talk twoBursts{{kSpeechMs, 8}, {kSpeechMs + 5000, 24}};
    all.push_back({"ended burst partly answered", {kB}, twoBursts,
                   [](Replies& out, const Talk& talk) { answerAtLag(out, kB, 2500, talk); },
                   {{"first answer half given", endedMs(twoBursts[0]) + 1500}}});
    return all;
}

struct Cut
{
    std::string name;
    int64_t atMs = 0;
};

std::vector<Cut> cutsOf(const Backend& backend, const Replies& replies)
{
    const TalkBurst& last = backend.talk.back();
    const int64_t endMs = endedMs(last);
    const int64_t lastMs = lastReplyMs(replies);
    std::vector<Cut> cuts;
    for (const auto& [name, atMs] : backend.extraCuts) {
        cuts.push_back({name, atMs});
    }
    cuts.push_back({"early (3 s)", last.startMs + 3000});
    cuts.push_back({"9 s", last.startMs + 9000});
    cuts.push_back({"10 s", last.startMs + 10000});
    cuts.push_back({"11 s", last.startMs + 11000});
    cuts.push_back({"end + 300 ms", endMs + 300});
    cuts.push_back({"last answer half given", endMs + std::max<int64_t>(0, lastMs - endMs) / 2});
    cuts.push_back({"late", lastMs + 5000});
    return cuts;
}

// Cuts a replay at cutMs (kept: the class as it was then) and checks it for
// every target.
std::vector<Figures> cutAndCheck(KeptSpeech kept, const Backend& backend, const Replies& replies, int64_t cutMs,
                                 bool goOn)
{
    const size_t keptBytes = kept.keptBytes();
    const auto handed = kept.connectionLost();
    size_t handedBytes = 0;
    for (const auto& out : handed) {
        handedBytes += out.speech.size();
    }
    EXPECT_EQ(handedBytes, keptBytes);
    EXPECT_EQ(kept.counters().burstsHandedOn, handed.size());
    EXPECT_EQ(kept.counters().bytesHandedOn, handedBytes);
    EXPECT_EQ(kept.keptBytes(), 0u);
    EXPECT_EQ(kept.counters().burstsExpired, 0u);
    EXPECT_EQ(kept.counters().burstsOverBound, 0u);
    const auto frames = checkHandedOn(backend, handed, cutMs);
    std::vector<Figures> figures;
    for (const uint16_t target : backend.targets) {
        SCOPED_TRACE("target " + targetName(target));
        const Figures f = figuresFor(backend, replies, frames, target, cutMs);
        EXPECT_EQ(f.lost, 0) << "speech not yet answered was not handed on (heard twice " << f.heardTwice
                             << ", bound " << f.bound << ")";
        EXPECT_LE(f.heardTwice, f.bound) << "more handed on again than was still in doubt (lost " << f.lost << ")";
        figures.push_back(f);
    }
    if (goOn) {
        secondConnection(kept, backend, handed, cutMs);
    }
    return figures;
}

// One replay, cut in a copy of the class every 250 ms of the owner's loop,
// from the first start until every answer is long over.  Returns the most
// heard twice.
int64_t sweep(const Backend& backend, const Replies& replies, int& cuts)
{
    int64_t worst = 0;
    const int64_t fromMs = backend.talk.front().startMs;
    firstConnection(backend, replies, lastReplyMs(replies) + 5000, [&](const KeptSpeech& kept, int64_t nowMs) {
        if (nowMs < fromMs || (nowMs - fromMs) % 250 != 0) {
            return;
        }
        SCOPED_TRACE(backend.name + " swept cut at " + std::to_string(nowMs) + " ms");
        ++cuts;
        for (const Figures& f : cutAndCheck(kept, backend, replies, nowMs, false)) {
            worst = std::max(worst, f.heardTwice);
        }
    });
    return worst;
}

// The talker's bursts written straight into the class: frame k of a burst
// 500 ms after the one before, the end with the last frame.
void writeBurst(KeptSpeech& kept, int burst, int frames, int64_t startMs, bool end = true, int64_t firstEndedAtMs = 0)
{
    kept.burstStarted();
    for (int k = 0; k < frames; ++k) {
        kept.speechWritten(frameSpeech(burst, k));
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

std::vector<Shape> shapesOf(const std::vector<KeptSpeech::Burst>& handed)
{
    std::vector<Shape> shapes;
    for (const KeptSpeech::Burst& out : handed) {
        Shape shape;
        shape.ended = out.ended;
        shape.frames = static_cast<int>(out.frameBytes.size());
        for (size_t offset = 0; offset < out.speech.size(); offset += kFrameBytes) {
            const int burst = out.speech[offset];
            const int frame = out.speech[offset + 1] | (out.speech[offset + 2] << 8);
            if (offset == 0) {
                shape.burst = burst;
                shape.firstFrame = frame;
            }
            EXPECT_EQ(burst, shape.burst);
            EXPECT_EQ(frame, shape.firstFrame + static_cast<int>(offset / kFrameBytes)) << "a gap in burst " << burst;
        }
        EXPECT_EQ(out.speech.size(), out.frameBytes.size() * kFrameBytes);
        shapes.push_back(shape);
    }
    return shapes;
}

} // namespace

// Every back end at every named cut, each row printed with its figures, then
// a sweep of cuts every 250 ms through each replay.
TEST(KeptSpeech, EveryBackEndCutAnywhereLosesNoSpeech)
{
    for (const Backend& backend : backends()) {
        const Replies replies = repliesOf(backend);
        for (const Cut& cut : cutsOf(backend, replies)) {
            SCOPED_TRACE(backend.name + " cut " + cut.name + " at " + std::to_string(cut.atMs) + " ms");
            const auto figures =
                cutAndCheck(firstConnection(backend, replies, cut.atMs), backend, replies, cut.atMs, true);
            for (size_t i = 0; i < figures.size(); ++i) {
                const std::string who = backend.targets.size() > 1 ? " (" + targetName(backend.targets[i]) + ")" : "";
                std::printf("[ kept ] %s%s cut %s: lost %lld, heard twice %lld blocks of 10 ms, bound %lld\n",
                            backend.name.c_str(), who.c_str(), cut.name.c_str(),
                            static_cast<long long>(figures[i].lost), static_cast<long long>(figures[i].heardTwice),
                            static_cast<long long>(figures[i].bound));
            }
        }
        int cuts = 0;
        const int64_t worst = sweep(backend, replies, cuts);
        std::printf("[ kept ] %s: %d cuts 250 ms apart, lost 0 in each, heard twice at most %lld blocks of 10 ms\n",
                    backend.name.c_str(), cuts, static_cast<long long>(worst));
    }
}

// A talker who pauses 2 or 3 s between two bursts, to back ends whose
// answer to the first burst runs on past the second burst's end and then
// falls quiet for longer than the quiet before the second answer begins: a
// quiet after an answer that came after a burst's end does not prove that
// burst was answered.  Each row is swept with cuts every 250 ms.
TEST(KeptSpeech, SecondBurstEndedWhileTheFirstWasAnswered)
{
    const auto lag = [](int64_t lagMs) {
        return [lagMs](Replies& out, const Talk& talk) { answerAtLag(out, kB, lagMs, talk); };
    };
    const auto twoBursts = [](int firstFrames, int64_t pauseMs, int secondFrames) {
        return Talk{{kSpeechMs, firstFrames}, {kSpeechMs + kFrameMs * firstFrames + pauseMs, secondFrames}};
    };
    const std::vector<Backend> rows{
        {"lag 2500 ms: 2 s, pause 2 s, 0.5 s", {kB}, twoBursts(4, 2000, 1), lag(2500), {}},
        {"lag 5000 ms: 2 s, pause 3 s, 0.5 s", {kB}, twoBursts(4, 3000, 1), lag(5000), {}},
        {"lag 5000 ms: 6 s, pause 3 s, 2 s", {kB}, twoBursts(12, 3000, 4), lag(5000), {}},
        {"targets B 0.5 s, C 4 s: 2 s, pause 3 s, 0.5 s",
         {kB, kC},
         twoBursts(4, 3000, 1),
         [](Replies& out, const Talk& talk) {
             answerAtLag(out, kB, 500, talk);
             answerAtLag(out, kC, 4000, talk);
         },
         {}},
        {"lag growing 0.4 s a second: 6 s, pause 3 s, 0.5 s",
         {kB},
         twoBursts(12, 3000, 1),
         [](Replies& out, const Talk& talk) { answerGrowingLag(out, kB, talk); },
         {}},
    };
    for (const Backend& backend : rows) {
        const Replies replies = repliesOf(backend);
        int cuts = 0;
        const int failedBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const int64_t worst = sweep(backend, replies, cuts);
        const int failures =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() - failedBefore;
        std::printf("[ kept ] %s: %d cuts 250 ms apart, %d failed checks, heard twice at most %lld blocks of 10 ms\n",
                    backend.name.c_str(), cuts, failures, static_cast<long long>(worst));
    }
}

// The keep bound runs from a burst's first end: going again on a next
// connection does not renew it.  Targets are not known here, so answers
// prove nothing and only the bound lets go.
TEST(KeptSpeech, KeepBoundRunsFromTheFirstEnd)
{
    KeptSpeech kept;
    const uint16_t targets[] = {kB};
    kept.setAudioTargets(targets, false);
    kept.connectionOpened();
    writeBurst(kept, 0, 4, 2000);  // first ends at 4000
    for (int64_t t = 4100; t <= 4500; t += 100) {
        kept.speechAnswered(kB, t);
    }
    kept.advance(19990);
    EXPECT_EQ(kept.endedBursts(), 1u) << "unknown targets let a burst go before the keep bound";
    auto handed = kept.connectionLost();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].firstEndedAtMs, 4000);

    kept.connectionOpened();
    writeBurst(kept, 0, 4, 20100 - 4 * kFrameMs, true, handed[0].firstEndedAtMs);  // ends again at 20100
    writeBurst(kept, 1, 2, 21000);                                                   // first ends at 22000
    kept.advance(4000 + 30000 - 1);
    EXPECT_EQ(kept.endedBursts(), 2u);
    EXPECT_EQ(kept.counters().burstsExpired, 0u);
    kept.advance(4000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 1u) << "going again renewed the keep bound";
    EXPECT_EQ(kept.counters().burstsExpired, 1u);
    EXPECT_EQ(kept.counters().bytesExpired, 4 * kFrameBytes);
    EXPECT_EQ(kept.keptBytes(), 2 * kFrameBytes);
    kept.advance(22000 + 30000 - 1);
    EXPECT_EQ(kept.endedBursts(), 1u);
    kept.advance(22000 + 30000);
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_EQ(kept.counters().burstsExpired, 2u);
    EXPECT_EQ(kept.counters().bytesExpired, 6 * kFrameBytes);
    EXPECT_EQ(kept.counters().burstsFinished, 0u);
    EXPECT_EQ(kept.keptBytes(), 0u);
}

// The size bound (90 s) keeps the newest speech: whole ended bursts go
// first, oldest first, then the oldest frames of the one burst left, each
// burst counted once.  No answers come and no time passes, so only the bound
// lets go.
TEST(KeptSpeech, SizeBoundKeepsTheNewestSpeech)
{
    struct Case
    {
        const char* name;
        std::vector<int> frames;  // per burst, 1 s apart
        bool lastOpen;
        std::vector<Shape> handed;
        uint64_t burstsOverBound;
        int framesOverBound;
    };
    const Case cases[] = {
        {"one burst of 100 s, open", {200}, true, {{0, 20, 180, false}}, 1, 20},
        {"one burst of 100 s, ended", {200}, false, {{0, 20, 180, true}}, 1, 20},
        {"40 s, 40 s, 30 s", {80, 80, 60}, false, {{1, 0, 80, true}, {2, 0, 60, true}}, 1, 80},
        {"25 s, then 60 s", {50, 120}, false, {{0, 0, 50, true}, {1, 0, 120, true}}, 0, 0},
        {"25 s, then 60 s open", {50, 120}, true, {{0, 0, 50, true}, {1, 0, 120, false}}, 0, 0},
        {"20 s, then 100 s open", {40, 200}, true, {{1, 20, 180, false}}, 2, 60},
        {"30 s, 30 s, 31 s", {60, 60, 62}, false, {{1, 0, 60, true}, {2, 0, 62, true}}, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptSpeech kept;
        const uint16_t targets[] = {kB};
        kept.setAudioTargets(targets, true);
        kept.connectionOpened();
        int64_t startMs = 2000;
        for (size_t b = 0; b < c.frames.size(); ++b) {
            const bool end = !(c.lastOpen && b + 1 == c.frames.size());
            writeBurst(kept, static_cast<int>(b), c.frames[b], startMs, end);
            startMs += kFrameMs * c.frames[b] + 1000;
            EXPECT_LE(kept.keptBytes(), 90u * 16000u);
        }
        EXPECT_EQ(kept.counters().burstsOverBound, c.burstsOverBound);
        EXPECT_EQ(kept.counters().bytesOverBound, static_cast<uint64_t>(c.framesOverBound) * kFrameBytes);
        EXPECT_EQ(shapesOf(kept.connectionLost()), c.handed);
    }
}

// What counts as a burst's speech: only speech inside a burst, a burst only
// if it has speech, and a start inside a burst continues it.
TEST(KeptSpeech, OnlySpeechInsideABurstIsKept)
{
    KeptSpeech kept;
    kept.setAudioTargets({}, false);
    kept.connectionOpened();
    kept.speechWritten(frameSpeech(9, 0));
    EXPECT_EQ(kept.keptBytes(), 0u) << "speech before any start";

    kept.burstStarted();
    kept.speechWritten({});
    kept.burstEnded(2200);
    EXPECT_EQ(kept.endedBursts(), 0u) << "a burst with no speech";
    kept.speechWritten(frameSpeech(9, 1));
    EXPECT_EQ(kept.keptBytes(), 0u) << "speech after an end";

    kept.burstStarted();
    kept.speechWritten(frameSpeech(0, 0));
    kept.burstStarted();  // speech resumed inside the closing hold
    kept.speechWritten(frameSpeech(0, 1));
    kept.burstEnded(4000);
    kept.burstStarted();
    kept.speechWritten(frameSpeech(1, 0));
    EXPECT_TRUE(kept.burstOpen());
    EXPECT_EQ(kept.endedBursts(), 1u);
    EXPECT_EQ(kept.keptBytes(), 3 * kFrameBytes);
    EXPECT_EQ(shapesOf(kept.connectionLost()), (std::vector<Shape>{{0, 0, 2, true}, {1, 0, 1, false}}));
    EXPECT_EQ(kept.counters().burstsHandedOn, 2u);
    EXPECT_EQ(kept.counters().bytesHandedOn, 3 * kFrameBytes);
    EXPECT_FALSE(kept.burstOpen());
    EXPECT_TRUE(kept.connectionLost().empty()) << "nothing is kept after a loss";
}

// Which answers let an ended burst go: every audio target of the
// description must have answered after the end and then been quiet for
// longer than 2 s.  The burst (2 s) ends at 4000.
TEST(KeptSpeech, OnlyEveryTargetsAnswerAfterTheEndLetsGo)
{
    struct Answer
    {
        uint16_t target;
        int64_t fromMs;
        int64_t toMs;  // chunks every 100 ms
    };
    struct Case
    {
        const char* name;
        std::vector<uint16_t> targets;
        bool known;
        std::vector<Answer> answers;
        int64_t keptUntilMs;  // still kept here; let go 1 ms later (0: never before the keep bound)
    };
    const Case cases[] = {
        {"no audio target", {}, true, {}, 3999},
        {"answered after the end, then quiet", {kB}, true, {{kB, 4100, 4500}}, 6500},
        {"answered from before the end on", {kB}, true, {{kB, 3000, 4500}}, 6500},
        {"answered only before the end", {kB}, true, {{kB, 3000, 3900}}, 0},
        {"targets not known", {kB}, false, {{kB, 4100, 4500}}, 0},
        {"a target not in the description answers", {kB}, true, {{kC, 4100, 4500}}, 0},
        {"one of two targets answers", {kB, kC}, true, {{kB, 4100, 4500}}, 0},
        {"both targets answer", {kB, kC}, true, {{kB, 4100, 4500}, {kC, 5000, 5400}}, 7400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptSpeech kept;
        kept.setAudioTargets(c.targets, c.known);
        kept.connectionOpened();
        std::vector<std::pair<int64_t, uint16_t>> replies;
        for (const Answer& answer : c.answers) {
            for (int64_t t = answer.fromMs; t <= answer.toMs; t += 100) {
                replies.emplace_back(t, answer.target);
            }
        }
        std::sort(replies.begin(), replies.end());
        kept.burstStarted();
        size_t next = 0;
        const int64_t lastMs = c.keptUntilMs == 0 ? 33999 : c.keptUntilMs;
        for (int64_t t = 2000; t <= lastMs + 1; ++t) {
            if (t > 2000 && t <= 4000 && (t - 2000) % kFrameMs == 0) {
                kept.speechWritten(frameSpeech(0, static_cast<int>((t - 2000) / kFrameMs - 1)));
            }
            if (t == 4000) {
                kept.burstEnded(t);
                EXPECT_EQ(kept.endedBursts(), 1u) << "let go before the owner's loop came by";
            }
            for (; next < replies.size() && replies[next].first == t; ++next) {
                kept.speechAnswered(replies[next].second, t);
            }
            kept.advance(t);
            if (t <= lastMs && t >= 4000) {
                ASSERT_EQ(kept.endedBursts(), 1u) << "let go at " << t << " ms";
            }
        }
        EXPECT_EQ(kept.endedBursts(), 0u) << "still kept after " << lastMs << " ms";
        EXPECT_EQ(kept.counters().burstsFinished, c.keptUntilMs == 0 ? 0u : 1u);
        EXPECT_EQ(kept.counters().burstsExpired, c.keptUntilMs == 0 ? 1u : 0u);
    }
}

// The quiet that ends an answer grows to the longest pause seen inside an
// answer after a burst's end, plus a margin; a pause before an end, or one
// across the talker's next start, is not the back end's.  A new connection
// forgets it.
TEST(KeptSpeech, QuietLearntFromPausesInsideAnAnswer)
{
    KeptSpeech kept;
    const uint16_t targets[] = {kB};
    kept.setAudioTargets(targets, true);
    kept.connectionOpened();
    writeBurst(kept, 0, 4, 2000, false);
    kept.speechAnswered(kB, 2500);
    kept.speechAnswered(kB, 3900);  // a pause of 1.4 s before the end
    kept.burstEnded(4000);
    kept.speechAnswered(kB, 4100);
    kept.speechAnswered(kB, 5100);  // 1 s: less than the least quiet
    EXPECT_EQ(kept.quietFor(kB), 2000);
    kept.speechAnswered(kB, 8100);  // 3 s inside the answer after the end
    EXPECT_EQ(kept.quietFor(kB), 3500);
    kept.advance(8100 + 3500);
    EXPECT_EQ(kept.endedBursts(), 1u) << "let go within the learnt quiet";
    kept.advance(8100 + 3501);
    EXPECT_EQ(kept.endedBursts(), 0u);

    writeBurst(kept, 1, 2, 12000);  // ends 13000
    kept.speechAnswered(kB, 13300);
    writeBurst(kept, 2, 2, 15000);  // ends 16000
    kept.speechAnswered(kB, 20000);  // 6.7 s, across the talker's start at 15000
    EXPECT_EQ(kept.quietFor(kB), 3500);

    kept.connectionOpened();
    EXPECT_EQ(kept.quietFor(kB), 2000);
    EXPECT_EQ(kept.quietFor(kC), 2000) << "a target not described";
}

// A stop drops everything: nothing goes to a later start.
TEST(KeptSpeech, ClearDropsEverything)
{
    KeptSpeech kept;
    kept.setAudioTargets({}, false);
    kept.connectionOpened();
    writeBurst(kept, 0, 2, 2000);
    writeBurst(kept, 1, 2, 4000, false);
    ASSERT_EQ(kept.keptBytes(), 4 * kFrameBytes);
    kept.clear();
    EXPECT_EQ(kept.keptBytes(), 0u);
    EXPECT_EQ(kept.endedBursts(), 0u);
    EXPECT_FALSE(kept.burstOpen());
    kept.speechWritten(frameSpeech(1, 2));
    EXPECT_EQ(kept.keptBytes(), 0u) << "the open burst went with the stop";
    EXPECT_TRUE(kept.connectionLost().empty());
    kept.advance(100000);
    EXPECT_EQ(kept.counters().burstsExpired, 0u);
    EXPECT_EQ(kept.counters().burstsHandedOn, 0u);
    writeBurst(kept, 2, 1, 6000);
    EXPECT_EQ(kept.endedBursts(), 1u) << "a burst after the stop is kept";
}
