// Init on storage that starts full of 0xA5 gives every listed initial value
// and leaves nothing of the old contents behind.
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

using Values = std::vector<int64_t>;

// Builds the expected contents of an array field whose elements all start with the same value, so
// a table row need not spell out each one.
Values repeat(int64_t value, int count)
{
    // The parentheses matter: they pick the constructor taking a count and a value. Braces would
    // build a list of two elements, so repeat(0, 12) would describe two elements instead of twelve
    // zeros.
    return Values(count, value);
}

// Joins the parts in argument order into one flat list. It describes a record whose fields lie
// back to back, so the parts must follow the record's declaration order.
Values concat(std::initializer_list<Values> parts)
{
    Values out;
    for (const Values& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// One row: where a field lies in the state and what init must leave there.
struct Row
{
    // Appears only in the failure message, together with the index of the element that differs.
    std::string name;
    // Points at the first element inside the state and is not owned, so the storage must outlive
    // the row.
    const void* field;
    int width;  // bytes per element: 2 (int16), 4 (int32 or uint32)
    // Its length also sets how many elements are read from field. A list shorter than the field
    // leaves the rest unchecked here, and a longer one reads into whatever follows.
    Values expected;
};

// Reads element i through memcpy, so a whole record can be walked as a run of integers without
// regard to its declared type or alignment. Both widths are widened to int64_t for one common
// comparison.
int64_t element(const Row& row, size_t i)
{
    // The offset is in bytes: element 3 of an int16 row starts at byte 6, of a 32-bit row at byte
    // 12.
    const auto* bytes = static_cast<const unsigned char*>(row.field) + i * row.width;
    if (row.width == 2) {
        int16_t v;
        std::memcpy(&v, bytes, 2);
        return v;
    }
    // Every width other than 2 lands here. Unsigned fields are read as signed too, which makes no
    // difference for the small values expected of them.
    int32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// Uses EXPECT, so one run reports every wrong element of every row instead of stopping at the
// first.
void checkRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(element(row, i), row.expected[i]) << row.name << "[" << i << "]";
        }
    }
}

// Storage of the size the size operation reports, filled with 0xA5.
template <typename State>
struct Storage
{
    // No State constructor runs: the object is just filled bytes viewed as a State, so whatever
    // the init function does not write still shows the fill.
    explicit Storage(int32_t size, unsigned char fill = 0xA5) : bytes(static_cast<size_t>(size)), state(nullptr)
    {
        raw = static_cast<unsigned char*>(::operator new(bytes, std::align_val_t{alignof(State)}));
        std::memset(raw, fill, bytes);
        state = reinterpret_cast<State*>(raw);
    }
    // Memory from the aligned operator new has to go back with the same alignment. No State
    // destructor is called, matching the constructor.
    ~Storage() { ::operator delete(raw, std::align_val_t{alignof(State)}); }

    // Init over a second storage filled with the complement gives the same
    // bytes: a byte init leaves alone keeps its fill and differs.  Comparing
    // two inits instead of looking for the fill byte keeps the check true for
    // values that happen to hold it, such as the codebooks' heap address.
    template <typename Init>
    bool fullyWritten(int32_t size, Init init) const
    {
        // 0x5A is 0xA5 with every bit inverted, so an untouched byte reads 0xA5 in one storage and
        // 0x5A in the other. That covers padding and any bytes past sizeof(State) as well.
        Storage other(size, 0x5A);
        init(other.state);
        // The sizes are compared first, so memcmp stays inside both allocations.
        return other.bytes == bytes && std::memcmp(other.raw, raw, bytes) == 0;
    }

    size_t bytes;
    unsigned char* raw = nullptr;
    State* state;
};

// Ten evenly spaced values, k times 2620.8 rounded down: the sixth is 15724.8, hence 15724. Adding
// a fixed integer step would not reproduce them. Encoder and decoder start from the same list.
const Values kLsf1200 = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};

