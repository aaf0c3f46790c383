/*
 * Turns the quantizer indices of a 2400 bit/s frame into wire bits and back into frame parameters.
 * Packing replaces the pitch index by a codeword, adds parity to an unvoiced frame, lays the
 * fields out one bit per byte in the state's channelBits and sends those slots in a permuted
 * order. Unpacking undoes the permutation, reads the fields in the same order and corrects or
 * rejects the frame before a codebook is looked up. Gain decoding depends on the previous good
 * frame through prevGain and gainReplaced, so frames must be unpacked in stream order.
 */
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"

#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include <bit>

// Entry i is the staging slot sent as wire bit i, and each slot appears once, so the same table
// serves both directions. For example wire bit 2 carries slot 9, the lowest pitch bit, and the
// last wire bit carries slot 5, the sync bit.
const std::array<uint8_t, kMelpeBits2400> melpeBitOrder2400 = {
    0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21, 27, 45, 12, 26, 25, 33, 20, 24, 23,
    32, 44, 46, 22, 31, 53, 52, 51, 7,  6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

namespace
{

// Entry 0 stays 0, the unvoiced codeword. The 99 seven-bit values with at least three bits set
// fill entries 1 to 99 in increasing order, so entry 1 is 7 and entry 2 is 11.
constexpr std::array<uint8_t, 100> buildPitchCode()
{
    std::array<uint8_t, 100> code{};
    int k = 1;
    for (int value = 0; value < 128; ++value) {
        if (std::popcount(static_cast<unsigned>(value)) >= 3) {
            code[k++] = static_cast<uint8_t>(value);
        }
    }
    return code;
}

// Maps a received codeword to 0 for unvoiced (no bit or one bit set), 1 for an erasure (two bits
// set) or k + 1 for entry k. A single flipped bit in the unvoiced codeword therefore still reads
// as unvoiced.
constexpr std::array<uint8_t, 128> buildPitchDecode(const std::array<uint8_t, 100>& code)
{
    std::array<uint8_t, 128> decode{};
    for (int value = 0; value < 128; ++value) {
        decode[value] = std::popcount(static_cast<unsigned>(value)) == 2 ? 1 : 0;
    }
    for (int k = 1; k < 100; ++k) {
        decode[code[k]] = static_cast<uint8_t>(k + 1);
    }
    return decode;
}

// The widths add up to 54, one staging slot per transmitted bit. Their order must match the fields
// array in melpePack2400 and the reads in melpeUnpack2400.
constexpr int kStaging[] = {5, 1, 3, 7, 1, 4, 7, 6, 6, 6, 8};  // field widths in frame-table order

int bit(int value, int position)
{
    return (value >> position) & 1;
}

// The Hamming (7,4) code shared by codes B, C and D: d0..d3 are the data, p
// the three parity bits in the order they were sent.  Returns the corrected
// data bits d0..d3 in bits 3..0.
int correct7x4(int d0, int d1, int d2, int d3, int p4, int p5, int p6)
{
    int word[7] = {d0, d1, d2, d3, p4, p5, p6};
    const int s2 = p4 ^ d0 ^ d1 ^ d3;
    const int s1 = p5 ^ d0 ^ d2 ^ d3;
    const int s0 = p6 ^ d1 ^ d2 ^ d3;
    // Each nonzero syndrome names one of the seven positions, so a single error is repaired but a
    // double error is miscorrected without notice. An error in d0 alone sets s2 and s1, giving
    // syndrome 6 and position 0.
    const int flip = melpeSyndrome7x4[4 * s2 + 2 * s1 + s0];
    if (flip >= 0) {
        word[flip] ^= 1;
    }
    return (word[0] << 3) | (word[1] << 2) | (word[2] << 1) | word[3];
}

}  // namespace

const std::array<uint8_t, 100> melpePitchCode = buildPitchCode();
// Calls the builder again because melpePitchCode is const rather than constexpr and could not be
// used in a constant expression.
const std::array<uint8_t, 128> melpePitchDecode = buildPitchDecode(buildPitchCode());

// Indexed by syndrome: -1 means no error, -2 uncorrectable, otherwise the position to flip. Any
// single error gives a syndrome with an odd number of bits set, so a double error gives an even,
// nonzero one and lands on -2.
const std::array<int8_t, 16> melpeSyndrome8x4 = {-1, 7, 6, -2, 5, -2, -2, 2, 4, -2, -2, 1, -2, 0, 3, -2};
const std::array<int8_t, 8> melpeSyndrome7x4 = {-1, 6, 5, 2, 4, 1, 0, 3};

const std::array<int16_t, kMelpeLsfCount> melpeLsfMean2400 = {2858,  4291,  6569,  9792,  12935,
                                                              15703, 19199, 21921, 25572, 27909};
const std::array<int16_t, kMelpeFourierCount> melpeInverseFourierWeights = {14160, 14695, 15546, 16706, 18137,
                                                                            19797, 21684, 23732, 25958, 28330};

// Stores one bit per byte, lowest first, and advances the caller's pointer so that calls chain.
// Bits of value above count are dropped.
void melpeWriteBits(int16_t value, uint8_t*& slot, int count)
{
    for (int i = 0; i < count; ++i) {
        *slot++ = static_cast<uint8_t>(bit(value, i));
    }
}

int16_t melpeReadBits(const uint8_t*& slot, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value |= (*slot++ & 1) << i;
    }
    return static_cast<int16_t>(value);
}

