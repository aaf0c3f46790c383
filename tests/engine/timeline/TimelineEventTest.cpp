// A timeline event's JSON: the exact text the host and the files get, the
// reader's rules for stored text (wrapper, widths, attachments), the audio
// of an audio event and the end that happens once.

#include "engine/timeline/TimelineEvent.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/timeline/Timeline.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// One reference held for the test's lifetime.
struct Held
{
    // The constructor takes the first reference right after the raw new and the destructor gives
    // it back, so no test deletes an event itself. A copied Held would release a reference it
    // never took, which is why each one stays a plain local.
    Held() : event(new TimelineEvent()) { event->addRef(); }
    ~Held() { event->release(); }
    TimelineEvent* operator->() { return event; }
    TimelineEvent* event;
};

TEST(TimelineEventJson, AClearedEventIsFourKeysInByteOrder)
{
    Held event;
    // The comparison is on exact text, so key order counts: "id" comes before "inProgress" because
    // 'd' sorts before 'n'. An event nobody has filled in already counts as in progress.
    EXPECT_EQ(R"({"id":"","inProgress":true,"started":0,"type":0})", event->toJsonText(false));
    EXPECT_EQ(R"({"corvelEvent":{"id":"","inProgress":true,"started":0,"type":0}})", event->toJsonText(true));
}

TEST(TimelineEventJson, EveryMemberRoundTripsThroughTheWrapperForm)
{
    Held event;
    event->id = "{e1}";
    event->type = 1;
    event->started = 1700000000123;
    event->ended = 1700000000999;
    event->inProgress = false;
    event->archived = true;
    event->uri = "file:///x/{e1}.json";
    event->setGroupIdAndName("{g}", "Grüße");
    event->setAlias("bravo");
    event->nodeId.set("{n}");
    event->direction.set(2);
    // Has the top bit of 16 set, so a reader passing it through a signed 16-bit value would bring
    // back a negative number.
    event->rxTxFlags.set(0x8001);
    event->rxTxPriority.set(7);
    event->rxTxSubchannelTag.set(3);
    // Lies above the largest signed 32-bit value, so narrowing to int on the way out or back would
    // show.
    event->txId.set(0xFFFFFFF0u);
    // The leading zero byte shows that the blob goes by its length and not by a terminator: three
    // bytes must give the six digits 00AB7F.
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    event->setBlob(bytes, sizeof bytes);
    const std::string text = event->toJsonText(true);
    // Non-ASCII is kept as UTF-8, not escaped.
    EXPECT_NE(std::string::npos, text.find("Grüße"));
    EXPECT_NE(std::string::npos, text.find(R"("blobAttachment":"00AB7F")"));

    Held back;
    ASSERT_TRUE(back->fromJsonText(text));
    // One comparison covers every member, but two texts would also agree if the writer itself cut
    // a value short. The flags and the transmit id are therefore checked in the fields as well.
    EXPECT_EQ(event->toJsonText(false), back->toJsonText(false));
    EXPECT_EQ(0x8001, back->rxTxFlags.value);
    EXPECT_EQ(0xFFFFFFF0u, back->txId.value);
}

TEST(TimelineEventJson, ReaderRules)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* expectBare;  // the event written back, when ok
    };
    // Worked widths: 65537 is 0x10001, whose low 16 bits are 1, and 4294967297 is 2^32 + 1, whose
    // low 32 bits are 1. A type of true reads as 1, while the string "1" is refused. An absent
    // inProgress reads as false and is then left out of the text. The audio figures 1.0 and 8 come
    // back as zero, so they are not carried over from the stored text.
    const Case cases[] = {
        // Not wrapped: not an event.
        {R"({"id":"a","type":1,"started":5})", false, nullptr},
        {R"([1,2])", false, nullptr},
        {R"(not json)", false, nullptr},
        // Required members.
        {R"({"corvelEvent":{"type":1,"started":5}})", false, nullptr},
        {R"({"corvelEvent":{"id":7,"type":1,"started":5}})", false, nullptr},
        {R"({"corvelEvent":{"id":"a","type":"1","started":5}})", false, nullptr},
        {R"({"corvelEvent":{"id":"a","type":1,"started":true}})", false, nullptr},
        // Widths: type keeps 16 bits, a float start is truncated.
        {R"({"corvelEvent":{"id":"a","type":65537,"started":12.9}})", true,
         R"({"id":"a","started":12,"type":1})"},
        {R"({"corvelEvent":{"id":"a","type":true,"started":1,"inProgress":true,"txId":4294967297}})", true,
         R"({"id":"a","inProgress":true,"started":1,"txId":1,"type":1})"},
        // Audio wins over a JSON attachment.
        {R"({"corvelEvent":{"id":"a","type":1,"started":1,"audio":{"ms":1.0,"samples":8},"jsonAttachment":{"k":1}}})",
         true, R"({"audio":{"ms":0.0,"samples":0},"id":"a","started":1,"type":1})"},
        {R"({"corvelEvent":{"id":"a","type":3,"started":1,"jsonAttachment":{"k":1}}})", true,
         R"({"id":"a","jsonAttachment":{"k":1},"started":1,"type":3})"},
        // Lower-case hex is read and written back upper case; odd length is
        // ignored.
        {R"({"corvelEvent":{"id":"a","type":3,"started":1,"blobAttachment":"0aff"}})", true,
         R"({"blobAttachment":"0AFF","id":"a","started":1,"type":3})"},
        {R"({"corvelEvent":{"id":"a","type":3,"started":1,"blobAttachment":"0af"}})", true,
         R"({"id":"a","started":1,"type":3})"},
        // Other keys of the wrapper and of the event are ignored.
        {R"({"corvelEvent":{"id":"a","type":3,"started":1,"x":1},"signature":{"sig":"00"}})", true,
         R"({"id":"a","started":1,"type":3})"},
    };
    for (const Case& c : cases) {
        // A fresh event for each case, so that a member left by an earlier text cannot slip into
        // the expected output.
        Held event;
        EXPECT_EQ(c.ok, event->fromJsonText(c.text)) << c.text;
        // Refused cases carry a null expectBare, which must not reach the string comparison.
        if (c.ok) {
            EXPECT_EQ(c.expectBare, event->toJsonText(false)) << c.text;
        }
    }
}