TEST(MelpeStateTest, EncoderInitGivesEveryInitialValue)
{
    int32_t size = 0;
    melpeEncoderStateSize(&size);
    // Fatal on purpose: with less storage than the struct needs, the field reads below would run
    // past the allocation.
    ASSERT_GE(size, static_cast<int32_t>(sizeof(MelpeEncoderState)));
    Storage<MelpeEncoderState> storage(size);
    melpeEncoderInit(storage.state);
    const MelpeEncoderState& s = *storage.state;
    EXPECT_TRUE(storage.fullyWritten(size, melpeEncoderInit));

    std::vector<Row> rows = {
        {"speechHistory", s.speechHistory, 2, repeat(0, 1080)},
        {"inputFilterMemory", s.inputFilterMemory, 2, repeat(0, sizeof(s.inputFilterMemory) / 2)},
        {"syncBit", &s.syncBit, 2, {0}},
        {"prevGain", &s.prevGain, 2, {0}},
        {"pitchLowpassState", s.pitchLowpassState, 2, repeat(0, 12)},
        {"pitchAverage", &s.pitchAverage, 2, {6400}},
        {"openLoopPitch", s.openLoopPitch, 2, {6400, 6400}},
        {"pitchAverageHistory", s.pitchAverageHistory, 2, {6400, 6400, 6400}},
        {"classifierFirstCall", &s.classifierFirstCall, 2, {1}},
        {"classifierFilterState", s.classifierFilterState, 2, repeat(0, 8)},
        {"residualLowpassState", s.residualLowpassState, 2, repeat(0, 12)},
        {"bandHistory", s.bandHistory, 2, repeat(0, 5 * 141)},
        {"bandFilterState", s.bandFilterState, 2, repeat(0, 5 * 12)},
        {"envelopeState", s.envelopeState, 2, repeat(0, 8)},
        {"envelopeInput", s.envelopeInput, 2, repeat(0, 4)},
        {"candidateInput", s.candidateInput, 2, repeat(0, 2 * 220)},
        {"candidateWhitened", s.candidateWhitened, 2, repeat(0, 2 * 220)},
        {"speechLevel", &s.speechLevel, 2, {10240}},
        {"noiseLevel", &s.noiseLevel, 2, {6144}},
        {"voicedRun", &s.voicedRun, 4, {0}},
        {"previousUnvoiced1200", &s.previousUnvoiced1200, 2, {1}},
        {"anchorPitch1200", &s.anchorPitch1200, 2, {6400}},
        {"previousPattern1200", &s.previousPattern1200, 2, {-1}},
        {"previousUnvoiced600", &s.previousUnvoiced600, 2, {1}},
        {"anchorPitch600", &s.anchorPitch600, 2, {6400}},
        {"prevUv", &s.prevUv, 2, {1}},
        {"prevLogPitch", &s.prevLogPitch, 2, {6963}},
        {"prevQuantLogPitch", &s.prevQuantLogPitch, 2, {6963}},
        {"previousUv1200", &s.previousUv1200, 2, {1}},
        {"previousLsf", s.previousLsf, 2, kLsf1200},
        {"previousF0600", &s.previousF0600, 2, {8903}},
        {"chosenVoicing600", s.chosenVoicing600, 2, repeat(0, 20)},
        {"coder600Words", s.coder600Words, 2, repeat(0, 20)},
        {"preprocessorFirstCall", &s.preprocessor.preprocessorFirstCall, 2, {1}},
        {"preprocessorFrameCount", &s.preprocessor.preprocessorFrameCount, 2, {0}},
    };
    // Every half-frame record of both trackers: class 1, log energy 5734,
    // zero-crossing rate 16384, peakiness 2048, correlation 6554, lag 50 (the
    // candidate records' start, since the first superframe may read it);
    // candidate lags 50 and correlations 32767.
    for (int i = 0; i < kMelpeHalfFrames1200; ++i) {
        // The six fields of one record are read as consecutive int16 values, so this row also
        // depends on their order and on there being no padding between them.
        rows.push_back({"halfFrames1200 " + std::to_string(i), &s.halfFrames1200[i], 2,
                        {1, 5734, 16384, 2048, 6554, 50}});
        // 24 values per record, in three groups of eight; the last group starts at zero.
        rows.push_back({"candidates1200 " + std::to_string(i), &s.candidates1200[i], 2,
                        concat({repeat(50, 8), repeat(32767, 8), repeat(0, 8)})});
    }
    for (int i = 0; i < kMelpeHalfFrames600; ++i) {
        rows.push_back({"halfFrames600 " + std::to_string(i), &s.halfFrames600[i], 2,
                        {1, 5734, 16384, 2048, 6554, 50}});
        // The same three groups as at 1200, but ten entries wide, so 30 values per record.
        rows.push_back({"candidates600 " + std::to_string(i), &s.candidates600[i], 2,
                        concat({repeat(50, 10), repeat(32767, 10), repeat(0, 10)})});
    }
    checkRows(rows);
}