// Wire bit i goes to bit i % 8 of byte i / 8, so wire bit 9 is bit 1 of the second byte. The
// unused high bits of the last byte end up 0.
void melpeSendBits2400(const uint8_t* staging, uint8_t* bits)
{
    for (int i = 0; i < kMelpeBits2400; ++i) {
        uint8_t& byte = bits[i / 8];
        if (i % 8 == 0) {
            byte = 0;  // the first bit of a byte clears the rest of it
        }
        byte = static_cast<uint8_t>(byte | ((staging[melpeBitOrder2400[i]] & 1) << (i % 8)));
    }
}

void melpeReceiveBits2400(const uint8_t* bits, uint8_t* staging)
{
    for (int i = 0; i < kMelpeBits2400; ++i) {
        staging[melpeBitOrder2400[i]] = static_cast<uint8_t>((bits[i / 8] >> (i % 8)) & 1);
    }
}

// Works in place: pitchIndex becomes a codeword, and in an unvoiced frame the parity overwrites
// bpvcIndex[0], fsvqIndex and jitIndex[0]. Running it twice on one record would encode the
// codeword again.
void melpeFecEncode2400(MelpeQuantIndices& q)
{
    // The shift frees entry 0 for unvoiced frames: pitch index 0 becomes entry 1, codeword 7. A
    // voiced index must lie in 0 to 98, as 99 would wrap round to the unvoiced entry.
    q.pitchIndex = static_cast<int16_t>(q.pitchIndex + 1);
    if (q.uvFlag[0] != 0) {
        q.pitchIndex = 0;
        const int m = q.msvqIndex[0];
        const int g1 = q.gainIndex[1];
        const int g0 = q.gainIndex[0];

        // Code A: the four high bits of the LSF stage-1 index, (8,4).
        int d0 = bit(m, 6), d1 = bit(m, 5), d2 = bit(m, 4), d3 = bit(m, 3);
        q.bpvcIndex[0] = static_cast<int16_t>(((d0 ^ d1 ^ d3) << 3) | ((d0 ^ d2 ^ d3) << 2) | ((d1 ^ d2 ^ d3) << 1) |
                                              (d0 ^ d1 ^ d2));
        // Code B: its three low bits with a fourth data bit 0.
        d0 = bit(m, 2), d1 = bit(m, 1), d2 = bit(m, 0);
        int fs = ((d0 ^ d1) << 7) | ((d0 ^ d2) << 6) | ((d1 ^ d2) << 5);
        // Code C: bits 4..1 of the second gain index.
        d0 = bit(g1, 4), d1 = bit(g1, 3), d2 = bit(g1, 2), d3 = bit(g1, 1);
        fs |= ((d0 ^ d1 ^ d3) << 4) | ((d0 ^ d2 ^ d3) << 3) | ((d1 ^ d2 ^ d3) << 2);
        // Code D: bit 0 of the second gain index and the first gain index.
        d0 = bit(g1, 0), d1 = bit(g0, 2), d2 = bit(g0, 1), d3 = bit(g0, 0);
        fs |= ((d0 ^ d1 ^ d3) << 1) | (d0 ^ d2 ^ d3);
        // Codes B, C and D need nine parity bits and the Fourier field holds eight, so the last
        // one travels in the jitter bit.
        q.jitIndex[0] = static_cast<int16_t>(d1 ^ d2 ^ d3);
        q.fsvqIndex = static_cast<int16_t>(fs);
    }
    q.pitchIndex = melpePitchCode[static_cast<size_t>(q.pitchIndex) % melpePitchCode.size()];
}

