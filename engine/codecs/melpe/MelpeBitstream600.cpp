/*
 * Converts 600 bit/s indices to a 7-byte frame and back. Both directions start with derive,
 * because the mode and the stage widths follow from the voicing index, and then walk the list that
 * naturalFields builds, so sender and receiver share one layout. Between that natural sequence and
 * the wire, each goes through the mode's row of melpeBitOrder600.
 */
#include "engine/codecs/melpe/MelpeBitstream600.hpp"

namespace
{

// value points into the object given to naturalFields, which must outlive the list; the parser
// stores through it.
struct Field
{
    int16_t* value;
    int width;
};

// Voicing, three pitch fields, four LSF stages per pair, two gain stages.
constexpr int kMaxFields = 1 + 3 + 2 * kMelpeMaxLsfStages600 + kMelpeMaxGainStages600;

// The fields of q's mode in natural order.  q's derived fields must already
// follow from its voicing index.
int naturalFields(Melpe600Indices& q, Field* fields)
{
    int n = 0;
    fields[n++] = {&q.voicingIndex, kMelpeVoicingBits600};
    if (q.mode == 1) {
        fields[n++] = {&q.pitchIndex600, 6};
    } else if (q.mode >= 2) {
        fields[n++] = {&q.pitchIndex600, 5};
        fields[n++] = {&q.pitchStep, 2};
        fields[n++] = {&q.pitchDelayed, 1};
    }
    for (int pair = 0; pair < 2; ++pair) {
        for (int s = q.lsfStages[pair] - 1; s >= 0; --s) {
            fields[n++] = {&q.lsfStageIndex[pair][s], q.lsfStageBits[pair][s]};
        }
    }
    for (int s = q.gainStages - 1; s >= 0; --s) {
        fields[n++] = {&q.gainStageIndex[s], q.gainStageBits[s]};
    }
    return n;
}

void derive(Melpe600Indices& q)
{
    // The mask keeps the table lookup in range for any caller's value: with 32 entries, 37 becomes
    // 5.
    q.voicingIndex = static_cast<int16_t>(q.voicingIndex & (kMelpeVoicingEntries600 - 1));
    melpeDeriveMode600(q, melpeVoicingCodebook600[q.voicingIndex].data());
}

}  // namespace

void melpePack600(const Melpe600Indices& indices, uint8_t* out)
{
    // A private copy, since derive rewrites fields the caller passed as const.
    Melpe600Indices q = indices;
    derive(q);
    Field fields[kMaxFields];
    const int count = naturalFields(q, fields);
    uint8_t natural[kMelpeBits600] = {};
    int position = 0;
    for (int f = 0; f < count; ++f) {
        for (int b = fields[f].width - 1; b >= 0; --b) {
            // Nothing bounds position here, so a mode's widths must not total more than
            // kMelpeBits600.
            natural[position++] = static_cast<uint8_t>((*fields[f].value >> b) & 1);
        }
    }
    const auto& order = melpeBitOrder600[q.mode];
    for (int i = 0; i < kMelpeBytes600; ++i) {
        out[i] = 0;
    }
    for (int i = 0; i < kMelpeBits600; ++i) {
        // Frame bit 10, for example, lands in byte 1 shifted left by 5.
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | (natural[order[i]] << (7 - i % 8)));
    }
}

void melpeParse600(const uint8_t* in, Melpe600Indices& q)
{
    uint8_t frame[kMelpeBits600];
    for (int i = 0; i < kMelpeBits600; ++i) {
        frame[i] = static_cast<uint8_t>((in[i / 8] >> (7 - i % 8)) & 1);
    }
    q = Melpe600Indices{};
    for (int i = 0; i < kMelpeVoicingBits600; ++i) {
        q.voicingIndex = static_cast<int16_t>((q.voicingIndex << 1) | frame[i]);
    }
    derive(q);
    uint8_t natural[kMelpeBits600];
    const auto& order = melpeBitOrder600[q.mode];
    for (int i = 0; i < kMelpeBits600; ++i) {
        // natural starts uninitialised, so a row must name each position exactly once.
        natural[order[i]] = frame[i];
    }
    Field fields[kMaxFields];
    const int count = naturalFields(q, fields);
    int position = 0;
    for (int f = 0; f < count; ++f) {
        int value = 0;
        for (int b = 0; b < fields[f].width; ++b) {
            value = (value << 1) | natural[position++];
        }
        *fields[f].value = static_cast<int16_t>(value);
    }
}