TEST(MelpeStateTest, DecoderInitGivesEveryInitialValue)
{
    int32_t size = 0;
    melpeDecoderStateSize(&size);
    ASSERT_GE(size, static_cast<int32_t>(sizeof(MelpeDecoderState)));
    Storage<MelpeDecoderState> storage(size);
    melpeDecoderInit(storage.state);
    const MelpeDecoderState& s = *storage.state;
    EXPECT_TRUE(storage.fullyWritten(size, melpeDecoderInit));

    Values previousLsf;
    for (int k = 1; k <= 10; ++k) {
        // Gives 2979, 5958 and so on up to 29790, a wider spacing than the kLsf1200 list that the
        // decoder's separate previousLsf field starts from.
        previousLsf.push_back(2979 * k);
    }
    // Follows the order of MelpeFrameParameters: pitch, ten LSFs, two gains, jitter, five bpvc,
    // uvFlag, ten fsMag, which makes 30 values. The pitch of 6400 is 50 samples, at 128 units per
    // sample.
    const Values previousFrame = concat({{6400}, previousLsf, {0, 0}, {0}, repeat(0, 5), {0}, repeat(8192, 10)});
    const std::vector<Row> rows = {
        {"noiseFirstFrame", &s.noiseFirstFrame, 2, {1}},
        {"noiseGain", &s.noiseGain, 2, {2560}},
        {"lpcGain", &s.lpcGain, 2, {32767}},
        {"synthesisMemory", s.synthesisMemory, 2, repeat(0, 10)},
        {"previousTilt", &s.previousTilt, 2, {0}},
        {"dispersionMemory", s.dispersionMemory, 2, repeat(0, 64)},
        {"enhancementMemory", s.enhancementMemory, 2, repeat(0, 10)},
        {"tiltMemory", &s.tiltMemory, 2, {0}},
        {"previousGainScale", &s.previousGainScale, 2, {0}},
        {"seed", &s.seed, 4, {1}},
        {"previousFrame", &s.previousFrame, 2, previousFrame},
        {"carryBuffer", s.carryBuffer, 2, repeat(0, 160)},
        {"carryCount", &s.carryCount, 2, {0}},
        {"frameErased", &s.frameErased, 2, {0}},
        {"postfilterOutputMemory", s.postfilterOutputMemory, 2, repeat(0, sizeof(s.postfilterOutputMemory) / 2)},
        {"postfilterNumerator", s.postfilterNumerator, 2, repeat(0, 10)},
        {"postfilterDenominator", s.postfilterDenominator, 2, repeat(0, 10)},
        {"postfilterTiltMemory", &s.postfilterTiltMemory, 2, {0}},
        {"postfilterGain", &s.postfilterGain, 2, {16384}},
        {"postfilterInitialised", &s.postfilterInitialised, 2, {0}},
        {"prevGain", &s.prevGain, 2, {0}},
        {"gainReplaced", &s.gainReplaced, 2, {0}},
        {"decoder1200Word", &s.decoder1200Word, 2, {0}},
        {"lastFrameUnvoiced", &s.lastFrameUnvoiced, 2, {1}},
        {"fsMemory", s.fsMemory, 2, repeat(8192, 10)},
        {"previousLsf", s.previousLsf, 2, kLsf1200},
        {"gainHistory", s.gainHistory, 2, repeat(2560, 12)},
        {"decoder600Longs", s.decoder600Longs, 4, {0, 1}},
        {"previousPitch600", &s.previousPitch600, 2, {7361}},
        {"previousF0600", &s.previousF0600, 2, {8903}},
        {"decoder600Words", s.decoder600Words, 2, repeat(0, 20)},
        {"decoder600Long", &s.decoder600Long, 4, {0}},
        {"decoder600Word", &s.decoder600Word, 2, {31129}},
    };
    checkRows(rows);
}