// Returns 1 when the frame must be discarded, else erasedIn. The voicing decision comes from the
// pitch codeword alone and must come first, since it tells whether the other fields hold
// parameters or parity.
int melpeFecDecode2400(MelpeQuantIndices& q, int erasedIn)
{
    const int v = melpePitchDecode[q.pitchIndex & 0x7f];
    q.pitchIndex = static_cast<int16_t>(v);
    q.uvFlag[0] = v == 0 ? 1 : 0;
    if (v >= 1) {
        if (v == 1) {
            return 1;
        }
        // Undoes both offsets: codeword 7 decodes to 2, which is pitch index 0.
        q.pitchIndex = static_cast<int16_t>(v - 2);
        return erasedIn;
    }

    int m = q.msvqIndex[0];
    int g1 = q.gainIndex[1];
    int g0 = q.gainIndex[0];
    const int fs = q.fsvqIndex;

    // Code A.
    int word[8] = {bit(m, 6),
                   bit(m, 5),
                   bit(m, 4),
                   bit(m, 3),
                   bit(q.bpvcIndex[0], 3),
                   bit(q.bpvcIndex[0], 2),
                   bit(q.bpvcIndex[0], 1),
                   bit(q.bpvcIndex[0], 0)};
    const int s3 = word[4] ^ word[0] ^ word[1] ^ word[3];
    const int s2 = word[5] ^ word[0] ^ word[2] ^ word[3];
    const int s1 = word[6] ^ word[1] ^ word[2] ^ word[3];
    const int s0 = word[7] ^ word[0] ^ word[1] ^ word[2];
    const int flip = melpeSyndrome8x4[8 * s3 + 4 * s2 + 2 * s1 + s0];
    if (flip >= 0) {
        word[flip] ^= 1;
    }
    m = (m & 0x07) | (word[0] << 6) | (word[1] << 5) | (word[2] << 4) | (word[3] << 3);
    q.msvqIndex[0] = static_cast<int16_t>(m);
    // In an unvoiced frame these bits were parity, not band voicing.
    q.bpvcIndex[0] = 0;
    // Leaves with the gain indices uncorrected and the jitter bit still holding parity, so the
    // caller must not use the record.
    if (flip == -2) {
        return 1;
    }

    // Code B.
    int data = correct7x4(bit(m, 2), bit(m, 1), bit(m, 0), 0, bit(fs, 7), bit(fs, 6), bit(fs, 5));
    // The shift drops the implicit fourth data bit: low bits 101 come back as 1010, or 10, and 10
    // >> 1 is 5 again.
    m = (m & 0x78) | (data >> 1);
    q.msvqIndex[0] = static_cast<int16_t>(m);
    // Code C.
    data = correct7x4(bit(g1, 4), bit(g1, 3), bit(g1, 2), bit(g1, 1), bit(fs, 4), bit(fs, 3), bit(fs, 2));
    g1 = (g1 & 0x01) | (data << 1);
    // Code D.
    data = correct7x4(bit(g1, 0), bit(g0, 2), bit(g0, 1), bit(g0, 0), bit(fs, 1), bit(fs, 0), bit(q.jitIndex[0], 0));
    // Code D straddles two fields: its top data bit is bit 0 of the second gain index, its other
    // three are the whole first gain index.
    g1 = (g1 & 0x1e) | (data >> 3);
    g0 = data & 0x07;
    q.gainIndex[1] = static_cast<int16_t>(g1);
    q.gainIndex[0] = static_cast<int16_t>(g0);

    // Replaces the parity bit, so an unvoiced frame gets the nonzero jitter value in
    // melpeUnpack2400.
    q.jitIndex[0] = 1;
    return erasedIn;
}