TEST(TimelineEventJson, UnwrappedTextFailsAfterAGoodRead)
{
    Held event;
    ASSERT_TRUE(event->fromJsonText(R"({"corvelEvent":{"id":"a","type":1,"started":1}})"));
    // This is the form toJsonText(false) writes, so only the wrapped form can be read back.
    EXPECT_FALSE(event->fromJsonText(R"({"id":"a","type":1,"started":1})"));
    // The id "a" of the good read is gone: a refused text leaves a cleared event behind, not the
    // previous one.
    EXPECT_EQ("", event->id);
}

TEST(TimelineEventAudio, AudioIsCountedAndAnOverflowWarnsOnce)
{
    CapturingLogger log;
    Held event;
    // The id given here is the one the overflow warning has to name.
    ASSERT_TRUE(event->fromJsonText(R"({"corvelEvent":{"id":"{a}","type":1,"started":1,"audio":{}}})"));
    auto* buffer = new AudioRecordingBuffer();
    buffer->setFormat(8000, 1);
    // Room for 100 ms; every block after that pushes out older audio.
    buffer->setFixedCapacityMs(100);
    event->setAudioBuffer(buffer);
    // At 8000 Hz mono, 400 samples last 50 ms. Two blocks fill the 100 ms buffer and the other
    // four overflow it, yet the log may hold only one warning.
    std::vector<int16_t> block(400, 1000);
    for (int i = 0; i < 6; ++i) {
        event->addAudio(block.data(), block.size());
    }
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineEvent",
                            "event {a} buffer overflowed - oldest audio discarded"));
    // The figures describe what the buffer still holds, not what was added: 800 samples at 8000 Hz
    // are 100.0 ms, although 2400 samples went in.
    EXPECT_NE(std::string::npos, event->toJsonText(false).find(R"("audio":{"ms":100.0,"samples":800})"));
}

TEST(TimelineEventAudio, AJsonEventStoresNoAudioButIsMarkedChanged)
{
    TimelineTest::RecordingNotifier notifier;
    auto* timeline = new Timeline("{g}", "g");
    timeline->addRef();
    timeline->setNotifier(&notifier);
    TestSupport::TempDir dir;
    timeline->setGroupDirectory(dir.path());
    // The event is borrowed from the timeline without a reference of its own, so it may be used
    // only until the timeline is released at the end.
    TimelineEvent* event = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    // Saving first puts the event in the saved state, so the isSaved() check below can turn false
    // only through addAudio.
    ASSERT_TRUE(timeline->saveAllEvents());
    const int16_t samples[4] = {1, 2, 3, 4};
    event->addAudio(samples, 4);
    EXPECT_FALSE(event->isSaved());
    EXPECT_EQ(nullptr, event->audioBuffer());
    EXPECT_EQ(std::string::npos, event->toJsonText(false).find("audio"));
    timeline->release();
}

TEST(TimelineEventEnd, EndingTwiceKeepsTheFirstEndAndReportsOnce)
{
    TimelineTest::RecordingNotifier notifier;
    TestSupport::TempDir dir;
    auto* timeline = new Timeline("{g}", "g");
    timeline->addRef();
    timeline->setNotifier(&notifier);
    timeline->setGroupDirectory(dir.path());
    TimelineEvent* event = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    // Ending takes the event out of the timeline's open ones, and its fields are read long after
    // that, so the test needs its own reference.
    event->addRef();
    event->end();
    const uint64_t first = event->ended;
    EXPECT_NE(0u, first);
    EXPECT_FALSE(event->inProgress);
    EXPECT_TRUE(event->isSaved());
    EXPECT_EQ(0u, timeline->openEventCount());
    // Replaces the file the first end wrote with text no event produces, so a second write would
    // wipe out the marker.
    TestSupport::writeFile(dir.path() + "/" + event->id + ".json", "marker");
    event->end();
    EXPECT_EQ(first, event->ended);
    // Nothing was written again and the host heard of the end once.
    EXPECT_EQ("marker", TestSupport::readFile(dir.path() + "/" + event->id + ".json"));
    EXPECT_EQ(1u, notifier.entries().size());
    event->release();
    timeline->release();
}

} // namespace