TEST(MelpeStateTest, InitOverAUsedStateEqualsAFreshInit)
{
    // There is no reset but a new init; it must not depend on what the
    // storage held before.
    Storage<MelpeEncoderState> fresh(sizeof(MelpeEncoderState));
    melpeEncoderInit(fresh.state);
    Storage<MelpeEncoderState> used(sizeof(MelpeEncoderState));
    // Replaces the constructor's 0xA5 fill with its complement, so the two storages differ in
    // every byte before init runs.
    std::memset(used.raw, 0x5A, used.bytes);
    melpeEncoderInit(used.state);
    EXPECT_EQ(std::memcmp(fresh.raw, used.raw, fresh.bytes), 0);

    Storage<MelpeDecoderState> freshDecoder(sizeof(MelpeDecoderState));
    melpeDecoderInit(freshDecoder.state);
    Storage<MelpeDecoderState> usedDecoder(sizeof(MelpeDecoderState));
    // 0xFF also differs from the 0xA5 fill of freshDecoder in each byte, so a byte that init
    // skipped would show up in the comparison.
    std::memset(usedDecoder.raw, 0xFF, usedDecoder.bytes);
    melpeDecoderInit(usedDecoder.state);
    EXPECT_EQ(std::memcmp(freshDecoder.raw, usedDecoder.raw, freshDecoder.bytes), 0);
}

TEST(MelpeStateTest, RecordsHaveTheirFieldOrder)
{
    // The parameter record is 30 int16 in a fixed order; the stages index it
    // by field, and a reordering would go unnoticed elsewhere.
    MelpeFrameParameters p{};
    // Subtracting int16 pointers gives offsets in elements, not bytes, which are the index values
    // the stages use.
    const auto* base = reinterpret_cast<const int16_t*>(&p);
    // 60 bytes are exactly 30 int16: fsMag starts at 20 and holds ten, so nothing follows it and
    // no padding is hidden in between.
    EXPECT_EQ(sizeof(p), 60u);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(&p.pitch) - base, 0);
    EXPECT_EQ(p.lsf - base, 1);
    EXPECT_EQ(p.gain - base, 11);
    EXPECT_EQ(&p.jitter - base, 13);
    EXPECT_EQ(p.bpvc - base, 14);
    EXPECT_EQ(&p.uvFlag - base, 19);
    EXPECT_EQ(p.fsMag - base, 20);

    MelpeQuantIndices q{};
    const auto* qbase = reinterpret_cast<const int16_t*>(&q);
    // The twelve LSF index words follow the pitch index directly.
    EXPECT_EQ(q.lsfIndex - qbase, 1);
    // 13 is the pitch index plus the twelve LSF words, so this fails if the LSF array changes
    // length or a field slips in before the gains.
    EXPECT_EQ(q.gainIndex - qbase, 13);
}

}  // namespace