void melpePack2400(MelpeEncoderState& state, MelpeQuantIndices& q, uint8_t* bits)
{
    melpeFecEncode2400(q);
    state.syncBit = static_cast<int16_t>(1 - state.syncBit);

    uint8_t* slot = state.channelBits;
    // Must be filled after the encoding and the sync toggle, because it copies the values they
    // change.
    const int16_t fields[] = {q.gainIndex[1],  state.syncBit,   q.gainIndex[0],  q.pitchIndex,
                              q.jitIndex[0],   q.bpvcIndex[0],  q.msvqIndex[0],  q.msvqIndex[1],
                              q.msvqIndex[2],  q.msvqIndex[3],  q.fsvqIndex};
    for (size_t f = 0; f < std::size(fields); ++f) {
        melpeWriteBits(fields[f], slot, kStaging[f]);
    }

    melpeSendBits2400(state.channelBits, bits);
}

void melpeMsvqDecode(const MelpeCodebooks& codebooks, const int16_t* msvqIndex, int16_t* lsf)
{
    static constexpr MelpeTable kStages[] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2,
                                             MelpeTable::lsf2400Stage3, MelpeTable::lsf2400Stage4};
    static constexpr int kRows[] = {128, 64, 64, 64};
    int32_t sum[kMelpeLsfCount];
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        // The stage vectors are in quarter units of the mean, so the mean is scaled by 4 here and
        // the sum shifted back at the end. With stage entries adding up to 40, the first LSF is
        // (11432 + 40) >> 2 = 2868.
        sum[i] = 4 * int32_t{melpeLsfMean2400[i]};
    }
    for (int s = 0; s < 4; ++s) {
        // The index comes off the wire: keep it inside its stage whatever it holds.
        const int row = msvqIndex[s] & (kRows[s] - 1);
        const int16_t* vector = codebooks.table(kStages[s]) + row * kMelpeLsfCount;
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            sum[i] += vector[i];
        }
    }
    // Saturated as the encoder's reconstruction is: rows inside their quoted
    // ranges can still add past 16 bits over the highest means, and a wrapped
    // top LSF would land at the bottom of the scale.
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        lsf[i] = melpeSaturate(sum[i] >> 2);
    }
}

void melpeDecodeGain2400(MelpeDecoderState& state, const int16_t* gainIndex, int16_t* gain)
{
    constexpr int16_t kLow = 2560;     // 10 dB
    constexpr int16_t kHigh = 19712;   // 77 dB
    constexpr int kJump = 1280;        // 5 dB
    int16_t second = 0;
    melpeDequantizeUniform(gainIndex[1], second, kLow, kHigh, 31744, 5);
    // Index 0 means the first gain is the average of the previous and second gains. A jump of more
    // than 5 dB is then distrusted once: from 5120 to 7680 the old 5120 is kept, but if the next
    // frame also says 7680 it is accepted and gain[0] becomes 6400.
    if (gainIndex[0] == 0) {
        const int difference = second - state.prevGain;
        const bool jump = difference > kJump || difference < -kJump;
        if (jump && state.gainReplaced == 0) {
            second = state.prevGain;
        }
        state.gainReplaced = jump ? 1 : 0;
        gain[0] = static_cast<int16_t>((state.prevGain >> 1) + (second >> 1));
    } else {
        state.gainReplaced = 0;
        const int16_t lo = state.prevGain < second ? state.prevGain : second;
        const int16_t hi = state.prevGain < second ? second : state.prevGain;
        // The range runs from 1536 below the smaller neighbouring gain to 1536 above the larger,
        // clamped to kLow and kHigh. Gains of 5120 and 7680 give 3584 to 9216.
        const int16_t qmin = lo >= 4096 ? static_cast<int16_t>(lo - 1536) : kLow;
        const int16_t qmax = hi + 1536 < kHigh ? static_cast<int16_t>(hi + 1536) : kHigh;
        melpeDequantizeUniform(static_cast<int16_t>(gainIndex[0] - 1), gain[0], qmin, qmax, 24576, 3);
    }
    gain[1] = second;
    state.prevGain = second;
}

