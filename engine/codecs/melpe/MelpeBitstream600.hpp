#pragma once

// The 600 bit/s MELPe bit stream: one 54-bit frame per superframe of four
// 180-sample frames, carried in 7 bytes most significant bit first (frame
// bit i is bit 7 - i mod 8 of byte i / 8; the two low bits of byte 6 are 0
// when sent and ignored when received).
//
// The fields are first laid out in a natural sequence, each most
// significant bit first:
//
//   0-4   voicing index (every mode)
//         mode 1: the 6-bit fine pitch index; modes 2-5: the 5-bit coarse
//         anchor, the 2-bit contour step and the delayed flag; mode 0: none
//         pair A LSF stage indices, last stage first
//         pair B LSF stage indices, last stage first
//         gain stage indices, last stage first
//
// and the mode's row of melpeBitOrder600 then says which natural position
// each transmitted bit carries.  The voicing index always travels in frame
// bits 0-4, so the receiver learns the mode, and with it the layout of the
// rest, before it reads anything else.  Every 54-bit pattern is a valid
// frame: each field's width is its table's size.
//
// Both operations run on the caller's thread, on fixed-size locals: nothing
// is allocated.

#include "engine/codecs/melpe/MelpeRecords.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include <cstdint>

// Writes the frame of q into the 7 bytes at out.  The layout follows from
// q.voicingIndex alone (its low five bits), whatever q's derived fields
// hold, so a frame can never disagree with its own voicing index; each
// transmitted field is cut to its width.
void melpePack600(const Melpe600Indices& q, uint8_t* out);

// Reads the 7 bytes at in: voicingIndex, the derived fields of
// melpeDeriveMode600 and every transmitted field of the frame's mode.
// Fields the mode does not send become 0.
void melpeParse600(const uint8_t* in, Melpe600Indices& q);