// The lowest index bit belongs to the highest band, and band 0 is voiced in every voiced frame.
// With five bands, index 12 voices bands 1 and 2 as well.
void melpeDecodeVoicing(int16_t* bpvc, int16_t index, int16_t uvFlag, int bands)
{
    if (uvFlag != 0) {
        melpeZero(bpvc, bands);
        return;
    }
    bpvc[0] = 16384;
    // Index 1 would voice only the top band above unvoiced middle bands, so it is treated as 0.
    if (index == 1) {
        index = 0;
    }
    for (int band = bands - 1, b = 0; band >= 1; --band, ++b) {
        bpvc[band] = bit(index, b) != 0 ? int16_t{16384} : int16_t{0};
    }
}

int melpeUnpack2400(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeFrameParameters& par,
                    const MelpeFrameParameters& previous, const uint8_t* bits)
{
    melpeReceiveBits2400(bits, state.channelBits);
    const uint8_t* slot = state.channelBits;
    q.gainIndex[1] = melpeReadBits(slot, 5);
    melpeReadBits(slot, 1);  // the sync bit carries nothing for the decoder
    q.gainIndex[0] = melpeReadBits(slot, 3);
    q.pitchIndex = melpeReadBits(slot, 7);
    q.jitIndex[0] = melpeReadBits(slot, 1);
    q.bpvcIndex[0] = melpeReadBits(slot, 4);
    q.msvqIndex[0] = melpeReadBits(slot, 7);
    q.msvqIndex[1] = melpeReadBits(slot, 6);
    q.msvqIndex[2] = melpeReadBits(slot, 6);
    q.msvqIndex[3] = melpeReadBits(slot, 6);
    q.fsvqIndex = melpeReadBits(slot, 8);

    q.uvFlag[0] = 0;
    // A rejected frame repeats the previous parameters with its last gain in both halves. It
    // returns before melpeDecodeGain2400, so the gain history still describes the last good frame.
    if (melpeFecDecode2400(q, 0) != 0) {
        par = previous;
        par.gain[0] = par.gain[1];
        return 1;
    }

    melpeMsvqDecode(*state.codebooks, q.msvqIndex, par.lsf);
    if (q.uvFlag[0] != 0) {
        // The Fourier field of an unvoiced frame held parity, so flat magnitudes are used instead
        // of a codebook row.
        melpeFill(par.fsMag, 8192, kMelpeFourierCount);
    } else {
        melpeCopy(par.fsMag, state.codebooks->table(MelpeTable::fourier) + q.fsvqIndex * kMelpeFourierCount,
                  kMelpeFourierCount);
    }
    melpeDecodeGain2400(state, q.gainIndex, par.gain);
    par.uvFlag = q.uvFlag[0];
    if (par.uvFlag != 0) {
        par.pitch = kMelpeUnvoicedPitch;
    } else {
        // The pitch was quantized on a logarithmic scale, so the index is first mapped to a log
        // value and then raised as a power of ten.
        int16_t logPitch = 0;
        melpeDequantizeUniform(q.pitchIndex, logPitch, 5329, 9028, 25088, 7);
        par.pitch = melpePow10(logPitch, 7);
    }
    par.jitter = q.jitIndex[0] != 0 ? int16_t{8192} : int16_t{0};
    melpeDecodeVoicing(par.bpvc, q.bpvcIndex[0], par.uvFlag, kMelpeBands);
    return 0;
}
